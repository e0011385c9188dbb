/*
 * Parses URL strings into Url objects and serialises them again, following the state machine of
 * the WHATWG URL Standard. Url::parse decodes the UTF-8 input to code points, trims it and drops
 * tabs and newlines. It then runs UrlStateMachine, which fills the Url's scheme, userinfo, host,
 * port, path segments, query and fragment. Along the way it calls the host parsers (IPv6, IPv4,
 * opaque, and international domains through libidn2) and the percent-encoding helpers, and finally
 * serialize builds the href. Setters and the detail canonicalisers rerun the same machine from a
 * chosen state (an override) on a copy or a throwaway URL, and each change to the fields must be
 * followed by serialize().
 */
#include "support/url.h"

#include "support/detail/url_canon.h"
#include "support/utf8.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace support::url {
namespace {

// Stands for any position outside the input. It lies above every Unicode code point, so no decoded
// character can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

ParseError fail(std::string reason) { return ParseError{std::move(reason)}; }

// ---------------------------------------------------------------------------------------------
// UTF-8

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD, so every byte sequence
// has exactly one reading.
std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // ASCII bytes are their own code points.
    auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // need is the number of continuation bytes. lo..hi is the range allowed for the first of them,
    // narrowed per lead byte to exclude overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5..FF and stray continuation bytes cannot start a sequence, so each becomes one
      // U+FFFD on its own.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    // A bad or missing continuation byte stops the loop without being consumed: j then points at
    // it, and it is read again as the start of the next sequence. "\xE2\x82A" gives U+FFFD, then
    // 'A'.
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) {
        ok = false;
        break;
      }
      auto b = static_cast<unsigned char>(in[j]);
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
      // Only the first continuation byte has the narrowed range; the rest accept 80..BF.
      lo = 0x80;
      hi = 0xBF;
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(ok ? cp : kReplacement);
    i = j;
  }
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx). The UTF-8 form of each code point
// has exactly one such byte, so for well-formed UTF-8 this is the number of code points.
size_t count_code_points(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

// ---------------------------------------------------------------------------------------------
// Code point classes

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }
// Expects a hex digit. Lowercasing letters first makes 'F' and 'f' both 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// Code points that no host may contain, whether it is an opaque host or a domain.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also exclude every C0 control, '%' and DEL. This is checked on the ASCII result of
// domain_to_ascii.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Percent-encode sets, each a superset of the C0 control set.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Everything outside printable ASCII (C0 controls, DEL and all non-ASCII) is in every set. Each
// case then adds its own printable characters, with SpecialQuery, Path and Userinfo built by
// widening a smaller set.
bool in_set(char32_t c, EncodeSet set) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// Code points outside the set are always ASCII, since in_set puts everything above 0x7E in every
// set, so they are written as one byte. Others are UTF-8 encoded, and each byte is written as %XX
// in upper-case hex: U+00E9 becomes "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  support::utf8::append(bytes, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

}  // namespace

// Turns each '%' followed by two hex digits into that byte. A '%' without two hex digits after it
// is copied literally, so "%zz" and a trailing "%4" survive. The result may be invalid UTF-8;
// parse_host passes it through decode_utf8, which replaces bad bytes.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // i + 2 < size makes sure both digit positions exist before they are read.
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Schemes

std::optional<uint16_t> default_port(std::string_view scheme) {
  // Only these five schemes have a default port; file is special but has none.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---------------------------------------------------------------------------------------------
// Hosts

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal. Values beyond 2^32 saturate (every
// caller refuses them).
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is never a number. A "0x" or "0X" prefix selects hex, and a leading '0' with
  // more characters after it selects octal, while a lone "0" is decimal zero. "0x" alone leaves no
  // digits and yields 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && (c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Clamping at 2^33 stops a long digit string from wrapping round to a small value, and stays
    // above the largest limit parse_ipv4 accepts (below 2^32 for a single part).
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Always returns at least one part: "" gives [""], and "a." gives ["a", ""].
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be IPv4. One trailing dot is ignored, then the last label counts if
// it is all decimal digits or parses as an IPv4 number in any radix. "example.0x1" qualifies;
// "example.com" and "example.com." do not.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string, ParseError> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err(fail("invalid IPv4 address"));
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return err(fail("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err(fail("invalid IPv4 address"));
  }
  // With n numbers the last may use 5 − n bytes: below 256 when there are four numbers, below 2^32
  // when there is one.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) {
    return err(fail("invalid IPv4 address"));
  }
  uint64_t ipv4 = numbers.back();
  // Earlier numbers go into the high bytes, the first into bits 24..31.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((ipv4 >> shift) & 0xFF);
  }
  return out;
}

