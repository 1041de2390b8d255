// A small child program for the process runner's tests under Wine. Its arguments are steps
// done in order:
//   args          writes each of its own arguments (as the system split them) on a line
//   out <text>    writes the text to standard output
//   bytes <n>     writes n bytes ("x") to standard output
//   hang          sleeps 60 s
//   handle <n>    writes "open" when n (decimal) is a handle of its own, else "closed"
//   exit <n>      ends with status n (the default is 0)
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string toUTF8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool writeAll(const std::string& bytes) {
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() - done > 65536 ? 65536 : bytes.size() - done);
    if (!::WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

}  // namespace

int main() {
  std::vector<std::string> args;
  {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return 100;
    for (int i = 1; i < argc; ++i) args.push_back(toUTF8(argv[i]));
    ::LocalFree(argv);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    const bool hasValue = i + 1 < args.size();
    if (step == "args") {
      for (const auto& a : args) writeAll(a + "\n");
    } else if (step == "out" && hasValue) {
      writeAll(args[++i]);
    } else if (step == "bytes" && hasValue) {
      writeAll(std::string(std::strtoul(args[++i].c_str(), nullptr, 10), 'x'));
    } else if (step == "handle" && hasValue) {
      const auto value = static_cast<std::uintptr_t>(std::strtoull(args[++i].c_str(), nullptr, 10));
      DWORD flags = 0;
      writeAll(::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open" : "closed");
    } else if (step == "hang") {
      ::Sleep(60000);
    } else if (step == "exit" && hasValue) {
      return std::atoi(args[++i].c_str());
    }
  }
  return 0;
}
