// The load-and-fault client of bench/load.sh: plain blocking sockets to 127.0.0.1, every
// loop bounded in count and every socket operation in time (10 s).
//
//   load_client idle <port> <n>             hold n keep-alive connections, each idle after
//                                           one /health; prints how many were held, then
//                                           waits for standard input to close
//   load_client mixed <port> <clients> <n>  clients threads × n mixed requests on keep-alive
//                                           connections; prints counts, errors, requests/s
//   load_client halfsign <port> <origin>    a /sign whose body stops half way; holds it
//   load_client noread <port> <n>           n pipelined requests whose replies are never read
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One reply on a keep-alive connection: its status, or 0 on failure. `pending` keeps bytes
// read past the reply. Replies to HEAD carry no body.
int ReadReply(int fd, std::string& pending, bool head) {
  std::size_t end;
  char chunk[16384];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > (1u << 20)) return 0;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head_text = pending.substr(0, end);
  int status = 0;
  if (std::sscanf(head_text.c_str(), "HTTP/1.%*d %d", &status) != 1) return 0;
  std::size_t length = 0;
  std::string lower = head_text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos && !head) {
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  }
  const std::size_t total = end + 4 + length;
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
  pending.erase(0, total);
  return status;
}

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int Idle(int port, int n) {
  RaiseFileLimit();
  std::vector<int> fds;
  int refused = 0;
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(port);
    std::string pending;
    if (fd < 0 || !SendAll(fd, req) || ReadReply(fd, pending, false) != 200) {
      ++refused;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  // Connections the agent closed to make room for later ones are counted as dropped.
  int dropped = 0;
  for (int fd : fds) {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++dropped;
  }
  std::printf("idle: opened %d, refused %d, closed by the agent %d, held %d\n", n, refused, dropped,
              static_cast<int>(fds.size()) - dropped);
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

int Mixed(int port, int clients, int n, const std::string& origin) {
  struct Kind {
    std::string request;
    int status;
    bool head;
  };
  const std::string o = "Origin: " + origin + "\r\n";
  const std::string body = R"({"digest":"xyz","thumbprint":"ab"})";
  const std::vector<Kind> kinds{
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, false},
      {"POST /certificates HTTP/1.1\r\nHost: 127.0.0.1\r\n" + o + "X-Tavro-Sign: 1\r\nContent-Length: 0\r\n\r\n", 200, false},
      {"OPTIONS /sign HTTP/1.1\r\nHost: 127.0.0.1\r\n" + o + "\r\n", 204, false},
      {"POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\n" + o + "X-Tavro-Sign: 1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       400, false},
      {"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, false},
      {"HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, true},
  };
  std::atomic<long> ok{0}, errors{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      int fd = -1;
      std::string pending;
      for (int i = 0; i < n; ++i) {
        if (fd < 0) {
          fd = Connect(port);
          pending.clear();
          if (fd < 0) {
            ++errors;
            continue;
          }
        }
        const Kind& k = kinds[static_cast<std::size_t>(i + t) % kinds.size()];
        const int status = SendAll(fd, k.request) ? ReadReply(fd, pending, k.head) : 0;
        if (status == k.status) {
          ++ok;
        } else {
          ++errors;
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mixed: %d clients x %d requests: %ld as expected, %ld errors, %.1f s, %.0f requests/s\n", clients, n,
              ok.load(), errors.load(), secs, static_cast<double>(ok.load() + errors.load()) / secs);
  return errors.load() == 0 ? 0 : 1;
}

int HalfSign(int port, const std::string& origin) {
  const int fd = Connect(port);
  const std::string body = R"({"digest":")" + std::string(64, '0') + R"(","thumbprint":"ab"})";
  const std::string head = "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                           "\r\nX-Tavro-Sign: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (fd < 0 || !SendAll(fd, head + body.substr(0, body.size() / 2))) {
    std::printf("halfsign: could not send\n");
    return 1;
  }
  std::printf("halfsign: holding a /sign with half its body\n");
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  ::close(fd);
  return 0;
}

int NoRead(int port, int n) {
  const int fd = Connect(port);
  std::string all;
  for (int i = 0; i < n; ++i) all += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The send stops by itself (10 s) once both sides' buffers are full.
  const bool sent = fd >= 0 && SendAll(fd, all);
  std::printf("noread: %d pipelined requests %s, no reply read\n", n, sent ? "sent" : "partly sent");
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  if (fd >= 0) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "idle") return Idle(std::stoi(args[1]), std::stoi(args[2]));
  if (args.size() == 5 && args[0] == "mixed") return Mixed(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]), args[4]);
  if (args.size() == 3 && args[0] == "halfsign") return HalfSign(std::stoi(args[1]), args[2]);
  if (args.size() == 3 && args[0] == "noread") return NoRead(std::stoi(args[1]), std::stoi(args[2]));
  std::fprintf(stderr, "usage: load_client idle|mixed|halfsign|noread <port> ...\n");
  return 2;
}
