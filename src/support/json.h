// Typed JSON reading and writing for the records of this program (settings, state files,
// downloaded documents, page-command arguments). Text is parsed into a `Value` tree that
// keeps every member (repeated keys included) and the position of each value; records are
// then read from it with `Record<T>` declarations, and written as nlohmann JSON values.
//
// Reading a record (see json_test.cpp, "WorkedExample", for a complete one):
//
//   struct Tab {
//     std::string id;
//     std::optional<std::uint16_t> port;
//     static const json::Record<Tab>& json_record() {
//       static const auto record =
//           json::Record<Tab>("Tab").field("id", &Tab::id).field("port", &Tab::port);
//       return record;
//     }
//   };
//   Result<Tab, json::Error> tab = json::from_str<Tab>(R"({"id": "a"})");
//   Result<std::string, json::Error> text = json::to_string_pretty(*tab);
//
// Rules for a record (type name N, fields in declaration order):
// - From a JSON object: keys match exactly; other keys are skipped with their values; a
//   field key given twice fails with "duplicate field `key`"; after the last member the
//   first absent field in declaration order fails with "missing field `key`". A field of
//   type std::optional<U> may be absent or null (in the array form its element must still
//   be there, possibly null).
// - From a JSON array of exactly as many elements as fields, in declaration order. A
//   shorter one fails with "invalid length L, expected struct N with K elements", a longer
//   one with "invalid length L, expected fewer elements in array".
// - Any other JSON value fails with "invalid type: <value>, expected struct N".
// - Reading stops at the first fault and yields nothing.
//
// Error texts: "invalid type: <value>, expected <what>", "invalid value: <value>, expected
// <what>", where <value> describes the JSON value found: null, boolean `true`, integer `-1`,
// floating point `1.5`, string "text", sequence, map. Errors found in parsed text end with
// " at line L column C" (1-based; columns count bytes). The position is the character where
// the fault was seen: for a wrong value its last character, for a repeated key the closing
// quote of that key, for a missing field or a wrong array length the closing bracket, for a
// syntax error the offending character (at the end of the text: its last character, column
// 0 when the text is empty or ends with a line break). Values converted from an in-memory
// nlohmann value carry no position and their errors no position suffix.
//
// Maps (std::map<std::string, V> and std::vector<std::pair<std::string, V>>) are read from
// objects; a key given twice keeps the later value, at the position where the key first
// appeared (that is, replacing the value in place).
//
// Writing: `to_value(record)` gives an nlohmann::ordered_json with the keys in declaration
// order (an empty optional field is left out); `to_string_pretty` lays it out with two-space
// indentation and no trailing line break, `to_string` compactly. Strings are written with
// '"' and '\' escaped, \b \t \n \f \r for those controls, \u00xx (lowercase hex) for the
// other controls, and every other character (non-ASCII, U+007F, '/') as itself; text that
// is not valid UTF-8 fails with the writer's error.
//
// Field types: bool, std::string, u16/u32/u64/i32/i64, std::optional, std::vector, the two
// map forms, nlohmann::json (any value, kept as it is), other records, and any type of
// another module that specialises `Traits` (see there). Records that need rules beyond
// these (aliases, fields that depend on each other) are read by hand from a `Value`, with
// its invalid_type/invalid_value/error helpers for the texts.
//
// Threads: everything here is thread-compatible; a `Record<T>` is immutable once built and
// may be shared by any threads.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/check.h"
#include "support/json_error.h"
#include "support/result.h"

namespace support::json {

class Value;

// One member of a JSON object, in document order; repeated keys are all kept.
struct Member;

// A parsed JSON value with the position of its last character (when it came from text).
// Numbers keep their JSON kind: an integer without fraction or exponent that fits in u64 is
// Unsigned (-0 included), a negative one that fits in i64 is Signed, anything else (also
// integers too large for those) is Float.
class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;  // null
  static Value null(std::optional<Position> pos = std::nullopt);
  static Value boolean(bool b, std::optional<Position> pos = std::nullopt);
  static Value unsigned_int(std::uint64_t n, std::optional<Position> pos = std::nullopt);
  static Value signed_int(std::int64_t n, std::optional<Position> pos = std::nullopt);
  static Value floating(double d, std::optional<Position> pos = std::nullopt);
  static Value string(std::string s, std::optional<Position> pos = std::nullopt);
  static Value array(std::vector<Value> items, std::optional<Position> pos = std::nullopt);
  static Value object(std::vector<Member> members, std::optional<Position> pos = std::nullopt);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  // Accessors; each asserts the kind.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_float() const;
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;

  // The value of the last member named `key` of an object (nullptr when absent or when
  // this is not an object).
  const Value* find(std::string_view key) const;

