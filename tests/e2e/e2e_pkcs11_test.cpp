// The real Linux program over PKCS#11 tokens found through p11-kit, as a user has them: a
// SoftHSM2 token (made at test time from the several-key fixture) registered with a module
// file in the user's configuration home, beside two modules that fail on purpose and one
// whose file is missing; the PIN asked by a scripted pinentry. p11-kit reads no user
// configuration for root, so a root test run starts the program as the user "nobody".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::fs::path;
namespace json = boost::json;

constexpr const char* kOrigin = "http://localhost:3000";
constexpr uid_t kNobody = 65534;
const path kFixtures = path(TAVRO_FIXTURES_DIR);

std::map<std::string, std::string> namesByThumbprint() {
  std::map<std::string, std::string> out;
  std::istringstream in(e2e::ReadFile(kFixtures / "multi" / "thumbprints.txt"));
  for (std::string name, tp; in >> name >> tp;) out[tp] = name;
  return out;
}
std::string tp(const std::string& name) {
  for (const auto& [t, n] : namesByThumbprint()) {
    if (n == name) return t;
  }
  return "";
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The dialog: answers GETPIN as the file "mode" says (pin, wrong, cancel, slow), and writes
// "start" and "end" around each GETPIN, and every SETDESC, to dialog.log.
constexpr const char* kPinentry = R"(#!/bin/sh
dir=$(dirname "$0")
echo "OK scripted pinentry"
while IFS= read -r line; do
  case "$line" in
    SETDESC*) printf '%s\n' "$line" >> "$dir/dialog.log"; echo OK ;;
    GETPIN)
      mode=$(cat "$dir/mode")
      echo "start $$" >> "$dir/dialog.log"
      case "$mode" in
        slow) sleep 1; echo "D 123456"; echo OK ;;
        wrong) echo "D 000000"; echo OK ;;
        cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
        *) echo "D 123%3456"; echo OK ;;
      esac
      echo "end $$" >> "$dir/dialog.log" ;;
    BYE) echo OK; exit 0 ;;
    *) echo OK ;;
  esac
done
)";

