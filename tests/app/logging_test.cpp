#include "app/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tavro-app-test-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs write() and checks that text is exactly `message` lines, each stamped with a second
// between the moments before and after, in UTC or local time.
void expectStampedLines(const std::string& text, const std::vector<std::string>& messages, std::time_t before,
                        std::time_t after, bool utc) {
  std::istringstream lines(text);
  std::string line;
  for (const auto& message : messages) {
    ASSERT_TRUE(std::getline(lines, line)) << text;
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
      matched = matched || line == base::LogStamp(t, utc) + message;
    }
    EXPECT_TRUE(matched) << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << "extra line: " << line;
  EXPECT_EQ(text.back(), '\n');
}

// Local time differs from UTC, so that a stamp in the wrong zone shows.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
#endif
  }
  void TearDown() override {
#if !defined(_WIN32)
    if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
#endif
  }
  std::optional<std::string> savedTz_;
};

TEST_F(LoggingTest, FileFormAppendsUTCLines) {
  TempDir dir;
  std::FILE* fallback = std::tmpfile();
  ASSERT_NE(fallback, nullptr);
  const std::time_t before = std::time(nullptr);
  {
    base::Logf logf = app::setupLogging(dir.path(), fallback);
    logf("backend=%s", "pkcs11");
    logf("listening on http://127.0.0.1:%d\n", 13913);
  }
  {
    // A second start appends to the same file.
    base::Logf logf = app::setupLogging(dir.path(), fallback);
    logf("stopped");
  }
  const std::time_t after = std::time(nullptr);
  const fs::path file = dir.path() / "tavro-sign.log";
  expectStampedLines(readAll(file), {"backend=pkcs11", "listening on http://127.0.0.1:13913", "stopped"}, before,
                     after, true);
  EXPECT_EQ(std::ftell(fallback), 0) << "nothing goes to the fallback stream";
  std::fclose(fallback);
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(LoggingTest, UnopenableFileFallsBackToLocalTimeStream) {
  TempDir dir;
  std::FILE* fallback = std::tmpfile();
  ASSERT_NE(fallback, nullptr);
  const std::time_t before = std::time(nullptr);
  // The log file's path is taken by a directory.
  fs::create_directory(dir.path() / "tavro-sign.log");
  app::setupLogging(dir.path(), fallback)("backend=%s", "pkcs12");
  app::setupLogging(dir.path() / "missing", fallback)("stopped");
  const std::time_t after = std::time(nullptr);

  std::string text(static_cast<std::size_t>(std::ftell(fallback)), '\0');
  std::rewind(fallback);
  ASSERT_EQ(std::fread(text.data(), 1, text.size(), fallback), text.size());
  std::fclose(fallback);
  expectStampedLines(text, {"backend=pkcs12", "stopped"}, before, after, false);
}

}  // namespace
