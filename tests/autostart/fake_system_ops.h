// A scripted stand-in for the sign-in check's system calls: an own path, a task tool that
// answers as scripted, a small registry (the user's keys, and the machine's under "HKLM\"),
// files that exist. It records the tool's
// runs and the registry calls, and tracks every key handle so a test can see that each
// opened key was closed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "autostart/system_ops.h"

namespace autostart_test {

class FakeSystemOps final : public autostart::SystemOps {
 public:
  struct Value {
    enum class Type { kText, kBinary, kDword } type = Type::kText;
    std::string data;
  };
  using Key = autostart::SystemOps::Key;

  // The script.
  base::Result<std::string> ownPath = std::string("C:\\Program Files\\tavro DSC Signer\\tavro-sign.exe");
  base::Result<std::string> systemDirectory = std::string("C:\\windows\\system32");
  base::Result<autostart::ProcessResult> task = autostart::ProcessResult{.Output = {}, .ExitCode = 1, .TimedOut = false};
  std::map<std::string, std::map<std::string, Value>> keys;  // key path -> value name -> value
  std::set<std::string> failOpen;                            // key paths that cannot be opened
  std::optional<base::Error> failCreate, failWrite;
  bool deleteAfterWrite = false;  // something removes a value as soon as it is written
  std::set<std::string> files;

  // What happened.
  struct Run {
    std::string program, commandLine;
    std::chrono::milliseconds limit;
  };
  std::vector<Run> runs;
  std::vector<std::string> writes;  // "key\name=data"
  std::set<Key> openKeys;
  std::vector<std::string> badCloses;

  void SetText(const std::string& key, const std::string& name, const std::string& text) {
    keys[key][name] = Value{Value::Type::kText, text};
  }
  void SetBinary(const std::string& key, const std::string& name, const std::string& bytes) {
    keys[key][name] = Value{Value::Type::kBinary, bytes};
  }

  base::Result<std::string> OwnPath() override { return ownPath; }
  base::Result<std::string> SystemDirectory() override { return systemDirectory; }
  base::Result<autostart::ProcessResult> RunHidden(const std::string& program, const std::string& commandLine,
                                                   std::chrono::milliseconds limit) override;
  base::Result<Key> OpenKeyForRead(const std::string& path) override;
  // The machine's keys sit in keys under kMachine + path.
  static constexpr const char* kMachine = "HKLM\\";
  base::Result<Key> OpenMachineKeyForRead(const std::string& path) override { return OpenKeyForRead(kMachine + path); }
  base::Result<Key> CreateKeyForWrite(const std::string& path) override;
  base::Result<std::optional<std::string>> ReadText(Key key, const std::string& name) override;
  base::Result<std::optional<base::Bytes>> ReadBinary(Key key, const std::string& name) override;
  base::Status WriteText(Key key, const std::string& name, const std::string& text) override;
  void CloseKey(Key key) override;
  bool Exists(const std::string& path) override { return files.contains(path); }

 private:
  const Value* find(Key key, const std::string& name);
  Key nextKey_ = 0x100;
  std::map<Key, std::string> keyPaths_;
};

}  // namespace autostart_test
