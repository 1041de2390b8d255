// The real Windows calls behind the sign-in check, under Wine: the registry values round
// trip, the hidden child process with its output, exit status and time limit (driven by the
// project's child_tool.exe beside this test program), own path, system directory, file status.
#include "autostart/system_ops_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "autostart/detect.h"
#include "autostart/paths.h"
#include "base/unicode.h"

namespace {

using autostart::WindowsSystemOps;
using namespace std::chrono_literals;

// Converts UTF-8 to UTF-16 and copies it unit by unit, which needs wchar_t to be 16 bits, as it is
// on Windows.
std::wstring wide(std::string_view s) {
  const std::u16string u = base::ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// A scratch key under the current user; TearDown deletes its whole tree.
const std::string kTestKey = "Software\\tavro-sign-tests";

// Sets a value of any type straight through the API, for the reads to find.
void setRaw(const std::string& key, const std::string& name, DWORD type, const std::string& bytes) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k, wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// The raw bytes a registry string holds, with its NUL by default: "a" gives 4 bytes, or 2 without
// the NUL.
std::string utf16(std::string_view s, bool nul = true) {
  std::wstring w = wide(s);
  return std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + (nul ? 1 : 0)) * sizeof(wchar_t));
}

class Registry : public ::testing::Test {
 protected:
  // Removes the tavro-sign values the tests put under the real Run and approval keys, plus the
  // scratch tree. Return codes are ignored, so values that were never written are no problem.
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, wide(autostart::kRunKey).c_str(), L"tavro-sign");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, wide(autostart::kApprovalKey).c_str(), L"tavro-sign");
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(kTestKey).c_str());
  }
  WindowsSystemOps ops;
};

TEST_F(Registry, RunValueRoundTrips) {
  const std::string path = "\"C:\\Program Files\\tavro DSC Signer\\t\u00e9st \u4e2d.exe\"";
  {
    // Writes through ops and reads back through runValue, so both directions use the real calls;
    // the non-ASCII path checks the UTF-8 and UTF-16 conversions both ways.
    auto key = ops.CreateKeyForWrite(std::string(autostart::kRunKey));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_TRUE(ops.WriteText(*key, "tavro-sign", path).has_value());
    ops.CloseKey(*key);
  }
  const autostart::RunValue run = autostart::runValue(ops);
  EXPECT_FALSE(run.Err.has_value());
  EXPECT_TRUE(run.Present);
  EXPECT_EQ(run.Text, path);

  // The writer stores REG_SZ with its terminating NUL.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(autostart::kRunKey).c_str(), 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(k, L"tavro-sign", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The stored size is the UTF-16 bytes plus the terminator: a two-letter value would be 6 bytes.
  EXPECT_EQ(size, utf16(path).size());
}

TEST_F(Registry, ApprovalValueRoundTrips) {
  struct Case {
    std::string bytes;
    bool disabled;
  };
  // Twelve-byte values in which only the low bit of the first byte decides, and an empty value
  // counts as on.
  const Case cases[] = {{std::string("\x03\0\0\0\0\0\0\0\0\0\0\0", 12), true},
                        {std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12), false},
                        {"", false}};
  for (const auto& c : cases) {
    // Each case overwrites the same value, so each check reads only that case's bytes.
    setRaw(std::string(autostart::kApprovalKey), "tavro-sign", REG_BINARY, c.bytes);
    EXPECT_EQ(autostart::runValueDisabled(ops), c.disabled);
  }
}

