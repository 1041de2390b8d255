/*
 * Runs the shared end-to-end test helpers. It provides whole-file reads and writes, a
 * self-deleting temporary folder, and forked child processes whose output lands in numbered files.
 * It also covers raw loopback HTTP exchanges, port polling and a signature check through the
 * openssl command line. The child's isolation from the machine's PKCS#11 registrations is prepared
 * in the parent (MakeSeal) and applied in the child (ApplySeal), because after the fork the child
 * uses system calls only. Process::wait caches the exit status in status_, and waitListening, the
 * destructor and Stop all build on it. Every polling helper sets one steady-clock deadline and
 * sleeps briefly between tries.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;

// The stream's state is never checked, so a file that cannot be opened gives an empty string
// rather than an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and replaces the whole file; a failure to open or write is not reported.
void WriteFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TempDir::TempDir() {
  std::random_device rd;
  // The random number in the name keeps folders of separate test runs in the shared temporary
  // directory apart.
  path_ = fs::temp_directory_path() / ("tavro-e2e-sign-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overloads keep the destructor from throwing even when the folder is already
  // gone.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);  // a test may have locked it
  fs::remove_all(path_, ec);
}

namespace {

// Where p11-kit reads the system's module registrations (from its pkg-config file): its
// configuration folder (pkcs11.conf and modules/) and the folder packages put their
// .module files in.
constexpr const char* kP11KitSystemPlaces[] = {TAVRO_P11KIT_SYSCONFDIR "/pkcs11", TAVRO_P11KIT_MODULE_CONFIGS};

// What the child needs to seal itself off, made before the fork: the child of a process
// with threads may make system calls only.
struct Seal {
  std::string empty;            // an empty folder to put over each system place
  std::string uidMap, gidMap;   // for a user namespace: the user and group mapped to themselves
};

// Runs in the parent so that the child needs no allocation: the folder path and both map lines are
// ready-made strings.
Seal MakeSeal(const fs::path& dir) {
  Seal seal;
  seal.empty = (dir / "no-system-pkcs11-modules").string();
  std::error_code ec;
  fs::create_directories(seal.empty, ec);  // if it cannot be made, the child says so when the mount fails
  // The map line reads "inside outside count": an effective user 1000 gives "1000 1000 1", mapping
  // just that one user onto itself.
  seal.uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  seal.gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  return seal;
}

// The mapping goes in a single write, as the kernel requires for the map files. A short write, or
// a failing open or close, all give false.
bool WriteProcFile(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// In the child: hides the system places behind the empty folder in a mount namespace of its
// own. The name of the step that failed, or nullptr.
const char* ApplySeal(const Seal& seal) {
  // Without root, a user namespace is needed first to be allowed to create a mount namespace and
  // mount in it.
  if (::geteuid() != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "unshare(CLONE_NEWUSER | CLONE_NEWNS)";
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this order is required.
    if (!WriteProcFile("/proc/self/setgroups", "deny")) return "/proc/self/setgroups";
    if (!WriteProcFile("/proc/self/uid_map", seal.uidMap)) return "/proc/self/uid_map";
    if (!WriteProcFile("/proc/self/gid_map", seal.gidMap)) return "/proc/self/gid_map";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return "unshare(CLONE_NEWNS)";
  }
  // Private first, so that nothing mounted here reaches the machine's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount / private";
  // Each place that exists gets its own bind mount; a place missing on this machine has nothing to
  // hide.
  for (const char* place : kP11KitSystemPlaces) {
    struct stat st{};
    if (::stat(place, &st) != 0) continue;  // nothing registered there
    // On failure, the place's own path serves as the step name that is reported.
    if (::mount(seal.empty.c_str(), place, nullptr, MS_BIND, nullptr) != 0) return place;
  }
  return nullptr;
}

// Writes "harness: cannot hide the machine's PKCS#11 modules: <step> (errno <n>)" on standard
// error, with system calls only.
void ReportSealFailure(std::string_view step, int err) {
  // The buffer is fixed on the stack because the child may not allocate; text past 255 bytes is
  // dropped.
  char text[256];
  std::size_t n = 0;
  const auto append = [&](std::string_view part) {
    for (const char c : part) {
      if (n < sizeof text - 1) text[n++] = c;
    }
  };
  append("harness: cannot hide the machine's PKCS#11 modules: ");
  append(step);
  append(" (errno ");
  char digits[12];
  std::size_t d = 0;
  // Digits come out least significant first, so errno 13 is stored as '3','1' and printed back as
  // "13". The d == 0 test makes an errno of 0 still print "0".
  for (unsigned v = static_cast<unsigned>(err); d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) append(std::string_view(&digits[--d], 1));
  append(")\n");
  // Standard error is the test's file; if this write fails, nothing else can tell.
  if (::write(2, text, n) != static_cast<ssize_t>(n)) return;
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const fs::path& dir, bool closedPipes, int givenErrFd) {
  // The shared counter numbers the output files, so several processes started in the same folder
  // never share a stdout or stderr file.
  static std::atomic<int> counter = 0;
  const int n = ++counter;
  out_ = dir / ("stdout-" + std::to_string(n));
  err_ = dir / ("stderr-" + std::to_string(n));
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into args and envText, which outlive execve in the child; const_cast only
  // fits execve's signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // O_CLOEXEC on every descriptor means only what dup2 places on 0, 1 and 2 survives the exec,
  // since dup2 clears that flag.
  int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Closing the read end at once makes every write by the child to standard output or error fail
  // with a broken pipe. If pipe2 fails, the files are kept.
  if (int fds[2]; closedPipes && ::pipe2(fds, O_CLOEXEC) == 0) {
    ::close(fds[0]);
    ::close(outFd);
    ::close(errFd);
    outFd = fds[1];
    // Standard error gets its own duplicate of the write end, so the two descriptors can be closed
    // independently.
    errFd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
  }
  if (givenErrFd >= 0) {
    ::close(errFd);
    // A duplicate is taken, so the caller's descriptor stays open and stays the caller's to close.
    errFd = ::fcntl(givenErrFd, F_DUPFD_CLOEXEC, 0);
  }
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const Seal seal = MakeSeal(dir);
  // The parent closes its copies after the fork; the child keeps them through the dup2 calls
  // below.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(nullFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // errno is read right after the failing step. Status 126 tells a failed seal apart from a
    // failed execve, which ends with 127.
    if (const char* failed = ApplySeal(seal); failed != nullptr) {
      ReportSealFailure(failed, errno);
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  ::close(nullFd);
}

Process::~Process() {
  // The group kill reaches the program's own children; the direct kill also covers a child killed
  // before its setpgid ran. wait then reaps it.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
}

// Only the child itself receives the signal, not the rest of its process group.
void Process::signal(int sig) const { ::kill(pid_, sig); }

// A limit of 0 checks once without sleeping. Once status_ is set, later calls return it without
// calling waitpid again.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child killed by SIGKILL, signal 9, reads as 128 + 9 = 137, in the way a shell reports
      // it.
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
    // Output is searched before the exit check, so a line written just before the process ended is
    // still found.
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

// Every failure returns a Reply with status 0 and empty parts.
Reply Request(int port, const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The 30 s receive timeout keeps a server that never answers from blocking the test forever.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  // Content-Length is always sent, 0 for an empty body. Connection: close lets the end of the
  // reply be read as the end of the stream.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto split = text.find("\r\n\r\n");
  // A reply needs the blank line that ends the head, and at least the 12 bytes of "HTTP/1.1 200".
  if (split == std::string::npos || text.size() < 12) return reply;
  reply.head = text.substr(0, split);
  reply.body = text.substr(split + 4);
  // The status code starts at offset 9: "HTTP/1.1 404 Not Found" gives atoi("404 Not Found...") =
  // 404.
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
  // All ports share the one deadline, so a slow early port leaves less time for the later ones.
  for (int port : ports) {
    while (!PortFree(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!PortFree(port)) return port;
  }
  return std::nullopt;
}

std::map<std::string, std::string> ProgramEnv(const fs::path& dir) {
  // Only these variables reach the program; nothing else is inherited from the test's environment.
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
  // A timeout gives nullopt, which is not equal to 0, so it fails the expectation as well; the
  // program's standard error is attached.
  EXPECT_EQ(program.wait(10s), 0) << program.err();
}

Reply SettledHealth(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Reply r = Request(port, "GET", "/health");
    // A refused connection gives an empty body and is simply retried until the deadline.
    if (r.body.find("\"autostart\":") != std::string::npos || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(20ms);
  }
}

bool WaitForLine(const fs::path& file, const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The whole file is read again on each pass. A last line without a newline is still tested
    // against the prefix.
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
  // The counter gives each check its own folder, so the files of earlier checks are not
  // overwritten.
  const fs::path d = dir / ("verify-" + std::to_string(++checks));
  fs::create_directories(d);
  WriteFile(d / "digest.bin", digest);
  WriteFile(d / "sig.b64", signatureB64);
  WriteFile(d / "cert.b64", certificateB64);
  const std::string p = d.string() + "/";
  // Each step on its own, so that a failing one is named and nothing after it runs.
  std::string out;
  // Each step runs with a bare environment, and its standard output is kept in out for the checks
  // after each loop. A nullopt status is reported as "timeout".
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
  // dgst -r prints the hex digest first, so its first 40 characters are the SHA-1 hex. The
  // comparison is exact, letter case included.
  if (out.substr(0, 40) != thumbprint) return "the certificate's thumbprint is " + out.substr(0, 40) + ", not " + thumbprint;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"x509", "-inform", "DER", "-in", p + "cert.der", "-noout", "-pubkey", "-out", p + "pub.pem"},
           {"dgst", "-sha1", "-binary", "-out", p + "inner.bin", p + "digest.bin"},
           {"pkeyutl", "-verify", "-pubin", "-inkey", p + "pub.pem", "-in", p + "inner.bin", "-sigfile", p + "sig.bin",
            "-pkeyopt", "rsa_padding_mode:pkcs1", "-pkeyopt", "digest:sha1"}}) {
    if (std::string problem = openssl(args); !problem.empty()) return problem;
  }
  // out now holds what pkeyutl printed, the last step that ran.
  if (out != "Signature Verified Successfully\n") return "openssl pkeyutl said: " + out;
  return {};
}

}  // namespace e2e
