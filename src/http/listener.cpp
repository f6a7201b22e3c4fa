// The listening sockets: parsing "host:port", binding, listening, the open-file limit.
#include "http/listener.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "http/system_error.h"

namespace http {
namespace {

constexpr int kBacklog = 4096;  // the kernel caps it at net.core.somaxconn
constexpr int kKeepAliveSeconds = 15;

// `error` is taken by value before the strings are built, since an allocation may change errno.
base::Error ListenError(std::string_view address, const char* call, int error) {
  return SystemError("listen tcp " + std::string(address) + ": " + call, error);
}

// On false, errno still holds the reason, for the caller to report.
bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

base::Result<ListenAddress> ParseListenAddress(std::string_view address) {
  ListenAddress out;
  auto invalid = [&] {
    return base::Result<ListenAddress>{
        {},
        base::MakeError(base::ErrorCode::kInvalid,
                        "listen tcp " + std::string(address) + ": invalid address")};
  };
  // The last colon separates the port, so the colons inside "[::1]:80" stay with the host.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = address.substr(0, colon);
  std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits: "80x" stops early, an empty text has no number, and 70000 fits
  // an unsigned but is no port.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return invalid();
  }
  // anyAddress tells BindSocket that it may serve IPv4 as well, or fall back to it.
  if (host.empty()) {
    out.anyAddress = true;
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.size = sizeof(sockaddr_in6);
    return {out, {}};
  }
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  std::string text;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return invalid();
    text.assign(host.substr(1, host.size() - 2));
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) != 1) return invalid();
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.size = sizeof(sockaddr_in6);
    return {out, {}};
  }
  text.assign(host);
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  // An IPv6 address without brackets ends here too and is refused: "::1:80" gives the host "::1",
  // which is not IPv4.
  if (::inet_pton(AF_INET, text.c_str(), &a->sin_addr) != 1) return invalid();
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  out.size = sizeof(sockaddr_in);
  return {out, {}};
}

namespace {

// Creates, configures and binds one socket for `where`, switching `where` to IPv4 when an
// empty host meets a host without IPv6.
base::Result<int> BindSocket(std::string_view address, ListenAddress& where, bool reusePort) {
  int family = where.storage.ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only an empty host falls back; an IPv6 address that was asked for by name reports the error.
  if (fd < 0 && where.anyAddress && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: every IPv4 address instead.
    std::uint16_t port = reinterpret_cast<sockaddr_in6*>(&where.storage)->sin6_port;
    where.storage = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&where.storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    // Already in network byte order, so it is copied without htons.
    a->sin_port = port;
    where.size = sizeof(sockaddr_in);
    // Keeps the IPv6-only option below from being set on an IPv4 socket. As `where` has changed as
    // well, later sockets opened from it start with IPv4.
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return {-1, ListenError(address, "socket", errno)};
  auto fail = [&](const char* call) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Result<int>{-1, ListenError(address, call, e)};
  };
  // Set explicitly, because the system's default may be IPv6 only, and before bind, after which
  // Linux refuses the change.
  if (family == AF_INET6 && where.anyAddress && !SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    return fail("setsockopt");
  }
  // The two reuse options act on bind, so they must come before it. The chain stops at the first
  // failure, which leaves that call's errno for `fail`.
  if (!SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
      (reusePort && !SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) ||
      !SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1) || !SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1) ||
      !SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds) ||
      !SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds)) {
    return fail("setsockopt");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.size) < 0) {
    return fail("bind");
  }
  return {fd, {}};
}

// Gives a reference into `a`, so that a caller can read or replace the port, in network byte
// order. Any family but AF_INET6 is taken as IPv4.
std::uint16_t& PortOf(sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&a)->sin_port;
}

// Listens on a bound socket and finds the port it is bound to.
base::Result<std::uint16_t> Listen(std::string_view address, int fd) {
  if (::listen(fd, kBacklog) < 0) return {0, ListenError(address, "listen", errno)};
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // The socket is asked for its port because a request for port 0 leaves the choice to the kernel.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) < 0) {
    return {0, ListenError(address, "getsockname", errno)};
  }
  return {ntohs(PortOf(bound)), {}};
}

}  // namespace

// On success the caller owns the descriptor. BindSocket closes its own socket when it fails, so
// only a failure of Listen needs a close here.
base::Result<Listener> OpenListener(std::string_view address) {
  auto [where, err] = ParseListenAddress(address);
  if (err) return {{}, err};
  auto [fd, bindErr] = BindSocket(address, where, false);
  if (bindErr) return {{}, bindErr};
  auto [port, listenErr] = Listen(address, fd);
  if (listenErr) {
    ::close(fd);
    return {{}, listenErr};
  }
  return {{fd, port}, {}};
}

base::Result<Listeners> OpenListeners(std::string_view address, unsigned count) {
  Listeners out;
  // Until the return, out.fds owns the sockets opened so far, and any failure closes them all: the
  // caller gets the full group or nothing.
  auto fail = [&](base::Error e) {
    for (int fd : out.fds) ::close(fd);
    return base::Result<Listeners>{{}, std::move(e)};
  };
  // A count of 0 is treated as 1.
  if (count <= 1) {
    auto [l, err] = OpenListener(address);
    if (err) return fail(err);
    out.fds.push_back(l.fd);
    out.port = l.port;
  } else {
    auto [where, err] = ParseListenAddress(address);
    if (err) return fail(err);
    // With port 0 there is nothing to probe, as the kernel picks the port.
    if (PortOf(where.storage) != 0) {
      // The group's sockets would join any other SO_REUSEPORT listener of this user on the
      // port (another instance of this server among them) without an error. A socket
      // without the option binds only where nobody listens: taken, it is the error.
      auto [probe, probeErr] = BindSocket(address, where, false);
      if (probeErr) return fail(probeErr);
      ::close(probe);
    }
    for (unsigned i = 0; i < count; ++i) {
      auto [fd, bindErr] = BindSocket(address, where, true);
      if (bindErr) return fail(bindErr);
      // Stored before Listen, so that `fail` closes this socket too if listening fails.
      out.fds.push_back(fd);
      auto [port, listenErr] = Listen(address, fd);
      if (listenErr) return fail(listenErr);
      PortOf(where.storage) = htons(port);  // port 0: the others join the kernel's pick
      out.port = port;
    }
  }
  for (int fd : out.fds) {
    // The flags are read first so that adding O_NONBLOCK keeps the others. OpenListener's socket
    // is blocking, so the single one needs this step as well.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      return fail(ListenError(address, "fcntl", errno));
    }
  }
  return {std::move(out), {}};
}

// Raising the soft limit up to the hard one needs no privilege. If it fails, the old limit stays
// in `limit` and is what gets returned.
std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  // The limit is unknown here, so the usual default is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Caps only the returned number, at 16777216, and not the limit itself, so that an unlimited or
  // huge value still gives the caller a finite count.
  constexpr rlim_t kCeiling = rlim_t{1} << 24;
  return static_cast<std::size_t>(
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kCeiling ? kCeiling : limit.rlim_cur);
}

}  // namespace http
