// Reading the page bridge's command messages: what is accepted and how, and the exact text
// of every refusal.
#include "host/bridge_message.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

using nlohmann::json;

// Each case pairs a message text with the fields it must yield, compared one by one; a repeated
// key keeps its last value because the parsed object is searched by key, not scanned in order.
TEST(BridgeMessage, ReadsTheFieldsOfAMessage) {
  struct Case {
    const char* name;
    std::string text;
    BridgeMessage expected;
  };
  const Case cases[] = {
      {"as the bridge world sends it",
       R"({"command":"plugin:window-manager|add_tab","args":{"url":"https://a.example/","n":[1,2.5,null]},)"
       R"("document":"9f0c3a","url":"https://site.example/page?q=1"})",
       {"plugin:window-manager|add_tab", "9f0c3a", "https://site.example/page?q=1",
        json{{"url", "https://a.example/"}, {"n", {1, 2.5, nullptr}}}}},
      {"no arguments",
       R"({"command":"c","document":"d","url":"u"})",
       {"c", "d", "u", json::object()}},
      {"null arguments",
       R"({"command":"c","document":"d","url":"u","args":null})",
       {"c", "d", "u", json::object()}},
      {"empty command and url",
       R"({"command":"","document":"d","url":"","args":{}})",
       {"", "d", "", json::object()}},
      {"other keys ignored",
       R"({"id":7,"command":"c","document":"d","url":"u","extra":[{}]})",
       {"c", "d", "u", json::object()}},
      {"a repeated key counts with its last value",
       R"({"command":"first","document":"d","url":"u","command":"second","args":5,"args":{"a":1}})",
       {"second", "d", "u", json{{"a", 1}}}},
      {"escapes decoded, blanks around",
       " \n\t{\"command\":\"\\u00e9\\ud83d\\ude00\",\"document\":\"d\\\"\",\"url\":\"\\/x\"}\r\n",
       {"\u00e9\U0001F600", "d\"", "/x", json::object()}},
  };
  // SCOPED_TRACE names the failing case in gtest's output, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bridge_message(c.text);
    // ASSERT leaves the whole test at the first refused case, and streaming read.error() shows the
    // refusal text that caused it.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->command, c.expected.command);
    EXPECT_EQ(read->document, c.expected.document);
    EXPECT_EQ(read->url, c.expected.url);
    // Arguments compare as whole JSON values, so a missing "args" and an explicit null must both
    // have become an empty object.
    EXPECT_EQ(read->args, c.expected.args);
  }
}

// Every refusal is checked against its exact text, as the page would receive it.
TEST(BridgeMessage, RefusesEachMalformedShapeWithItsText) {
  // Literal strings rather than the header's constants, so a change to a refusal's wording fails
  // here.
  const std::string malformed = "malformed command message";
  const std::string not_object = "command arguments must be an object";
  struct Case {
    std::string text;
    std::string error;
  };
  // The refusals cover text the parser rejects, a top level that is not an object, fields missing
  // or of the wrong type, an empty document, and a repeated key whose last value is wrong; the
  // last "args":[1] wins over the earlier {}, so that message is refused as not_object.
  const Case cases[] = {
      {"", malformed},
      {"not json", malformed},
      {R"({"command":"c","document":"d","url":"u"} x)", malformed},
      {R"({"command":"c","document":"d","url":"u")", malformed},
      {R"(["c","d","u"])", malformed},
      {R"("c")", malformed},
      {"null", malformed},
      {"{}", malformed},
      {R"({"document":"d","url":"u"})", malformed},
      {R"({"command":null,"document":"d","url":"u"})", malformed},
      {R"({"command":["c"],"document":"d","url":"u"})", malformed},
      {R"({"command":"c","url":"u"})", malformed},
      {R"({"command":"c","document":"","url":"u"})", malformed},
      {R"({"command":"c","document":7,"url":"u"})", malformed},
      {R"({"command":"c","document":"d"})", malformed},
      {R"({"command":"c","document":"d","url":{"href":"u"}})", malformed},
      {R"({"command":"c","document":"d","url":"u","command":1})", malformed},
      // A string with a byte that is not UTF-8, and a lone surrogate escape.
      {"{\"command\":\"c\xff\",\"document\":\"d\",\"url\":\"u\"}", malformed},
      {R"({"command":"\ud800","document":"d","url":"u"})", malformed},
      // The fields are judged before the arguments.
      {R"({"command":"c","document":"","url":"u","args":[]})", malformed},
      {R"({"command":"c","document":"d","url":"u","args":[]})", not_object},
      {R"({"command":"c","document":"d","url":"u","args":"{}"})", not_object},
      {R"({"command":"c","document":"d","url":"u","args":0})", not_object},
      {R"({"command":"c","document":"d","url":"u","args":false})", not_object},
      {R"({"command":"c","document":"d","url":"u","args":{},"args":[1]})", not_object},
  };
  // SCOPED_TRACE shows the offending text, since these cases have no names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_bridge_message(c.text);
    ASSERT_FALSE(read.has_value());
    // The refusal text must match exactly, not merely be present.
    EXPECT_EQ(read.error(), c.error);
  }
}

// Whatever reads, copies, describes or sends arguments on walks them by recursion: a message
// nests at most 128 levels, and one that goes deeper is refused before it is parsed, however
// deep (brackets inside strings do not count).
TEST(BridgeMessage, RefusesMessagesNestedDeeperThan128Levels) {
  // Builds a message whose "args" object holds `levels` nested arrays: the message object is level
  // 1, "args" level 2, so the arrays bring the depth to levels + 2.
  const auto nested = [](int levels) {
    std::string text = R"({"command":"c","document":"d","url":"u","args":{"a":)";
    text.append(static_cast<std::size_t>(levels), '[');
    text.append(static_cast<std::size_t>(levels), ']');
    return text + "}}";
  };
  // 126 + 2 = 128 equals kMaxMessageDepth, and the check refuses only depths above it, so this is
  // the deepest message that is accepted.
  auto deepest = read_bridge_message(nested(126));  // with the message and its arguments: 128
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  // 127 gives depth 129, one level too many; with a million levels the depth count stops at 129,
  // so the refusal comes before the parser sees any of them.
  for (int levels : {127, 1'000'000}) {
    SCOPED_TRACE(levels);
    auto refused = read_bridge_message(nested(levels));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "command message nests deeper than 128 levels");
  }
  // A thousand brackets inside a string value must not count toward the depth, so this message is
  // accepted.
  const std::string brackets(1000, '[');
  auto in_text = read_bridge_message(R"({"command":"c","document":"d","url":"u","args":{"a":")" +
                                     brackets + R"(\"["}})");
  ASSERT_TRUE(in_text.has_value()) << in_text.error();
  // The value read back keeps the brackets and the escaped quote as text, decoded from \" to a
  // plain quote.
  EXPECT_EQ(in_text->args["a"], brackets + "\"[");
}

}  // namespace
}  // namespace host
