// The real Linux program over PKCS#11 tokens found through p11-kit, as a user has them: a
// SoftHSM2 token (made at test time from the several-key fixture) registered with a module
// file in the user's configuration home, beside two modules that fail on purpose and one
// whose file is missing; the PIN asked by a scripted pinentry. p11-kit reads no user
// configuration for root, so a root test run starts the program as the user "nobody".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

// Sent as the Origin of every request here; it is an http origin on localhost, matching the
// -allow-http-localhost flag that serve() passes.
constexpr const char* kOrigin = "http://localhost:3000";
// Given to setpriv as both uid and gid when the tests run as root; SetUp hands the test directory
// to the account nobody by name, so the two must denote the same account.
constexpr uid_t kNobody = 65534;
const path kFixtures = path(TAVRO_FIXTURES_DIR);

// Reads the fixture's whitespace-separated name and thumbprint pairs afresh on each call, keyed by
// thumbprint. Reading stops at the first pair that cannot be read whole, and a repeated thumbprint
// keeps the later name.
std::map<std::string, std::string> namesByThumbprint() {
  std::map<std::string, std::string> out;
  std::istringstream in(e2e::ReadFile(kFixtures / "multi" / "thumbprints.txt"));
  for (std::string name, tp; in >> name >> tp;) out[tp] = name;
  return out;
}
// Linear reverse lookup; an unknown name gives an empty thumbprint, which sign() would then send
// as it is.
std::string tp(const std::string& name) {
  for (const auto& [t, n] : namesByThumbprint()) {
    if (n == name) return t;
  }
  return "";
}

// Sends a request on a connection of its own and closes it after a while without reading.
void SendAndLeave(int port, const std::string& request, std::chrono::milliseconds after) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT on connect and send, so the descriptor is still closed below when
  // either fails.
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL makes a send on a connection the server already closed fail with EPIPE instead of
  // raising SIGPIPE in the test process.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The pause lets the server read the whole request before the client goes; closing without
  // reading the reply is how the client leaves.
  std::this_thread::sleep_for(after);
  ::close(fd);
}

// Runs the command through /bin/sh and gives its exit status, or -1 when the shell did not exit
// normally (killed by a signal, or system() itself failed).
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The dialog: answers GETPIN as the file "mode" says (pin, wrong, cancel, slow, empty: OK
// without data, hang: never answers), and writes "start <pid>" and "end <pid>" around each
// GETPIN, and every SETDESC and SETTIMEOUT, to dialog.log.
constexpr const char* kPinentry = R"(#!/bin/sh
dir=$(dirname "$0")
echo "OK scripted pinentry"
while IFS= read -r line; do
  case "$line" in
    SETDESC*|SETTIMEOUT*) printf '%s\n' "$line" >> "$dir/dialog.log"; echo OK ;;
    GETPIN)
      mode=$(cat "$dir/mode")
      echo "start $$" >> "$dir/dialog.log"
      case "$mode" in
        slow) sleep 1; echo "D 123456"; echo OK ;;
        wrong) echo "D 000000"; echo OK ;;
        cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
        empty) echo OK ;;
        hang) while :; do sleep 0.1; done ;;
        *) echo "D 123%3456"; echo OK ;;
      esac
      echo "end $$" >> "$dir/dialog.log" ;;
    BYE) echo OK; exit 0 ;;
    *) echo OK ;;
  esac
done
)";

// Each test gets its own temporary directory holding a copy of the suite's token, the module
// files, copies of the binaries and the scripted dialog. serve() must run before post(), sign() or
// listedNames(), since they use the port it records.
class PKCS11EndToEnd : public testing::Test {
 protected:
  // Builds the token once for the whole suite with the token script; each SetUp copies it, so no
  // test changes the master.
  static void SetUpTestSuite() {
    master_ = new e2e::TempDir;
    ASSERT_EQ(shell(std::string(TAVRO_TOKEN_SCRIPT) + " " + (master_->path() / "token").string() + " >/dev/null"), 0);
  }
  static void TearDownTestSuite() { delete master_; }

