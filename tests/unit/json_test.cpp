/*
 * Checks JSON writing and decoding from the caller's side: the exact bytes produced for strings,
 * numbers, nesting and response bodies, and which request bodies decode into a described struct.
 * The writing tests append to a local string and compare the whole of it. The decoding tests fill
 * a Req that starts from its defaults or from preset members, so a member that was written can be
 * told from one left alone. The tests share these struct types but no state.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "util/response.h"

using namespace zerv;

namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, n))

struct Req {
  std::string name;
  std::optional<std::string> topic;
  int64_t position = 0;
  std::optional<int64_t> limit;
  bool flag = false;
  std::vector<std::string> ids;
  std::optional<Inner> inner;
  double rate = 0;
};
// Inner is described above and listed here as an optional member, so an object under inner is
// decoded member by member too, and an undeclared name inside it is refused just as at the top
// level.
BOOST_DESCRIBE_STRUCT(Req, (), (name, topic, position, limit, flag, ids, inner, rate))

}  // namespace

TEST(JsonWriter, EscapesHtmlAndLineSeparators) {
  struct Case {
    // The input is a std::string because one case holds a NUL byte: built with length 5, it keeps
    // the x that a plain C string would lose.
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\rcr", "\"line\\nfeed\\ttab\\rcr\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"h\xC3\xA9llo \xF0\x9F\x91\x8D", "\"h\xC3\xA9llo \xF0\x9F\x91\x8D\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, PlacesCommasAcrossNesting) {
  std::string out;
  JsonWriter w(out);
  w.beginObject()
      .member("a", int64_t{1})
      .key("b")
      .beginArray()
      .value(true)
      .beginObject()
      .endObject()
      .null()
      .endArray()
      .member("c", std::string("x"))
      .endObject();
  EXPECT_EQ(out, R"({"a":1,"b":[true,{},null],"c":"x"})");
}

TEST(JsonWriter, ParsedObjectsComeOutWithSortedKeys) {
  auto v = parseFirstValue(R"({"z":1,"a":{"y":2,"b":[3,{"d":1,"c":2}]},"m":"<"})");
  ASSERT_TRUE(v.ok());
  std::string out;
  JsonWriter(out).value(*v);
  EXPECT_EQ(out, R"({"a":{"b":[3,{"c":2,"d":1}],"y":2},"m":"\u003c","z":1})");
}

TEST(JsonWriter, FloatsPrintLikeOtherJsonEncoders) {
  // The cases sit on both sides of the switch to exponent form: 9.999999999999999e20 is still
  // written out in full while 1e21 is not, and 0.000001 stays decimal while 1e-7 does not.
  // Negative zero loses its sign.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},
      {-1e-100, "-1e-100"},
      {12345678901234567890.0, "12345678901234567000"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {9.999999999999999e20, "999999999999999900000"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendFloat(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonResponse, ErrorBodyEndsWithNewline) {
  auto r = util::Error(400, "bad <input>");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"bad \\u003cinput\\u003e\"}\n");
  EXPECT_EQ(util::OK().body, "{\"status\":\"ok\"}\n");
}

TEST(DecodeJSON, AcceptsDeclaredMembers) {
  Req r;
  auto st = DecodeJSON(
      R"({"name":"n","topic":"t","position":-3,"limit":null,"flag":true,"ids":["a","b"],)"
      R"("inner":{"name":"i","n":9},"rate":2})",
      r);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.topic, "t");
  EXPECT_EQ(r.position, -3);
  EXPECT_FALSE(r.limit.has_value());
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r.inner.has_value());
  EXPECT_EQ(r.inner->n, 9);
  EXPECT_EQ(r.rate, 2.0);
}

TEST(DecodeJSON, MissingMembersKeepDefaultsAndTrailingTextIsNotRead) {
  Req r;
  // 7 differs from the default 0, so the check below shows that decoding does not reset an absent
  // member.
  r.position = 7;
  ASSERT_TRUE(DecodeJSON(R"({"name":"x"} trailing garbage {)", r).ok());
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.position, 7);
  EXPECT_FALSE(r.topic.has_value());
}

TEST(DecodeJSON, NullLeavesPlainMembersAlone) {
  Req r;
  r.name = "keep";
  ASSERT_TRUE(DecodeJSON(R"({"name":null,"topic":null})", r).ok());
  EXPECT_EQ(r.name, "keep");
  EXPECT_FALSE(r.topic.has_value());
}

TEST(DecodeJSON, RefusesBadBodies) {
  // Integers must be written as such: 1e3 is refused for position although its value is whole, and
  // 9223372036854775808 is one more than int64_t can hold. Names match by exact case, which makes
  // Name an unknown member. The last body holds the byte 0xff, which never occurs in UTF-8.
  const char* bad[] = {
      "",
      "   \n",
      "{",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"unknown":1})",
      R"({"name":"x","Name":"y"})",
      R"({"name":5})",
      R"({"position":"5"})",
      R"({"position":1.5})",
      R"({"position":1e3})",
      R"({"position":9223372036854775808})",
      R"({"flag":"true"})",
      R"({"ids":"a"})",
      R"({"ids":[1]})",
      R"({"inner":{"name":"i","extra":1}})",
      R"({"inner":[]})",
      R"({"rate":"1"})",
      "{\"name\":\"\xff\"}",
  };
  for (const char* body : bad) {
    Req r;
    EXPECT_FALSE(DecodeJSON(body, r).ok()) << body;
  }
}

TEST(DecodeJSON, DuplicateMembersTakeTheLast) {
  Req r;
  ASSERT_TRUE(DecodeJSON(R"({"name":"a","name":"b"})", r).ok());
  EXPECT_EQ(r.name, "b");
}