// Fills eight 16-bit pieces from the text between the brackets. compress records where "::" stood,
// and the pieces written after it are moved to the end afterwards. A dotted IPv4 tail fills the
// last two pieces.
Result<std::string, ParseError> parse_ipv6(std::u32string_view in) {
  auto bad = [] { return err(fail("invalid IPv6 address")); };
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : kEof; };
  // A leading colon must be the start of "::". Piece and compress both become 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // A ninth piece is refused.
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits go into one piece; a fifth digit then fails the separator check
    // below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after the digits means they began a dotted IPv4 tail. The pointer goes back to reread
    // them as decimal, and there must be room for two pieces (piece at most 6).
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return bad();
          ++p;
        }
        if (!is_ascii_digit(at(p))) return bad();
        while (is_ascii_digit(at(p))) {
          unsigned n = at(p) - '0';
          // A number may not have a leading zero: "01" is refused, while "0" alone is accepted.
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return bad();
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing ':' is refused. A trailing "::" instead reaches the ':' branch above on
      // the next turn.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after the compression point to the end, last one first. For "1::2",
  // [1,0,2,0,0,0,0,0] becomes [1,0,0,0,0,0,0,2]. Without "::", all eight pieces must have been
  // given.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<size_t> run_start;
  // Starting at 1 with a strict > means only runs of two or more zero pieces qualify, and among
  // equal runs the first wins.
  size_t run_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_len) {
      run_start = i;
      run_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    // The previous piece already wrote its ':', so the run adds only one more colon, or "::" when
    // the run starts the address. "1:0:0:0:0:0:0:2" becomes "[1::2]", and a run reaching the end
    // leaves "1::".
    if (run_start && i == *run_start) {
      out += (i == 0) ? "::" : ":";
      i += run_len - 1;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble is always written, so 0 prints as
      // "0" and 0x00ab as "ab".
      if (d == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[d]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Hosts of non-special schemes are only checked for forbidden code points, with C0 controls and
// non-ASCII percent-encoded. No IDNA or IPv4 parsing is done.
Result<std::string, ParseError> parse_opaque_host(std::u32string_view in) {
  std::string out;
  for (char32_t c : in) {
    if (is_forbidden_host(c)) return err(fail("invalid host"));
    percent_encode(out, c, EncodeSet::C0Control);
  }
  return out;
}

// The ASCII full stop and three other Unicode full stops all separate domain labels.
bool is_full_stop(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// Code points that transitional processing maps differently from nontransitional processing.
bool is_deviation(char32_t c) {
  return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D || c == 0x1E9E;
}

// The blocks whose letters and digits are right-to-left (bidi classes R, AL and AN).
bool is_right_to_left_block(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

// Lets unique_ptr release buffers that libidn2 allocated.
struct Idn2Deleter {
  void operator()(void* p) const { idn2_free(p); }
};

// The code points a label stands for: an "xn--" label decoded, any other label as it is.
std::u32string label_code_points(std::u32string_view label, bool punycode,
                                 const std::string& utf8) {
  if (!punycode) return std::u32string(label);
  uint32_t* decoded = nullptr;
  int rc = idn2_to_unicode_8z4z(utf8.c_str(), &decoded, 0);
  std::unique_ptr<uint32_t, Idn2Deleter> owner(decoded);
  std::u32string out;
  // A failed decode gives no code points, which label_to_ascii takes as a reason not to retry.
  if (rc != IDN2_OK || decoded == nullptr) return out;
  for (const uint32_t* p = decoded; *p != 0; ++p) out.push_back(static_cast<char32_t>(*p));
  return out;
}

// One label through international domain name processing (nontransitional mapping, NFC,
// validity, joiner and bidi checks, punycode).
//
// The library's nontransitional mode also applies the stricter code point rules of the DNS
// protocol, refusing symbols such as U+2603 that browsers accept. For such a refusal the
// label is tried again in the library's transitional mode, which uses the browsers' code point
// rules, but maps deviation code points differently and skips the bidi checks; so the retry is
// made only for labels without deviation and right-to-left code points, where neither matters.
Result<std::string, ParseError> label_to_ascii(std::u32string_view label) {
  bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
  // A label counts as punycode when it starts with "xn--" in any case.
  bool punycode = label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                  ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
  std::string out;
  // Plain ASCII labels need no library call and are only lowercased.
  if (ascii && !punycode) {
    for (char32_t c : label) out.push_back(static_cast<char>(ascii_lower(c)));
    return out;
  }
  // The library reads a C string: a NUL would cut the label short, and is never valid anyway.
  if (label.find(U'\0') != std::u32string_view::npos) return err(fail("invalid domain"));
  std::string utf8;
  // Any ASCII-only label that reaches this point starts with "xn--", and it is lowercased like the
  // other ASCII labels.
  for (char32_t c : label) support::utf8::append(utf8, ascii ? ascii_lower(c) : c);

  // Writes to out only when the conversion succeeds; the return code decides what happens next.
  auto convert = [&](int mode) {
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(utf8.c_str(), &converted, mode | IDN2_NFC_INPUT);
    std::unique_ptr<char, Idn2Deleter> owner(converted);
    if (rc == IDN2_OK && converted != nullptr) out = converted;
    return rc;
  };
  int rc = convert(IDN2_NONTRANSITIONAL);
  // Only a refusal as disallowed is retried; every other error fails at once. The check runs on
  // the decoded code points, so an "xn--" label that hides deviation or right-to-left characters
  // is not retried either.
  if (rc == IDN2_DISALLOWED) {
    std::u32string points = label_code_points(label, punycode, utf8);
    bool retry = !points.empty() && std::none_of(points.begin(), points.end(), [](char32_t c) {
      return is_deviation(c) || is_right_to_left_block(c);
    });
    if (retry) rc = convert(IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK) return err(fail("invalid domain"));
  return out;
}

// An all-ASCII domain is only lowercased: its labels, "xn--" ones included, are taken as
// they stand. A domain with other code points goes through label_to_ascii label by label.
Result<std::string, ParseError> domain_to_ascii(std::u32string_view domain) {
  std::string out;
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; });
  if (ascii) {
    for (char32_t c : domain) out.push_back(static_cast<char>(ascii_lower(c)));
  } else {
    size_t start = 0;
    // Runs one past the end so that the last label is converted too. Each of the full stops ends a
    // label and is written as '.', so "a。b" becomes "a.b".
    for (size_t i = 0; i <= domain.size(); ++i) {
      if (i < domain.size() && !is_full_stop(domain[i])) continue;
      if (start > 0) out.push_back('.');
      out += TRY(label_to_ascii(domain.substr(start, i - start)));
      start = i + 1;
    }
  }
  // An empty result is refused. The forbidden check then covers what lowercasing or the library
  // let through, such as '<' in an all-ASCII domain.
  if (out.empty()) return err(fail("empty host"));
  for (char c : out) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return err(fail("invalid domain"));
  }
  return out;
}

// Returns the serialised host for `input` (UTF-8 of the code points between the authority's
// delimiters).
Result<std::string, ParseError> parse_host(std::string_view input, bool is_opaque) {
  // Square brackets mark an IPv6 literal in any scheme, and the closing bracket must be the last
  // character.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return err(fail("invalid IPv6 address"));
    return parse_ipv6(decode_utf8(input.substr(1, input.size() - 2)));
  }
  if (is_opaque) return parse_opaque_host(decode_utf8(input));
  // Special hosts are percent-decoded before IDNA: "%65xample.com" becomes "example.com".
  std::u32string domain = decode_utf8(percent_decode(input));
  std::string ascii = TRY(domain_to_ascii(domain));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// Requires a drive letter followed by the end or by '/', '\', '?' or '#'. "C:x" does not count.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Used for trimming: every C0 control and the space.
bool is_c0_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

std::u32string remove_tabs_and_newlines(std::u32string s) {
  std::erase_if(s, is_tab_or_newline);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(static_cast<unsigned char>(x)) ==
                  ascii_lower(static_cast<unsigned char>(y));
         });
}
// Dot segments count in literal or percent-encoded form in any case, so "%2e%2E" is removed like
// "..".
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The state machine

// Runs the parser over one input. Used only inside this file; a friend of Url.
class UrlStateMachine {
 public:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // url is filled in place and must outlive the machine, and base may be null. With override set,
  // the run starts in that state, there is no fallback to NoScheme, and '?' and '#' become data in
  // the path and query.
  UrlStateMachine(std::u32string input, Url& url, const Url* base, std::optional<State> override)
      : input_(std::move(input)), url_(url), base_(base), override_(override) {}

  Result<void, ParseError> run();

  static bool has_opaque_path(const Url& url) { return url.opaque_path_; }
  // A throwaway URL without scheme for the canonicalisers, set up for `state`.
  static Url dummy(State state) {
    Url url;
    if (state == State::OpaquePath) {
      url.opaque_path_ = true;
      url.path_ = {std::string()};
    }
    if (state == State::Query) url.query_ = std::string();
    if (state == State::Fragment) url.fragment_ = std::string();
    return url;
  }
  // Runs the machine from state with no base and returns whatever the URL was filled with.
  static Url run_override(std::string_view value, State state) {
    Url url = dummy(state);
    UrlStateMachine parser(remove_tabs_and_newlines(decode_utf8(value)), url, nullptr, state);
    ignore_error(parser.run(), "from these states every input gives a result");
    return url;
  }
  // An absent query and an empty one both give "".
  static std::string query_of(const Url& url) { return url.query_.value_or(""); }
  static std::string fragment_of(const Url& url) { return url.fragment_.value_or(""); }

 private:
  // Any index outside the input, including -1, reads as kEof.
  char32_t at(ptrdiff_t i) const {
    return (i >= 0 && static_cast<size_t>(i) < input_.size()) ? input_[static_cast<size_t>(i)]
                                                              : kEof;
  }
  // Returns the input from pointer_ on, for drive-letter lookahead; it is empty at or past the
  // end.
  std::u32string_view rest_from_pointer() const {
    size_t from = static_cast<size_t>(pointer_);
    return from < input_.size() ? std::u32string_view(input_).substr(from) : std::u32string_view();
  }
  bool special() const { return url_.is_special(); }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
  void copy_base_path() {
    url_.path_ = base_->path_;
    url_.opaque_path_ = base_->opaque_path_;
  }

  // One step of the state machine for code point c; may move pointer_ and state_.
  Result<void, ParseError> step(char32_t c);
  Result<void, ParseError> path_step(char32_t c);

  std::u32string input_;
  Url& url_;
  const Url* base_;
  std::optional<State> override_;
  State state_ = State::SchemeStart;
  // Signed because states move it back by one, or to -1, so that run()'s increment brings it to
  // the code point to be read again.
  ptrdiff_t pointer_ = 0;
  // Text gathered by the current state (scheme, userinfo, host, port digits or one path segment),
  // held as UTF-8.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Set between '[' and ']' in a host, so the colons of an IPv6 literal are not taken as the start
  // of a port.
  bool inside_brackets_ = false;
  // Once set, every later userinfo code point goes to the password, even across further '@' signs.
  bool password_token_seen_ = false;
  bool done_ = false;  // a state-override run has finished early
};

// Feeds one code point per step, with kEof at the end. A state that wants the current code point
// handled again by another state decrements pointer_, and the increment here cancels that, so kEof
// can be seen more than once. The loop ends after a step at or past the end, or when an override
// run sets done_.
Result<void, ParseError> UrlStateMachine::run() {
  if (override_) state_ = *override_;
  while (true) {
    char32_t c = at(pointer_);
    TRY(step(c));
    if (done_) return {};
    if (pointer_ >= 0 && static_cast<size_t>(pointer_) >= input_.size()) return {};
    ++pointer_;
  }
}

Result<void, ParseError> UrlStateMachine::step(char32_t c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_ascii_alpha(c)) {
        buffer_.push_back(static_cast<char>(ascii_lower(c)));
        state_ = State::Scheme;
      } else if (!override_) {
        state_ = State::NoScheme;
        --pointer_;
      } else {
        return err(fail("invalid scheme"));
      }
      return {};

    case State::Scheme:
      if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(static_cast<char>(ascii_lower(c)));
        return {};
      }
      if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        // Cleared after the move because a moved-from string is valid but of unspecified content.
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (at(pointer_ + 1) == '/') {
          state_ = State::PathOrAuthority;
          ++pointer_;
        } else {
          url_.opaque_path_ = true;
          url_.path_ = {std::string()};
          state_ = State::OpaquePath;
        }
        return {};
      }
      // Not a scheme after all ("foo/bar"), so parsing starts again from the first code point in
      // NoScheme: -1 becomes 0 after run()'s increment.
      if (!override_) {
        buffer_.clear();
        state_ = State::NoScheme;
        pointer_ = -1;
        return {};
      }
      return err(fail("invalid scheme"));

    case State::NoScheme:
      if (!base_) return err(fail("relative URL without a base"));
      // A base with an opaque path accepts only a fragment-only reference, which keeps the base's
      // path and query.
      if (base_->opaque_path_ && c != '#') {
        return err(fail("relative URL against a base that cannot have one"));
      }
      if (base_->opaque_path_) {
        url_.scheme_ = base_->scheme_;
        copy_base_path();
        url_.query_ = base_->query_;
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (base_->scheme_ != "file") {
        state_ = State::Relative;
        --pointer_;
      } else {
        state_ = State::File;
        --pointer_;
      }
      return {};

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && at(pointer_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::Relative;
        --pointer_;
      }
      return {};

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return {};

    // Takes the base's scheme. A slash leads to RelativeSlash; anything else takes over the base's
    // authority, path and query and then changes them as the code point requires.
    case State::Relative:
      url_.scheme_ = base_->scheme_;
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
        return {};
      }
      url_.username_ = base_->username_;
      url_.password_ = base_->password_;
      url_.host_ = base_->host_;
      url_.port_ = base_->port_;
      copy_base_path();
      url_.query_ = base_->query_;
      // '?' replaces the base query and '#' keeps it and adds a fragment. An empty reference
      // (kEof) ends with the path and query exactly as in the base.
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        url_.query_.reset();
        shorten_path();
        state_ = State::Path;
        --pointer_;
      }
      return {};

    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
        state_ = State::Path;
        --pointer_;
      }
      return {};

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(pointer_ + 1) == '/') {
        ++pointer_;
      } else {
        --pointer_;
      }
      return {};

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      return {};

    case State::Authority:
      if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char32_t cp : decode_utf8(buffer_)) {
          if (cp == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          percent_encode(password_token_seen_ ? url_.password_ : url_.username_, cp,
                         EncodeSet::Userinfo);
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        // The authority ends here, and the host is what follows the last '@' (the whole buffer if
        // there was none). The pointer moves back over the buffer's code points and one more, so
        // after run()'s increment Host starts at the first host code point.
        if (at_sign_seen_ && buffer_.empty()) return err(fail("missing host"));
        pointer_ -= static_cast<ptrdiff_t>(count_code_points(buffer_) + 1);
        buffer_.clear();
        state_ = State::Host;
      } else {
        support::utf8::append(buffer_, c);
      }
      return {};

    case State::Host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return err(fail("missing host"));
        url_.host_ = TRY(parse_host(buffer_, !special()));
        buffer_.clear();
        state_ = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --pointer_;
        if (special() && buffer_.empty()) return err(fail("missing host"));
        url_.host_ = TRY(parse_host(buffer_, !special()));
        buffer_.clear();
        state_ = State::PathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        support::utf8::append(buffer_, c);
      }
      return {};

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
        // Leading zeros are allowed in any number; keep the buffer short all the same.
        if (buffer_.size() > 1 && buffer_[0] == '0') buffer_.erase(0, 1);
        // More than five significant digits is refused before strtoul runs; a five-digit value
        // above 65535 is caught below.
        if (buffer_.size() > 5) return err(fail("invalid port number"));
        return {};
      }
      // In an override run any non-digit ends the port. "8080abc" sets 8080 and stops the run
      // through done_, while a value with no leading digit fails.
      if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || override_) {
        if (!buffer_.empty()) {
          unsigned long port = std::strtoul(buffer_.c_str(), nullptr, 10);
          if (port > 65535) return err(fail("invalid port number"));
          auto def = default_port(url_.scheme_);
          if (def && *def == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<uint16_t>(port);
          }
          buffer_.clear();
          if (override_) {
            done_ = true;
            return {};
          }
        }
        if (override_) return err(fail("invalid port number"));
        state_ = State::PathStart;
        --pointer_;
        return {};
      }
      return err(fail("invalid port number"));

    case State::File:
      url_.scheme_ = "file";
      // The host becomes empty rather than absent, so file URLs serialise with "//".
      url_.host_ = std::string();
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        copy_base_path();
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          if (!starts_with_windows_drive_letter(rest_from_pointer())) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::Path;
          --pointer_;
        }
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return {};

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
        return {};
      }
      if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path_.empty() &&
            !base_->opaque_path_ && is_normalized_windows_drive_letter(base_->path_[0])) {
          url_.path_.push_back(base_->path_[0]);
        }
      }
      state_ = State::Path;
      --pointer_;
      return {};

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (!override_ && is_windows_drive_letter(std::string_view(buffer_))) {
          // The buffer is kept: it becomes the first path segment.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host_ = std::string();
          state_ = State::PathStart;
        } else {
          std::string host = TRY(parse_host(buffer_, false));
          // "localhost" becomes the empty host.
          if (host == "localhost") host.clear();
          url_.host_ = std::move(host);
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        support::utf8::append(buffer_, c);
      }
      return {};

    case State::PathStart:
      // Special schemes always get a path. One leading slash or backslash is consumed, and any
      // other code point starts the first segment.
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (!override_ && c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (!override_ && c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --pointer_;
      } else if (override_ && !url_.host_) {
        url_.path_.emplace_back();
      }
      return {};

    case State::Path:
      return path_step(c);

    case State::OpaquePath:
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c == ' ') {
        // A space right before the query or fragment is encoded so that it survives
        // removing them later.
        char32_t next = at(pointer_ + 1);
        url_.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
      } else if (c != kEof) {
        percent_encode(url_.path_[0], c, EncodeSet::C0Control);
      }
      return {};

    case State::Query:
      // '#' starts the fragment only in a full parse; the override run for a query keeps it as
      // data.
      if ((!override_ && c == '#') || c == kEof) {
        if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
      } else {
        // Special schemes also encode the apostrophe.
        percent_encode(*url_.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      }
      return {};

    case State::Fragment:
      if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
      return {};
  }
  return {};
}