  void SetUp() override {
    // A previous test's program may still hold the ports; the optional names the first port that
    // stayed busy.
    const auto busy = e2e::WaitPortsFree({13913, 13914, 13915, 13916}, 10s);
    ASSERT_FALSE(busy) << "port " << *busy << " is busy";
    const path dir = tmp_.path();
    // A copy of the token for this test alone, so that one test may delete it.
    ASSERT_EQ(shell("cp -r " + (master_->path() / "token/tokens").string() + " " + (dir / "tokens").string()), 0);
    // Points SoftHSM2 at this test's copy of the token; the file is named by SOFTHSM2_CONF both
    // for the program in serve() and for the tools in tokenTool().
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
    // A module file whose library does not exist; the listing test expects p11-kit to leave it out
    // and the program to log that.
    e2e::WriteFile(modules / "missing.module", "module: /nonexistent/vendor-pkcs11.so\n");
    e2e::WriteFile(dir / "pinentry", kPinentry);
    ::chmod((dir / "pinentry").c_str(), 0755);
    // Default answer: the script's fallback branch, which returns the right PIN.
    setMode("pin");
    if (::geteuid() == 0) {
      // As root the program and its dialog run as nobody, which must own the directory to write
      // the configuration, the log and dialog.log; mode 755 lets it pass through.
      ASSERT_EQ(shell("chown -R nobody " + dir.string() + " && chmod 755 " + dir.string()), 0);
    }
  }

  // The script reads this file at each GETPIN, so a change takes effect at the next dialog; $(cat)
  // drops the trailing newline.
  void setMode(const std::string& mode) { e2e::WriteFile(tmp_.path() / "mode", mode + "\n"); }
  std::string dialogLog() const { return e2e::ReadFile(tmp_.path() / "dialog.log"); }
  std::string agentLog() const { return e2e::ReadFile(tmp_.path() / "config" / "tavro-sign" / "tavro-sign.log"); }

