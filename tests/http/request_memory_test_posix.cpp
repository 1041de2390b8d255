// The memory of requests being received is bounded: 1,000 connections that each send a
// header of nearly 1 MiB and never end it hold at most the shared request memory plus each
// connection's allowance, and a page is answered meanwhile. The heap in use is read from the
// allocator (the sanitizers' own when they run), not the resident size, which keeps freed
// memory.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (GCC ships the function, not its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "http/server.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;

std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A client socket that sends its header in pieces and never ends it.
struct Sender {
  int fd = -1;
  std::size_t sent = 0;
  bool refused = false;  // the server closed it or answered it
};

TEST(RequestMemory, HeadersOfNearly1MiBOnAThousandConnectionsStayWithinTheBound) {
  constexpr std::size_t kConnections = 1000;
  constexpr std::size_t kHeader = (1 << 20) - 64;
  base::Consume(RaiseOpenFileLimit(), "a lower limit is judged below");
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * kConnections + 256) GTEST_SKIP() << "open-file limit " << lim.rlim_cur << " is too low";

  const ServerOptions options{.headerTimeout = 120s};
  testsupport::ServerThread srv([](const Request&, Response& w) { w.body = "ok"; }, options);
  const std::size_t before = HeapInUse();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(srv.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Sender> senders(kConnections);
  const std::string start = "GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  for (Sender& s : senders) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::fcntl(s.fd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::send(s.fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    s.sent = start.size();
  }

  const std::string pad(64 << 10, 'h');
  std::size_t peak = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (bool busy = true; busy && std::chrono::steady_clock::now() < deadline;) {
    busy = false;
    std::vector<pollfd> fds;
    for (const Sender& s : senders) {
      if (!s.refused && s.sent < kHeader) fds.push_back({s.fd, POLLOUT, 0});
    }
    if (fds.empty()) break;
    ASSERT_GE(::poll(fds.data(), fds.size(), 1000), 0);
    for (Sender& s : senders) {
      if (s.refused || s.sent >= kHeader) continue;
      busy = true;
      const std::size_t n = std::min(pad.size(), kHeader - s.sent);
      const ssize_t put = ::send(s.fd, pad.data(), n, MSG_NOSIGNAL);
      if (put > 0) s.sent += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) s.refused = true;
    }
    peak = std::max(peak, HeapInUse());
  }
  std::this_thread::sleep_for(200ms);  // the last pieces are read
  peak = std::max(peak, HeapInUse());

  // A page is answered while they hold what they hold.
  auto page = testsupport::HttpRequest(srv.port(), "GET", "/health");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  std::size_t answered = 0;  // refused with 503 (memory) before their header grew further
  for (Sender& s : senders) {
    char head[16] = {};
    if (::recv(s.fd, head, sizeof head - 1, 0) > 0 && std::string_view(head).starts_with("HTTP/1.1 503")) ++answered;
    ::close(s.fd);
  }
  const std::size_t grown = peak > before ? peak - before : 0;
  const std::size_t bound = options.requestMemory + kConnections * kRequestAllowance + (32 << 20);
  RecordProperty("heap_growth_mib", std::to_string(grown >> 20));
  EXPECT_LT(grown, bound) << "the heap grew by " << grown / (1 << 20) << " MiB";
  EXPECT_GT(answered, 0u) << "the shared request memory never ran out";
  EXPECT_LT(answered, kConnections) << "no header was held at all";
}

}  // namespace
}  // namespace http
