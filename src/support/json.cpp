// The JSON parser (a recursive-descent parser that keeps positions and repeated keys), the
// value model, the basic readers and the writers over nlohmann's serialiser.
#include "support/json.h"

#include "support/check.h"
#include "support/debug_form.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/utf8.h"

namespace support::json {

// Appends " at line L column C" only when a position is present; values converted from in-memory
// nlohmann values carry none, so their errors are the bare message.
std::string Error::text() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

// ---- Value --------------------------------------------------------------------------------

// Out of line: Data holds Members, complete only after the class (and an inlined copy trips
// g++'s maybe-uninitialized warning at -O1).
Value::Value(Data data, std::optional<Position> pos) : data_(std::move(data)), pos_(pos) {}

// Each factory builds the variant alternative whose index equals the matching Kind enumerator,
// because kind() casts the index directly; reordering Data's alternatives would silently change
// every kind.
Value Value::null(std::optional<Position> pos) { return Value(Data(std::monostate{}), pos); }
Value Value::boolean(bool b, std::optional<Position> pos) { return Value(Data(b), pos); }
Value Value::unsigned_int(std::uint64_t n, std::optional<Position> pos) {
  // std::in_place_index pins the alternative (2 = Unsigned), so overload resolution among the
  // arithmetic alternatives (bool, u64, i64, double) cannot pick a different one for n.
  return Value(Data(std::in_place_index<2>, n), pos);
}
Value Value::signed_int(std::int64_t n, std::optional<Position> pos) {
  return Value(Data(std::in_place_index<3>, n), pos);
}
Value Value::floating(double d, std::optional<Position> pos) {
  return Value(Data(std::in_place_index<4>, d), pos);
}
Value Value::string(std::string s, std::optional<Position> pos) {
  return Value(Data(std::in_place_index<5>, std::move(s)), pos);
}
Value Value::array(std::vector<Value> items, std::optional<Position> pos) {
  return Value(Data(std::in_place_index<6>, std::move(items)), pos);
}
Value Value::object(std::vector<Member> members, std::optional<Position> pos) {
  return Value(Data(std::in_place_index<7>, std::move(members)), pos);
}

// Valid only while Data's alternatives stay in Kind's order: monostate→Null, bool→Bool,
// u64→Unsigned, i64→Signed, double→Float, string→String, vector<Value>→Array,
// vector<Member>→Object.
Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }

namespace {
// A kind mismatch is fatal, not an Error result; callers reading untrusted shapes must test kind()
// first, as the readers below do before calling any accessor.
template <std::size_t I>
const auto& expect_kind(const auto& data, const char* what) {
  if (data.index() != I) {
    VZ_FATAL(std::string("json::Value: not ") + what);
  }
  return std::get<I>(data);
}
}  // namespace

bool Value::as_bool() const { return expect_kind<1>(data_, "a boolean"); }
std::uint64_t Value::as_unsigned() const { return expect_kind<2>(data_, "an unsigned integer"); }
std::int64_t Value::as_signed() const { return expect_kind<3>(data_, "a signed integer"); }
double Value::as_float() const { return expect_kind<4>(data_, "a float"); }
const std::string& Value::as_string() const { return expect_kind<5>(data_, "a string"); }
const std::vector<Value>& Value::items() const { return expect_kind<6>(data_, "an array"); }
const std::vector<Member>& Value::members() const { return expect_kind<7>(data_, "an object"); }

// Scans from the back so the last of repeated keys wins: for {"a":1,"a":2}, find("a") returns the
// value 2. The lookup is linear in the member count.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const auto& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {

// Shortest text that reads back as `d`, always with a fraction or exponent ("1.0", "1.5",
// "1e+300"), so a float is never mistaken for an integer in a message.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  double mag = std::fabs(d);
  // Zero and magnitudes in [1e-5, 1e16) use fixed notation, others scientific. For example, 100.0
  // gives "100" (then ".0" is appended), 0.5 gives "0.5", 1e20 gives "1e+20", and 0 gives "0"
  // (then "0.0").
  auto format = (mag == 0 || (mag >= 1e-5 && mag < 1e16)) ? std::chars_format::fixed
                                                          : std::chars_format::scientific;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  std::string s(buf, end);
  // Text with an exponent, such as "1e+20", already shows it is a float and gets no ".0".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A string as an error shows it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quote(std::string_view s) { return debug_quote(s); }

}  // namespace

