// Accepted connections are close-on-exec: a child process the agent starts (a PIN dialog)
// never holds one open.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "support/http_client.h"
#include "support/http_server.h"

namespace http {
namespace {

using testsupport::Gate;
using testsupport::HttpConn;
using testsupport::ServerThread;

// The process's sockets whose local port is the given one: the listener and what it accepted.
std::vector<int> SocketsOnPort(int port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port) found.push_back(fd);
  }
  return found;
}

TEST(EngineDescriptors, AcceptedConnectionsAreCloseOnExec) {
  auto gate = std::make_shared<Gate>();
  ServerThread srv(
      [gate](const Request& r, Response&) {
        if (r.path == "/hold") gate->Wait();
      },
      testsupport::OnPool("/hold"));
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<HttpConn>(srv.port()));
    ASSERT_TRUE(conns.back()->Send(i == 0 ? "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (i != 0) {
      ASSERT_TRUE(conns.back()->Read());
    }
  }
  gate->AwaitWaiters(1);  // one handler runs, three connections wait for their next request
  const auto fds = SocketsOnPort(srv.port());
  EXPECT_GE(fds.size(), 5u);  // the listener and four connections
  for (const int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  gate->Release();
}

}  // namespace
}  // namespace http
