// The real Linux program with a log that cannot keep up: a log file that is a FIFO, and a
// standard error whose reader stops reading. Start-up, requests and the stop go on.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's graceful-shutdown limit, and room for a slow (sanitised) process to exit.
constexpr auto kStopLimit = 3s + 2s;
constexpr const char* kOrigin = "https://a.example";

std::vector<std::string> messages(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A request that writes a log line.
int certificates(int port) {
  return e2e::Request(port, "POST", "/certificates",
                      {{"Origin", kOrigin}, {"X-Tavro-Sign", "1"}, {"Content-Type", "application/json"}})
      .status;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads a descriptor to its end on a thread of its own.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
  }) {}
  // Waits for the end of the data (every writer gone).
  std::string text() {
    thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

class LogEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int port = 13913; port <= 13916; ++port) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!e2e::PortFree(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(e2e::PortFree(port)) << "port " << port << " is busy; the end-to-end tests need 13913-13916";
    }
    fs::create_directories(configDir());
    fs::permissions(configDir(), fs::perms::owner_all);
  }

  fs::path configDir() const { return tmp_.path() / "config" / "tavro-sign"; }
  fs::path logFile() const { return configDir() / "tavro-sign.log"; }

  std::unique_ptr<e2e::Process> start(int errFd = -1) const {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    env["HOME"] = (tmp_.path() / "home").string();
    env["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
    env["XDG_CONFIG_DIRS"] = (tmp_.path() / "xdg").string();
    return std::make_unique<e2e::Process>(std::vector<std::string>{TAVRO_SIGN_BINARY, "-allow-origin", kOrigin}, env,
                                          tmp_.path(), false, errFd);
  }

  e2e::TempDir tmp_;
};

// A FIFO where the log file belongs would have held start-up in open() with no reader, and
// every logging request with a reader that does not read: it is refused, and said so.
TEST_F(LogEndToEnd, LogFileThatIsAFifoSendsTheLinesToStandardError) {
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader that never reads" : "no reader");
    fs::remove(logFile());
    ASSERT_EQ(::mkfifo(logFile().c_str(), 0600), 0);
    Fd reader(withReader ? ::open(logFile().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);

    auto agent = start();
    ASSERT_EQ(agent->waitListening(20s), 13913) << agent->err();
    EXPECT_EQ(certificates(13913), 200);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(kStopLimit), 0);

    const auto lines = messages(agent->err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "log file " + logFile().string() + " is not a regular file; logging to standard error");
    EXPECT_TRUE(contains(lines, "backend=pkcs11"));
    EXPECT_TRUE(contains(lines, std::string("certificates origin=") + kOrigin + " count=0 rejected=0"));
    EXPECT_EQ(lines.back(), "stopped");
    if (withReader) {
      char byte;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing goes to the FIFO";
    }
  }
}

// Standard error in a pipe that fills up because its reader stopped (the log goes there
// because the log file cannot be opened): requests are still answered, and the stop is not
// held, whether the reader comes back at the stop or never does.
TEST_F(LogEndToEnd, StalledStandardErrorHoldsUpNoRequestAndNoStop) {
  fs::remove(logFile());
  fs::create_directory(logFile());  // the log file cannot be opened
  for (const bool readerReturns : {true, false}) {
    SCOPED_TRACE(readerReturns ? "the reader comes back at the stop" : "the reader never comes back");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    const int capacity = ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);  // a page: quick to fill
    ASSERT_GT(capacity, 0);
    auto agent = start(writeEnd.get());
    writeEnd.reset();
    ASSERT_EQ(agent->waitListening(20s), 13913);

    // Fill the pipe with log lines, until the next line cannot go in.
    int waiting = 0;
    for (int i = 0; i < 5000 && waiting < capacity - 200; ++i) {
      ASSERT_EQ(certificates(13913), 200) << "request " << i;
      ASSERT_EQ(::ioctl(readEnd.get(), FIONREAD, &waiting), 0);
    }
    ASSERT_GE(waiting, capacity - 200) << "the pipe did not fill";
    // Every request now logs into a full pipe.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(certificates(13913), 200) << "request " << i << " with the pipe full";
    EXPECT_EQ(e2e::Request(13913, "GET", "/health").status, 200);

    agent->signal(SIGTERM);
    if (readerReturns) {
      Drain drain(readEnd.get());
      const auto status = agent->wait(kStopLimit);
      if (!status) agent->signal(SIGKILL);  // so that the pipe ends
      EXPECT_EQ(status, 0);
      const auto lines = messages(drain.text());
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), "backend=pkcs11");
      EXPECT_EQ(lines.back(), "stopped");
    } else {
      EXPECT_EQ(agent->wait(kStopLimit), 0);
    }
  }
}

}  // namespace
