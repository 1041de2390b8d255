// The PIN dialog client against scripted dialogs (small shell scripts that speak Assuan),
// and its escaping and decoding rules.
#include "signer/pinentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// Each test works in a temporary directory named after the process id and removed afterwards.
// Script writes a shell program there that plays the dialog, and the tests read back its command
// log and pid files.
class ScriptedPinentry : public testing::Test {
 protected:
  ScriptedPinentry() : dir_(fs::temp_directory_path() / ("tavro-pinentry-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~ScriptedPinentry() override { fs::remove_all(dir_); }

  // A dialog that greets, records every command in commands.log, answers OK to each, and
  // answers GETPIN (and MESSAGE) with the given lines (each followed by a line end).
  std::string Script(const std::string& getpinAnswer, const std::string& greeting = "OK Pleased to meet you",
                     const std::string& messageAnswer = "echo OK") {
    // read with IFS= and -r logs each command exactly. Each answer is a shell command list, so a
    // case can send several lines, exit, or exec another program.
    const fs::path p = dir_ / "pinentry";
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo '" << greeting << "'\n"
                     << "while IFS= read -r line; do\n"
                     << "  printf '%s\\n' \"$line\" >> '" << (dir_ / "commands.log").string() << "'\n"
                     << "  case \"$line\" in\n"
                     << "    GETPIN) " << getpinAnswer << " ;;\n"
                     << "    MESSAGE) " << messageAnswer << " ;;\n"
                     << "    BYE) echo OK; exit 0 ;;\n"
                     << "    *) echo OK ;;\n"
                     << "  esac\n"
                     << "done\n";
    ::chmod(p.c_str(), 0755);
    // Every call overwrites the same path, so a fixture holds one scripted dialog at a time.
    return p.string();
  }

  // A file that cannot be opened reads as empty; WaitForPid relies on this before the dialog has
  // written anything.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Commands() const { return Read("commands.log"); }

  // The dialog's process id, once its GETPIN handler has written it to the file "pid".
  pid_t WaitForPid() const {
    // Polls up to 500 times, 10 ms apart, or about five seconds. The file counts only once it ends
    // with a newline, since the shell may still be writing; -1 if it never does.
    for (int i = 0; i < 500; ++i) {
      const std::string text = Read("pid");
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Signal 0 sends nothing and only checks the process; ESRCH means no such process exists.
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // A GETPIN handler that writes the dialog's process id and then stays open, answering nothing.
  std::string OpenForever() const { return "echo $$ > '" + (dir_ / "pid").string() + "'; exec sleep 30"; }

  fs::path dir_;
  // The description holds a line end, a bare % and quotes, which the tests expect to see encoded
  // on the SETDESC line.
  const signer::PinRequest request_{"TAVRO DSC Signer", "https://evil.example\nBYE asks 100% for \"Asha\"", "PIN:"};
};

TEST_F(ScriptedPinentry, ReturnsThePercentDecodedPinAndSendsEscapedTexts) {
  // %25 decodes to % and %0A to a line end, so the data line yields 12%34 followed by a newline.
  auto pin = signer::AskPin(Script("echo 'D 12%2534%0A'; echo OK"), request_);
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(pin->view(), "12%34\n");
  // The page's text cannot start a command of its own: its line end and % are escaped.
  EXPECT_EQ(Commands(),
            "SETTITLE TAVRO DSC Signer\n"
            "SETDESC https://evil.example%0ABYE asks 100%25 for \"Asha\"\n"
            "SETPROMPT PIN:\n"
            "SETTIMEOUT 120\n"
            "GETPIN\n"
            "BYE\n");
}

TEST_F(ScriptedPinentry, DataOverSeveralLinesAndStatusLinesAreJoined) {
  // Status lines starting with S and comment lines starting with # are skipped, and consecutive D
  // lines are concatenated.
  auto pin = signer::AskPin(Script("echo 'S PASSWORD_FROM_CACHE'; echo '# a comment'; echo 'D 12'; echo 'D 34'; echo OK"),
                            request_);
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(pin->view(), "1234");
}

TEST_F(ScriptedPinentry, FailuresAreCleanErrors) {
  struct Case {
    const char* name;
    std::string answer;
    bool cancelled;
    const char* text;
  };
  // Only the two cancellation codes carry ErrPinCancelled. A premature exit, a bad percent escape
  // and an INQUIRE each give their own non-cancelled error.
  const Case cases[] = {
      {"cancel", "echo 'ERR 83886179 Operation cancelled <Pinentry>'", true, "PIN entry was cancelled"},
      {"fully cancelled", "echo 'ERR 83886278 Fully canceled'", true, "PIN entry was cancelled"},
      {"other error", "echo 'ERR 83886254 No pinentry <Pinentry>'", false, "the dialog refused: 83886254 No pinentry"},
      {"dies", "exit 3", false, "the dialog ended without an answer"},
      {"bad escape", "echo 'D 12%G1'; echo OK", false, "the dialog sent data out of place"},
      {"inquiry", "echo 'INQUIRE SOMETHING'", false, "the dialog broke the protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pin = signer::AskPin(Script(c.answer), request_);
    ASSERT_FALSE(pin);
    EXPECT_EQ(base::Is(pin.error(), signer::ErrPinCancelled), c.cancelled);
    EXPECT_THAT(pin.error().Message(), HasSubstr(c.text));
  }
}

TEST_F(ScriptedPinentry, AProgramThatIsMissingOrGreetsWrongly) {
  // A program path that does not exist is reported as not started.
  auto missing = signer::AskPin((dir_ / "no-such-pinentry").string(), request_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("could not be started"));

  // A greeting other than OK counts as a refusal, so GETPIN is never reached.
  auto rude = signer::AskPin(Script("echo OK", "ERR 1 go away"), request_);
  ASSERT_FALSE(rude);
  EXPECT_THAT(rude.error().Message(), HasSubstr("the dialog refused"));
}

TEST_F(ScriptedPinentry, TheDialogGetsItsTwoPipesAndNothingElseOfOurs) {
  // Descriptors of ours that a careless start would hand on: a socket and a file, neither
  // of them close-on-exec.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // Opened without O_CLOEXEC, like the socket, so only the way AskPin starts the child can keep
  // these two from it.
  const int file = ::open((dir_ / "commands.log").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(socket, 0);
  ASSERT_GE(file, 0);
  // While the dialog waits at GETPIN, its descriptors are read from /proc, then it is closed.
  std::map<int, std::string> fds;  // descriptor -> what it is
  std::stop_source source;
  // Runs while AskPin blocks. It waits for the pid file, then for the process to become a sleeping
  // sleep. It then lists /proc/<pid>/fd and withdraws the request so AskPin returns.
  std::jthread lister([&] {
    const pid_t pid = WaitForPid();
    if (pid <= 0) return;
    // Once the dialog sleeps in its exec'd `sleep`, the loader has closed what it opened.
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    for (int i = 0; i < 500; ++i) {
      const std::string status = [&] {
        std::ifstream in(proc / "status");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }();
      // Both must hold: the name changes at exec, and state S shows sleep has finished starting.
      if (status.find("Name:\tsleep\n") != std::string::npos && status.find("State:\tS") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    const fs::path dir = proc / "fd";
    // Each entry's name is a descriptor number, and its link target names what it refers to, such
    // as a pipe or a path.
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::error_code ec;
      fds[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ec).string();
    }
    source.request_stop();
  });
  auto pin = signer::AskPin(Script(OpenForever()), request_, source.get_token());
  lister.join();
  ::close(socket);
  ::close(file);
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().SameAs(signer::ErrPinWithdrawn)) << pin.error().Message();

  // Exactly three descriptors: two distinct pipes for standard input and output and /dev/null for
  // standard error, so the socket and file above are absent.
  ASSERT_EQ(fds.size(), 3u) << testing::PrintToString(fds);
  EXPECT_THAT(fds[0], StartsWith("pipe:"));
  EXPECT_THAT(fds[1], StartsWith("pipe:"));
  EXPECT_NE(fds[0], fds[1]);
  EXPECT_EQ(fds[2], "/dev/null");
}

// With a one-second limit, SETTIMEOUT 1 is sent. Both a dialog reporting its own timeout and one
// that never answers end in ErrPinTimeout within ten seconds, and any dialog that wrote a pid must
// be gone.
TEST_F(ScriptedPinentry, TimeLimits) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"the dialog's own limit runs out", "echo 'ERR 83886142 Timeout <Pinentry>'"},
      {"a dialog that ignores its limit is ended a little after it", OpenForever()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's files, so Commands and WaitForPid see only this case.
    fs::remove(dir_ / "pid");
    fs::remove(dir_ / "commands.log");
    signer::PinRequest request = request_;
    request.timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    auto pin = signer::AskPin(Script(c.answer), request);
    ASSERT_FALSE(pin);
    EXPECT_TRUE(pin.error().SameAs(signer::ErrPinTimeout)) << pin.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_THAT(Commands(), HasSubstr("SETTIMEOUT 1\n"));
    // In the first case the dialog writes no pid file, so WaitForPid returns -1 after polling and
    // the Gone check is skipped.
    if (const pid_t pid = WaitForPid(); fs::exists(dir_ / "pid")) {
      EXPECT_TRUE(Gone(pid)) << "the dialog was left running";
    }
  }
}

// The request is withdrawn only once the dialog is waiting at GETPIN. AskPin must then return
// ErrPinWithdrawn promptly and leave no dialog process behind.
TEST_F(ScriptedPinentry, AWithdrawnRequestClosesItsDialog) {
  std::stop_source source;
  std::jthread canceller([&] {
    if (WaitForPid() > 0) source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto pin = signer::AskPin(Script(OpenForever()), request_, source.get_token());
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().SameAs(signer::ErrPinWithdrawn)) << pin.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(Gone(WaitForPid())) << "the dialog was left running";
}

// The message-only form (what a PIN-pad login shows): no prompt, MESSAGE instead of GETPIN;
// closed by the person, or at once when the request is withdrawn.
TEST_F(ScriptedPinentry, TheMessageOnlyForm) {
  // Sends no SETPROMPT, and MESSAGE instead of GETPIN. Since no PIN is asked for, a successful
  // close returns an empty SecretText.
  signer::PinRequest message = request_;
  message.messageOnly = true;
  auto closedByThePerson = signer::AskPin(Script("echo 'D 1'; echo OK"), message);
  ASSERT_TRUE(closedByThePerson) << closedByThePerson.error().Message();
  EXPECT_TRUE(closedByThePerson->empty());
  EXPECT_EQ(Commands(),
            "SETTITLE TAVRO DSC Signer\n"
            "SETDESC https://evil.example%0ABYE asks 100%25 for \"Asha\"\n"
            "SETTIMEOUT 120\n"
            "MESSAGE\n"
            "BYE\n");

  std::stop_source source;
  std::jthread canceller([&] {
    if (WaitForPid() > 0) source.request_stop();
  });
  // Here the MESSAGE handler writes its pid and stays open, behind a bare OK greeting.
  auto withdrawn = signer::AskPin(Script("echo OK", "OK", OpenForever()), message, source.get_token());
  ASSERT_FALSE(withdrawn);
  EXPECT_TRUE(withdrawn.error().SameAs(signer::ErrPinWithdrawn)) << withdrawn.error().Message();
  EXPECT_TRUE(Gone(WaitForPid())) << "the message was left open";
}

// A request stopped before the call returns ErrPinWithdrawn without running the program, as the
// empty command log shows.
TEST_F(ScriptedPinentry, ARequestWithdrawnBeforehandStartsNoDialog) {
  std::stop_source source;
  source.request_stop();
  auto pin = signer::AskPin(Script("echo 'D 1'; echo OK"), request_, source.get_token());
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().SameAs(signer::ErrPinWithdrawn));
  EXPECT_EQ(Commands(), "") << "a dialog was started";
}

// PINENTRY names the program when set and non-empty; an empty or missing value falls back to the
// bare name pinentry.
TEST(Pinentry, ProgramComesFromPINENTRYThenThePath) {
  const auto env = [](std::optional<std::string> value) {
    return [value](const char* name) { return std::string(name) == "PINENTRY" ? value : std::nullopt; };
  };
  EXPECT_EQ(signer::PinentryProgram(env("/opt/scripted")), "/opt/scripted");
  EXPECT_EQ(signer::PinentryProgram(env("")), "pinentry");
  EXPECT_EQ(signer::PinentryProgram(env(std::nullopt)), "pinentry");
}

TEST(Pinentry, EscapingKeepsEachCommandOnOneBoundedLine) {
  // %, CR, LF and other control bytes become %XX with uppercase hex digits.
  EXPECT_EQ(signer::AssuanEscape("a%b\r\nc\x01"), "a%25b%0D%0Ac%01");
  // Cut at the limit, never inside an escape.
  EXPECT_EQ(signer::AssuanEscape("abc%", 5), "abc");
  // With no limit given, the output is cut at 900 bytes.
  EXPECT_EQ(signer::AssuanEscape(std::string(2000, 'x')).size(), 900u);
}

TEST(Pinentry, SecretTextIsBoundedAndMovesWithoutCopies) {
  signer::SecretText a;
  // Pushes past the bound are discarded, and their results ignored, leaving 255 characters.
  for (int i = 0; i < 300; ++i) (void)a.push_back('7');
  EXPECT_EQ(a.size(), 255u);
  // Moving leaves the source empty.
  signer::SecretText b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 255u);
  b.clear();
  EXPECT_TRUE(b.empty());
}

}  // namespace
