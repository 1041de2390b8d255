/*
 * Turns the task tool's /XML output into plain text and picks out what the check needs, using
 * substring searches and no XML parser. decodeMaybeUTF16 chooses the decoding from a leading
 * byte-order mark, and both commandFromTaskXML and taskDisabled decode first and then search.
 * commandFromTaskXML cuts out the first Command element and resolves the five named entities in
 * it.
 */
#include "autostart/task_xml.h"

#include <array>
#include <utility>

#include "base/unicode.h"

namespace autostart {

std::string decodeUTF16(std::string_view bytes, bool bigEndian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    // Little-endian puts the low byte first: bytes 41 00 give unit 0x0041 ('A'), while big-endian
    // they give 0x4100.
    units.push_back(static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  return base::FromUTF16(units);
}

std::string decodeMaybeUTF16(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return decodeUTF16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decodeUTF16(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  return std::string(bytes);
}

std::string unescapeXML(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{{
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, ch] : kEntities) {
        // Output is never scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        if (text.substr(i).starts_with(entity)) {
          out.push_back(ch);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

std::string commandFromTaskXML(std::string_view xml) {
  const std::string text = decodeMaybeUTF16(xml);
  constexpr std::string_view kOpen = "<Command>", kClose = "</Command>";
  const std::size_t open = text.find(kOpen);
  if (open == std::string::npos) return {};
  const std::size_t start = open + kOpen.size();
  const std::size_t close = text.find(kClose, start);
  if (close == std::string::npos) return {};
  // Only the first Command counts, so a definition with several actions yields the command of the
  // first one.
  return std::string(base::TrimSpace(unescapeXML(std::string_view(text).substr(start, close - start))));
}

bool taskDisabled(std::string_view xml) {
  // This is a plain substring search, so any white space or attribute inside the element makes it
  // miss, and the task then counts as enabled.
  return decodeMaybeUTF16(xml).find("<Enabled>false</Enabled>") != std::string::npos;
}

}  // namespace autostart
