// A stand-in for the system's task-scheduler tool (schtasks.exe), for tests under Wine, whose
// own tool answers /Query with nothing. Copied over system32\schtasks.exe in a test prefix
// (and run with WINEDLLOVERRIDES holding "schtasks.exe=n"), it answers as the real tool does,
// driven by files in the folder named by TAVRO_FAKE_SCHTASKS_DIR:
//   every call appends its command line (UTF-8) as one line to calls.log;
//   /Create ... /XML <file>: copies the file to created.xml, exit 0;
//   /Delete: exit 0;
//   /Query: sleeps 60 s when "hang" exists; else, after waiting the milliseconds written in
//   "delay" when that exists, writes query.xml to standard output unchanged, exit 0; else
//   the real tool's "cannot find" message on standard error, exit 1.
// Without the variable every /Query exits 1.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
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

class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  ~File() {
    if (ok()) ::CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool writeAll(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() - done > 65536 ? 65536 : bytes.size() - done);
    if (!::WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

bool readAll(const std::wstring& path, std::string& out) {
  File f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f.ok()) return false;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &got, nullptr)) return false;
    if (got == 0) return true;
    out.append(buf, got);
  }
}

bool writeFile(const std::wstring& path, const std::string& bytes) {
  File f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  return f.ok() && writeAll(f.get(), bytes);
}

void appendLine(const std::wstring& path, const std::string& line) {
  File f(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                       nullptr));
  if (f.ok()) writeAll(f.get(), line + "\n");
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is(const std::wstring& arg, const wchar_t* name) { return ::_wcsicmp(arg.c_str(), name) == 0; }

int fail(const std::string& message) {
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), message + "\r\n");
  return 1;
}

int run() {
  std::vector<std::wstring> args;
  {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return fail("ERROR: cannot read the command line.");
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
  }
  std::wstring dir;
  if (const DWORD n = ::GetEnvironmentVariableW(L"TAVRO_FAKE_SCHTASKS_DIR", nullptr, 0); n > 1) {
    dir.resize(n);
    dir.resize(::GetEnvironmentVariableW(L"TAVRO_FAKE_SCHTASKS_DIR", dir.data(), n));
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  }
  if (!dir.empty()) appendLine(dir + L"calls.log", toUTF8(::GetCommandLineW()));
  if (args.empty()) return fail("ERROR: Invalid syntax.");

  const std::wstring& verb = args[0];
  if (is(verb, L"/Query")) {
    if (dir.empty()) return fail("ERROR: The system cannot find the file specified.");
    if (exists(dir + L"hang")) {
      ::Sleep(60000);
      return 0;
    }
    if (std::string delay; readAll(dir + L"delay", delay)) ::Sleep(static_cast<DWORD>(std::strtoul(delay.c_str(), nullptr, 10)));
    std::string xml;
    if (!readAll(dir + L"query.xml", xml)) return fail("ERROR: The system cannot find the file specified.");
    return writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), xml) ? 0 : 1;
  }
  if (is(verb, L"/Create")) {
    if (dir.empty()) return fail("ERROR: Access is denied.");
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (!is(args[i], L"/XML")) continue;
      std::string xml;
      if (!readAll(args[i + 1], xml)) return fail("ERROR: The system cannot find the file specified.");
      if (!writeFile(dir + L"created.xml", xml)) return fail("ERROR: Access is denied.");
      return 0;
    }
    return 0;
  }
  if (is(verb, L"/Delete")) return 0;
  return fail("ERROR: Invalid argument/option - '" + toUTF8(verb) + "'.");
}

}  // namespace

int main() { return run(); }