// Supplies the <value> part of the "invalid type"/"invalid value" texts. Containers are described
// by kind only, never by content.
std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(as_unsigned()) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(as_signed()) + "`";
    case Kind::Float:
      return "floating point `" + format_float(as_float()) + "`";
    case Kind::String:
      return "string " + quote(as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  // Reached only if a Kind value outside the enumerators appeared; every real kind returns above.
  return "";
}

// Example: a string "x" read as u16 gives `invalid type: string "x", expected u16`, positioned at
// this value's last character when it came from text.
Error Value::invalid_type(std::string_view expected) const {
  return Error("invalid type: " + describe() + ", expected " + std::string(expected), pos_);
}
Error Value::invalid_value(std::string_view expected) const {
  return Error("invalid value: " + describe() + ", expected " + std::string(expected), pos_);
}
Error Value::error(std::string message) const { return Error(std::move(message), pos_); }

namespace {
// Recursive conversion of an in-memory nlohmann value. The result carries no positions, so errors
// about it have no " at line" suffix.
template <typename J>
Value convert_from(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value::null();
    case nlohmann::json::value_t::boolean:
      return Value::boolean(j.template get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return Value::unsigned_int(j.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto n = j.template get<std::int64_t>();
      // Non-negative values held as number_integer become Unsigned. This keeps the parser's rule
      // that every non-negative integer is Unsigned, which read_unsigned relies on, since it
      // rejects Signed values outright.
      if (n >= 0) return Value::unsigned_int(static_cast<std::uint64_t>(n));
      return Value::signed_int(n);
    }
    case nlohmann::json::value_t::number_float:
      return Value::floating(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value::string(j.template get<std::string>());
    // A binary value has no JSON kind, so it becomes an array of its byte values as unsigned
    // integers.
    case nlohmann::json::value_t::binary: {
      std::vector<Value> items;
      for (auto b : j.get_binary()) items.push_back(Value::unsigned_int(b));
      return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(convert_from(item));
      return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Member> members;
      members.reserve(j.size());
      // Key order follows the source container: sorted for nlohmann::json, insertion order for
      // ordered_json. key_position stays empty because no text exists.
      for (auto it = j.begin(); it != j.end(); ++it)
        members.push_back(Member{it.key(), std::nullopt, convert_from(it.value())});
      return Value::object(std::move(members));
    }
  }
  return Value::null();
}

template <typename J>
J convert_to(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return J(nullptr);
    case Value::Kind::Bool:
      return J(v.as_bool());
    case Value::Kind::Unsigned:
      return J(v.as_unsigned());
    case Value::Kind::Signed:
      return J(v.as_signed());
    case Value::Kind::Float:
      return J(v.as_float());
    case Value::Kind::String:
      return J(v.as_string());
    case Value::Kind::Array: {
      J out = J::array();
      for (const auto& item : v.items()) out.push_back(convert_to<J>(item));
      return out;
    }
    case Value::Kind::Object: {
      J out = J::object();
      // Assigning by key means a repeated key overwrites the earlier one. In ordered_json the key
      // keeps its first slot; in nlohmann::json keys end up sorted.
      for (const auto& m : v.members()) out[m.key] = convert_to<J>(m.value);
      return out;
    }
  }
  return J(nullptr);
}
}  // namespace

Value Value::from_nlohmann(const nlohmann::json& j) { return convert_from(j); }
Value Value::from_nlohmann(const nlohmann::ordered_json& j) { return convert_from(j); }
nlohmann::json Value::to_nlohmann() const { return convert_to<nlohmann::json>(*this); }
nlohmann::ordered_json Value::to_ordered_nlohmann() const {
  return convert_to<nlohmann::ordered_json>(*this);
}

// ---- Parser -------------------------------------------------------------------------------