// Collects one segment in buffer_, percent-encoded with the Path set, and acts when it ends. ".."
// drops the last segment and "." adds nothing; either one at the very end adds an empty segment so
// the path keeps its trailing slash. "/a/b/../c" gives [a, c], and "/a/b/.." gives [a, ""], whose
// pathname is "/a/".
Result<void, ParseError> UrlStateMachine::path_step(char32_t c) {
  bool slash = c == '/' || (special() && c == '\\');
  if (c == kEof || slash || (!override_ && (c == '?' || c == '#'))) {
    auto& path = url_.path_;
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!slash) path.emplace_back();
    } else if (is_single_dot(buffer_) && !slash) {
      path.emplace_back();
    } else if (!is_single_dot(buffer_)) {
      // In a file URL, a first segment such as "C|" is normalised to "C:".
      if (url_.scheme_ == "file" && path.empty() &&
          is_windows_drive_letter(std::string_view(buffer_))) {
        buffer_[1] = ':';
      }
      path.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    }
    return {};
  }
  percent_encode(buffer_, c, EncodeSet::Path);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Url

Result<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  std::u32string text = decode_utf8(input);
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_c0_or_space(text[begin])) ++begin;
  while (end > begin && is_c0_or_space(text[end - 1])) --end;
  text = remove_tabs_and_newlines(text.substr(begin, end - begin));

  Url url;
  UrlStateMachine parser(std::move(text), url, base, std::nullopt);
  TRY(parser.run());
  // href_ is built here. Every later change to the fields needs serialize() again, as set_port and
  // set_port_text do.
  url.serialize();
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

