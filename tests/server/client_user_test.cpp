// Which user a loopback client runs as, looked up in the kernel's socket
// table, with real sockets: this process's own, and (as root) one made by a
// child that became "nobody".
#include "server/client_user.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/listener.h"

namespace zumi::server {
namespace {

// Connects a new socket of `family` to 127.0.0.1:`port` (as ::ffff:127.0.0.1
// for AF_INET6); returns the socket and stores its local port.
int ConnectTo(int port, int family, int& local_port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  local_port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return fd;
}

TEST(ClientUser, OwnSocketsAreThisUsers) {
  testing::LoopbackListener server;
  for (int family : {AF_INET, AF_INET6}) {
    int local_port = 0;
    const int fd = ConnectTo(server.port(), family, local_port);
    if (fd < 0 && family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClientIsThisUser("127.0.0.1", local_port, server.port())) << family;
    // The same client port towards another server port is no such socket.
    EXPECT_FALSE(ClientIsThisUser("127.0.0.1", local_port, server.port() ^ 1)) << family;
    EXPECT_FALSE(ClientIsThisUser("127.0.0.2", local_port, server.port())) << family;
    ::close(fd);
  }
  EXPECT_FALSE(ClientIsThisUser("not an address", 1, server.port()));
}

TEST(ClientUser, AnotherUsersSocketIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::LoopbackListener server;
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int local_port = 0;
    const int fd = ConnectTo(server.port(), AF_INET, local_port);
    (void)!::write(from_child[1], &local_port, sizeof local_port);
    char done;
    (void)!::read(to_child[0], &done, 1);  // holds the connection until told
    ::close(fd);
    ::_exit(0);
  }
  int local_port = 0;
  ASSERT_EQ(::read(from_child[0], &local_port, sizeof local_port),
            static_cast<ssize_t>(sizeof local_port));
  EXPECT_GT(local_port, 0);
  EXPECT_FALSE(ClientIsThisUser("127.0.0.1", local_port, server.port()));
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace zumi::server
