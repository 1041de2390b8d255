#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("tavro-e2e-sign-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);  // a test may have locked it
  fs::remove_all(path_, ec);
}

Process::Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const fs::path& dir, bool closedPipes) {
  static std::atomic<int> counter = 0;
  const int n = ++counter;
  out_ = dir / ("stdout-" + std::to_string(n));
  err_ = dir / ("stderr-" + std::to_string(n));
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (int fds[2]; closedPipes && ::pipe2(fds, O_CLOEXEC) == 0) {
    ::close(fds[0]);
    ::close(outFd);
    ::close(errFd);
    outFd = fds[1];
    errFd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
  }
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(nullFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  ::close(nullFd);
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

int Process::waitListening(std::chrono::milliseconds limit) {
  static const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)\n");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::smatch m;
    const std::string text = out();
    if (std::regex_search(text, m, listening)) return std::stoi(m[1]);
    if (wait(0ms) || std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Reply Request(int port, const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto split = text.find("\r\n\r\n");
  if (split == std::string::npos || text.size() < 12) return reply;
  reply.head = text.substr(0, split);
  reply.body = text.substr(split + 4);
  reply.status = std::atoi(text.c_str() + 9);
  return reply;
}

bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = Loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<int> WaitPortsFree(const std::vector<int>& ports, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int port : ports) {
    while (!PortFree(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!PortFree(port)) return port;
  }
  return std::nullopt;
}

std::map<std::string, std::string> ProgramEnv(const fs::path& dir) {
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"HOME", (dir / "home").string()},
                                         {"XDG_CONFIG_HOME", (dir / "config").string()}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

void Stop(Process& program) {
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0) << program.err();
}

Reply SettledHealth(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Reply r = Request(port, "GET", "/health");
    if (r.body.find("\"autostart\":") != std::string::npos || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(20ms);
  }
}

bool WaitForLine(const fs::path& file, const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string SignatureProblem(const fs::path& dir, const std::string& signatureB64, const std::string& certificateB64,
                             const std::string& digest, const std::string& thumbprint) {
  static std::atomic<int> checks = 0;
  const fs::path d = dir / ("verify-" + std::to_string(++checks));
  fs::create_directories(d);
  WriteFile(d / "digest.bin", digest);
  WriteFile(d / "sig.b64", signatureB64);
  WriteFile(d / "cert.b64", certificateB64);
  const std::string p = d.string() + "/";
  // Each step on its own, so that a failing one is named and nothing after it runs.
  std::string out;
  const auto openssl = [&](std::vector<std::string> args) -> std::string {
    args.insert(args.begin(), "/usr/bin/openssl");
    Process step(args, {{"PATH", "/usr/bin:/bin"}}, d);
    const auto status = step.wait(30s);
    out = step.out();
    if (status == 0) return {};
    return "openssl " + args[1] + " failed (" + (status ? std::to_string(*status) : "timeout") + "): " + step.err();
  };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"base64", "-d", "-A", "-in", p + "sig.b64", "-out", p + "sig.bin"},
           {"base64", "-d", "-A", "-in", p + "cert.b64", "-out", p + "cert.der"},
           {"dgst", "-sha1", "-r", p + "cert.der"}}) {
    if (std::string problem = openssl(args); !problem.empty()) return problem;
  }
  if (out.substr(0, 40) != thumbprint) return "the certificate's thumbprint is " + out.substr(0, 40) + ", not " + thumbprint;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"x509", "-inform", "DER", "-in", p + "cert.der", "-noout", "-pubkey", "-out", p + "pub.pem"},
           {"dgst", "-sha1", "-binary", "-out", p + "inner.bin", p + "digest.bin"},
           {"pkeyutl", "-verify", "-pubin", "-inkey", p + "pub.pem", "-in", p + "inner.bin", "-sigfile", p + "sig.bin",
            "-pkeyopt", "rsa_padding_mode:pkcs1", "-pkeyopt", "digest:sha1"}}) {
    if (std::string problem = openssl(args); !problem.empty()) return problem;
  }
  if (out != "Signature Verified Successfully\n") return "openssl pkeyutl said: " + out;
  return {};
}

}  // namespace e2e
