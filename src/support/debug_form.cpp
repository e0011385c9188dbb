/*
 * Builds the debug form of a text and finds or escapes bidirectional controls. The three scans
 * share bidi_control_at, which reads a control's UTF-8 bytes at one offset. Each scan then skips
 * the rest of the matched sequence by its encoded length, so a control is escaped whole and none
 * of its trailing bytes reach the output.
 */
#include "support/debug_form.h"

#include <cstdio>

namespace support {
namespace {

// The code point of the bidirectional control whose UTF-8 form starts at text[i], or 0.
char32_t bidi_control_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  // U+061C is the only control with a two-byte form; the others all start with 0xE2.
  if (byte(0) == 0xD8 && byte(1) == 0x9C) return U'\u061C';
  if (byte(0) != 0xE2) return 0;
  // Rebuilds the code point from the two continuation bytes: E2 80 AE gives 0x2000 + (0 << 6) +
  // 0x2E = 0x202E. Past the end, byte() yields 0, which fails the continuation test below, so a
  // cut sequence is no control.
  const char32_t code = 0x2000 + ((byte(1) & 0x3Fu) << 6) + (byte(2) & 0x3Fu);
  if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  const bool bidi = code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                    (code >= 0x2066 && code <= 0x2069);
  return bidi ? code : 0;
}

// U+061C takes two bytes and every other control three; callers use this to step past a whole
// control.
std::size_t utf8_length(char32_t code) { return code < 0x800 ? 2 : 3; }

void append_escape(std::string& out, char32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(code));
  out += buf;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Controls are tested before the switch; any other byte of 0x80 or more is copied as it is, so
    // other UTF-8 text stays readable.
    if (char32_t bidi = bidi_control_at(text, i)) {
      append_escape(out, bidi);
      i += utf8_length(bidi) - 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

bool has_bidi_control(std::string_view text) {
  // Only 0xD8 and 0xE2 can start a control, so the search jumps from one of those bytes to the
  // next.
  for (std::size_t i = text.find_first_of("\xD8\xE2"); i != std::string_view::npos;
       i = text.find_first_of("\xD8\xE2", i + 1)) {
    if (bidi_control_at(text, i)) return true;
  }
  return false;
}

std::string escape_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (char32_t bidi = bidi_control_at(text, i)) {
      append_escape(out, bidi);
      i += utf8_length(bidi) - 1;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace support
