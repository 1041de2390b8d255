// The command-line option parser: options with one or two dashes, text values joined with
// "=" or in the next argument, flags whose value is only ever joined, parsing that stops at
// the first argument without a dash or after "--", and the usage text listing the options
// in alphabetical order.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app {

// The value of a repeatable option: every occurrence appended exactly as given.
class StringList {
 public:
  void Set(std::string value) { items_.push_back(std::move(value)); }
  // The items joined with ",".
  std::string String() const;
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

class FlagSet {
 public:
  enum class Outcome { kParsed, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The targets must outlive Parse.
  void Text(std::string name, std::string* target, std::string help);
  void Flag(std::string name, bool* target, std::string help);
  void List(std::string name, StringList* target, std::string help);

  // Parses the arguments after the program path. On kHelp the usage text, and on kError the
  // parser's message and the usage text, are appended to `diagnostics`.
  Outcome Parse(std::span<const std::string> args, std::string& diagnostics);

  // "Usage of <program>:\n" and two lines per option, in name order.
  std::string Usage() const;

 private:
  struct Option {
    std::variant<std::string*, bool*, StringList*> target;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

// Accepts 1 t T TRUE true True and 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool& value);

}  // namespace app