namespace {

// Each '[' or '{' adds one level, so the outermost container is depth 1 and the 129th nested one
// is refused.
constexpr int kMaxDepth = 128;

// A single forward pass over s_ that tracks line and column. last_ always holds the position of
// the most recently consumed character, and each parsed value takes it as its position, so a value
// is located at its last character.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value, Error> parse_document() {
    skip_ws();
    Value v = TRY(parse_value(0));
    skip_ws();
    // Any non-whitespace after the value, as in "1 2" or "nullx", is refused at that character.
    if (i_ < s_.size()) return err(fail_here("trailing characters"));
    return v;
  }

 private:
  // Position of the next, not yet consumed character.
  Position here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  // Position used for faults at the end of the text: its last character, or column 0
  // when nothing follows the last line break.
  Position at_end() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
  bool eof() const { return i_ >= s_.size(); }
  // Unsigned so that bytes 0x80 and above compare above ASCII. The callers check eof() before
  // calling it.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  void bump() {
    // The position is recorded before the line bookkeeping, so consuming '\n' leaves last_ on the
    // '\n' itself. For "a\nb", after the '\n' line_ is 2 and line_start_ is 2, so 'b' is at column
    // 1.
    last_ = here();
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  Error fail_here(std::string msg) const {
    // At the end of the text there is no next character, so the fault is placed on the last
    // consumed one instead.
    return Error(std::move(msg), eof() ? at_end() : here());
  }
  Error fail_eof(const char* what) const {
    return Error(std::string("EOF while parsing ") + what, at_end());
  }

  void skip_ws() {
    while (!eof()) {
      char c = s_[i_];
      // Only the four JSON whitespace characters are skipped; form feed, for example, reaches
      // parse_value and fails as "expected value".
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      bump();
    }
  }

  Result<Value, Error> parse_value(int depth) {
    if (eof()) return err(fail_eof("a value"));
    switch (peek()) {
      case 'n':
        TRY(expect_word("null"));
        return Value::null(last_);
      case 't':
        TRY(expect_word("true"));
        return Value::boolean(true, last_);
      case 'f':
        TRY(expect_word("false"));
        return Value::boolean(false, last_);
      case '"': {
        auto s = TRY(parse_string());
        return Value::string(std::move(s), last_);
      }
      case '[':
        return parse_array(depth + 1);
      case '{':
        return parse_object(depth + 1);
      default:
        // A number must start with '-' or a digit; "+1" and ".5" fail here as "expected value".
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return err(fail_here("expected value"));
    }
  }

  Result<void, Error> expect_word(std::string_view word) {
    for (char c : word) {
      if (eof()) return err(fail_eof("a value"));
      // "nul" at the end fails as EOF, while "nulx" fails at the 'x'.
      if (s_[i_] != c) return err(fail_here("expected ident"));
      bump();
    }
    return {};
  }

  Result<Value, Error> parse_number() {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    if (eof()) return err(fail_eof("a value"));
    if (!is_digit()) return err(fail_here("invalid number"));
    bool overflow = false;
    std::uint64_t mag = 0;
    // A leading zero cannot be followed by another digit: "01" is refused, while "0", "0.5" and
    // "0e1" are accepted.
    if (peek() == '0') {
      bump();
      if (!eof() && is_digit()) return err(fail_here("invalid number"));
    } else {
      while (!eof() && is_digit()) {
        unsigned d = peek() - '0';
        // This tests mag*10+d > UINT64_MAX without overflowing. With mag=1844674407370955161, d=5
        // fits (18446744073709551615) but d=6 sets overflow. After overflow mag wraps, but it is
        // no longer used, because such numbers take the float path.
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        mag = mag * 10 + d;
        bump();
      }
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      bump();
      if (eof()) return err(fail_eof("a value"));
      if (!is_digit()) return err(fail_here("invalid number"));
      while (!eof() && is_digit()) bump();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      if (eof()) return err(fail_eof("a value"));
      if (!is_digit()) return err(fail_here("invalid number"));
      while (!eof() && is_digit()) bump();
    }
    if (!is_float && !overflow) {
      // Example: "-9223372036854775808" has mag=2^63, and 0-mag in unsigned arithmetic converts to
      // INT64_MIN. "-9223372036854775809" exceeds the bound and falls through to the float path.
      if (!negative || mag == 0) return Value::unsigned_int(mag, last_);  // -0 is 0
      if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1)
        return Value::signed_int(static_cast<std::int64_t>(0 - mag), last_);
      // Integers below the i64 range are read as floats.
    }
    // The whole lexeme, sign included, is copied so that strtod below gets a NUL-terminated
    // string.
    std::string text(s_.substr(start, i_ - start));
    double d = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports both overflow and underflow as out of range, without a usable value.
      // strtod re-reads the text to tell them apart: "1e-400" becomes 0 and is kept, while "1e400"
      // becomes inf and is refused.
      d = std::strtod(text.c_str(), nullptr);  // underflow gives 0 or a subnormal
      if (std::isinf(d)) return err(Error("number out of range", last_));
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return err(Error("invalid number", last_));
    }
    return Value::floating(d, last_);
  }

  bool is_digit() const { return peek() >= '0' && peek() <= '9'; }

  // Exactly four hex digits in either case, most significant first: "00e9" gives 0xE9. A non-hex
  // character is reported at itself.
  Result<unsigned, Error> parse_hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return err(fail_eof("a string"));
      unsigned char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return err(fail_here("invalid escape"));
      }
      v = v * 16 + d;
      bump();
    }
    return v;
  }

  // Consumes a string (the opening quote is next); last_ ends at the closing quote.
  Result<std::string, Error> parse_string() {
    bump();  // opening quote
    std::string out;
    for (;;) {
      if (eof()) return err(fail_eof("a string"));
      unsigned char c = peek();
      if (c == '"') {
        bump();
        return out;
      }
      // Raw control bytes below 0x20 must be escaped; DEL (0x7F) and all other bytes pass on to
      // the checks below.
      if (c < 0x20) {
        return err(fail_here("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c == '\\') {
        bump();
        if (eof()) return err(fail_eof("a string"));
        char e = static_cast<char>(peek());
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            bump();
            unsigned cp = TRY(parse_hex4());
            // A trailing surrogate with no leading one before it is refused, positioned at its
            // last hex digit.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return err(Error("invalid unicode code point", last_));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (eof()) return err(fail_eof("a string"));
              if (peek() != '\\') return err(fail_here("lone leading surrogate in hex escape"));
              bump();
              if (eof()) return err(fail_eof("a string"));
              if (peek() != 'u') return err(fail_here("lone leading surrogate in hex escape"));
              bump();
              unsigned lo = TRY(parse_hex4());
              if (lo < 0xDC00 || lo > 0xDFFF)
                return err(Error("invalid unicode code point", last_));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8::append(out, cp);
            // parse_hex4 has already consumed the digits, so the loop skips the bump that
            // single-letter escapes need.
            continue;  // the escape has been consumed
          }
          default:
            return err(fail_here("invalid escape"));
        }
        // Consumes the escape letter, whose replacement was appended above.
        bump();
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        bump();
        continue;
      }
      // Multi-byte characters are copied byte for byte; a length of 0 from utf8::sequence_length
      // is refused at the first byte.
      std::size_t n = utf8::sequence_length(s_, i_);
      if (n == 0) return err(fail_here("invalid unicode code point"));
      for (std::size_t k = 0; k < n; ++k) {
        out += s_[i_];
        bump();
      }
    }
  }

  Result<Value, Error> parse_array(int depth) {
    // The depth check comes before consuming the bracket, so the error points at the '[' that goes
    // too deep.
    if (depth > kMaxDepth) return err(fail_here("recursion limit exceeded"));
    bump();  // [
    std::vector<Value> items;
    skip_ws();
    if (eof()) return err(fail_eof("a list"));
    if (peek() == ']') {
      bump();
      // The array's position becomes its closing bracket, which is where missing-field and length
      // errors about it are reported.
      return Value::array(std::move(items), last_);
    }
    for (;;) {
      items.push_back(TRY(parse_value(depth)));
      skip_ws();
      if (eof()) return err(fail_eof("a list"));
      if (peek() == ']') {
        bump();
        return Value::array(std::move(items), last_);
      }
      if (peek() != ',') return err(fail_here("expected `,` or `]`"));
      bump();
      skip_ws();
      if (eof()) return err(fail_eof("a value"));
      // "[1,]" is refused at the ']' that follows the comma.
      if (peek() == ']') return err(fail_here("trailing comma"));
    }
  }

  Result<Value, Error> parse_object(int depth) {
    if (depth > kMaxDepth) return err(fail_here("recursion limit exceeded"));
    bump();  // {
    std::vector<Member> members;
    skip_ws();
    if (eof()) return err(fail_eof("an object"));
    if (peek() == '}') {
      bump();
      return Value::object(std::move(members), last_);
    }
    for (;;) {
      // Each path to this point has checked eof() just before, so peek() is safe here.
      if (peek() != '"') return err(fail_here("key must be a string"));
      std::string key = TRY(parse_string());
      // Saved before skip_ws moves last_; a duplicate-field error in Record::read_object points at
      // this closing quote of the key.
      Position key_end = last_;
      skip_ws();
      if (eof()) return err(fail_eof("an object"));
      if (peek() != ':') return err(fail_here("expected `:`"));
      bump();
      skip_ws();
      Value v = TRY(parse_value(depth));
      // Every member is appended, repeated keys included, in document order; deciding which
      // duplicate wins is left to the readers.
      members.push_back(Member{std::move(key), key_end, std::move(v)});
      skip_ws();
      if (eof()) return err(fail_eof("an object"));
      if (peek() == '}') {
        bump();
        return Value::object(std::move(members), last_);
      }
      if (peek() != ',') return err(fail_here("expected `,` or `}`"));
      bump();
      skip_ws();
      if (eof()) return err(fail_eof("an object"));
      if (peek() == '}') return err(fail_here("trailing comma"));
    }
  }

  // A view, not a copy: the text must outlive the Parser, which parse() satisfies by using it
  // within one call. Parsed strings are copied into the Values, so the result does not depend on
  // the text.
  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  Position last_{1, 0};
};

}  // namespace

