// Opening a regular file and nothing else, and reading a whole file: what is refused, the
// size bound, and what the opened descriptor carries.
#include "base/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReadFile, RefusalsAndTheSizeBound) {
  TempDir tmp("tavro-file-");
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "ten", std::ios::binary) << "0123456789";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: opening it must not wait

  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<std::string> data;  // or the error text
    std::string error;
    bool tooLarge = false;
  };
  const Case cases[] = {
      {"ten", 10, "0123456789", ""},
      {"ten", base::kAnySize, "0123456789", ""},
      {"ten", 9, std::nullopt, "file too large: 10 bytes, over the limit of 9", true},
      {"fifo", base::kAnySize, std::nullopt, "not a regular file"},
      {"missing", base::kAnySize, std::nullopt, "No such file or directory"},
      {".", base::kAnySize, std::nullopt, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    const auto got = base::ReadFile(dir / c.name, c.limit);
    if (c.data) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(base::Is(got.error(), base::ErrFileTooLarge), c.tooLarge);
    }
  }
}

// Each kind of path, for reading and for appending: only a regular file (reached directly or
// through a link) opens, without waiting, close-on-exec and blocking; appending creates a
// missing file owner-only and writes at its end.
TEST(OpenRegularFile, OnlyARegularFileOpens) {
  TempDir tmp("tavro-file-");
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "plain", std::ios::binary) << "old\n";
  fs::create_symlink(dir / "plain", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "device-link");
  fs::create_directory(dir / "directory");

  using enum base::FileUse;
  struct Case {
    const char* name;
    base::FileUse use;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"plain", kRead, ""},
      {"plain", kAppend, ""},
      {"link", kRead, ""},
      {"link", kAppend, ""},
      {"missing", kRead, "No such file or directory"},
      {"missing", kAppend, ""},
      {"fifo", kRead, "not a regular file"},
      {"fifo", kAppend, "not a regular file"},  // no reader: the open fails at once
      {"device-link", kRead, "not a regular file"},
      {"device-link", kAppend, "not a regular file"},
      {"/dev/null", kAppend, "not a regular file"},
      {"directory", kRead, "Is a directory"},
      {"directory", kAppend, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.use == kRead ? " for reading" : " for appending"));
    const fs::path path = c.name[0] == '/' ? fs::path(c.name) : dir / c.name;
    auto file = base::OpenRegularFile(path, c.use);
    if (!c.error.empty()) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Message(), c.error);
      EXPECT_EQ(base::Is(file.error(), base::ErrNotRegularFile), c.error == "not a regular file");
      continue;
    }
    ASSERT_TRUE(file) << file.error().Message();
    const int fd = ::fileno(file->get());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads and writes of the file itself need no retry";
    if (c.use == kAppend) {
      ASSERT_EQ(std::fputs("new\n", file->get()), 1);
      file->reset();
      const bool created = std::string(c.name) == "missing";
      EXPECT_TRUE(contents(path).starts_with(created ? "new\n" : "old\nnew\n")) << "appended, never truncated";
      if (created) {
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(path);
      }
    }
  }
}

// A session leader without a controlling terminal opens a path that leads to a terminal: it
// is refused, and the terminal has not become the process's controlling terminal.
TEST(OpenRegularFile, ATerminalIsRefusedAndNotTakenAsTheControllingTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  TempDir tmp("tavro-file-");
  const fs::path link = tmp.path() / "tavro-sign.log";
  fs::create_symlink(::ptsname(master), link);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setsid() < 0) ::_exit(10);
    // (Linux since 5.10 gives a terminal opened write-only to no one; opened for reading it
    // still goes to a session leader without one, unless O_NOCTTY says no.)
    for (const base::FileUse use : {base::FileUse::kAppend, base::FileUse::kRead}) {
      const auto file = base::OpenRegularFile(link, use);
      if (file || !base::Is(file.error(), base::ErrNotRegularFile)) ::_exit(11);
    }
    ::_exit(::open("/dev/tty", O_RDWR | O_CLOEXEC) < 0 ? 0 : 12);  // no controlling terminal
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setsid failed, 11: not refused, 12: became the controlling terminal";
}

}  // namespace