  const std::optional<Position>& position() const { return pos_; }

  // What an error says about this value: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"a\"", "sequence", "map".
  std::string describe() const;

  // Errors about this value, positioned at it.
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;
  Error error(std::string message) const;

  // Conversions to and from in-memory nlohmann values. from_nlohmann's values carry no
  // positions. to_nlohmann keeps the last of repeated keys.
  static Value from_nlohmann(const nlohmann::json& j);
  static Value from_nlohmann(const nlohmann::ordered_json& j);
  nlohmann::json to_nlohmann() const;
  nlohmann::ordered_json to_ordered_nlohmann() const;

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            std::vector<Value>, std::vector<Member>>;
  // Defined after Member: clang needs Member complete to instantiate the variant here.
  Value(Data data, std::optional<Position> pos);
  Data data_;
  std::optional<Position> pos_;
};

struct Member {
  std::string key;
  std::optional<Position> key_position;  // the closing quote of the key
  Value value;
};

// Parses one JSON value; only spaces, tabs, CR and LF may surround it. Strings must be
// valid UTF-8 (escapes included: a lone surrogate is an error). Nesting deeper than 128
// arrays/objects is refused ("recursion limit exceeded").
Result<Value, Error> parse(std::string_view text);

// ---- Typed reading -----------------------------------------------------------------------

template <typename T>
class Record;

// How a type is read and written. Specialise it for types of other modules, with
//   static constexpr std::string_view expected = "...";   // for "expected ..." in errors
//   static Result<T, Error> read(const Value&);
//   static nlohmann::ordered_json write(const T&);      // optional: only needed to write
// Types with a static `json_record()` returning a `const Record<T>&` need no specialisation.
template <typename T>
struct Traits;

template <typename T>
concept HasRecord = requires {
  { T::json_record() } -> std::same_as<const Record<T>&>;
};

template <typename T>
concept Readable = requires(const Value& v) {
  { Traits<T>::read(v) } -> std::same_as<Result<T, Error>>;
};

template <typename T>
concept Writable = requires(const T& t) {
  { Traits<T>::write(t) } -> std::convertible_to<nlohmann::ordered_json>;
};

template <Readable T>
Result<T, Error> read(const Value& v) {
  return Traits<T>::read(v);
}

// Parses `text` and reads a T from it.
template <Readable T>
Result<T, Error> from_str(std::string_view text) {
  auto value = TRY(parse(text));
  return Traits<T>::read(value);
}

// The same for bytes (an HTTP body, a file's content).
template <Readable T>
Result<T, Error> from_bytes(std::span<const std::uint8_t> bytes) {
  return from_str<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <Readable T>
Result<T, Error> from_bytes(std::span<const char> bytes) {
  return from_str<T>(std::string_view(bytes.data(), bytes.size()));
}

// Reads a T from an in-memory value (errors carry no position).
template <Readable T>
Result<T, Error> from_value(const nlohmann::json& j) {
  return Traits<T>::read(Value::from_nlohmann(j));
}

// ---- Writing -----------------------------------------------------------------------------

// Compact text ("{"a":1}") and pretty text (two-space indentation, no final line break).
// The only failure is text that is not valid UTF-8.
Result<std::string, Error> to_string(const nlohmann::json& j);
Result<std::string, Error> to_string(const nlohmann::ordered_json& j);
Result<std::string, Error> to_string_pretty(const nlohmann::json& j);
Result<std::string, Error> to_string_pretty(const nlohmann::ordered_json& j);

template <Writable T>
nlohmann::ordered_json to_value(const T& t) {
  return Traits<T>::write(t);
}

template <Writable T>
requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>)
    Result<std::string, Error> to_string(const T& t) {
  return to_string(to_value(t));
}

template <Writable T>
requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>)
    Result<std::string, Error> to_string_pretty(const T& t) {
  return to_string_pretty(to_value(t));
}

// ---- Records -----------------------------------------------------------------------------

