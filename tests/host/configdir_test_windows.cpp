// The configuration directory on Windows: %AppData% and creation with parents.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "host/configdir.h"

namespace host {
namespace {

// Sets or clears AppData for one test and puts the old value back.
class AppData {
 public:
  explicit AppData(const wchar_t* value) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(L"AppData", buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(L"AppData", value);
  }
  ~AppData() { SetEnvironmentVariableW(L"AppData", old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
};

TEST(ConfigDir, UnderAppData) {
  AppData set(L"C:\\Users\\u\\AppData\\Roaming");
  auto dir = ConfigDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->wstring(), L"C:\\Users\\u\\AppData\\Roaming\\tavro-sign");
}

TEST(ConfigDir, AppDataNotDefined) {
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
    AppData set(value);
    auto dir = ConfigDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), "%AppData% is not defined");
  }
}

TEST(ConfigDir, CreatesParents) {
  wchar_t tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  const std::filesystem::path top = std::filesystem::path(tmp) / ("tavro-configdir-" + std::to_string(GetCurrentProcessId()));
  const auto dir = top / "a" / "tavro-sign";
  ASSERT_TRUE(CreateConfigDir(dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(CreateConfigDir(dir));
  std::filesystem::remove_all(top);
}

}  // namespace
}  // namespace host
