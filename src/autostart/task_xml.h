// Reading the scheduled task's definition as the task tool prints it: the byte-order mark
// and UTF-16 decoding, the first command, the switched-off marker. These read outside
// bytes and never fail: anything unexpected gives an empty command or "not disabled".
#pragma once

#include <string>
#include <string_view>

namespace autostart {

// UTF-16 (after an FF FE or FE FF mark) or UTF-8 (after EF BB BF) to UTF-8 text; any other
// input is taken as text unchanged, without validation.
std::string decodeMaybeUTF16(std::string_view bytes);
// One 16-bit unit from each whole pair of bytes (an odd last byte is dropped); an unpaired
// surrogate becomes U+FFFD. Returns UTF-8.
std::string decodeUTF16(std::string_view bytes, bool bigEndian);
// The five predefined entities, in one left-to-right pass; numeric references stay as they are.
std::string unescapeXML(std::string_view text);
// The text of the first <Command> element, unescaped and trimmed; empty when there is none.
std::string commandFromTaskXML(std::string_view xml);
// Whether the definition holds "<Enabled>false</Enabled>" anywhere (task or trigger).
bool taskDisabled(std::string_view xml);

}  // namespace autostart
