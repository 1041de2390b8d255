// The child starter under Wine, with the project's child_tool.exe: only the handles named
// for its standard streams reach the child, and a set-up call that fails is an error.
#include "base/child_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/wide_windows.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// child_tool.exe, built beside this test program.
std::string tool() {
  wchar_t own[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::string path = base::Narrow(std::wstring_view(own, n));
  return path.substr(0, path.find_last_of('\\') + 1) + "child_tool.exe";
}

// Runs child_tool.exe with the arguments and returns what it wrote.
std::string run(const std::string& args) {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return "CreatePipe failed";
  const base::OwnedHandle readEnd(read);
  base::OwnedHandle writeEnd(write);
  auto child = base::StartChild(
      {.program = tool(), .commandLine = "\"" + tool() + "\" " + args, .out = writeEnd.get(), .hidden = true});
  if (!child) return child.error().Message();
  writeEnd.reset();
  std::string out;
  char buf[256];
  DWORD got = 0;
  while (::ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  EXPECT_TRUE(child->WaitFor(20s).value_or(false));
  return out;
}

TEST(Child, InheritsOnlyItsStandardHandles) {
  // An inheritable pipe of ours that a start inheriting everything would hand on: while the
  // child holds a copy of the write end, the pipe stays whole after ours is closed.
  SECURITY_ATTRIBUTES inheritable{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));
  const base::OwnedHandle leakRead(read);
  base::OwnedHandle leakWrite(write);
  auto child = base::StartChild({.program = tool(), .commandLine = "\"" + tool() + "\" hang", .hidden = true});
  ASSERT_TRUE(child) << child.error().Message();
  leakWrite.reset();
  EXPECT_FALSE(::PeekNamedPipe(leakRead.get(), nullptr, 0, nullptr, nullptr, nullptr)) << "the child holds our pipe";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(child->End(0ms));

  // The handle it is given for its output does reach it.
  EXPECT_EQ(run("out hello"), "hello");
}

TEST(Child, FailedSetUpIsAnErrorNamingTheCall) {
  struct Case {
    const char* name;
    base::ChildSpec wanted;
    const char* text;
  };
  const std::string missing = tool().substr(0, tool().size() - 14) + "no-such-tool.exe";
  const Case cases[] = {
      {"no such program", {.program = missing, .commandLine = missing}, "CreateProcess: "},
      {"a standard handle that is not open",
       {.program = tool(), .commandLine = tool(), .out = reinterpret_cast<HANDLE>(std::uintptr_t{0x7ff0})},
       "DuplicateHandle: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = base::StartChild(c.wanted);
    ASSERT_FALSE(child);
    EXPECT_THAT(child.error().Message(), HasSubstr(c.text));
  }
}

}  // namespace
