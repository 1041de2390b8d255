/*
 * Implements the fake's system calls: each call records what it was asked in the public vectors
 * and answers from the scripted maps and optionals. Key handles are numbers counted up from
 * nextKey_, mapped back to their registry path in keyPaths_, and held in openKeys until CloseKey.
 * A key must be opened or created before its values are read or written, because reads and writes
 * reach keys through the handle's path.
 */
#include "fake_system_ops.h"

#include "base/format.h"

namespace autostart_test {

base::Result<autostart::ProcessResult> FakeSystemOps::RunHidden(const std::string& program,
                                                                const std::string& commandLine,
                                                                std::chrono::milliseconds limit) {
  // Every run is recorded, and the same scripted task result comes back whatever program is asked
  // for.
  runs.push_back(Run{program, commandLine, limit});
  return task;
}

base::Result<FakeSystemOps::Key> FakeSystemOps::OpenKeyForRead(const std::string& path) {
  // A path in failOpen fails even when it exists, and an absent path fails like a missing registry
  // key; no handle is issued on failure, so openKeys stays unchanged.
  if (failOpen.contains(path) || !keys.contains(path)) return base::Fail("The system cannot find the file specified.");
  const Key k = nextKey_++;
  keyPaths_[k] = path;
  openKeys.insert(k);
  return k;
}

base::Result<FakeSystemOps::Key> FakeSystemOps::CreateKeyForWrite(const std::string& path) {
  if (failCreate) return base::Fail(*failCreate);
  // operator[] adds an empty value map if the path is new and keeps existing values, so a later
  // OpenKeyForRead of the same path succeeds.
  keys[path];
  const Key k = nextKey_++;
  keyPaths_[k] = path;
  openKeys.insert(k);
  return k;
}

const FakeSystemOps::Value* FakeSystemOps::find(Key key, const std::string& name) {
  auto& values = keys[keyPaths_.at(key)];
  const auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

base::Result<std::optional<std::string>> FakeSystemOps::ReadText(Key key, const std::string& name) {
  const Value* v = find(key, name);
  if (v == nullptr) return std::nullopt;
  if (v->type != Value::Type::kText) return base::Fail("value is not text");
  // Text ends at the first NUL, as a registry string does: stored "a\0b" reads as "a"; with no
  // NUL, find gives npos and substr keeps the whole text.
  return v->data.substr(0, v->data.find('\0'));
}

base::Result<std::optional<base::Bytes>> FakeSystemOps::ReadBinary(Key key, const std::string& name) {
  const Value* v = find(key, name);
  if (v == nullptr) return std::nullopt;
  if (v->type != Value::Type::kBinary) return base::Fail("value is not binary");
  return base::Bytes(v->data.begin(), v->data.end());
}

base::Status FakeSystemOps::WriteText(Key key, const std::string& name, const std::string& text) {
  // The scripted failure comes before recording, so a failed write leaves writes and keys
  // untouched.
  if (failWrite) return base::Fail(*failWrite);
  const std::string& path = keyPaths_.at(key);
  writes.push_back(path + "\\" + name + "=" + text);
  // The write is still recorded, but a read-back then finds no value.
  if (deleteAfterWrite) {
    keys[path].erase(name);
  } else {
    keys[path][name] = Value{Value::Type::kText, text};
  }
  return {};
}

void FakeSystemOps::CloseKey(Key key) {
  // A handle that was never issued, or was already closed, is logged rather than failing; closing
  // 0x100 twice adds one message.
  if (openKeys.erase(key) == 0) badCloses.push_back(base::Sprintf("close of a key not open: %d", key));
}

}  // namespace autostart_test
