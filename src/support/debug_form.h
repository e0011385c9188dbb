// The debug form of a text, the same in every message that shows one: in double quotes,
// with quotes and backslashes escaped, \n \r \t \0 as such, other control characters and the
// bidirectional controls (which would reorder the rest of a displayed line) as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace support {

std::string debug_quote(std::string_view text);

// `text` with every bidirectional control written as \u{hex}, and nothing else changed; the
// log passes every line through it, so no text from outside can reorder how a line reads.
std::string escape_bidi_controls(std::string_view text);

// Whether `text` holds a bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069).
bool has_bidi_control(std::string_view text);

}  // namespace support