// The declaration of a record: its type name (for "struct N" in errors) and its fields in
// declaration order. T must be default-constructible. Build it once (a function-local
// static) and share it.
template <typename T>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)) {}

  // A field stored in `member`, read and written with Traits<F>.
  template <typename F>
  requires Readable<F> Record && field(std::string key, F T::*member) && {
    add<F>(std::move(key), member);
    return std::move(*this);
  }
  template <typename F>
  requires Readable<F> Record& field(std::string key, F T::*member) & {
    add<F>(std::move(key), member);
    return *this;
  }
  // A field stored in `member` of the record held in `part`: the part's fields sit in T's own
  // JSON object, among T's other fields, in the order they are declared here.
  template <typename P, typename F>
  requires Readable<F> Record && field(std::string key, P T::*part, F P::*member) && {
    add<F>(
        std::move(key), [ part, member ](auto& t) -> auto& { return (t.*part).*member; });
    return std::move(*this);
  }
  template <typename P, typename F>
  requires Readable<F> Record& field(std::string key, P T::*part, F P::*member) & {
    add<F>(
        std::move(key), [ part, member ](auto& t) -> auto& { return (t.*part).*member; });
    return *this;
  }

  const std::string& name() const { return name_; }

  Result<T, Error> read(const Value& v) const;
  nlohmann::ordered_json write(const T& t) const;

 private:
  struct Field {
    std::string key;
    bool optional;
    std::function<Result<void, Error>(const Value&, T&)> read;
    std::function<void(const T&, nlohmann::ordered_json&)> write;  // empty: not writable
  };

  template <typename F>
  void add(std::string key, F T::*member) {
    add<F>(
        std::move(key), [member](auto& t) -> auto& { return t.*member; });
  }
  // `ref(t)` is the field's storage in t (const or not, as t is).
  template <typename F, typename Ref>
  void add(std::string key, Ref ref);

  Result<T, Error> read_object(const Value& v) const;
  Result<T, Error> read_array(const Value& v) const;

  std::string name_;
  std::vector<Field> fields_;
};

// ---- Traits of the basic types ------------------------------------------------------------

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

Result<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                           std::string_view expected);
Result<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                        std::string_view expected);
}  // namespace detail

template <HasRecord T>
struct Traits<T> {
  static Result<T, Error> read(const Value& v) { return T::json_record().read(v); }
  static nlohmann::ordered_json write(const T& t) { return T::json_record().write(t); }
};

template <>
struct Traits<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Result<bool, Error> read(const Value& v);
  static nlohmann::ordered_json write(bool b) { return b; }
};

template <>
struct Traits<std::string> {
  static constexpr std::string_view expected = "a string";
  static Result<std::string, Error> read(const Value& v);
  static nlohmann::ordered_json write(const std::string& s) { return s; }
};

#define VZ_JSON_UNSIGNED(Type, Name)                                                      \
  template <>                                                                             \
  struct Traits<Type> {                                                                   \
    static constexpr std::string_view expected = Name;                                    \
    static Result<Type, Error> read(const Value& v) {                                     \
      auto n = TRY(detail::read_unsigned(v, std::numeric_limits<Type>::max(), expected)); \
      return static_cast<Type>(n);                                                        \
    }                                                                                     \
    static nlohmann::ordered_json write(Type n) { return n; }                             \
  };
VZ_JSON_UNSIGNED(std::uint16_t, "u16")
VZ_JSON_UNSIGNED(std::uint32_t, "u32")
VZ_JSON_UNSIGNED(std::uint64_t, "u64")
#undef VZ_JSON_UNSIGNED

#define VZ_JSON_SIGNED(Type, Name)                                                   \
  template <>                                                                        \
  struct Traits<Type> {                                                              \
    static constexpr std::string_view expected = Name;                               \
    static Result<Type, Error> read(const Value& v) {                                \
      auto n = TRY(detail::read_signed(v, std::numeric_limits<Type>::min(),          \
                                       std::numeric_limits<Type>::max(), expected)); \
      return static_cast<Type>(n);                                                   \
    }                                                                                \
    static nlohmann::ordered_json write(Type n) { return n; }                        \
  };
VZ_JSON_SIGNED(std::int32_t, "i32")
VZ_JSON_SIGNED(std::int64_t, "i64")
#undef VZ_JSON_SIGNED

// Null or a U. Inside a record an empty optional may also be absent, and is not written.
template <Readable U>
struct Traits<std::optional<U>> {
  static Result<std::optional<U>, Error> read(const Value& v) {
    if (v.is_null()) return std::optional<U>();
    return std::optional<U>(TRY(Traits<U>::read(v)));
  }
  static nlohmann::ordered_json write(const std::optional<U>& o) requires Writable<U> {
    if (!o) return nullptr;
    return Traits<U>::write(*o);
  }
};

template <Readable U>
struct Traits<std::vector<U>> {
  static constexpr std::string_view expected = "a sequence";
  static Result<std::vector<U>, Error> read(const Value& v) {
    if (v.kind() != Value::Kind::Array) return err(v.invalid_type(expected));
    std::vector<U> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) out.push_back(TRY(Traits<U>::read(item)));
    return out;
  }
  static nlohmann::ordered_json write(const std::vector<U>& items) requires Writable<U> {
    auto out = nlohmann::ordered_json::array();
    for (const U& item : items) out.push_back(Traits<U>::write(item));
    return out;
  }
};

