/*
 * Tests the JSON writer's string escaping and compact output, and DecodeTextFields, which pulls
 * named string fields out of a JSON object. The reader matches keys leniently and skips members it
 * does not know. It refuses non-string field values, non-object bodies, broken input and trailing
 * text, unless stream mode is asked to ignore text after the value.
 */
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

TEST(JsonWriter, EscapesForTheWire) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3\xa9\x7f", "\"\xc3\xa9\x7f\""},
  };
  for (const Case& c : cases) {
    std::string out;
    base::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, WritesCompactMembersInOrder) {
  base::JsonWriter w;
  // Each call returns the writer so calls chain; Member writes a key and its value together, while
  // Key is followed here by a value or a container, and empty containers still print as [] and {}.
  w.BeginObject().Member("ok", true).Member("host", "tavro-sign").Key("list").BeginArray();
  w.String("a").String("b").EndArray().Key("empty").BeginArray().EndArray().Key("obj").BeginObject().EndObject();
  w.Key("n").Int(-3).EndObject();
  EXPECT_EQ(w.text(), R"({"ok":true,"host":"tavro-sign","list":["a","b"],"empty":[],"obj":{},"n":-3})");
}

// The order of this list fixes the order of the returned vector: index 0 is digest, 1 thumbprint,
// 2 context.
constexpr std::string_view kSignFields[] = {"digest", "thumbprint", "context"};

TEST(DecodeTextFields, ReadsLeniently) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> want;
  };
  // Keys match regardless of case, Unicode folding included, and a repeated key keeps its last
  // value. A null field, a missing field or a null body gives empty strings, and unknown members
  // of any shape are skipped. Any non-string field value, a non-object top level, truncation,
  // blank input or trailing text makes the result empty instead.
  const Case cases[] = {
      {R"({"digest":"d","thumbprint":"t","context":"c"})", true, {"d", "t", "c"}},
      {R"({"DIGEST":"d","Thumbprint":"t"})", true, {"d", "t", ""}},
      {R"({"digest":"a","digest":"b"})", true, {"b", "", ""}},
      {R"({"digest":null})", true, {"", "", ""}},
      {R"(null)", true, {"", "", ""}},
      {R"({})", true, {"", "", ""}},
      {R"({"other":[1,{"x":2}],"digest":"d"})", true, {"d", "", ""}},
      {"{\"context\":\"bad\xff\"}", true, {"", "", "bad\xef\xbf\xbd"}},
      {"{\"dige\xc5\xbft\":\"long s\"}", true, {"long s", "", ""}},  // U+017F folds to s
      // Lone UTF-16 surrogate escapes are bad text, so U+FFFD; pairs and escaped backslashes stay.
      {R"({"context":"cut \ud83d"})", true, {"", "", "cut \xef\xbf\xbd"}},
      {R"({"context":"\udc00x\ud83d\u0041"})", true, {"", "", "\xef\xbf\xbdx\xef\xbf\xbd" "A"}},
      {R"({"context":"\ud83d\ude00"})", true, {"", "", "\xf0\x9f\x98\x80"}},
      {R"({"context":"\\ud83d"})", true, {"", "", "\\ud83d"}},
      {R"({"digest":1})", false, {}},
      {R"({"digest":["a"]})", false, {}},
      {R"([])", false, {}},
      {R"(12)", false, {}},
      {R"("text")", false, {}},
      {R"({"digest":)", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {R"({"digest":"d"} trailing)", false, {}},
  };
  for (const Case& c : cases) {
    auto got = base::DecodeTextFields(c.body, kSignFields);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) { EXPECT_EQ(*got, c.want) << c.body; }
  }
}

TEST(DecodeTextFields, StreamModeIgnoresTextAfterTheValue) {
  // With ignore_trailing_text the parse ends after the first complete value, so even malformed
  // text after it does not fail the call.
  auto got = base::DecodeTextFields(R"({"digest":"d"} {not json)", kSignFields, {.ignore_trailing_text = true});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0], "d");
}

}  // namespace