  // Starts the program from its copy in bin with this directory's environment, plus the token
  // configuration and the dialog script, and records the port it listens on. A wrong port is only
  // an EXPECT failure, so the process is still returned and its owner stops it.
  std::unique_ptr<e2e::Process> serve() {
    const path dir = tmp_.path();
    std::map<std::string, std::string> env = e2e::ProgramEnv(dir);
    env["SOFTHSM2_CONF"] = (dir / "softhsm2.conf").string();
    env["PINENTRY"] = (dir / "pinentry").string();
    std::vector<std::string> args;
    // Under root: run as nobody for both ids and with supplementary groups cleared; -- ends
    // setpriv's options before the program's path.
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

  // pkcs11-tool on this test's copy of the token; its standard output goes to `output`.
  int tokenTool(const std::string& args, std::string* output = nullptr) {
    const path dir = tmp_.path();
    // Both streams of pkcs11-tool go to tool.out, which output receives when asked; the exit
    // status is returned.
    const int rc = shell("SOFTHSM2_CONF=" + (dir / "softhsm2.conf").string() + " pkcs11-tool --module " +
                         TAVRO_SOFTHSM_MODULE + " " + args + " >" + (dir / "tool.out").string() + " 2>&1");
    if (output != nullptr) *output = e2e::ReadFile(dir / "tool.out");
    // What the tool wrote stays the agent's to write (a root test run starts it as "nobody").
    if (::geteuid() == 0) {
      EXPECT_EQ(shell("chown -R nobody " + dir.string()), 0);
    }
    return rc;
  }
  // The slot listing's line from "token flags" to its line break, or empty when absent; callers
  // look in it for "count low", which a failed PIN try sets.
  std::string tokenFlags() {
    std::string listed;
    EXPECT_EQ(tokenTool("--list-token-slots", &listed), 0) << listed;
    const auto at = listed.find("token flags");
    return at == std::string::npos ? "" : listed.substr(at, listed.find('\n', at) - at);
  }

  // The names in the listing's two arrays, each with how often it appears.
  std::map<std::string, int> listedNames(bool eligibleOnly = false) const {
    // Counts each fixture name across certificates and, unless eligibleOnly, rejected; a
    // thumbprint missing from the fixture file is counted as "?". A count of 2 for one name means
    // it was listed twice.
    const e2e::Reply reply = post("/certificates", "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto names = namesByThumbprint();
    std::map<std::string, int> seen;
    const json::object o = json::parse(reply.body).as_object();
    for (const char* list : {"certificates", "rejected"}) {
      if (eligibleOnly && std::string_view(list) == "rejected") continue;
      for (const json::value& v : o.at(list).as_array()) {
        const auto it = names.find(std::string(v.at("thumbprint").as_string()));
        ++seen[it == names.end() ? "?" : it->second];
      }
    }
    return seen;
  }
  // Counts the dialogs opened, from the "start " line the script writes at each GETPIN.
  int dialogsStarted() const {
    const std::string log = dialogLog();
    int n = 0;
    for (std::size_t at = log.find("start "); at != std::string::npos; at = log.find("start ", at + 1)) ++n;
    return n;
  }

  // Uses port_, so serve() must have run first.
  e2e::Reply post(const std::string& route, const std::string& body) const {
    return e2e::Request(port_, "POST", route, {{"Origin", kOrigin}, {"X-Tavro-Sign", "1"}}, body);
  }
  // The default digest is 64 hex "a"s, that is 32 bytes of 0xaa, which is what expectVerifies
  // checks the signature against.
  e2e::Reply sign(const std::string& thumbprint, const std::string& digestHex = std::string(64, 'a')) const {
    return post("/sign", json::serialize(json::object{{"digest", digestHex}, {"thumbprint", thumbprint}}));
  }

  // The signature checked independently of the program: RSASSA-PKCS1-v1_5, SHA-1, over the
  // digest bytes, by the key of the named certificate.
  void expectVerifies(const e2e::Reply& reply, const std::string& name) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object o = json::parse(reply.body).as_object();
    // The reply names the certificate whose key signed.
    EXPECT_EQ(o.at("thumbprint").as_string(), tp(name));
    // SignatureProblem returns an empty string when the signature, checked by the named
    // certificate's key, is good.
    EXPECT_EQ(e2e::SignatureProblem(tmp_.path(), std::string(o.at("signature").as_string()),
                                    std::string(o.at("certificate").as_string()), std::string(32, '\xaa'), tp(name)),
              "");
  }

  // Created in SetUpTestSuite and freed in TearDownTestSuite, so it lives across every test of the
  // suite.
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
  // Two rounds: the second shows the listing repeats, and it lets the log check below confirm that
  // the slot failure is logged only once.
  for (int round = 0; round < 2; ++round) {
    const e2e::Reply reply = post("/certificates", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::object o = json::parse(reply.body).as_object();
    std::map<std::string, std::string> seen;  // name -> reason ("" when eligible)
    for (const json::value& v : o.at("certificates").as_array()) {
      // at() throws on a thumbprint missing from the fixture file, which fails the test.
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
  // A module whose initialisation fails is skipped with its error named; the listing still
  // succeeds.
  EXPECT_NE(log.find("pkcs11: module failing-init skipped: C_Initialize: CKR_DEVICE_ERROR (0x30)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pkcs11: p11-kit left a module out: couldn't load module: /nonexistent/vendor-pkcs11.so"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("CKR_TOKEN_NOT_RECOGNIZED"), std::string::npos) << "a blank token is no failure";
  const std::string slots = "pkcs11: module failing-slots skipped: C_GetSlotList: CKR_DEVICE_ERROR (0x30)\n";
  ASSERT_NE(log.find(slots), std::string::npos) << log;
  // Equal first and last positions mean the line occurs exactly once.
  EXPECT_EQ(log.find(slots), log.rfind(slots)) << "logged once, not at every listing";
}

TEST_F(PKCS11EndToEnd, SignsAfterThePinPromptAndRefusesCleanly) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  // The escaped quotes are as they appear inside the JSON error string.
  const std::string declined = "the token declined or failed to sign: token \\\"tavro-test\\\": ";

  expectVerifies(sign(tp("eligible")), "eligible");
  const std::string dialog = dialogLog();
  // %0A is the escaped line break of the pinentry protocol; the description names the origin, the
  // certificate and the token.
  EXPECT_NE(dialog.find("SETDESC http://localhost:3000 asks to sign with the certificate \"Fixture Signer Eligible\" "
                        "on the token \"tavro-test\".%0A%0A"),
            std::string::npos)
      << dialog;

  setMode("wrong");
  e2e::Reply wrong = sign(tp("eligible"));
  // A wrong PIN, a cancel and a certificate without a key all give 502, with an error naming the
  // cause.
  EXPECT_EQ(wrong.status, 502);
  EXPECT_NE(wrong.body.find(declined + "wrong PIN"), std::string::npos) << wrong.body;

  setMode("cancel");
  e2e::Reply cancelled = sign(tp("eligible"));
  EXPECT_EQ(cancelled.status, 502);
  EXPECT_EQ(cancelled.body, "{\"error\":\"" + declined + "PIN entry was cancelled\"}\n");

  e2e::Reply keyless = sign(tp("nokey"));
  EXPECT_EQ(keyless.status, 502);
  EXPECT_NE(keyless.body.find("holds no private key for this certificate"), std::string::npos) << keyless.body;
  // Forty hex characters that match no listed certificate give 404, not a token error.
  EXPECT_EQ(sign(std::string(40, 'b')).status, 404);

  // Still serving, and a right PIN signs again.
  setMode("pin");
  expectVerifies(sign(tp("eligible")), "eligible");
  stop(*agent);
  const std::string log = agentLog();
  // path=1 and the mechanism show which signing path served the request.
  EXPECT_NE(log.find("pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"tavro-test\"\n"), std::string::npos) << log;
  // 123456 is the token's PIN, as tokenTool's --pin shows.
  EXPECT_EQ(log.find("123456"), std::string::npos) << "the PIN is never logged";
}

TEST_F(PKCS11EndToEnd, TwoSignaturesOnOneTokenTakeTurnsWhileTheServiceAnswers) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  // In slow mode each dialog waits about a second before answering, which keeps it open while the
  // other requests are timed.
  setMode("slow");
  std::vector<e2e::Reply> replies(2);
  {
    std::vector<std::jthread> signers;
    // The jthreads join when the block ends, so both replies are filled in before they are checked
    // below.
    for (auto& r : replies) signers.emplace_back([&r, this] { r = sign(tp("eligible")); });
    // Timing starts only once a dialog is open, so the two requests below run while it is.
    ASSERT_TRUE(e2e::WaitForLine(tmp_.path() / "dialog.log", "start ", 30s)) << "no dialog opened";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(e2e::Request(port_, "GET", "/health").status, 200);
    EXPECT_EQ(post("/certificates", "").status, 200);
    // 900 ms is below the dialog's one-second pause, so a request queued behind the dialog would
    // exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms) << "the open dialog held up other requests";
  }
  for (const auto& r : replies) expectVerifies(r, "eligible");
  // One dialog after the other: start, end, start, end.
  std::istringstream in(dialogLog());
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    // SETDESC and SETTIMEOUT lines are dropped, and each other line keeps its first word;
    // overlapping dialogs would show start, start.
    if (!line.starts_with("SET")) events.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end", "start", "end"}));
  stop(*agent);
}

TEST_F(PKCS11EndToEnd, RequestsWhoseClientsLeftOpenNoDialogAndSignNothing) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  setMode("slow");
  e2e::Reply first;
  // The first signature, whose dialog stays open about a second in slow mode.
  std::jthread signer([&] { first = sign(tp("eligible")); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (dialogLog().find("start") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(dialogLog().find("start"), std::string::npos) << "the first dialog never opened";
  // Three more wait for the token's turn behind the open dialog; their clients leave first.
  const std::string body = json::serialize(json::object{{"digest", std::string(64, 'a')}, {"thumbprint", tp("eligible")}});
  // Built by hand so that each connection can be closed without reading the reply.
  const std::string request = "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kOrigin) +
                              "\r\nX-Tavro-Sign: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Each call blocks for 100 ms, so all three clients have left about 300 ms in, while the first
  // dialog is still open.
  for (int i = 0; i < 3; ++i) SendAndLeave(port_, request, 100ms);
  signer.join();
  expectVerifies(first, "eligible");
  // Longer than a slow dialog, so any of the three that had gone on to a dialog would have written
  // its start line by now.
  std::this_thread::sleep_for(1500ms);  // had one of them gone on, its dialog would be open now
  std::istringstream in(dialogLog());
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SET")) events.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(e2e::Request(port_, "GET", "/health").status, 200);
  stop(*agent);
  const std::string log = agentLog();
  std::size_t signatures = 0;
  for (auto at = log.find("pkcs11 sign path="); at != std::string::npos; at = log.find("pkcs11 sign path=", at + 1)) {
    ++signatures;
  }
  // One signature in the log: only the first request reached the token.
  EXPECT_EQ(signatures, 1u) << log;
}

TEST_F(PKCS11EndToEnd, ATokenDeletedAfterTheListingIsAClearRefusal) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  ASSERT_EQ(post("/certificates", "").status, 200);
  // Removes the token behind the program's back after it has listed it.
  ASSERT_EQ(shell("SOFTHSM2_CONF=" + (tmp_.path() / "softhsm2.conf").string() +
                  " softhsm2-util --delete-token --token tavro-test >/dev/null"),
            0);
  const e2e::Reply reply = sign(tp("eligible"));
  // Either status is accepted, as long as the body is a JSON error and the service keeps
  // answering.
  EXPECT_TRUE(reply.status == 404 || reply.status == 502) << reply.status << reply.body;
  EXPECT_NE(reply.body.find("\"error\""), std::string::npos) << reply.body;
  EXPECT_EQ(e2e::Request(port_, "GET", "/health").status, 200);
  const e2e::Reply listing = post("/certificates", "");
  EXPECT_EQ(listing.status, 200);
  // The exact body of an empty listing.
  EXPECT_EQ(listing.body, "{\"certificates\":[],\"rejected\":[]}\n");
  stop(*agent);
}

TEST_F(PKCS11EndToEnd, ATokenThatShowsNoKeyBeforeTheLoginListsItsCertificatesAndSignsAfterThePin) {
  // Such a token keeps its private keys out of sight until the login and holds no public-key
  // objects: this copy of the fixture token loses its public keys.
  for (int id = 1; id <= 9; ++id) {
    (void)tokenTool("--login --pin 123456 --delete-object --type pubkey --id 0" + std::to_string(id));
  }
  // Checks that the deletions worked: no public keys are left, and the certificates are still
  // there.
  std::string objects;
  ASSERT_EQ(tokenTool("--list-objects", &objects), 0) << objects;
  ASSERT_EQ(objects.find("Public Key Object"), std::string::npos) << objects;
  ASSERT_NE(objects.find("Certificate Object"), std::string::npos) << objects;

  auto agent = serve();
  ASSERT_NE(port_, 0);
  const auto listed = listedNames();
  EXPECT_EQ(listed.count("eligible"), 1u);
  EXPECT_EQ(listed.count("nokey"), 1u) << "whether it has a key is known only after the login";
  EXPECT_EQ(dialogLog(), "") << "a listing never asks for a PIN";

  expectVerifies(sign(tp("eligible")), "eligible");
  const e2e::Reply keyless = sign(tp("nokey"));
  EXPECT_EQ(keyless.status, 502);
  EXPECT_NE(keyless.body.find("holds no private key for this certificate (none was found after the login)"),
            std::string::npos)
      << keyless.body;
  // One dialog for eligible and one for nokey; a second prompt for either would raise the count.
  EXPECT_EQ(dialogsStarted(), 2) << "one PIN per signature, none asked again";
  // "count low" in the token flags would show a failed PIN try.
  EXPECT_EQ(tokenFlags().find("count low"), std::string::npos) << "no try was spent";
  stop(*agent);
}

TEST_F(PKCS11EndToEnd, AKeyThatAsksForThePinAtEverySignatureSignsAfterOneDialog) {
  // This test's token: the fixture's, with the key of "eligible" written with
  // CKA_ALWAYS_AUTHENTICATE (as smart cards mark their non-repudiation keys).
  const path made = tmp_.path() / "always-auth";
  // Builds a separate token with the eligible key marked always-authenticate, then moves its
  // tokens directory in place of this test's copy.
  ASSERT_EQ(shell(std::string(TAVRO_TOKEN_SCRIPT) + " " + made.string() + " --always-auth eligible >/dev/null"), 0);
  e2e::fs::remove_all(tmp_.path() / "tokens");
  e2e::fs::rename(made / "tokens", tmp_.path() / "tokens");
  std::string objects;
  ASSERT_EQ(tokenTool("--login --pin 123456 --list-objects --type privkey", &objects), 0) << objects;
  // Confirms that the token script set the attribute before the program is started.
  ASSERT_NE(objects.find("always authenticate"), std::string::npos) << objects;

  auto agent = serve();
  ASSERT_NE(port_, 0);
  EXPECT_EQ(listedNames(/*eligibleOnly=*/true).count("eligible"), 1u);
  for (int i = 0; i < 2; ++i) expectVerifies(sign(tp("eligible")), "eligible");
  // Counted before the third signature, so only the two signatures of eligible are in it.
  EXPECT_EQ(dialogsStarted(), 2) << "one dialog for each signature";
  // An ordinary key on the same token still signs after one login.
  expectVerifies(sign(tp("expired")), "expired");
  stop(*agent);
  const std::string log = agentLog();
  const std::string keyLogin =
      "pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"tavro-test\" key-login=CKU_CONTEXT_SPECIFIC\n";
  // The key-login line must appear at least twice, once for each signature of eligible.
  const auto first = log.find(keyLogin);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(keyLogin, first + 1), std::string::npos) << log;
  // The plain line, without key-login, comes from the expired key's signature.
  EXPECT_NE(log.find("pkcs11 sign path=1 (CKM_SHA1_RSA_PKCS) token=\"tavro-test\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("123456"), std::string::npos) << "the PIN is never logged";
}

TEST_F(PKCS11EndToEnd, AnEmptyPinIsACancelThatSpendsNoTry) {
  auto agent = serve();
  ASSERT_NE(port_, 0);
  const std::string declined = "the token declined or failed to sign: token \\\"tavro-test\\\": ";
  setMode("empty");
  const e2e::Reply empty = sign(tp("eligible"));
  EXPECT_EQ(empty.status, 502);
  // An OK without data counts as a cancel: 502, and the message says nothing went to the token.
  EXPECT_NE(empty.body.find(declined + "no PIN was entered; nothing was sent to the token"), std::string::npos)
      << empty.body;
  EXPECT_EQ(tokenFlags().find("user PIN count low"), std::string::npos) << tokenFlags();

  // The same check sees a try spent by a wrong PIN, and a right one gives it back.
  setMode("wrong");
  EXPECT_EQ(sign(tp("eligible")).status, 502);
  // The same check does see a try spent by a wrong PIN, so its absence above is meaningful.
  EXPECT_NE(tokenFlags().find("user PIN count low"), std::string::npos) << tokenFlags();
  setMode("pin");
  expectVerifies(sign(tp("eligible")), "eligible");
  EXPECT_EQ(tokenFlags().find("user PIN count low"), std::string::npos) << tokenFlags();
  stop(*agent);
}

TEST_F(PKCS11EndToEnd, ACertificateStoredTwiceIsListedOnceAndSigns) {
  const std::string der = (tmp_.path() / "eligible.der").string();
  // Reads eligible's certificate as DER and writes it again under a new id and label, so the token
  // holds two copies of it.
  ASSERT_EQ(tokenTool("--read-object --type cert --label eligible -o " + der), 0);
  ASSERT_EQ(tokenTool("--login --pin 123456 --write-object " + der + " --type cert --id ee --label eligible-again"), 0);
  std::string objects;
  ASSERT_EQ(tokenTool("--list-objects", &objects), 0);
  ASSERT_NE(objects.find("eligible-again"), std::string::npos) << objects;

  auto agent = serve();
  ASSERT_NE(port_, 0);
  const auto eligible = listedNames(/*eligibleOnly=*/true);
  // count() guards at(), which would throw when eligible is absent; 1 means the two copies make
  // one eligible entry.
  EXPECT_EQ(eligible.count("eligible") ? eligible.at("eligible") : 0, 1) << "listed once, with its key";
  // Across both arrays as well, so the second copy is not listed as rejected either.
  EXPECT_EQ(listedNames().at("eligible"), 1);
  expectVerifies(sign(tp("eligible")), "eligible");
  stop(*agent);
}

// The dialog never answers: the stop closes it, the page gets the answer of a withdrawn
// request, and the agent ends within its 3-second limit and a small margin, "stopped" last.
TEST_F(PKCS11EndToEnd, StoppingTheAgentDuringADialogClosesTheDialog) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    // Removes the previous round's log so that the pid read below belongs to this round's dialog.
    e2e::fs::remove(tmp_.path() / "dialog.log");
    auto agent = serve();
    ASSERT_NE(port_, 0);
    // Set after serve() and before the request, so this dialog never answers.
    setMode("hang");
    e2e::Reply withdrawn;
    std::jthread client([this, &withdrawn] { withdrawn = sign(tp("eligible")); });
    pid_t dialog = 0;
    // Polls dialog.log for up to 30 s for a start line and takes the pid written by the script's
    // shell.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         dialog == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::istringstream in(dialogLog());
      for (std::string line; std::getline(in, line);) {
        // 6 is the length of "start ".
        if (line.starts_with("start ")) dialog = std::stoi(line.substr(6));
      }
      if (dialog == 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(dialog, 0) << "no dialog opened";
    // The program gave the dialog a 120-second limit.
    EXPECT_NE(dialogLog().find("SETTIMEOUT 120\n"), std::string::npos) << "the dialog gets its time limit";

    const auto stopped = std::chrono::steady_clock::now();
    agent->signal(sig);
    // wait allows 15 s so that a slow stop is measured by the check below rather than cut off;
    // 3500 ms is the 3-second limit plus a margin.
    EXPECT_EQ(agent->wait(15s), 0) << agent->err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3500ms);
    client.join();
    // The request whose dialog was closed gets 503 with this exact body.
    EXPECT_EQ(withdrawn.status, 503);
    EXPECT_EQ(withdrawn.body, "{\"error\":\"the request was withdrawn\"}\n");
    // "stopped" is the last line written.
    EXPECT_TRUE(agentLog().ends_with(" stopped\n")) << agentLog();
    // Gone, or a zombie left to whoever reaps orphans here.
    bool gone = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; !gone && std::chrono::steady_clock::now() < deadline;) {
      const std::string stat = e2e::fs::exists("/proc/" + std::to_string(dialog) + "/stat")
                                   ? e2e::ReadFile("/proc/" + std::to_string(dialog) + "/stat")
                                   : "";
      // A missing /proc entry counts as gone. Otherwise the state field follows the last ')' and a
      // space, since the command name in parentheses may itself contain ')'; Z marks a zombie.
      const auto close = stat.rfind(')');
      gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the dialog " << dialog << " outlived the agent";
    // Kills a surviving dialog so that it does not outlive the test.
    if (!gone) ::kill(dialog, SIGKILL);
  }
}

}  // namespace

// Boost.JSON compiled into this program (header-only use).
#include <boost/json/src.hpp>
