#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace ubo::json {

// Failure output shows values as JSON text.
void PrintTo(const Value& v, std::ostream* out) { *out << to_compact(v); }

namespace {

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error();
  return v.ok() ? *v : Value();
}

// ---------------------------------------------------------------------------------------
// Value

TEST(JsonValue, IntegersAreNormalisedAndKeptApartFromDoubles) {
  EXPECT_EQ(Value(std::int64_t{5}).type(), Type::unsigned_integer);
  EXPECT_EQ(Value(std::int64_t{0}).type(), Type::unsigned_integer);
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(5), Value(5u));

  Value negative(std::int64_t{-5});
  EXPECT_EQ(negative.type(), Type::integer);
  EXPECT_EQ(negative.as_negative(), -5);
  EXPECT_NE(negative, Value(5));

  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_TRUE(Value(1.0).is_number());
  EXPECT_FALSE(Value(1.0).is_integer());
  EXPECT_EQ(parsed("5"), Value(5));
  EXPECT_EQ(parsed("-5"), negative);
}

TEST(JsonValue, ObjectKeepsAscendingByteOrderAndLastDuplicate) {
  Object o = Object::from_members(
      {{"b", Value(1)}, {"a", Value(2)}, {"\xC3\xA9", Value(3)}, {"Z", Value(4)}, {"b", Value(5)}});
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.key);
  // Byte order: upper case before lower case, non-ASCII (0xC3 ...) after "z".
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "\xC3\xA9"}));
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(*o.find("b"), Value(5));

  o.set("c", Value(6));
  o.set("a", Value(7));
  EXPECT_TRUE(o.erase("Z"));
  EXPECT_FALSE(o.erase("zz"));
  EXPECT_EQ(o.find("Z"), nullptr);
  EXPECT_EQ(to_compact(Value(o)), "{\"a\":7,\"b\":5,\"c\":6,\"\xC3\xA9\":3}");

  Value from_text = parsed(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(to_compact(from_text), R"({"a":2,"b":3})");
  EXPECT_EQ(from_text, Value(Object::from_members({{"a", Value(2)}, {"b", Value(3)}})));
}

TEST(JsonValue, EqualityComparesKindsOrderAndNestedContent) {
  Value a =
      Value(Object::from_members({{"x", Value(Array{Value(1), Value("s")})}, {"y", Value()}}));
  Value b =
      Value(Object::from_members({{"y", Value()}, {"x", Value(Array{Value(1), Value("s")})}}));
  EXPECT_EQ(a, b);

  Value c = b;
  c.as_object().find("x")->as_array()[1] = Value("t");
  EXPECT_NE(a, c);
  EXPECT_NE(Value(Array{Value(1), Value(2)}), Value(Array{Value(2), Value(1)}));
  EXPECT_NE(Value(Array{}), Value(Object{}));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(false), Value());
}

// Builds a value nested `depth` levels, alternating arrays and objects (under key "k"),
// and its compact text.
Value build_deep(std::size_t depth, std::string& compact) {
  Value v = Value(Array{});
  std::string open, close;
  for (std::size_t level = 1; level < depth; ++level) {
    if (level % 2 == 0) {
      Array a;
      a.push_back(std::move(v));
      v = Value(std::move(a));
      close += "]";
    } else {
      Object o;
      o.set("k", std::move(v));
      v = Value(std::move(o));
      close += "}";
    }
  }
  for (std::size_t level = depth - 1; level >= 1; --level) open += level % 2 == 0 ? "[" : "{\"k\":";
  compact = open + "[]" + close;
  return v;
}

TEST(JsonValue, MillionDeepValueIsBuiltCopiedComparedWrittenAndFreed) {
  constexpr std::size_t depth = 1'000'000;
  std::string expected;
  {
    Value deep = build_deep(depth, expected);
    Value copy = deep;
    EXPECT_TRUE(copy == deep);

    // A difference at the very bottom must be seen.
    Value* p = &copy;
    for (;;) {
      if (p->is_object()) {
        p = p->as_object().find("k");
      } else if (!p->as_array().empty()) {
        p = &p->as_array()[0];
      } else {
        break;
      }
    }
    p->as_array().push_back(Value(1));
    EXPECT_FALSE(copy == deep);

    const std::string text = to_compact(deep);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected);

    Value assigned;
    assigned = copy;
    assigned = std::move(deep);
  }  // every deep value is destroyed here
}

// ---------------------------------------------------------------------------------------
// Text reader

