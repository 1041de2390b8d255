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
//   load_client slowbody <port> <n> <origin> <sent> <announced>
//                                           a page's keep-alive connection, then n connections
//                                           each sending a /sign header announcing <announced>
//                                           body bytes and only <sent> of them; any the agent
//                                           closes is opened again (the flood is kept up);
//                                           prints whether the page connection and 30 new
//                                           /health probes were answered meanwhile, then holds
//   load_client squat <port> <n> <origin> <announce|header>
//                                           n connections that hold request memory without
//                                           ever finishing: each announces a 1 MiB /sign body
//                                           and sends none of it, or sends nearly 1 MiB of
//                                           header without its end; then 30 page /sign
//                                           requests, one every 100 ms; prints how many were
//                                           answered and how many of those with 503, then holds
//   load_client signflood <port> <n> <origin> <thumbprint>
//                                           n complete /sign requests on n connections; prints
//                                           how many were answered within 2 s, then holds
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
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

void WaitForStdinToClose() {
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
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
  WaitForStdinToClose();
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
  WaitForStdinToClose();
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
  WaitForStdinToClose();
  if (fd >= 0) ::close(fd);
  return 0;
}

std::string SignHead(const std::string& origin, std::size_t length) {
  return "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
         "\r\nX-Tavro-Sign: 1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// One GET /health on a fresh connection with a 1 s limit: its time in ms, or -1.
double Probe(int port) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = Connect(port);
  if (fd < 0) return -1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string pending;
  const bool ok = SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && ReadReply(fd, pending, false) == 200;
  ::close(fd);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int SlowBody(int port, int n, const std::string& origin, std::size_t sent, std::size_t announced) {
  RaiseFileLimit();
  // The page: a keep-alive connection that has had one reply before the flood begins.
  const int page = Connect(port);
  std::string page_pending;
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (page < 0 || !SendAll(page, health) || ReadReply(page, page_pending, false) != 200) {
    std::printf("slowbody: the page connection got no first reply\n");
    return 1;
  }
  const std::string request = SignHead(origin, announced) + std::string(sent, 'x');
  auto open_one = [&]() -> int {
    const int fd = Connect(port);
    if (fd < 0) return -1;
    if (!SendAll(fd, request)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> fds(static_cast<std::size_t>(n), -1);
  long failed = 0;
  for (auto& fd : fds) {
    fd = open_one();
    if (fd < 0) ++failed;
  }
  // Keeps the flood up: a connection the agent closes (or answers) is opened again.
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::atomic<long> held{0};
  std::thread keeper([&] {
    std::vector<pollfd> polled;
    while (!stop.load()) {
      polled.clear();
      long open = 0;
      for (int fd : fds) {
        polled.push_back({fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
        if (fd >= 0) ++open;
      }
      held.store(open);
      if (::poll(polled.data(), polled.size(), 200) < 0) continue;
      for (std::size_t i = 0; i < fds.size() && !stop.load(); ++i) {
        if (fds[i] >= 0 && polled[i].revents == 0) continue;
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = open_one();
        if (fds[i] >= 0) ++reopened;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Meanwhile: the page's next request on its kept connection, then 30 probes.
  const auto page_start = std::chrono::steady_clock::now();
  timeval tv{5, 0};
  ::setsockopt(page, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int page_status = SendAll(page, health) ? ReadReply(page, page_pending, false) : 0;
  const double page_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - page_start).count();
  std::vector<double> times;
  for (int i = 0; i < 30; ++i) {
    const double t = Probe(port);
    if (t >= 0) times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  const double worst = times.empty() ? 0 : times.back();
  std::printf("slowbody: %d connections (%ld not opened at first), %ld held now, %ld reopened so far; page keep-alive: "
              "%s in %.0f ms; new /health probes: %zu of 30 answered, slowest %.0f ms\n",
              n, failed, held.load(), reopened.load(), page_status == 200 ? "answered" : "no reply", page_ms,
              times.size(), worst);
  std::fflush(stdout);
  WaitForStdinToClose();
  stop.store(true);
  keeper.join();
  std::printf("slowbody: %ld reopened in all\n", reopened.load());
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  ::close(page);
  return 0;
}

int Squat(int port, int n, const std::string& origin, const std::string& kind) {
  RaiseFileLimit();
  const bool header = kind == "header";
  const std::string start = header ? "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " : SignHead(origin, 1 << 20);
  constexpr std::size_t kHeader = (1 << 20) - 64;
  struct Squatter {
    int fd;
    std::size_t sent;
  };
  std::vector<Squatter> squatters;
  long closed = 0;  // refused, answered or closed by the agent
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, start)) {
      ++closed;
      if (fd >= 0) ::close(fd);
      continue;
    }
    squatters.push_back({fd, start.size()});
  }
  if (header) {
    // Nearly 1 MiB of header on each, sent side by side as the agent takes it.
    const std::string pad(64 << 10, 'h');
    for (auto& s : squatters) ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool busy = true; busy && std::chrono::steady_clock::now() < deadline;) {
      busy = false;
      std::vector<pollfd> polled;
      for (const auto& s : squatters) {
        if (s.fd >= 0 && s.sent < kHeader) polled.push_back({s.fd, POLLOUT, 0});
      }
      if (polled.empty() || ::poll(polled.data(), polled.size(), 1000) < 0) break;
      for (auto& s : squatters) {
        if (s.fd < 0 || s.sent >= kHeader) continue;
        busy = true;
        const ssize_t put = ::send(s.fd, pad.data(), std::min(pad.size(), kHeader - s.sent), MSG_NOSIGNAL);
        if (put > 0) s.sent += static_cast<std::size_t>(put);
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          ::close(s.fd);
          s.fd = -1;
          ++closed;
        }
      }
    }
  }
  // Those the agent refused (a reply) or closed meanwhile.
  for (auto& s : squatters) {
    char c;
    if (s.fd >= 0 && ::recv(s.fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0) {
      ::close(s.fd);
      s.fd = -1;
      ++closed;
    }
  }
  // The page: complete /sign requests on fresh connections while the squatters hold.
  const std::string body = R"({"digest":")" + std::string(64, '0') + R"(","thumbprint":"ab"})";
  const std::string sign = SignHead(origin, body.size()) + body;
  int answered = 0, busy = 0;
  double worst = 0;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = Connect(port);
    std::string pending;
    const int status = fd >= 0 && SendAll(fd, sign) ? ReadReply(fd, pending, false) : 0;
    if (fd >= 0) ::close(fd);
    if (status != 0) ++answered;
    if (status == 503) ++busy;
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("squat: %d %s squatters, %ld closed or refused by the agent; page /sign: %d of 30 answered, %d of them "
              "503, slowest %.0f ms\n",
              n, header ? "1 MiB header" : "1 MiB body announcing", closed, answered, busy, worst);
  std::fflush(stdout);
  WaitForStdinToClose();
  for (const auto& s : squatters) {
    if (s.fd >= 0) ::close(s.fd);
  }
  return 0;
}

int SignFlood(int port, int n, const std::string& origin, const std::string& thumbprint) {
  RaiseFileLimit();
  const std::string body = R"({"digest":")" + std::string(64, '5') + R"(","thumbprint":")" + thumbprint + R"("})";
  const std::string request = SignHead(origin, body.size()) + body;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(port);
    if (fd < 0) continue;
    if (SendAll(fd, request)) {
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::map<int, int> answered;  // status -> count
  for (int fd : fds) {
    std::string pending;
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 1) continue;
    answered[ReadReply(fd, pending, false)]++;
  }
  std::string statuses;
  for (const auto& [status, count] : answered) statuses += " " + std::to_string(count) + " x " + std::to_string(status);
  std::printf("signflood: %zu of %d /sign sent; answered within 2 s:%s\n", fds.size(), n,
              statuses.empty() ? " none" : statuses.c_str());
  std::fflush(stdout);
  WaitForStdinToClose();
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "idle") return Idle(std::stoi(args[1]), std::stoi(args[2]));
  if (args.size() == 5 && args[0] == "mixed") return Mixed(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]), args[4]);
  if (args.size() == 3 && args[0] == "halfsign") return HalfSign(std::stoi(args[1]), args[2]);
  if (args.size() == 3 && args[0] == "noread") return NoRead(std::stoi(args[1]), std::stoi(args[2]));
  if (args.size() == 6 && args[0] == "slowbody") {
    return SlowBody(std::stoi(args[1]), std::stoi(args[2]), args[3], std::stoul(args[4]), std::stoul(args[5]));
  }
  if (args.size() == 5 && args[0] == "squat") return Squat(std::stoi(args[1]), std::stoi(args[2]), args[3], args[4]);
  if (args.size() == 5 && args[0] == "signflood") return SignFlood(std::stoi(args[1]), std::stoi(args[2]), args[3], args[4]);
  std::fprintf(stderr, "usage: load_client idle|mixed|halfsign|noread|slowbody|signflood <port> ...\n");
  return 2;
}
