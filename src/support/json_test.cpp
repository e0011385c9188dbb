/*
 * Tests JSON reading and writing of plain structs through support::json, checking both the values
 * produced and the exact error texts. Each test struct exposes a static json_record() that chains
 * field() calls. Their order sets the element order of a record's array form and the key order of
 * what is written. Text goes in through from_str, from_bytes or parse, and in-memory nlohmann
 * values through from_value. Results come back as Result values whose Error text ends in " at line
 * L column C" only when read from text. A Traits specialization shows how a type from outside the
 * module supplies its own read and write.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = support::json;

namespace {

// Records shaped like the state files: nested records, lists, a map and an optional.
struct Tab {
  std::string id;
  std::string url;
  // The record is a function-local static, so it is built once, on the first call, and shared by
  // every later read and write of Tab.
  static const json::Record<Tab>& json_record() {
    static const auto record =
        json::Record<Tab>("Tab").field("id", &Tab::id).field("url", &Tab::url);
    return record;
  }
};

// With five fields, the array form must have exactly five elements: a shorter array fails with
// "with 5 elements", and a longer one fails with "fewer elements".
struct Window {
  std::string id;
  std::vector<Tab> tabs;
  std::int32_t x = 0;
  std::uint32_t width = 0;
  bool visible = false;
  static const json::Record<Window>& json_record() {
    static const auto record = json::Record<Window>("Window")
                                   .field("id", &Window::id)
                                   .field("tabs", &Window::tabs)
                                   .field("x", &Window::x)
                                   .field("width", &Window::width)
                                   .field("visible", &Window::visible);
    return record;
  }
};

// last_saved is u64, so a value such as 1700000000 written with an exponent or fraction is refused
// rather than converted.
struct Snapshot {
  std::vector<Window> windows;
  std::uint64_t last_saved = 0;
  static const json::Record<Snapshot>& json_record() {
    static const auto record = json::Record<Snapshot>("Snapshot")
                                   .field("windows", &Snapshot::windows)
                                   .field("last_saved", &Snapshot::last_saved);
    return record;
  }
};

// versions is required, while the optional http_port may be absent or null and is left out on
// write when unset. In the array form both elements must still be present.
struct State {
  std::map<std::string, std::string> versions;
  std::optional<std::uint16_t> http_port;
  static const json::Record<State>& json_record() {
    static const auto record = json::Record<State>("State")
                                   .field("versions", &State::versions)
                                   .field("httpPort", &State::http_port);
    return record;
  }
};

// A vector of pairs read from a JSON object keeps keys in order of first appearance, so
// {"b":"1","a":"2","b":"3"} becomes [(b,3),(a,2)].
struct OrderedState {
  std::vector<std::pair<std::string, std::string>> versions;
  static const json::Record<OrderedState>& json_record() {
    static const auto record =
        json::Record<OrderedState>("OrderedState").field("versions", &OrderedState::versions);
    return record;
  }
};

// A record embedded in another whose fields are written flat among the outer record's own.
struct Place {
  std::int32_t x = 0;
  std::uint32_t width = 0;
  std::optional<std::uint16_t> port;
};

struct Pane {
  std::string id;
  Place place;
  std::vector<Tab> tabs;
  static const json::Record<Pane>& json_record() {
    // The three-argument field() reaches through the place member, so x, width and port sit at the
    // top level of Pane's object and take array positions 1 to 3 between id and tabs.
    static const auto record = json::Record<Pane>("Pane")
                                   .field("id", &Pane::id)
                                   .field("x", &Pane::place, &Place::x)
                                   .field("width", &Pane::place, &Place::width)
                                   .field("port", &Pane::place, &Place::port)
                                   .field("tabs", &Pane::tabs);
    return record;
  }
};

// A type of another module plugged in through Traits, the way a URL type is: a string
// that its own parser must accept, with that parser's reason in the error.
struct Scheme {
  std::string name;
};

}  // namespace

// Any type becomes readable and writable once Traits supplies expected, read and write. Vectors of
// that type, as in Link, then work without further code.
template <>
struct json::Traits<Scheme> {
  // This text follows "expected " in type errors, as in "expected a string representing a scheme".
  static constexpr std::string_view expected = "a string representing a scheme";
  static support::Result<Scheme, json::Error> read(const json::Value& v) {
    // Non-strings fail with a type error, before any scheme check.
    if (v.kind() != json::Value::Kind::String) return support::err(v.invalid_type(expected));
    auto colon = v.as_string().find(':');
    if (colon == std::string::npos || colon == 0)
      return support::err(v.invalid_value("a scheme before ':'"));
    return Scheme{v.as_string().substr(0, colon)};
  }
  // Only the name and a colon are written, so "about:blank" reads in and comes back out as
  // "about:".
  static nlohmann::ordered_json write(const Scheme& s) { return s.name + ":"; }
};

namespace {

struct Link {
  std::vector<Scheme> schemes;
  static const json::Record<Link>& json_record() {
    static const auto record = json::Record<Link>("Link").field("schemes", &Link::schemes);
    return record;
  }
};

// Success maps to a marker string, so a case that parses when it should fail shows as a readable
// mismatch instead of touching error() on a success.
template <typename T>
std::string error_of(std::string_view text) {
  auto r = json::from_str<T>(text);
  if (r) return "<no error>";
  return r.error().text();
}

}  // namespace

// The two "title" keys are unknown and skipped even though repeated. Windows[1] and the second tab
// use the array form, with values in field-declaration order.
TEST(Json, WorkedExample) {
  // Both forms of each record, keys in any order, unknown keys (even repeated ones, with any
  // value) skipped.
  const char* text = R"({
  "last_saved": 1700000000,
  "windows": [
    {"visible": true, "id": "w1", "x": -20, "width": 1280, "title": [1, {"a": 2}],
     "title": null, "tabs": [{"url": "about:blank", "id": "t1"}, ["t2", "https://a.example/"]]},
    ["w2", [], 5, 640, false]
  ]
})";
  auto snap = json::from_str<Snapshot>(text);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->last_saved, 1700000000u);
  ASSERT_EQ(snap->windows.size(), 2u);
  const Window& w1 = snap->windows[0];
  EXPECT_EQ(w1.id, "w1");
  EXPECT_EQ(w1.x, -20);
  EXPECT_EQ(w1.width, 1280u);
  EXPECT_TRUE(w1.visible);
  ASSERT_EQ(w1.tabs.size(), 2u);
  EXPECT_EQ(w1.tabs[0].id, "t1");
  EXPECT_EQ(w1.tabs[1].url, "https://a.example/");
  EXPECT_EQ(snap->windows[1].id, "w2");
  EXPECT_TRUE(snap->windows[1].tabs.empty());

  // Written back: declaration order, two-space indentation, "[]" for an empty list, no
  // final line break.
  auto out = json::to_string_pretty(*snap);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({
  "windows": [
    {
      "id": "w1",
      "tabs": [
        {
          "id": "t1",
          "url": "about:blank"
        },
        {
          "id": "t2",
          "url": "https://a.example/"
        }
      ],
      "x": -20,
      "width": 1280,
      "visible": true
    },
    {
      "id": "w2",
      "tabs": [],
      "x": 5,
      "width": 640,
      "visible": false
    }
  ],
  "last_saved": 1700000000
})");
  // to_string writes the compact form, with no spaces or line breaks, in the same key order.
  auto compact = json::to_string(snap->windows[1]);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, R"({"id":"w2","tabs":[],"x":5,"width":640,"visible":false})");
}

// Columns point at the last byte of the offending token. A missing field is reported at the
// closing brace, after the whole object has been scanned. A duplicate is reported at the repeated
// key's closing quote, so it wins over fields that are still missing.
TEST(Json, RecordErrorsNameTheFaultAndItsPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // In "array too long" the column is 24, the closing bracket, not the extra element. In "element
  // fault" the map {} fails at its own closing brace (column 8) while being read as tabs, before
  // the length check.
  const std::vector<Case> cases = {
      {"wrong kind", R"("w")",
       R"(invalid type: string "w", expected struct Window at line 1 column 3)"},
      {"null", "null", "invalid type: null, expected struct Window at line 1 column 4"},
      {"missing field, first in declaration order", R"({"visible": true, "x": 1})",
       "missing field `id` at line 1 column 25"},
      {"duplicate known key", R"({"id": "a", "x": 1, "x": 2})",
       "duplicate field `x` at line 1 column 23"},
      {"duplicate before missing", R"({"id": "a", "id": "b"})",
       "duplicate field `id` at line 1 column 16"},
      {"array too short", R"(["w", []])",
       "invalid length 2, expected struct Window with 5 elements at line 1 column 9"},
      {"array too long", R"(["w", [], 1, 2, true, 6])",
       "invalid length 6, expected fewer elements in array at line 1 column 24"},
      {"element fault before length fault", R"(["w", {}])",
       "invalid type: map, expected a sequence at line 1 column 8"},
      {"nested duplicate", R"({"id": "a", "tabs": [{"id": "t", "url": "u", "id": "t"}]})",
       "duplicate field `id` at line 1 column 49"},
      {"nested missing", R"({"id": "a", "tabs": [{"id": "t"}]})",
       "missing field `url` at line 1 column 32"},
      {"nested wrong kind", R"({"tabs": [1]})",
       "invalid type: integer `1`, expected struct Tab at line 1 column 11"},
      {"bool from integer", R"({"visible": 1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"string from integer", R"({"id": 7})",
       "invalid type: integer `7`, expected a string at line 1 column 8"},
      {"position on a later line, columns count bytes",
       "{\n  \"id\": \"\xC3\xA9t\xC3\xA9\",\n  \"x\": \"1\"}",
       R"(invalid type: string "1", expected i32 at line 3 column 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // error_of<Window> is used throughout, so nested Tab faults carry Tab's name and positions
    // inside the outer text.
    EXPECT_EQ(error_of<Window>(c.text), c.error);
  }
}

// Both forms of Pane must fill the embedded Place, and either form writes the same flat object.
TEST(Json, FieldsOfAnEmbeddedRecordSitAmongTheOuterRecordsOwn) {
  for (const char* text :
       {R"({"tabs": [], "width": 3, "id": "p", "port": 8, "x": -1})", R"(["p", -1, 3, 8, []])"}) {
    SCOPED_TRACE(text);
    auto pane = json::from_str<Pane>(text);
    ASSERT_TRUE(pane) << pane.error().text();
    EXPECT_EQ(pane->id, "p");
    EXPECT_EQ(pane->place.x, -1);
    EXPECT_EQ(pane->place.width, 3u);
    EXPECT_EQ(pane->place.port, std::optional<std::uint16_t>(8));
    EXPECT_EQ(json::to_value(*pane).dump(), R"({"id":"p","x":-1,"width":3,"port":8,"tabs":[]})");
  }
  Pane unset{.id = "q", .place = {.x = 5, .width = 6}};
  // An unset embedded optional (port) is left out, just like a top-level one.
  EXPECT_EQ(json::to_value(unset).dump(), R"({"id":"q","x":5,"width":6,"tabs":[]})");
  EXPECT_EQ(error_of<Pane>(R"({"id": "p", "x": 1, "tabs": []})"),
            "missing field `width` at line 1 column 31");
  EXPECT_EQ(error_of<Pane>(R"({"id": "p", "x": 1, "x": 2})"),
            "duplicate field `x` at line 1 column 23");
  // A negative width is a value error, not a type error: the token is an integer but outside the
  // u32 range.
  EXPECT_EQ(error_of<Pane>(R"({"width": -1})"),
            R"(invalid value: integer `-1`, expected u32 at line 1 column 12)");
}

// The prefix {"width":  is 10 bytes, so a value of length n ends at column 10 + n. Accepted values
// fail later with missing `id` at the closing brace, column 11 + n; for "-0" that is column 13.
TEST(Json, IntegerReadersRejectFractionsExponentsAndRange) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  auto width_error = [](const std::string& v) {
    return error_of<Window>(R"({"width": )" + v + "}");
  };
  // Offsets: the value ends at column 10 + its length.
  const std::vector<Case> u32 = {
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-0", ""},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"\"5\"", R"(invalid type: string "5", expected u32)"},
  };
  // Per the cases, "-0" is accepted as zero, while 1e3 is rejected as the floating point 1000.0
  // even though its value is whole.
  for (const auto& c : u32) {
    SCOPED_TRACE(c.value);
    std::string expected =
        c.error.empty()
            ? "missing field `id` at line 1 column " + std::to_string(11 + c.value.size())
            : c.error + " at line 1 column " + std::to_string(10 + c.value.size());
    EXPECT_EQ(width_error(c.value), expected);
  }

  // The extreme values of each signed type are exact: INT32_MIN and INT64_MIN are read without
  // overflow.
  EXPECT_EQ(*json::from_str<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(error_of<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(error_of<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(*json::from_str<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // One past UINT64_MAX cannot be held as an integer, so the parser reads it as a floating point
  // and the fault is a type error, not a range error.
  EXPECT_EQ(
      error_of<std::uint64_t>("18446744073709551616"),
      "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20");
  EXPECT_EQ(error_of<std::uint64_t>("1.7e9"),
            "invalid type: floating point `1700000000.0`, expected u64 at line 1 column 5");
  EXPECT_EQ(error_of<std::uint16_t>("70000"),
            "invalid value: integer `70000`, expected u16 at line 1 column 5");
  EXPECT_EQ(*json::from_str<std::int64_t>("-9223372036854775808"), INT64_MIN);
}

// A repeated map key keeps its later value, and in the array form null and 0 for httpPort are told
// apart (unset versus port 0).
TEST(Json, OptionalFieldsAndMaps) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> versions;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> good = {
      {R"({"versions": {}})", {}, std::nullopt},
      {R"({"versions": {}, "httpPort": null})", {}, std::nullopt},
      {R"({"httpPort": 8080, "other": 1, "versions": {"a": "1"}})", {{"a", "1"}}, 8080},
      {R"({"versions": {"a": "1", "b": "2", "a": "3"}})", {{"a", "3"}, {"b", "2"}}, std::nullopt},
      {R"([{"a": "1"}, null])", {{"a", "1"}}, std::nullopt},
      {R"([{}, 0])", {}, 0},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto s = json::from_str<State>(c.text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->versions, c.versions);
    EXPECT_EQ(s->http_port, c.port);
  }

  struct Bad {
    const char* text;
    const char* error;
  };
  // The [{}] case shows that an optional field still takes its slot in the array form. Column 34
  // in the first case is the last digit of 70000.
  const std::vector<Bad> bad = {
      {R"({"versions": {}, "httpPort": 70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 34"},
      {R"({"versions": {}, "httpPort": -1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 31"},
      {R"({"versions": {}, "httpPort": "8080"})",
       R"(invalid type: string "8080", expected u16 at line 1 column 35)"},
      {R"({"httpPort": 8080})", "missing field `versions` at line 1 column 18"},
      {R"({"versions": {"a": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"versions": []})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"versions": {}, "versions": {}})", "duplicate field `versions` at line 1 column 27"},
      {R"([{}])", "invalid length 1, expected struct State with 2 elements at line 1 column 4"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<State>(c.text), c.error);
  }

  // An insertion-ordered map keeps a repeated key where it first appeared, with the later
  // value.
  auto ordered = json::from_str<OrderedState>(R"({"versions": {"b": "1", "a": "2", "b": "3"}})");
  // Unlike std::map, the vector of pairs keeps "b" in first position even though its value came
  // from the third key.
  ASSERT_TRUE(ordered) << ordered.error();
  std::vector<std::pair<std::string, std::string>> expected = {{"b", "3"}, {"a", "2"}};
  EXPECT_EQ(ordered->versions, expected);
}

// Pretty output puts an empty map as "{}" and leaves no line break after the final brace.
TEST(Json, WritesOptionalsOnlyWhenSet) {
  State s;
  s.versions = {{"a", "1"}};
  s.http_port = 8080;
  EXPECT_EQ(*json::to_string_pretty(s),
            "{\n  \"versions\": {\n    \"a\": \"1\"\n  },\n  \"httpPort\": 8080\n}");
  s.http_port.reset();
  EXPECT_EQ(*json::to_string_pretty(s), "{\n  \"versions\": {\n    \"a\": \"1\"\n  }\n}");
  s.versions.clear();
  EXPECT_EQ(*json::to_string_pretty(s), "{\n  \"versions\": {}\n}");
}

TEST(Json, WriterEscapes) {
  // The input holds a quote, a backslash, a slash, short-escape controls, other controls, DEL, and
  // two- and four-byte UTF-8.
  nlohmann::ordered_json j =
      std::string("q\" b\\ s/ \b\t\n\f\r \x01\x1f \x7f \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(*json::to_string(j),
            "\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f \xC3\xA9 \xF0\x9F\x98\x80\"");

  nlohmann::ordered_json bad = {{"k", std::string("\xFF")}};
  auto r = json::to_string_pretty(bad);
  ASSERT_FALSE(r);
  // Invalid UTF-8 makes writing fail, with the byte's index within the string and its hex value.
  EXPECT_EQ(r.error().text(), "invalid UTF-8 byte at index 0: 0xFF");
}

TEST(Json, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // EOF faults point at the last byte read, or at column 0 of an empty line, as in "  \n". Form
  // feed is not JSON white space, so "\fnull" fails at its first byte. A lone or wrongly paired
  // surrogate escape is an error, and so are overlong and surrogate encodings in raw UTF-8.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\fnull", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"ok \xFF\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong "/"
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }

  // Surrounding white space is fine; escapes decode to UTF-8.
  auto v = json::parse(" \t\r\n \"\\u00e9\\ud83d\\ude00\\/\" \n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_string(), "\xC3\xA9\xF0\x9F\x98\x80/");

  // Nesting is bounded instead of exhausting the stack.
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = json::parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
}

// Values built in memory have no text, so the same messages come back without a position suffix.
// Unknown keys such as "extra" are still skipped.
TEST(Json, InMemoryValuesHaveNoPositions) {
  EXPECT_EQ(json::from_value<Window>(nullptr).error().text(),
            "invalid type: null, expected struct Window");
  EXPECT_EQ(
      json::from_value<Window>(nlohmann::json::array({"w", nlohmann::json::array(), 1, 2, true, 6}))
          .error()
          .text(),
      "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(json::from_value<Window>({{"id", "w"}, {"width", -3}}).error().text(),
            "invalid value: integer `-3`, expected u32");
  auto w = json::from_value<Window>({{"id", "w"},
                                     {"tabs", nlohmann::json::array()},
                                     {"x", -1},
                                     {"width", 3u},
                                     {"visible", true},
                                     {"extra", 1.5}});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->x, -1);
  EXPECT_EQ(w->width, 3u);

  // Free-form values pass through; a repeated key keeps the later value.
  auto any = json::from_str<nlohmann::json>(R"({"b": [1, -2, 2.5, null], "a": "x", "a": true})");
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(*any, nlohmann::json::parse(R"({"a": true, "b": [1, -2, 2.5, null]})"));
}

// The bytes are read as text would be. Here it is State's two-element array form, with 7 as the
// port.
TEST(Json, FromBytes) {
  const std::vector<std::uint8_t> body = {'[', '{', '}', ',', '7', ']'};
  auto s = json::from_bytes<State>(body);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->http_port, 7);
}

// The Traits reader runs for each vector element. Its errors carry the position of the element's
// closing quote or last byte, and the Traits text after "expected".
TEST(Json, TypesOfOtherModulesPlugInThroughTraits) {
  auto link = json::from_str<Link>(R"({"schemes": ["about:blank", "https://a/"]})");
  ASSERT_TRUE(link) << link.error();
  ASSERT_EQ(link->schemes.size(), 2u);
  EXPECT_EQ(link->schemes[1].name, "https");
  EXPECT_EQ(*json::to_string(*link), R"({"schemes":["about:","https:"]})");
  EXPECT_EQ(
      error_of<Link>(R"({"schemes": ["/index.html"]})"),
      R"(invalid value: string "/index.html", expected a scheme before ':' at line 1 column 26)");
  EXPECT_EQ(
      error_of<Link>(R"({"schemes": [true]})"),
      "invalid type: boolean `true`, expected a string representing a scheme at line 1 column 17");
}