Result<Value, Error> parse(std::string_view text) { return Parser(text).parse_document(); }

// ---- Basic readers ------------------------------------------------------------------------

namespace detail {

Result<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                           std::string_view expected) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      // Example: 70000 read as u16 gives "invalid value: integer `70000`, expected u16".
      if (v.as_unsigned() > max) return err(v.invalid_value(expected));
      return v.as_unsigned();
    case Value::Kind::Signed:
      // A Signed value is always negative, so it is a wrong value rather than a wrong type: -1 as
      // u16 gives "invalid value: integer `-1`, expected u16". A float such as 1.0 is a wrong
      // type.
      return err(v.invalid_value(expected));
    default:
      return err(v.invalid_type(expected));
  }
}

Result<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                        std::string_view expected) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      // Unsigned values are never below min, so only max is tested; Signed values are negative, so
      // only min is tested below.
      if (v.as_unsigned() > static_cast<std::uint64_t>(max)) return err(v.invalid_value(expected));
      return static_cast<std::int64_t>(v.as_unsigned());
    case Value::Kind::Signed:
      if (v.as_signed() < min) return err(v.invalid_value(expected));
      return v.as_signed();
    default:
      return err(v.invalid_type(expected));
  }
}

}  // namespace detail

Result<bool, Error> Traits<bool>::read(const Value& v) {
  if (v.kind() != Value::Kind::Bool) return err(v.invalid_type(expected));
  return v.as_bool();
}

