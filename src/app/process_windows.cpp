/*
 * Windows versions of the process inputs. The command line and environment are read through the
 * wide APIs and narrowed to UTF-8, the secret variable is deleted from the environment, and
 * standard output and error are put in binary mode.
 */
#include <windows.h>
// shellapi.h needs windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "app/process.h"
#include "base/unicode.h"

namespace app {

namespace {

std::string narrow(const wchar_t* text) {
  return base::FromUTF16(reinterpret_cast<const char16_t*>(text));
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  // The wide command line, so that paths outside the ANSI code page survive.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // If the wide command line cannot be split, the narrow argv given to main is used as it is.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(count);
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

Getenv systemEnv() {
  return [](std::string_view name) -> std::string {
    const std::u16string wname = base::ToUTF16(name);
    const auto* key = reinterpret_cast<const wchar_t*>(wname.c_str());
    // Called with no buffer, this returns the size needed including the terminator; 0 is taken as
    // unset.
    const DWORD size = ::GetEnvironmentVariableW(key, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(key, value.data(), size);
    // A result of 0, or of at least size, means the variable changed between the two calls; it
    // then reads as empty.
    if (n == 0 || n >= size) return {};
    value.resize(n);
    return narrow(value.c_str());
  };
}

void forgetSecretVariable(std::string_view name) {
  const std::u16string wname = base::ToUTF16(name);
  ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wname.c_str()), nullptr);
}

void prepareStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace app