void Url::serialize() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // Userinfo is written only when non-empty, and the ':' only when there is a password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : ""; }

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? "" : path_[0];
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

// An empty query or fragment gives "" just like a missing one.
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : ""; }

std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : ""; }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

// A URL without a host, with an empty host or with the file scheme takes no port.
bool Url::cannot_have_port() const { return !host_ || host_->empty() || scheme_ == "file"; }

Result<void, SetPortError> Url::set_port(std::optional<uint16_t> port) {
  if (cannot_have_port()) return err(SetPortError::CannotHavePort);
  // Setting the default port stores no port, as parsing does.
  if (port && *port == default_port(scheme_)) port.reset();
  port_ = port;
  serialize();
  return {};
}

void Url::set_port_text(std::string_view value) {
  if (cannot_have_port()) return;
  if (value.empty()) {
    port_.reset();
    serialize();
    return;
  }
  // Parses into a copy with the Port override, so a value that fails leaves this URL unchanged.
  // Leading digits are enough: "8080x" sets 8080.
  Url copy = *this;
  UrlStateMachine parser(remove_tabs_and_newlines(decode_utf8(value)), copy, nullptr,
                         UrlStateMachine::State::Port);
  if (!parser.run()) return;
  copy.serialize();
  *this = std::move(copy);
}

}  // namespace support::url