class PKCS11EndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    master_ = new e2e::TempDir;
    ASSERT_EQ(shell(std::string(TAVRO_TOKEN_SCRIPT) + " " + (master_->path() / "token").string() + " >/dev/null"), 0);
  }
  static void TearDownTestSuite() { delete master_; }

  void SetUp() override {
    const auto busy = e2e::WaitPortsFree({13913, 13914, 13915, 13916}, 10s);
    ASSERT_FALSE(busy) << "port " << *busy << " is busy";
    const path dir = tmp_.path();
    // A copy of the token for this test alone, so that one test may delete it.
    ASSERT_EQ(shell("cp -r " + (master_->path() / "token/tokens").string() + " " + (dir / "tokens").string()), 0);
    e2e::WriteFile(dir / "softhsm2.conf", "directories.tokendir = " + (dir / "tokens").string() +
                                              "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // The user's p11-kit modules: the token's, two that fail, one whose library is missing.
    const path modules = dir / "config" / "pkcs11" / "modules";
    e2e::fs::create_directories(modules);
    e2e::WriteFile(modules / "softhsm2.module", std::string("module: ") + TAVRO_SOFTHSM_MODULE + "\n");
    // The build tree may be out of the user's reach (a root checkout), so the program and the
    // test modules run from copies.
    e2e::fs::create_directories(dir / "bin");
    for (const char* file : {TAVRO_SIGN_BINARY, TAVRO_FAILING_MODULE_INIT, TAVRO_FAILING_MODULE_SLOTS}) {
      e2e::fs::copy_file(file, dir / "bin" / path(file).filename());
    }
    e2e::WriteFile(modules / "failing-init.module",
                   "module: " + (dir / "bin" / path(TAVRO_FAILING_MODULE_INIT).filename()).string() + "\n");
    e2e::WriteFile(modules / "failing-slots.module",
                   "module: " + (dir / "bin" / path(TAVRO_FAILING_MODULE_SLOTS).filename()).string() + "\n");
    e2e::WriteFile(modules / "missing.module", "module: /nonexistent/vendor-pkcs11.so\n");
    e2e::WriteFile(dir / "pinentry", kPinentry);
    ::chmod((dir / "pinentry").c_str(), 0755);
    setMode("pin");
    if (::geteuid() == 0) {
      ASSERT_EQ(shell("chown -R nobody " + dir.string() + " && chmod 755 " + dir.string()), 0);
    }
  }

  void setMode(const std::string& mode) { e2e::WriteFile(tmp_.path() / "mode", mode + "\n"); }
  std::string dialogLog() const { return e2e::ReadFile(tmp_.path() / "dialog.log"); }
  std::string agentLog() const { return e2e::ReadFile(tmp_.path() / "config" / "tavro-sign" / "tavro-sign.log"); }

  std::unique_ptr<e2e::Process> serve() {
    const path dir = tmp_.path();
    std::map<std::string, std::string> env = e2e::ProgramEnv(dir);
    env["SOFTHSM2_CONF"] = (dir / "softhsm2.conf").string();
    env["PINENTRY"] = (dir / "pinentry").string();
    std::vector<std::string> args;
    if (::geteuid() == 0) {
      args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
              "--clear-groups", "--"};
    }
    args.insert(args.end(), {(dir / "bin" / path(TAVRO_SIGN_BINARY).filename()).string(), "-allow-http-localhost"});
    auto agent = std::make_unique<e2e::Process>(args, env, dir);
    port_ = agent->waitListening(60s);
    EXPECT_EQ(port_, 13913) << agent->out() << agent->err();
    return agent;
  }

  static void stop(e2e::Process& agent) { e2e::Stop(agent); }

  e2e::Reply post(const std::string& route, const std::string& body) const {
    return e2e::Request(port_, "POST", route, {{"Origin", kOrigin}, {"X-Tavro-Sign", "1"}}, body);
  }
  e2e::Reply sign(const std::string& thumbprint, const std::string& digestHex = std::string(64, 'a')) const {
    return post("/sign", json::serialize(json::object{{"digest", digestHex}, {"thumbprint", thumbprint}}));
  }

  // The signature checked independently of the program: RSASSA-PKCS1-v1_5, SHA-1, over the
  // digest bytes, by the key of the named certificate.
  void expectVerifies(const e2e::Reply& reply, const std::string& name) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object o = json::parse(reply.body).as_object();
    EXPECT_EQ(o.at("thumbprint").as_string(), tp(name));
    EXPECT_EQ(e2e::SignatureProblem(tmp_.path(), std::string(o.at("signature").as_string()),
                                    std::string(o.at("certificate").as_string()), std::string(32, '\xaa'), tp(name)),
              "");
  }

  static e2e::TempDir* master_;
  e2e::TempDir tmp_;
  int port_ = 0;
};
e2e::TempDir* PKCS11EndToEnd::master_ = nullptr;

