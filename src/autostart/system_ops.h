// The operating-system calls of the sign-in check, as a table the logic runs against: the
// Windows build's real one, and scripted substitutes in tests. Paths and texts are UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/codec.h"
#include "base/error.h"

namespace autostart {

// What a child process left behind.
struct ProcessResult {
  std::string Output;          // every byte it wrote to standard output
  std::uint32_t ExitCode = 0;  // its exit status (that of the termination when it ran too long)
  bool TimedOut = false;       // it was terminated at the time limit
};

class SystemOps {
 public:
  using Key = std::uintptr_t;

  virtual ~SystemOps() = default;

  // The full path of the running program file, links not resolved.
  virtual base::Result<std::string> OwnPath() = 0;
  // The system directory; an error or an empty text selects the fixed fall-back.
  virtual base::Result<std::string> SystemDirectory() = 0;
  // Starts program with the whole command line, hidden and without a console window, no
  // input, collects its standard output, and terminates it when limit (counted from before
  // the start) passes. An error when it could not be started, or a wait for it or its
  // termination failed.
  virtual base::Result<ProcessResult> RunHidden(const std::string& program, const std::string& commandLine,
                                                std::chrono::milliseconds limit) = 0;
  // A key under HKEY_CURRENT_USER opened for reading values.
  virtual base::Result<Key> OpenKeyForRead(const std::string& path) = 0;
  // A key under HKEY_LOCAL_MACHINE (its 64-bit view) opened for reading values.
  virtual base::Result<Key> OpenMachineKeyForRead(const std::string& path) = 0;
  // A key under HKEY_CURRENT_USER opened (created when missing) for writing values.
  virtual base::Result<Key> CreateKeyForWrite(const std::string& path) = 0;
  // A REG_SZ or REG_EXPAND_SZ value up to its first NUL, unexpanded; nullopt when the value
  // is absent; an error for any other type.
  virtual base::Result<std::optional<std::string>> ReadText(Key key, const std::string& name) = 0;
  // A REG_BINARY value; nullopt when absent; an error for any other type.
  virtual base::Result<std::optional<base::Bytes>> ReadBinary(Key key, const std::string& name) = 0;
  // Sets a REG_SZ value.
  virtual base::Status WriteText(Key key, const std::string& name, const std::string& text) = 0;
  virtual void CloseKey(Key key) = 0;
  // Whether an entry of that name exists (file-status query).
  virtual bool Exists(const std::string& path) = 0;
};

}  // namespace autostart
