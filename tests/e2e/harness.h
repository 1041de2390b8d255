// Small helpers for end-to-end tests on Linux: a throwaway directory, a child process with
// its output in files, a one-shot HTTP/1.1 exchange on the loopback interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& bytes);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process (in a process group of its own) with standard input from /dev/null and
// standard output and error in files under dir, or, with closedPipes, both in a pipe whose
// reading end is already closed (and SIGPIPE at its default action, as from a shell).
// errFd, when given, is the child's standard error instead (the caller keeps its own copy).
// Killed when still running at destruction.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& dir,
          bool closedPipes = false, int errFd = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }
  void signal(int sig) const;
  bool exited() const { return status_.has_value(); }
  // The exit status (128 + signal for a signalled end), or nullopt when still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // The port of the program's listening line on standard output; 0 when the process ended
  // or did not get there in time.
  int waitListening(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::optional<int> status_;
};

struct Reply {
  int status = 0;  // 0 when there was no complete reply
  std::string head;
  std::string body;
};

// One request on 127.0.0.1:port over a connection that closes after the reply.
Reply Request(int port, const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

// Whether a listener could bind 127.0.0.1:port now.
bool PortFree(int port);

}  // namespace e2e
