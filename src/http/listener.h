#pragma once
// The listening socket: "host:port" parsed, bound and listening, with the options accepted
// connections inherit (TCP_NODELAY, TCP keep-alive). Also the open-file limit raised at start.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "base/result.h"

namespace http {

struct ListenAddress {
  bool anyAddress = false;  // empty host: every local address
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Parses ":8008", "127.0.0.1:0" or "[::1]:0" (numeric hosts only; port 0 to 65535). Returns
// kInvalid for anything else.
base::Result<ListenAddress> ParseListenAddress(std::string_view address);

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;  // the bound port (the kernel's pick when 0 was asked for)
};

// Opens a blocking listening socket for `address`. An empty host gets one dual-stack IPv6
// socket on [::] (IPV6_V6ONLY off), or IPv4 0.0.0.0 where the host has no IPv6. SO_REUSEADDR
// but not SO_REUSEPORT, so a second listener on the same port fails to bind. TCP_NODELAY
// and keep-alive (15 s idle, 15 s between probes) are set here: Linux copies them to every
// accepted socket, which then needs no setsockopt of its own. Errors read like
// "listen tcp :8008: bind: Address already in use".
base::Result<Listener> OpenListener(std::string_view address);

struct Listeners {
  std::vector<int> fds;
  std::uint16_t port = 0;
};

// Opens `count` non-blocking listening sockets for `address`, one per worker loop, set up as
// OpenListener's: that one socket when `count` is 1, otherwise a group bound to one port with
// SO_REUSEPORT, among which the kernel spreads new connections by their addresses. Each loop
// then accepts alone from its own queue, with no wake-up of the others and no shared lock
// (one socket watched by every loop with EPOLLEXCLUSIVE cost about 8 % more CPU per
// connection). Either way the port must be free: a group never joins another listener on it,
// another group of the same user (a second instance) included; errors are OpenListener's.
base::Result<Listeners> OpenListeners(std::string_view address, unsigned count);

// Raises the soft limit on open files to the hard limit, so connections are not capped at the
// usual default of 1024. Returns the soft limit in force afterwards.
std::size_t RaiseOpenFileLimit();

}  // namespace http