// ---------------------------------------------------------------------------------------------
// Canonicalisers for URL patterns

namespace support::url::detail {

// These wrappers give the canonicalisers access to the file-local helpers.
std::u32string decode_utf8(std::string_view text) { return url::decode_utf8(text); }
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) support::utf8::append(out, c);
  return out;
}

bool is_special_scheme(std::string_view scheme) { return url::is_special_scheme(scheme); }
std::optional<uint16_t> default_port(std::string_view scheme) { return url::default_port(scheme); }
bool has_opaque_path(const Url& url) { return UrlStateMachine::has_opaque_path(url); }

// Percent-encodes each code point with the Userinfo set.
std::string canonical_userinfo(std::string_view value) {
  std::string out;
  for (char32_t c : decode_utf8(value)) percent_encode(out, c, EncodeSet::Userinfo);
  return out;
}

// Reads a host the way the Host state does, except that a ':' outside brackets is refused rather
// than starting a port. The first '/', '?', '#' (or '\' for special schemes) ends it.
Result<std::string, ParseError> canonical_hostname(std::string_view value, bool special) {
  std::string buffer;
  bool inside_brackets = false;
  for (char32_t c : remove_tabs_and_newlines(decode_utf8(value))) {
    if (c == ':' && !inside_brackets) return err(fail("invalid host"));
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    support::utf8::append(buffer, c);
  }
  if (special && buffer.empty()) return err(fail("missing host"));
  return parse_host(buffer, !special);
}

