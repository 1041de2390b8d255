// The configuration directory on Linux: the base-directory variables and creation 0700.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "host/configdir.h"

namespace host {
namespace {

// Sets or clears a variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigDir, BaseDirectoryRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;  // nullopt: an error
  };
  const std::vector<Case> cases{
      {"/x/cfg", "/home/u", "/x/cfg/tavro-sign"},
      {std::nullopt, "/home/u", "/home/u/.config/tavro-sign"},
      {"", "/home/u", "/home/u/.config/tavro-sign"},
      {"relative/cfg", "/home/u", "/home/u/.config/tavro-sign"},
      {"/x/cfg", std::nullopt, "/x/cfg/tavro-sign"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto dir = ConfigDir();
    if (c.want) {
      ASSERT_TRUE(dir) << *c.want;
      EXPECT_EQ(dir->string(), *c.want);
    } else {
      EXPECT_FALSE(dir);
    }
  }
}

class CreateConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro-configdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(top_); }
  static unsigned Mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  std::filesystem::path top_;
};

TEST_F(CreateConfigDirTest, MakesParentsOwnerOnly) {
  const auto dir = top_ / "a" / "b" / "tavro-sign";
  ASSERT_TRUE(CreateConfigDir(dir));
  EXPECT_EQ(Mode(top_ / "a"), 0700u);
  EXPECT_EQ(Mode(top_ / "a" / "b"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_TRUE(CreateConfigDir(dir));  // already there
}

TEST_F(CreateConfigDirTest, FileInTheWayFails) {
  std::ofstream(top_ / "file") << "x";
  auto made = CreateConfigDir(top_ / "file" / "tavro-sign");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message().find("file"), std::string::npos) << made.error().Message();
}

}  // namespace
}  // namespace host