// An object of string keys; a repeated key keeps the later value.
template <Readable V>
struct Traits<std::map<std::string, V>> {
  static constexpr std::string_view expected = "a map";
  static Result<std::map<std::string, V>, Error> read(const Value& v) {
    if (v.kind() != Value::Kind::Object) return err(v.invalid_type(expected));
    std::map<std::string, V> out;
    for (const Member& m : v.members()) out.insert_or_assign(m.key, TRY(Traits<V>::read(m.value)));
    return out;
  }
  static nlohmann::ordered_json write(const std::map<std::string, V>& map) requires Writable<V> {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, val] : map) out[k] = Traits<V>::write(val);
    return out;
  }
};

// An object read into insertion order; a repeated key replaces the earlier value in place.
template <Readable V>
struct Traits<std::vector<std::pair<std::string, V>>> {
  static constexpr std::string_view expected = "a map";
  static Result<std::vector<std::pair<std::string, V>>, Error> read(const Value& v) {
    if (v.kind() != Value::Kind::Object) return err(v.invalid_type(expected));
    std::vector<std::pair<std::string, V>> out;
    std::unordered_map<std::string_view, std::size_t> index;  // views into v's keys
    for (const Member& m : v.members()) {
      V val = TRY(Traits<V>::read(m.value));
      auto [it, fresh] = index.try_emplace(m.key, out.size());
      if (fresh) {
        out.emplace_back(m.key, std::move(val));
      } else {
        out[it->second].second = std::move(val);
      }
    }
    return out;
  }
  static nlohmann::ordered_json write(
      const std::vector<std::pair<std::string, V>>& map) requires Writable<V> {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, val] : map) out[k] = Traits<V>::write(val);
    return out;
  }
};

// Any JSON value, kept as it is (for free-form payloads).
template <>
struct Traits<nlohmann::json> {
  static Result<nlohmann::json, Error> read(const Value& v) { return v.to_nlohmann(); }
  static nlohmann::ordered_json write(const nlohmann::json& j) { return nlohmann::ordered_json(j); }
};

template <>
struct Traits<Value> {
  static Result<Value, Error> read(const Value& v) { return v; }
};

// ---- Record implementation ----------------------------------------------------------------

template <typename T>
template <typename F, typename Ref>
// NOLINTNEXTLINE(performance-unnecessary-value-param): the key is moved below
void Record<T>::add(std::string key, Ref ref) {
  Field f;
  f.key = std::move(key);
  f.optional = detail::IsOptional<F>::value;
  f.read = [ref](const Value& v, T& out) -> Result<void, Error> {
    ref(out) = TRY(Traits<F>::read(v));
    return {};
  };
  if constexpr (Writable<F>) {
    std::string k = f.key;
    f.write = [ref, k](const T& t, nlohmann::ordered_json& out) {
      const F& value = ref(t);
      if constexpr (detail::IsOptional<F>::value) {
        if (!value) return;
      }
      out[k] = Traits<F>::write(value);
    };
  }
  fields_.push_back(std::move(f));
}

template <typename T>
Result<T, Error> Record<T>::read(const Value& v) const {
  if (v.kind() == Value::Kind::Object) return read_object(v);
  if (v.kind() == Value::Kind::Array) return read_array(v);
  return err(v.invalid_type("struct " + name_));
}

template <typename T>
Result<T, Error> Record<T>::read_object(const Value& v) const {
  T out{};
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : v.members()) {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != m.key) ++i;
    if (i == fields_.size()) continue;  // unknown key: skipped with its value
    if (seen[i]) return err(Error("duplicate field `" + m.key + "`", m.key_position));
    seen[i] = true;
    TRY(fields_[i].read(m.value, out));
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && !fields_[i].optional)
      return err(v.error("missing field `" + fields_[i].key + "`"));
  }
  return out;
}

template <typename T>
Result<T, Error> Record<T>::read_array(const Value& v) const {
  T out{};
  const auto& items = v.items();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i >= items.size()) {
      return err(v.error("invalid length " + std::to_string(items.size()) + ", expected struct " +
                         name_ + " with " + std::to_string(fields_.size()) + " elements"));
    }
    TRY(fields_[i].read(items[i], out));
  }
  if (items.size() > fields_.size()) {
    return err(v.error("invalid length " + std::to_string(items.size()) +
                       ", expected fewer elements in array"));
  }
  return out;
}

template <typename T>
nlohmann::ordered_json Record<T>::write(const T& t) const {
  auto out = nlohmann::ordered_json::object();
  for (const Field& f : fields_) {
    if (!f.write) {
      // A record is writable only when all its field types are.
      VZ_FATAL("json::Record<" + name_ + ">: field `" + f.key + "` has no writer");
    }
    f.write(t, out);
  }
  return out;
}

}  // namespace support::json
