// The PIN dialog client against scripted dialogs (small shell scripts that speak Assuan),
// and its escaping and decoding rules.
#include "signer/pinentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class ScriptedPinentry : public testing::Test {
 protected:
  ScriptedPinentry() : dir_(fs::temp_directory_path() / ("tavro-pinentry-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~ScriptedPinentry() override { fs::remove_all(dir_); }

  // A dialog that greets, records every command in commands.log, answers OK to each, and
  // answers GETPIN with the given lines (each followed by a line end).
  std::string Script(const std::string& getpinAnswer, const std::string& greeting = "OK Pleased to meet you") {
    const fs::path p = dir_ / "pinentry";
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo '" << greeting << "'\n"
                     << "while IFS= read -r line; do\n"
                     << "  printf '%s\\n' \"$line\" >> '" << (dir_ / "commands.log").string() << "'\n"
                     << "  case \"$line\" in\n"
                     << "    GETPIN) " << getpinAnswer << " ;;\n"
                     << "    BYE) echo OK; exit 0 ;;\n"
                     << "    *) echo OK ;;\n"
                     << "  esac\n"
                     << "done\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  std::string Commands() const {
    std::ifstream in(dir_ / "commands.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  const signer::PinRequest request_{"TAVRO DSC Signer", "https://evil.example\nBYE asks 100% for \"Asha\"", "PIN:"};
};

TEST_F(ScriptedPinentry, ReturnsThePercentDecodedPinAndSendsEscapedTexts) {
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
  auto missing = signer::AskPin((dir_ / "no-such-pinentry").string(), request_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("could not be started"));

  auto rude = signer::AskPin(Script("echo OK", "ERR 1 go away"), request_);
  ASSERT_FALSE(rude);
  EXPECT_THAT(rude.error().Message(), HasSubstr("the dialog refused"));
}

TEST(Pinentry, ProgramComesFromPINENTRYThenThePath) {
  const auto env = [](std::optional<std::string> value) {
    return [value](const char* name) { return std::string(name) == "PINENTRY" ? value : std::nullopt; };
  };
  EXPECT_EQ(signer::PinentryProgram(env("/opt/scripted")), "/opt/scripted");
  EXPECT_EQ(signer::PinentryProgram(env("")), "pinentry");
  EXPECT_EQ(signer::PinentryProgram(env(std::nullopt)), "pinentry");
}

TEST(Pinentry, EscapingKeepsEachCommandOnOneBoundedLine) {
  EXPECT_EQ(signer::AssuanEscape("a%b\r\nc\x01"), "a%25b%0D%0Ac%01");
  // Cut at the limit, never inside an escape.
  EXPECT_EQ(signer::AssuanEscape("abc%", 5), "abc");
  EXPECT_EQ(signer::AssuanEscape(std::string(2000, 'x')).size(), 900u);
}

TEST(Pinentry, SecretTextIsBoundedAndMovesWithoutCopies) {
  signer::SecretText a;
  for (int i = 0; i < 300; ++i) (void)a.push_back('7');
  EXPECT_EQ(a.size(), 255u);
  signer::SecretText b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 255u);
  b.clear();
  EXPECT_TRUE(b.empty());
}

}  // namespace
