// Start-up benchmark: starts the program again and again with a throwaway configuration
// directory and measures the time from exec to the first complete reply of GET /health,
// then the resident memory of the idle agent. Prints figures; never fails on a target.
// The agent gets only HOME and XDG_CONFIG_HOME, and DBUS_SESSION_BUS_ADDRESS when the probe
// has one (then the agent shows its status icon on that bus: bench/startup/status_bus.py
// runs the probe with a bus whose watcher takes the icon).
//
//   startup_probe <tavro-sign> [runs] [port]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

pid_t launch(const std::string& exe, const fs::path& config) {
  const std::string xdg = "XDG_CONFIG_HOME=" + config.string();
  const std::string home = "HOME=" + config.string();
  // A session bus of the caller's reaches the agent, which then shows its status icon there.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string busVar = std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus != nullptr ? bus : "");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(xdg.c_str()), const_cast<char*>(home.c_str()),
                    bus != nullptr ? const_cast<char*>(busVar.c_str()) : nullptr, nullptr};
    ::execve(exe.c_str(), argv, envp);
    ::_exit(127);
  }
  return pid;
}

// One GET /health; true on a complete 200 reply.
bool health(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static const char request[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
      std::string reply;
      char buf[2048];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
      ok = reply.starts_with("HTTP/1.1 200") && reply.ends_with("}\n");
    }
  }
  ::close(fd);
  return ok;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon"), or -1.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tavro-sign> [runs] [port]\n", argv[0]);
    return 2;
  }
  const std::string exe = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  const int port = argc > 3 ? std::atoi(argv[3]) : 13913;
  const fs::path config = fs::temp_directory_path() / ("tavro-startup-" + std::to_string(::getpid()));
  fs::create_directories(config);

  std::vector<double> ms;
  long rss = -1;
  long anon = -1;  // of it, not backed by a file (the program's and libraries' pages are)
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const pid_t pid = launch(exe, config);
    bool up = false;
    while (Clock::now() - start < std::chrono::seconds(5)) {
      if ((up = health(port))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto elapsed = Clock::now() - start;
    if (!up) {
      std::fprintf(stderr, "run %d: no /health reply within 5 s\n", i);
      stop(pid);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    if (i == 0) {
      // Idle memory: after the first request, with nothing else going on.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss = statusKiB(pid, "VmRSS");
      anon = statusKiB(pid, "RssAnon");
    }
    stop(pid);
  }
  std::error_code ec;
  fs::remove_all(config, ec);
  if (ms.empty()) return 1;
  std::printf("startup: exec to first /health reply over %zu runs: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms\n",
              ms.size(), percentile(ms, 0.5), percentile(ms, 0.9), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()));
  std::printf("idle resident memory (VmRSS): %ld KiB (%.2f MB), of which private (RssAnon) %ld KiB\n", rss,
              static_cast<double>(rss) / 1024.0, anon);
  return 0;
}