Result<std::string, Error> Traits<std::string>::read(const Value& v) {
  if (v.kind() != Value::Kind::String) return err(v.invalid_type(expected));
  return v.as_string();
}

// ---- Writers ------------------------------------------------------------------------------

namespace {
template <typename J>
Result<std::string, Error> dump(const J& j, int indent) {
  try {
    // The strict handler makes invalid UTF-8 throw instead of being replaced. The false argument
    // keeps non-ASCII characters as they are rather than escaping them.
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.type_error.316] " tag; keep its description.
    std::string_view what = e.what();
    // Removes a leading "[...] " tag so the Error holds only the description after it; a message
    // without that shape is kept whole.
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos)
      what.remove_prefix(close + 2);
    return err(Error(std::string(what)));
  }
}
}  // namespace

// Indent -1 writes everything on one line; 2 gives the two-space pretty layout.
Result<std::string, Error> to_string(const nlohmann::json& j) { return dump(j, -1); }
Result<std::string, Error> to_string(const nlohmann::ordered_json& j) { return dump(j, -1); }
Result<std::string, Error> to_string_pretty(const nlohmann::json& j) { return dump(j, 2); }
Result<std::string, Error> to_string_pretty(const nlohmann::ordered_json& j) { return dump(j, 2); }

}  // namespace support::json
