// The end-to-end harness on Linux: a throwaway directory, a child process with its output in
// files, a one-shot HTTP/1.1 exchange on the loopback interface, and the steps the tests
// share: free ports, the program's environment, its stop, the settled /health and an
// independent check of a signature with the openssl command line.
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
//
// The child sees none of the PKCS#11 modules registered on this machine: it runs in a mount
// namespace of its own (for a user other than root, inside a user namespace that maps only
// that user) where p11-kit's system places, its configuration folder and the folder packages
// register their modules in, are an empty folder. So a program loads only the modules the
// test chose: the user's own p11-kit configuration under its XDG_CONFIG_HOME (which p11-kit
// reads for a user other than root), or the module its -pkcs11-module option names. A child
// that cannot be put there ends at once with status 126 and says why on its standard error.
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

// The program's fixed loopback ports, in the order it tries them.
inline const std::vector<int> kProgramPorts{13913, 13914, 13915, 13916};

// Whether a listener could bind 127.0.0.1:port now.
bool PortFree(int port);
// Waits until every port is free (a program stopped by an earlier test may take a moment to
// let go of its port); the first port still busy at the limit, or nullopt.
std::optional<int> WaitPortsFree(const std::vector<int>& ports, std::chrono::milliseconds limit);

// The environment of a program run by a test: PATH, HOME and XDG_CONFIG_HOME under dir, and
// the sanitizer settings and time zone of the test's own environment passed on.
std::map<std::string, std::string> ProgramEnv(const fs::path& dir);

// Asks the program to stop (SIGTERM) and expects it to end cleanly within 10 s.
void Stop(Process& program);

// /health once the autostart step has attached its state (serving begins when the port is
// bound; the state follows when the step has settled); the last reply at the limit.
Reply SettledHealth(int port, std::chrono::milliseconds limit);

// Waits until the file holds a line that starts with prefix; false at the limit.
bool WaitForLine(const fs::path& file, const std::string& prefix, std::chrono::milliseconds limit);

// Checks a signature independently of the program with the openssl command line, in a new
// folder under dir: the certificate (Base64 DER) has the SHA-1 thumbprint given, and the
// signature (Base64) is RSASSA-PKCS1-v1_5 with SHA-1 over the digest bytes by its key.
// Empty when it verifies, else what failed.
std::string SignatureProblem(const fs::path& dir, const std::string& signatureB64, const std::string& certificateB64,
                             const std::string& digest, const std::string& thumbprint);

}  // namespace e2e