TEST(JsonParse, AcceptsStrictJson) {
  struct Case {
    std::string text;
    Value value;
  };
  const std::vector<Case> cases = {
      {"\t\r\n 1 \r\n", Value(1)},
      {"0", Value(0)},
      {"-0", Value(0)},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"-2.5e-3", Value(-0.0025)},
      {"1e-400", Value(0.0)},
      {"[true,false,null]", Value(Array{Value(true), Value(false), Value()})},
      {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u00C9\u4e2d")", Value("\xC3\xA9\xC3\x89\xE4\xB8\xAD")},
      {R"("\ud83d\ude00")", Value("\xF0\x9F\x98\x80")},
      {R"("\u0000")", Value(std::string("\0", 1))},
      {"\"\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F/\"", Value("\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F/")},
      {R"({"\u0061":{}})", Value(Object::from_members({{"a", Value(Object{})}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->type(), c.value.type());
    EXPECT_EQ(*v, c.value);
  }
  EXPECT_TRUE(std::signbit(parsed("-0.0").as_double()));
}

TEST(JsonParse, RefusesWithReasonAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\x0C"
       "1",
       "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"[1/*c*/]", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 # c\n}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"{\n  \"a\": [1,\n    x]\n}", "expected value at line 3 column 5"},
      // Control characters inside strings; a raw line feed has moved reading to the next
      // line, where nothing has been read yet.
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Invalid UTF-8 inside strings and keys.
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"{\"k\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      // Escapes.
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << to_compact(*v);
    EXPECT_EQ(v.error(), c.error);
  }
}

TEST(JsonParse, NestsAtMost128LevelsFromTheOuterValue) {
  auto nested = [](std::size_t n, std::string_view inner = "") {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  auto ok = parse(nested(128));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(to_compact(*ok), nested(128));

  auto deeper = parse(nested(129));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), "recursion limit exceeded at line 1 column 129");

  auto object_below = parse(nested(128, "{}"));
  ASSERT_FALSE(object_below.ok());
  EXPECT_EQ(object_below.error(), "recursion limit exceeded at line 1 column 129");
}

// ---------------------------------------------------------------------------------------
// Writers

TEST(JsonWrite, CompactAndPrettyGoldenBytes) {
  const Value v = parsed(R"({"b":[1,-2,1.5,true,null,"x"],"a":{},"c":[],"d":{"e":[[],[{}]]}})");
  EXPECT_EQ(to_compact(v), R"({"a":{},"b":[1,-2,1.5,true,null,"x"],"c":[],"d":{"e":[[],[{}]]}})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": [\n"
            "      [],\n"
            "      [\n"
            "        {}\n"
            "      ]\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(Value("s")), "\"s\"");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string raw = "\"\\\b\t\n\f\r\x01\x1F";
  raw.push_back('\0');
  raw += "/\x7F \xC3\xA9\xE4\xB8\xAD";
  const std::string quoted =
      "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000/\x7F \xC3\xA9\xE4\xB8\xAD\"";
  EXPECT_EQ(to_compact(Value(raw)), quoted);
  Object o;
  o.set(raw, Value(raw));
  EXPECT_EQ(to_compact(Value(o)), "{" + quoted + ":" + quoted + "}");
  EXPECT_EQ(to_pretty(Value(o)), "{\n  " + quoted + ": " + quoted + "\n}");
  EXPECT_EQ(parsed(quoted), Value(raw));
}

TEST(JsonWrite, DoublesInShortestFormWithTheExponentRule) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {90.0, "90.0"},
      {180.0, "180.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.55, "0.55"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {0.000001, "1e-6"},
      {0.00001, "0.00001"},
      {0.0000123, "0.0000123"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {-9223372036854775808.0, "-9.223372036854776e18"},
      {1e21, "1e21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
    EXPECT_EQ(to_compact(Value(Array{Value(c.value)})), "[" + c.text + "]");
    if (std::isfinite(c.value)) {
      // The shortest form reads back to the very same double.
      const Value back = parsed(c.text);
      ASSERT_TRUE(back.is_double());
      EXPECT_EQ(back.as_double(), c.value);
      EXPECT_EQ(std::signbit(back.as_double()), std::signbit(c.value));
    }
  }
}

TEST(JsonWrite, WriteOfReadIsStable) {
  const std::string text =
      " {\"z\": [1, -1, 1.5, -0.0, 1e300, 5e-324, 18446744073709551615, -9223372036854775808,"
      " 18446744073709551616, 2E-3],\n \"a\": {\"k\": \"\\u00e9\\n\\\"\\ud83d\\ude00\", \"\": "
      "null},"
      " \"m\": [[], {}, [{}]], \"t\": true, \"f\": false, \"a\": {\"k\": \"\\u00e9\\n\\\"\"}} ";
  const Value v = parsed(text);
  const std::string compact = to_compact(v);
  EXPECT_EQ(compact,
            "{\"a\":{\"k\":\"\xC3\xA9\\n\\\"\"},\"f\":false,\"m\":[[],{},[{}]],\"t\":true,"
            "\"z\":[1,-1,1.5,-0.0,1e300,5e-324,18446744073709551615,-9223372036854775808,"
            "1.8446744073709552e19,0.002]}");
  const std::string pretty = to_pretty(v);
  EXPECT_EQ(parsed(compact), v);
  EXPECT_EQ(parsed(pretty), v);
  EXPECT_EQ(to_compact(parsed(pretty)), compact);
  EXPECT_EQ(to_pretty(parsed(compact)), pretty);
}

}  // namespace
}  // namespace ubo::json
