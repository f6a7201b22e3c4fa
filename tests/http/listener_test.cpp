/*
 * Checks how listen addresses are parsed and how the listening sockets behave, using real sockets
 * on the loopback interface. The socket tests mostly open port 0, let the kernel pick a free port,
 * and use the port reported back to connect or to try a second bind. Client and server run in one
 * thread, which works because the kernel completes a connection to a listening socket before
 * accept is called. The last test changes the open-file limit, which belongs to the whole process.
 */
#include "http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace http {
namespace {

// An empty host means any address and yields an IPv6 socket address. IPv6 literals need both
// brackets, host names are not resolved, and the port must be a plain number up to 65535.
TEST(ListenAddress, Forms) {
  const struct {
    const char* text;
    bool ok;
    int family;
    bool any;
  } kCases[] = {
      {":8008", true, AF_INET6, true},     {"127.0.0.1:0", true, AF_INET, false},
      {"[::1]:80", true, AF_INET6, false}, {"0.0.0.0:65535", true, AF_INET, false},
      {"8008", false, 0, false},           {":", false, 0, false},
      {":65536", false, 0, false},         {":80x", false, 0, false},
      {"localhost:80", false, 0, false},   {"::1:80", false, 0, false},
      {"[::1:80", false, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto [a, err] = ParseListenAddress(c.text);
    EXPECT_EQ(!err, c.ok);
    // The family and any columns are placeholders in the rejected rows, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(a.storage.ss_family, c.family);
    EXPECT_EQ(a.anyAddress, c.any);
  }
}

int Option(int fd, int level, int name) {
  // If getsockopt fails, -1 remains, which matches none of the values expected below.
  int v = -1;
  socklen_t size = sizeof v;
  ::getsockopt(fd, level, name, &v, &size);
  return v;
}

TEST(Listener, AcceptedSocketsInheritNoDelayAndKeepAlive) {
  auto [l, err] = OpenListener("127.0.0.1:0");
  ASSERT_FALSE(err) << err.text;
  int client = testsupport::ConnectLoopback(AF_INET, l.port);
  ASSERT_GE(client, 0);
  int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // The engine sets none of these per connection: it relies on this inheritance.
  EXPECT_EQ(Option(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(Option(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  // In seconds: the first probe goes out after 15 idle seconds, and further ones follow 15 apart.
  EXPECT_EQ(Option(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(Option(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  ::close(accepted);
  ::close(client);
  ::close(l.fd);
}

TEST(Listener, EmptyHostServesIpv4AndIpv6) {
  auto [l, err] = OpenListener(":0");
  ASSERT_FALSE(err) << err.text;
  // One descriptor has to accept both families. IPv4 goes first so that it is still checked on a
  // host without an IPv6 loopback, where the second round skips the test.
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int client = testsupport::ConnectLoopback(family, l.port);
    if (family == AF_INET6 && client < 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(client, 0);
    int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(client);
  }
  ::close(l.fd);
}

TEST(Listener, SecondListenerOnTheSamePortFails) {
  auto [first, err] = OpenListener("127.0.0.1:0");
  ASSERT_FALSE(err) << err.text;
  // The first listener stays open, so the port chosen for it is certainly taken in both attempts
  // below.
  std::string address = "127.0.0.1:" + std::to_string(first.port);
  auto [second, err2] = OpenListener(address);
  EXPECT_EQ(err2.text, "listen tcp " + address + ": bind: Address already in use");
  auto [any, err3] = OpenListener(":" + std::to_string(first.port));
  EXPECT_TRUE(err3) << "the dual-stack listener must not share the port either";
  if (!err3) ::close(any.fd);
  ::close(first.fd);
}

TEST(Listener, GroupSharesOnePortAndRefusesATakenOne) {
  auto [group, err] = OpenListeners("127.0.0.1:0", 3);
  ASSERT_FALSE(err) << err.text;
  ASSERT_EQ(group.fds.size(), 3u);
  std::string address = "127.0.0.1:" + std::to_string(group.port);
  // Only one port was chosen by the kernel; the other sockets must have been bound to that same
  // number, not each to a port of its own.
  for (int fd : group.fds) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    EXPECT_EQ(ntohs(a.sin_port), group.port);
  }
  // Another group of the same user, as a second instance of the server would open it, and a
  // plain listener both fail as they would on any taken port.
  auto [second, err2] = OpenListeners(address, 3);
  EXPECT_EQ(err2.text, "listen tcp " + address + ": bind: Address already in use");
  auto [plain, err3] = OpenListener(address);
  EXPECT_TRUE(err3);
  for (int fd : group.fds) ::close(fd);

  // A listener of another program that set SO_REUSEPORT itself is not joined either.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // The port stays zero, so bind picks a free one, and getsockname below fills it in.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 16), 0);
  socklen_t size = sizeof a;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &size);
  address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto [joined, err4] = OpenListeners(address, 2);
  EXPECT_EQ(err4.text, "listen tcp " + address + ": bind: Address already in use");
  for (int fd : joined.fds) ::close(fd);
  ::close(other);
}

TEST(Listener, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit lowered = before;
  // The soft limit may not exceed the hard one, so 256 is used only where the hard limit allows
  // it. With a hard limit of 4096 the soft one drops to 256 and has to come back as 4096.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  std::size_t now = RaiseOpenFileLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // The return value is the limit now in force, not the one found before the call.
  EXPECT_EQ(now, after.rlim_cur);
}

}  // namespace
}  // namespace http
