// The log file on Linux: anything but a regular file sends the log to the fallback stream
// (how the file is opened is base::OpenRegularFile's, tested with it).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/logging.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Dir : public testsupport::TempDir {
 public:
  Dir() : TempDir("tavro-log-") {}
  fs::path log() const { return path() / "tavro-sign.log"; }
};

std::string contents(std::FILE* f) {
  std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  if (std::fread(text.data(), 1, text.size(), f) != text.size()) return "(read failed)";
  return text;
}

// Each path that is not a regular file: the log goes to the fallback stream, whose first
// line says why, and setting up returns at once (a FIFO without a reader once held open()).
TEST(LogFile, AnythingButARegularFileSendsTheLogToTheFallbackStream) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& log);
  };
  const Case cases[] = {
      {"FIFO without a reader", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"link to a device", [](const fs::path& log) { fs::create_symlink("/dev/null", log); }},
      {"socket",
       [](const fs::path& log) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(log.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, log.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    c.make(dir.log());
    std::FILE* fallback = std::tmpfile();
    ASSERT_NE(fallback, nullptr);
    app::setupLogging(dir.path(), fallback)("backend=%s", "pkcs11");
    const std::string text = contents(fallback);
    std::fclose(fallback);
    EXPECT_NE(text.find(" log file " + dir.log().string() +
                        " is not a regular file; logging to standard error\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(" backend=pkcs11\n")) << text;
  }
}

// The log file may be a link to a regular file elsewhere: it is followed, as ever.
TEST(LogFile, LinkToARegularFileIsFollowed) {
  Dir dir;
  const fs::path target = dir.path() / "elsewhere.log";
  fs::create_symlink(target, dir.log());
  std::FILE* fallback = std::tmpfile();
  ASSERT_NE(fallback, nullptr);
  app::setupLogging(dir.path(), fallback)("stopped");
  EXPECT_EQ(std::ftell(fallback), 0);
  std::fclose(fallback);
  std::FILE* f = std::fopen(target.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_TRUE(std::string(line).ends_with(" stopped\n")) << line;
}

}  // namespace