TEST_F(PKCS11EndToEnd, ListsTheTokenWithReasonsAndSkipsFailingModules) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  const e2e::Reply health = e2e::Request(port_, "GET", "/health");
  EXPECT_NE(health.body.find(R"("backend":"pkcs11")"), std::string::npos) << health.body;

  const auto names = namesByThumbprint();
  for (int round = 0; round < 2; ++round) {
    const e2e::Reply reply = post("/certificates", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object o = json::parse(reply.body).as_object();
    std::map<std::string, std::string> seen;  // name -> reason ("" when eligible)
    for (const json::value& v : o.at("certificates").as_array()) {
      seen[names.at(std::string(v.at("thumbprint").as_string()))] = "";
    }
    for (const json::value& v : o.at("rejected").as_array()) {
      seen[names.at(std::string(v.at("thumbprint").as_string()))] = std::string(v.at("reason").as_string());
    }
    const std::map<std::string, std::string> expected{
        {"eligible", ""},
        {"expired", "this certificate is expired or not yet valid"},
        {"ca", "this is a Certifying Authority certificate, not a Digital Signature Certificate"},
        {"nonrep", "this certificate cannot be used for signing (no digitalSignature key usage)"},
        {"foreign", "this does not look like a CCA-India Digital Signature Certificate"},
        {"chained", "this does not look like a CCA-India Digital Signature Certificate"},
    };  // "nokey" has no key on the token: in neither list
    EXPECT_EQ(seen, expected);
  }
  EXPECT_EQ(dialogLog(), "") << "a listing never asks for a PIN";
  stop(*agent);

  const std::string log = agentLog();
  EXPECT_NE(log.find("backend=pkcs11\n"), std::string::npos) << log;
  EXPECT_NE(log.find("pkcs11: module failing-init skipped: C_Initialize: CKR_DEVICE_ERROR (0x30)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pkcs11: p11-kit left a module out: couldn't load module: /nonexistent/vendor-pkcs11.so"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("CKR_TOKEN_NOT_RECOGNIZED"), std::string::npos) << "a blank token is no failure";
  const std::string slots = "pkcs11: module failing-slots skipped: C_GetSlotList: CKR_DEVICE_ERROR (0x30)\n";
  ASSERT_NE(log.find(slots), std::string::npos) << log;
  EXPECT_EQ(log.find(slots), log.rfind(slots)) << "logged once, not at every listing";
}

TEST_F(PKCS11EndToEnd, SignsAfterThePinPromptAndRefusesCleanly) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  const std::string declined = "the token declined or failed to sign: token \\\"tavro-test\\\": ";

  expectVerifies(sign(tp("eligible")), "eligible");
  const std::string dialog = dialogLog();
  EXPECT_NE(dialog.find("SETDESC http://localhost:3000 asks to sign with the certificate \"Fixture Signer Eligible\" "
                        "on the token \"tavro-test\".%0A%0A"),
            std::string::npos)
      << dialog;

  setMode("wrong");
  e2e::Reply wrong = sign(tp("eligible"));
  EXPECT_EQ(wrong.status, 502);
  EXPECT_NE(wrong.body.find(declined + "wrong PIN"), std::string::npos) << wrong.body;

  setMode("cancel");
  e2e::Reply cancelled = sign(tp("eligible"));
  EXPECT_EQ(cancelled.status, 502);
  EXPECT_EQ(cancelled.body, "{\"error\":\"" + declined + "PIN entry was cancelled\"}\n");

  e2e::Reply keyless = sign(tp("nokey"));
  EXPECT_EQ(keyless.status, 502);
  EXPECT_NE(keyless.body.find("holds no private key for this certificate"), std::string::npos) << keyless.body;
  EXPECT_EQ(sign(std::string(40, 'b')).status, 404);

  // Still serving, and a right PIN signs again.
  setMode("pin");
  expectVerifies(sign(tp("eligible")), "eligible");
  stop(*agent);
  const std::string log = agentLog();
  EXPECT_NE(log.find("pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"tavro-test\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("123456"), std::string::npos) << "the PIN is never logged";
}

TEST_F(PKCS11EndToEnd, TwoSignaturesOnOneTokenTakeTurnsWhileTheServiceAnswers) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  setMode("slow");
  std::vector<e2e::Reply> replies(2);
  {
    std::vector<std::jthread> signers;
    for (auto& r : replies) signers.emplace_back([&r, this] { r = sign(tp("eligible")); });
    ASSERT_TRUE(e2e::WaitForLine(tmp_.path() / "dialog.log", "start ", 30s)) << "no dialog opened";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(e2e::Request(port_, "GET", "/health").status, 200);
    EXPECT_EQ(post("/certificates", "").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms) << "the open dialog held up other requests";
  }
  for (const auto& r : replies) expectVerifies(r, "eligible");
  // One dialog after the other: start, end, start, end.
  std::istringstream in(dialogLog());
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SETDESC")) events.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end", "start", "end"}));
  stop(*agent);
}

TEST_F(PKCS11EndToEnd, ATokenDeletedAfterTheListingIsAClearRefusal) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  ASSERT_EQ(post("/certificates", "").status, 200);
  ASSERT_EQ(shell("SOFTHSM2_CONF=" + (tmp_.path() / "softhsm2.conf").string() +
                  " softhsm2-util --delete-token --token tavro-test >/dev/null"),
            0);
  const e2e::Reply reply = sign(tp("eligible"));
  EXPECT_TRUE(reply.status == 404 || reply.status == 502) << reply.status << reply.body;
  EXPECT_NE(reply.body.find("\"error\""), std::string::npos) << reply.body;
  EXPECT_EQ(e2e::Request(port_, "GET", "/health").status, 200);
  const e2e::Reply listing = post("/certificates", "");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, "{\"certificates\":[],\"rejected\":[]}\n");
  stop(*agent);
}

}  // namespace

// Boost.JSON compiled into this program (header-only use).
#include <boost/json/src.hpp>
