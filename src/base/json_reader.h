// Lenient reading of the small JSON objects the system receives (the probe's health reply,
// the sign request): text members matched by name without regard to case, unknown members
// ignored, the last of repeated members kept, null leaving a member as it was, invalid UTF-8
// inside strings accepted and replaced by U+FFFD.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct TextFieldsOptions {
  // Text after the first JSON value is ignored (a stream reader) instead of refused.
  bool ignore_trailing_text = false;
};

// Decodes one JSON value that is an object (or null) into one text per name, in the order
// of names; a member that is absent or null gives an empty text. Fails on malformed JSON,
// on a value that is neither object nor null, and on a named member that is not a string.
Result<std::vector<std::string>> DecodeTextFields(std::string_view json, std::span<const std::string_view> names,
                                                  TextFieldsOptions options = {});

}  // namespace base