TEST_F(Registry, ReadsByType) {
  // Two terminated strings back to back; the read stops at the first NUL, giving "a".
  setRaw(kTestKey, "sz", REG_SZ, utf16("a") + utf16("b"));  // up to the first NUL
  setRaw(kTestKey, "expand", REG_EXPAND_SZ, utf16("%AppData%\\x"));
  // With no terminator, the read must still stop at the data's length.
  setRaw(kTestKey, "unterminated", REG_SZ, utf16("abc", false));
  setRaw(kTestKey, "dword", REG_DWORD, std::string("\x01\0\0\0", 4));
  setRaw(kTestKey, "bin", REG_BINARY, std::string("\x00\x01\xFF", 3));
  // 100000 characters (200002 bytes with the NUL) check that a large value reads back whole.
  const std::string big(100000, 'x');
  setRaw(kTestKey, "big", REG_SZ, utf16(big));

  auto key = ops.OpenKeyForRead(kTestKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(ops.ReadText(*key, "sz").value(), "a");
  EXPECT_EQ(ops.ReadText(*key, "expand").value(), "%AppData%\\x");  // not expanded
  EXPECT_EQ(ops.ReadText(*key, "unterminated").value(), "abc");
  EXPECT_EQ(ops.ReadText(*key, "big").value(), big);
  // A value of the wrong type is an error, while an absent name gives an empty optional.
  EXPECT_FALSE(ops.ReadText(*key, "dword").has_value());
  EXPECT_FALSE(ops.ReadText(*key, "bin").has_value());
  EXPECT_EQ(ops.ReadText(*key, "absent").value(), std::nullopt);
  EXPECT_EQ(ops.ReadBinary(*key, "bin").value(), (base::Bytes{0x00, 0x01, 0xFF}));
  EXPECT_FALSE(ops.ReadBinary(*key, "sz").has_value());
  EXPECT_EQ(ops.ReadBinary(*key, "absent").value(), std::nullopt);
  ops.CloseKey(*key);

  // Opening a missing key is an error, not an empty key.
  EXPECT_FALSE(ops.OpenKeyForRead(kTestKey + "\\absent").has_value());
}

TEST(WindowsPaths, OwnPathSystemDirectoryAndFileStatus) {
  WindowsSystemOps ops;
  const auto own = ops.OwnPath();
  ASSERT_TRUE(own.has_value());
  // 18 is the length of "autostart_test.exe", compared without case.
  EXPECT_TRUE(base::EqualFold(own->substr(own->size() - 18), "autostart_test.exe")) << *own;
  EXPECT_TRUE(ops.Exists(*own));
  EXPECT_TRUE(ops.Exists(autostart::folderOf(*own)));  // a folder is an entry too
  EXPECT_FALSE(ops.Exists(autostart::joinPath(autostart::folderOf(*own), "unins000.exe")));
  const auto sys = ops.SystemDirectory();
  ASSERT_TRUE(sys.has_value());
  // Compared with samePath, so differences of case or slash in the reported directory do not
  // matter.
  EXPECT_TRUE(autostart::samePath(*sys, "C:\\windows\\system32")) << *sys;
}

class Runner : public ::testing::Test {
 protected:
  // child_tool.exe is built beside this test program.
  std::string tool() const { return autostart::joinPath(autostart::folderOf(ops.OwnPath().value()), "child_tool.exe"); }
  // The command line repeats the quoted tool path as its first argument; the words after it tell
  // child_tool what to print, how long to hang and what to exit with.
  base::Result<autostart::ProcessResult> run(const std::string& args, std::chrono::milliseconds limit = 20s) {
    return ops.RunHidden(tool(), "\"" + tool() + "\" " + args, limit);
  }
  // Mutable so that the const tool() can call OwnPath.
  mutable WindowsSystemOps ops;
};

TEST_F(Runner, CollectsOutputAndExitStatus) {
  auto r = run("out hello exit 3");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Output, "hello");
  EXPECT_EQ(r->ExitCode, 3u);
  EXPECT_FALSE(r->TimedOut);

  r = run("args \"a b\" c");
  ASSERT_TRUE(r.has_value());
  // "args" prints each argument on its own line, so the quoted "a b" has to arrive as one
  // argument.
  EXPECT_EQ(r->Output, "args\na b\nc\n");
  EXPECT_EQ(r->ExitCode, 0u);
}

TEST_F(Runner, SurvivesAChildThatWritesOneMegabyte) {
  // A full megabyte (1048576 bytes) of output must arrive whole.
  const auto r = run("bytes 1048576 exit 0");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, std::string(1048576, 'x'));
  EXPECT_EQ(r->ExitCode, 0u);
}

TEST_F(Runner, KillsAChildAtTheLimit) {
  // The child prints, then hangs past 1500 ms: the output so far is kept, TimedOut is set and the
  // exit code is not zero.
  const auto r = run("out partial hang exit 0", 1500ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, "partial");
  EXPECT_TRUE(r->TimedOut);
  EXPECT_NE(r->ExitCode, 0u);
}

TEST_F(Runner, AProgramThatCannotStart) {
  const std::string missing = autostart::joinPath(autostart::folderOf(tool()), "no-such-tool.exe");
  // A program that cannot start gives an error result, not a ProcessResult.
  const auto r = ops.RunHidden(missing, missing + " /Query", 5s);
  EXPECT_FALSE(r.has_value());
}

TEST_F(Runner, LeavesNoHandleOpen) {
  (void)run("exit 0");  // the first run may set up lasting things of the system's own
  // Handle counts before and after a mix of runs, timed-out ones and a failed start among them;
  // equal counts show each run closed every handle it opened.
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (const char* args : {"out x exit 0", "out y exit 1", "bytes 200000", "out z hang"}) {
    (void)run(args, 1s);
  }
  (void)ops.RunHidden("C:\\no\\such.exe", "C:\\no\\such.exe", 1s);
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
}

}  // namespace
