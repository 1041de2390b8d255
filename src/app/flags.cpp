/*
 * Options store typed target pointers in a name-ordered map. Parse writes values straight through
 * those pointers, and Usage lists the same map.
 */
#include "app/flags.h"

#include "base/format.h"

namespace app {

std::string StringList::String() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

bool ParseBool(std::string_view text, bool& value) {
  // Only exact matches count: "yes" or " true" return false and leave value unchanged.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return value = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return value = false, true;
  }
  return false;
}

// Registering a name again replaces its earlier target and help.
void FlagSet::Text(std::string name, std::string* target, std::string help) {
  options_[std::move(name)] = Option{target, std::move(help)};
}
void FlagSet::Flag(std::string name, bool* target, std::string help) {
  options_[std::move(name)] = Option{target, std::move(help)};
}
void FlagSet::List(std::string name, StringList* target, std::string help) {
  options_[std::move(name)] = Option{target, std::move(help)};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name;
    const bool flag = std::holds_alternative<bool*>(opt.target);
    if (std::holds_alternative<std::string*>(opt.target)) out += " string";
    if (std::holds_alternative<StringList*>(opt.target)) out += " value";
    // A one-letter flag keeps its help on the same line.
    out += (flag && name.size() == 1) ? "\t" : "\n    \t";
    // Each newline in the help gets the same indent, so help text spanning several lines stays
    // aligned.
    for (char c : opt.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    out += '\n';
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::string& diagnostics) {
  const auto fail = [&](const std::string& message) {
    diagnostics += message + "\n" + Usage();
    return Outcome::kError;
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends parsing; it and every argument after
    // it are left unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    // The search starts at 1 because name[0] is never '='; "-name=" yields an empty value that
    // still counts as given.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const auto it = options_.find(name);
    if (it == options_.end()) {
      // "help" and "h" print usage only when no option of that name is registered.
      if (name == "help" || name == "h") {
        diagnostics += Usage();
        return Outcome::kHelp;
      }
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    const Option& opt = it->second;
    // A bool flag never takes the next argument: "-v false" sets v to true, then parsing stops at
    // "false".
    if (bool* const* flag = std::get_if<bool*>(&opt.target)) {
      bool v = true;
      if (hasValue && !ParseBool(value, v)) {
        return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      **flag = v;
      continue;
    }
    if (!hasValue) {
      // A text or list option given last, with no "=", is an error.
      if (i == args.size()) return fail(base::Sprintf("flag needs an argument: -%s", name));
      value = args[i++];
    }
    if (std::string* const* text = std::get_if<std::string*>(&opt.target)) {
      **text = std::string(value);
    } else {
      std::get<StringList*>(opt.target)->Set(std::string(value));
    }
  }
  return Outcome::kParsed;
}

}  // namespace app
