// Descriptors: accepted connections are close-on-exec, so a child process the agent starts
// (a PIN dialog) never holds one open; and a server out of descriptors still takes a new
// connection, closing the one idle longest to make room.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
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

// Run by the test below in a process of its own: a server whose open-file limit leaves room
// for a handful of connections only, far below its connection cap.
TEST(EngineDescriptors, DISABLED_ServerWithFewDescriptors) {
  const char* dir = std::getenv("TAVRO_DESCRIPTOR_TEST_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by OutOfDescriptorsTheConnectionIdleLongestMakesRoom";
  ServerThread srv([](const Request&, Response& w) { w.body = "ok"; },
                   {.headerTimeout = std::chrono::seconds(60), .maxConnections = 1000});
  const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                      std::filesystem::directory_iterator{}));
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = open + 12;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::ofstream(std::filesystem::path(dir) / "port") << srv.port() << "\n";
  for (int i = 0; i < 6000 && !std::filesystem::exists(std::filesystem::path(dir) / "done"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(EngineDescriptors, OutOfDescriptorsTheConnectionIdleLongestMakesRoom) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavro-descriptors-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string env = "TAVRO_DESCRIPTOR_TEST_DIR=" + dir.string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* argv[] = {self.c_str(), "--gtest_filter=EngineDescriptors.DISABLED_ServerWithFewDescriptors",
                        "--gtest_also_run_disabled_tests", nullptr};
  const char* envp[] = {env.c_str(), nullptr};
  const std::string log = (dir / "child.log").string();
  posix_spawn_file_actions_t files;
  ASSERT_EQ(::posix_spawn_file_actions_init(&files), 0);
  ASSERT_EQ(::posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
  ASSERT_EQ(::posix_spawn_file_actions_adddup2(&files, 1, 2), 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, self.c_str(), &files, nullptr, const_cast<char* const*>(argv),
                                    const_cast<char* const*>(envp));
  ::posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(spawned, 0);
  // However the test ends, the child is told to end too.
  const base::ScopeExit finish([&] { std::ofstream(dir / "done") << "\n"; });
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream(dir / "port") >> port;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(port, 0) << "the server did not start";
  // Four times as many connections as the server has descriptors for, one after the other:
  // each is answered, the server closing the one idle longest for it.
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < 24; ++i) {
    conns.push_back(std::make_unique<HttpConn>(port, std::chrono::seconds(3)));
    ASSERT_TRUE(conns.back()->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    auto reply = conns.back()->Read();
    ASSERT_TRUE(reply) << "connection " << i << " was not answered";
    EXPECT_EQ(reply->status, 200) << i;
  }
  EXPECT_EQ(conns.front()->ReadUntilClosed(), "");  // closed to make room, long ago
  std::ofstream(dir / "done") << "\n";
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::ifstream(log).rdbuf();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace http
