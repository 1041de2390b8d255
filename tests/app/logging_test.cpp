#include "app/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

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

// The file form's output at a bound of 40 bytes, with lines of 10: the file is renamed to
// the previous one's name (replacing it) before a line would take it past the bound.
TEST(RotatingFile, RenamesTheFileAtTheBound) {
  TempDir dir;
  const fs::path current = dir.path() / "tavro-sign.log";
  const fs::path previous = dir.path() / "tavro-sign.old.log";
  std::ofstream(current, std::ios::binary) << "existing\n";  // 9 bytes from an earlier run count
  auto file = base::OpenRegularFile(current, base::FileUse::kAppend);
  ASSERT_TRUE(file) << file.error().Message();
  const base::LogOutput out = app::rotatingFile(std::move(*file), current, previous, 40);

  out("line 0001\nline 0002\nline 0003\n");  // 39 bytes: all fit
  EXPECT_EQ(readAll(current), "existing\nline 0001\nline 0002\nline 0003\n");
  EXPECT_FALSE(fs::exists(previous));

  out("line 0004\n");
  EXPECT_EQ(readAll(previous), "existing\nline 0001\nline 0002\nline 0003\n");
  EXPECT_EQ(readAll(current), "line 0004\n");

  // One run can fill a file and begin the next; the older previous file is replaced.
  out("line 0005\nline 0006\nline 0007\nline 0008\n");
  EXPECT_EQ(readAll(previous), "line 0004\nline 0005\nline 0006\nline 0007\n");
  EXPECT_EQ(readAll(current), "line 0008\n");

  // A line longer than the bound gets a file of its own.
  const std::string longLine = std::string(50, 'x') + "\n";
  out(longLine + "line 0009\n");
  EXPECT_EQ(readAll(previous), longLine);
  EXPECT_EQ(readAll(current), "line 0009\n");
}

// When the file cannot be renamed (here a directory holds the previous file's name), lines
// go on into the current file, and the first run after the obstacle is gone renames it.
TEST(RotatingFile, KeepsWritingWhenTheFileCannotBeRenamed) {
  TempDir dir;
  const fs::path current = dir.path() / "tavro-sign.log";
  const fs::path previous = dir.path() / "tavro-sign.old.log";
  fs::create_directories(previous / "in-the-way");
  auto file = base::OpenRegularFile(current, base::FileUse::kAppend);
  ASSERT_TRUE(file) << file.error().Message();
  const base::LogOutput out = app::rotatingFile(std::move(*file), current, previous, 20);

  out("line 0001\nline 0002\nline 0003\n");
  EXPECT_EQ(readAll(current), "line 0001\nline 0002\nline 0003\n");
  fs::remove_all(previous);
  out("line 0004\n");
  EXPECT_EQ(readAll(previous), "line 0001\nline 0002\nline 0003\n");
  EXPECT_EQ(readAll(current), "line 0004\n");
}

// Two copies of the program writing one log (the second logs before it learns that the first
// runs): when one renames the file at the bound, the other, finding its own file renamed
// under it, joins the new one instead of renaming that over the one it held, and every line
// of both is in one of the two files.
TEST(RotatingFile, TwoWritersOfOneLogLoseNoLine) {
  TempDir dir;
  const fs::path current = dir.path() / "tavro-sign.log";
  const fs::path previous = dir.path() / "tavro-sign.old.log";
  auto fileA = base::OpenRegularFile(current, base::FileUse::kAppend);
  ASSERT_TRUE(fileA) << fileA.error().Message();
  const base::LogOutput a = app::rotatingFile(std::move(*fileA), current, previous, 40);
  a("a 1 line\na 2 line\na 3 line\n");  // 27 bytes
  auto fileB = base::OpenRegularFile(current, base::FileUse::kAppend);
  ASSERT_TRUE(fileB) << fileB.error().Message();
  const base::LogOutput b = app::rotatingFile(std::move(*fileB), current, previous, 40);
  b("b 1 line\nb 2 line\n");  // the second fills the file: B renames it and begins a new one
  a("a 4 line\n");               // A's file (now the previous one) is full
  b("b 3 line\n");
  a("a 5 line\n");
  EXPECT_EQ(readAll(previous), "a 1 line\na 2 line\na 3 line\nb 1 line\n");
  EXPECT_EQ(readAll(current), "b 2 line\na 4 line\nb 3 line\na 5 line\n");
}

}  // namespace
