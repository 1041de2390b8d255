// The real Windows calls behind the sign-in check: own path, system directory, the hidden
// child process with collected output, the per-user registry (and the machine's, read
// only), file status.
#pragma once

#include "autostart/system_ops.h"

namespace autostart {

class WindowsSystemOps final : public SystemOps {
 public:
  base::Result<std::string> OwnPath() override;
  base::Result<std::string> SystemDirectory() override;
  base::Result<ProcessResult> RunHidden(const std::string& program, const std::string& commandLine,
                                        std::chrono::milliseconds limit) override;
  base::Result<Key> OpenKeyForRead(const std::string& path) override;
  base::Result<Key> OpenMachineKeyForRead(const std::string& path) override;
  base::Result<Key> CreateKeyForWrite(const std::string& path) override;
  base::Result<std::optional<std::string>> ReadText(Key key, const std::string& name) override;
  base::Result<std::optional<base::Bytes>> ReadBinary(Key key, const std::string& name) override;
  base::Status WriteText(Key key, const std::string& name, const std::string& text) override;
  void CloseKey(Key key) override;
  bool Exists(const std::string& path) override;
};

// A child (base::StartChild) hidden and without a console, with standard output on a pipe
// and no input; the output is read while the child runs (so a child that writes more than
// a pipe holds cannot stall), and the child is terminated when the limit passes. Every
// handle is closed on every path.
base::Result<ProcessResult> runHiddenProcess(const std::string& program, const std::string& commandLine,
                                             std::chrono::milliseconds limit);

}  // namespace autostart
