// The desktop's PIN dialog, pinentry, spoken to over the Assuan protocol: the texts sent to
// it are percent-escaped, the PIN it returns is percent-decoded into memory that is wiped
// when dropped. Which program runs is a setting: PINENTRY, else "pinentry" on the PATH.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace signer {

// A secret text (a PIN): not copyable, wiped from memory when destroyed or cleared.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { clear(); }

  // False, and nothing added, once the text is as long as it may grow.
  bool push_back(char c);
  void clear();
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::string_view view() const { return text_; }

 private:
  // Reserved once and never outgrown, so that no copy is left behind in freed memory.
  static constexpr std::size_t kCapacity = 256;
  std::string text_;
};

// Wipes a buffer in a way the compiler does not drop.
void Wipe(void* data, std::size_t size);

// What the dialog shows, and how long it waits for an answer.
struct PinRequest {
  std::string title;
  std::string description;  // may hold line ends, which the dialog shows as such
  std::string prompt;
  // Handed to the dialog as its own time limit; the client gives up a little later still,
  // for a dialog that does not keep it.
  std::chrono::seconds timeout{120};
  // The dialog's message-only form (MESSAGE instead of GETPIN; no prompt, no PIN field): it
  // tells the person something, such as where to type the PIN, until it is closed. Its
  // answer is an empty text once the person has closed it.
  bool messageOnly = false;
};

// The error of a dialog the user cancelled (or closed), recognised with base::Is.
inline const base::Error ErrPinCancelled{"PIN entry was cancelled"};
// The error of a dialog left unanswered for its time limit.
inline const base::Error ErrPinTimeout{"the PIN dialog timed out"};
// The error of a dialog closed because the request it asked for was withdrawn (cancel fired).
inline const base::Error ErrPinWithdrawn{"the PIN dialog was closed: the request was withdrawn"};

// Asks for a PIN; gives up, closing its dialog, once cancel fires. A function so that tests
// and stores can stand in for the real dialog.
using PinPrompt = std::function<base::Result<SecretText>(const PinRequest&, std::stop_token cancel)>;

// Text for an Assuan command argument: "%", CR, LF and other control bytes become %XX, and
// the result is cut (never inside an escape) so that the whole line stays within maxBytes.
std::string AssuanEscape(std::string_view text, std::size_t maxBytes = 900);

// Appends the percent-decoded data of a "D " line to out. False for a malformed escape.
bool AssuanDecodeInto(std::string_view data, SecretText& out);

// One reply line of the dialog, classified.
struct AssuanReply {
  enum class Kind { kOk, kErr, kData, kStatus, kComment, kInquire, kOther } kind = Kind::kOther;
  std::string_view rest;  // the text after the keyword and its space
  unsigned errCode = 0;   // for kErr: the number after "ERR"
};
AssuanReply ParseAssuanReply(std::string_view line);

// True for an ERR code that means the user cancelled (GPG_ERR_CANCELED, _FULLY_CANCELED).
bool IsCancelCode(unsigned code);
// True for an ERR code that means the dialog's own time limit ran out (GPG_ERR_TIMEOUT).
bool IsTimeoutCode(unsigned code);

// The program to run: the PINENTRY value when set and not empty, else "pinentry".
std::string PinentryProgram(const std::function<std::optional<std::string>(const char*)>& getenv);

// Runs the dialog program and asks for one PIN: SETTITLE, SETDESC, SETPROMPT, SETTIMEOUT,
// GETPIN, BYE (for a message: SETTITLE, SETDESC, SETTIMEOUT, MESSAGE, BYE). The program gets
// two pipes as its standard input and output, /dev/null as its standard error, no other
// descriptor of ours, and of the environment only the variables a dialog needs
// (base::StartChild); it is sent SIGTERM if the agent dies while it is open. A cancelled
// dialog gives ErrPinCancelled; one unanswered for the request's time limit ErrPinTimeout
// (after a grace of up to 10 s the client ends a dialog that ignores its limit); one closed
// because cancel fired ErrPinWithdrawn; a program that cannot be started, that dies or
// answers out of protocol gives an error naming the program. The PIN never appears in an
// error. The dialog's process is reaped on every way
// out (killed if it does not end by itself).
base::Result<SecretText> AskPin(const std::string& program, const PinRequest& request, std::stop_token cancel = {});

// A PinPrompt over AskPin with the program chosen from the environment at each call.
PinPrompt SystemPinPrompt();

}  // namespace signer
