/*
 * Backs the SystemOps table with Win32 calls. The Open and Create methods hand out a registry HKEY
 * cast to the integer Key, which hkey casts back; each such Key stays open until CloseKey.
 * ReadText and ReadBinary share one size-then-read helper and differ only in the value types they
 * accept and how they convert the bytes. OwnPath and SystemDirectory grow or size their wide
 * buffers before narrowing the result to UTF-8, and RunHidden hands the work to runHiddenProcess.
 */
#include "autostart/system_ops_windows.h"

#include <windows.h>

#include <string>

#include "base/format.h"
#include "base/system_error.h"
#include "base/wide_windows.h"

namespace autostart {

namespace {

using base::Narrow;
using base::Wide;

base::Error callFailed(const char* call, DWORD code) {
  return base::Errorf("%s: %w", call, base::SystemError(code));
}

// This reverses the cast made by the Open and Create methods, so a Key given here must come from
// one of them and must not be closed yet.
HKEY hkey(SystemOps::Key key) { return reinterpret_cast<HKEY>(key); }

// A value's type and bytes; nullopt when the value is absent. Grows its buffer while the
// value grows between the size query and the read.
base::Result<std::optional<std::pair<DWORD, std::string>>> queryValue(SystemOps::Key key, const std::string& name) {
  const std::wstring valueName = Wide(name);
  DWORD type = 0;
  DWORD size = 0;
  // This first call passes no buffer and only asks for the type and the size in bytes;
  // ERROR_FILE_NOT_FOUND means the value is absent and gives nullopt.
  LSTATUS rc = ::RegQueryValueExW(hkey(key), valueName.c_str(), nullptr, &type, nullptr, &size);
  // Up to eight size-and-read rounds. If the value grew after its size was taken, the read fails
  // with ERROR_MORE_DATA and got holds the new size, which the next round allocates; after eight
  // such rounds the last code becomes the error.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return base::Fail(callFailed("RegQueryValueEx", rc));
    std::string data(size, '\0');
    DWORD got = size;
    rc = ::RegQueryValueExW(hkey(key), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_SUCCESS) {
      // got can be smaller than size if the value shrank between the two calls.
      data.resize(got);
      return std::make_pair(type, std::move(data));
    }
    size = got;
  }
  return base::Fail(callFailed("RegQueryValueEx", rc));
}

}  // namespace

base::Result<std::string> WindowsSystemOps::OwnPath() {
  // Long paths need more than MAX_PATH: grow until the whole name fits.
  for (DWORD size = MAX_PATH; size <= 32768 * 2; size *= 2) {
    std::wstring buf(size, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return base::Fail(callFailed("GetModuleFileName", ::GetLastError()));
    // A result equal to size means the name was cut to fit the buffer, so only n < size proves the
    // whole name was copied.
    if (n < size) {
      buf.resize(n);
      return Narrow(buf);
    }
  }
  return base::Fail(callFailed("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
}

base::Result<std::string> WindowsSystemOps::SystemDirectory() {
  // Without a buffer the call returns the length including the terminating NUL; with one it
  // returns the copied length without it, so a result of need or more means the directory changed
  // between the calls.
  const UINT need = ::GetSystemDirectoryW(nullptr, 0);
  if (need == 0) return base::Fail(callFailed("GetSystemDirectory", ::GetLastError()));
  std::wstring buf(need, L'\0');
  const UINT n = ::GetSystemDirectoryW(buf.data(), need);
  if (n == 0 || n >= need) return base::Fail(callFailed("GetSystemDirectory", ::GetLastError()));
  buf.resize(n);
  return Narrow(buf);
}

base::Result<ProcessResult> WindowsSystemOps::RunHidden(const std::string& program, const std::string& commandLine,
                                                        std::chrono::milliseconds limit) {
  return runHiddenProcess(program, commandLine, limit);
}

base::Result<SystemOps::Key> WindowsSystemOps::OpenKeyForRead(const std::string& path) {
  HKEY key = nullptr;
  const LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, Wide(path).c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return base::Fail(callFailed("RegOpenKeyEx", rc));
  return reinterpret_cast<Key>(key);
}

base::Result<SystemOps::Key> WindowsSystemOps::OpenMachineKeyForRead(const std::string& path) {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY makes a 32-bit build read the same 64-bit view of the machine's key as a
  // 64-bit build.
  const LSTATUS rc =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return base::Fail(callFailed("RegOpenKeyEx", rc));
  return reinterpret_cast<Key>(key);
}

base::Result<SystemOps::Key> WindowsSystemOps::CreateKeyForWrite(const std::string& path) {
  HKEY key = nullptr;
  // The key is created when missing and opened only with the right to set values.
  const LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(callFailed("RegCreateKeyEx", rc));
  return reinterpret_cast<Key>(key);
}

base::Result<std::optional<std::string>> WindowsSystemOps::ReadText(Key key, const std::string& name) {
  auto value = queryValue(key, name);
  if (!value) return base::Fail(value.error());
  if (!value->has_value()) return std::nullopt;
  const auto& [type, data] = **value;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return base::Fail(base::Errorf("value %s has type %d, not text", name, type));
  // The bytes are UTF-16 units, so an odd last byte is dropped, and the text ends at the first
  // NUL, stored or embedded: six bytes holding "ab" plus NUL give three units and then "ab".
  std::wstring text(data.size() / 2, L'\0');
  data.copy(reinterpret_cast<char*>(text.data()), text.size() * 2);
  if (const std::size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return Narrow(text);
}

base::Result<std::optional<base::Bytes>> WindowsSystemOps::ReadBinary(Key key, const std::string& name) {
  auto value = queryValue(key, name);
  if (!value) return base::Fail(value.error());
  if (!value->has_value()) return std::nullopt;
  const auto& [type, data] = **value;
  if (type != REG_BINARY) return base::Fail(base::Errorf("value %s has type %d, not binary", name, type));
  return base::Bytes(data.begin(), data.end());
}

base::Status WindowsSystemOps::WriteText(Key key, const std::string& name, const std::string& text) {
  const std::wstring data = Wide(text);
  const LSTATUS rc = ::RegSetValueExW(hkey(key), Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return base::Fail(callFailed("RegSetValueEx", rc));
  return {};
}

void WindowsSystemOps::CloseKey(Key key) { ::RegCloseKey(hkey(key)); }

bool WindowsSystemOps::Exists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Any failure of the attribute query, not only a missing entry, gives false.
  return ::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

}  // namespace autostart