// Reads leading digits like the Port state and needs at least one. The scheme's default port gives
// "", and "080" gives "80".
Result<std::string, ParseError> canonical_port(std::string_view value, std::string_view scheme) {
  std::string digits;
  for (char32_t c : remove_tabs_and_newlines(decode_utf8(value))) {
    if (!is_ascii_digit(c)) break;
    digits.push_back(static_cast<char>(c));
    if (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    if (digits.size() > 5) return err(fail("invalid port number"));
  }
  if (digits.empty()) return err(fail("invalid port number"));
  unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
  if (port > 65535) return err(fail("invalid port number"));
  if (url::default_port(scheme) == port) return std::string();
  return std::to_string(port);
}

// The throwaway URL has no scheme, so the path follows the non-special rules, and '?' and '#' stay
// path data.
std::string canonical_pathname(std::string_view value) {
  return UrlStateMachine::run_override(value, UrlStateMachine::State::PathStart).pathname();
}

std::string canonical_opaque_pathname(std::string_view value) {
  return UrlStateMachine::run_override(value, UrlStateMachine::State::OpaquePath).pathname();
}

std::string canonical_search(std::string_view value) {
  return UrlStateMachine::query_of(
      UrlStateMachine::run_override(value, UrlStateMachine::State::Query));
}

std::string canonical_hash(std::string_view value) {
  return UrlStateMachine::fragment_of(
      UrlStateMachine::run_override(value, UrlStateMachine::State::Fragment));
}

}  // namespace support::url::detail
