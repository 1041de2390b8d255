#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/file.h"
#include "base/handle_windows.h"
#include "base/system_error.h"

namespace base {
namespace {

Error Reason(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

}  // namespace

Result<File> OpenRegularFile(const std::filesystem::path& path, FileUse use) {
  // The name's type first, for the texts of a directory and of a missing file (Windows
  // refuses to open a directory as a file with "Access is denied").
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::directory) return Fail(Reason(EISDIR));
  if (ec && !(use == FileUse::kAppend && st.type() == std::filesystem::file_type::not_found)) {
    return Fail(Error(ec.message()));
  }

  // Append-only access makes every write land at the end of the file, even while a second
  // copy appends to it too; sharing lets that copy open it, and lets the file be renamed
  // while open. No security attributes: the handle is not inherited by child processes.
  const bool read = use == FileUse::kRead;
  OwnedHandle h(::CreateFileW(path.c_str(), read ? GENERIC_READ : FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              read ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(SystemError(::GetLastError()));
  // A pipe or a device (reached through a link) could block.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Fail(ErrNotRegularFile);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), read ? _O_RDONLY | _O_BINARY : _O_BINARY);
  if (fd < 0) return Fail(Error("cannot make a descriptor for the file"));
  h.release();  // the descriptor owns it now
  std::FILE* f = ::_fdopen(fd, read ? "rb" : "wb");  // "wb" never truncates: the file is already open
  if (f == nullptr) {
    ::_close(fd);  // closes the handle too
    return Fail(Error("cannot make a stream for the file"));
  }
  return File(f);
}

Result<std::uint64_t> FileSize(std::FILE* f) {
  struct _stat64 st {};
  if (::_fstat64(::_fileno(f), &st) != 0) return Fail(Reason(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> IsFileAt(std::FILE* f, const std::filesystem::path& path) {
  // A file is its volume and its index on that volume.
  BY_HANDLE_FILE_INFORMATION open{}, named{};
  const auto held = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  if (held == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(held, &open)) {
    return Fail(SystemError(::GetLastError()));
  }
  // No access asked: only the file's identity is read, whatever sharing others chose.
  OwnedHandle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    return Fail(SystemError(err));
  }
  if (!::GetFileInformationByHandle(h.get(), &named)) return Fail(SystemError(::GetLastError()));
  return open.dwVolumeSerialNumber == named.dwVolumeSerialNumber && open.nFileIndexHigh == named.nFileIndexHigh &&
         open.nFileIndexLow == named.nFileIndexLow;
}

}  // namespace base
