/*
 * Tests the JSON value type, the text reader and the writers, mostly by running text through the
 * reader and comparing the value, the writer's bytes or the exact error with its position.
 * Replaced allocation functions, or sanitizer hooks, keep a count of live blocks that the freeing
 * test compares before and after a scope. Helpers build very deep, regular or random values, and
 * the tests of strings send one text through several readers that must agree. Random tests use
 * fixed seeds, so a failing run can be repeated.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/text.h"

// Every allocation of this test program is counted, so that a test can see that freeing a
// value gives back all it took. Counted per thread: a test counts only its own.
namespace {
// A balance, not a total: allocation adds one and release takes one away. Only differences between
// two readings on one thread mean anything, since blocks allocated before a test are in it too.
thread_local long live_allocations = 0;
}  // namespace

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature. The latter is called in
// a nested #if because a preprocessor that lacks it could not parse the call, even behind a
// defined() check in the same condition.
#define UBO_COUNT_WITH_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UBO_COUNT_WITH_HOOKS 1
#endif
#endif

#if defined(UBO_COUNT_WITH_HOOKS)
// ThreadSanitizer's runtime defines every form of new and delete itself, linked whole, so a
// program cannot replace them; its allocator tells hooks of every block instead.
#include <sanitizer/allocator_interface.h>

namespace {
// These hooks are told of malloc and free as well as new and delete, so here the count covers more
// than the operators do in the other branch. The comparison of two readings holds either way.
void count_allocation(const volatile void*, std::size_t) { ++live_allocations; }
void count_release(const volatile void*) { --live_allocations; }
// The constant exists for its initialiser, which installs the hooks while the program's statics
// are set up.
const int counting_hooks =
    __sanitizer_install_malloc_and_free_hooks(count_allocation, count_release);
}  // namespace
#else
// malloc(0) may return null, which would look like a failure here, while new must give a distinct
// pointer even for size 0; hence at least one byte is asked for. The count rises only after
// success, so a throw leaves it unchanged.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++live_allocations;
  return p;
}
// Deleting null is legal and matches no allocation, so it must return before the count is touched.
// The other forms of delete end up here, which keeps the count in one place.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --live_allocations;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
// Forwards without counting: the scalar form has already counted the block, and a second increment
// would make every array look leaked.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
// The nothrow and over-aligned forms come here too, so that every form of new meets its own
// form of delete (a sanitizer checks that they match).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) ++live_allocations;
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc is given a size that is a multiple of the alignment, so the size is rounded up:
  // 20 bytes at alignment 32 give (20 + 31) / 32 * 32 = 32. Size 0 would round to 0, so one whole
  // alignment unit is added for it.
  void* p = std::aligned_alloc(align, (size + align - 1) / align * align + (size == 0 ? align : 0));
  if (p == nullptr) throw std::bad_alloc();
  ++live_allocations;
  return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return ::operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  // The throwing form does the allocating and counting. This function is noexcept, so a bad_alloc
  // that escaped would end the program; it is turned into null instead.
  try {
    return ::operator new(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return ::operator new(size, alignment, tag);
}
// Memory from aligned_alloc is released with free just as malloc's is, so the aligned forms can
// share the plain delete.
void operator delete(void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
#endif

namespace ubo::json {

// Failure output shows values as JSON text.
void PrintTo(const Value& v, std::ostream* out) { *out << to_compact(v); }

namespace {

// Reads text that a test expects to be good. A failure is recorded but does not stop the test,
// which goes on with a null value; dereferencing a failed result is avoided that way.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error();
  return v.ok() ? *v : Value();
}

// ---------------------------------------------------------------------------------------
// Value

TEST(JsonValue, IntegersAreNormalisedAndKeptApartFromDoubles) {
  // Integers that are not negative are kept as unsigned whatever type they came from. That gives
  // one stored form per number, so signed 5 and unsigned 5 are equal, and the signed kind is left
  // for values below zero.
  EXPECT_EQ(Value(std::int64_t{5}).type(), Type::unsigned_integer);
  EXPECT_EQ(Value(std::int64_t{0}).type(), Type::unsigned_integer);
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(5), Value(5u));

  Value negative(std::int64_t{-5});
  EXPECT_EQ(negative.type(), Type::integer);
  EXPECT_EQ(negative.as_negative(), -5);
  EXPECT_NE(negative, Value(5));

  // Kind counts in equality: 1 and 1.0 are the same number but differ here, which is what lets
  // text such as `1.0` keep its form through a read and a write.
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

  // The first set puts a new key in its place between "b" and the non-ASCII key, the second
  // replaces the value under a key that is there. erase tells whether the key was found.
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
  // The change is made two levels down, inside the array under "x", so the comparison has to go
  // into nested containers to see it.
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
  // Wraps the value from the inside out, so `close` grows in the right order while `open` has to
  // be built from the outermost level down. For depth 3, level 1 gives `{"k":[]}` and level 2
  // `[{"k":[]}]`, with `close` being `}]`.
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
  // depth must be at least 1, because depth - 1 is unsigned. At depth 1 the loop does not run and
  // the text is just `[]`.
  for (std::size_t level = depth - 1; level >= 1; --level) open += level % 2 == 0 ? "[" : "{\"k\":";
  compact = open + "[]" + close;
  return v;
}

// A million levels would overflow the call stack if copying, comparing, writing or freeing took a
// stack frame per level, so passing shows that these do their work without such recursion.
TEST(JsonValue, MillionDeepValueIsBuiltCopiedComparedWrittenAndFreed) {
  constexpr std::size_t depth = 1'000'000;
  std::string expected;
  {
    Value deep = build_deep(depth, expected);
    Value copy = deep;
    // The values are compared inside EXPECT_TRUE rather than with EXPECT_EQ, which on failure
    // would print both of them in full.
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
    // The text has 500,000 object levels of 6 bytes, 499,999 array levels of 2 and the innermost
    // `[]`, which is 4,000,000 bytes in all. The size is checked apart because the next line tells
    // only whether the texts match.
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected);

    Value assigned;
    // The copy fills an empty target. The move after it replaces a target that is itself a million
    // levels deep, so assignment has to dispose of the old value without recursing through it.
    assigned = copy;
    assigned = std::move(deep);
  }  // every deep value is destroyed here
}

// A chain of `depth` containers, each holding the next and, where `siblings`, a string long
// enough to sit on the heap and a container with one number; arrays and objects alternate
// when `mixed`.
Value build_chain(std::size_t depth, bool mixed, bool siblings) {
  // Nesting starts from an array holding one string, so depth_of answers depth + 1. A sibling
  // container does not change that: the lowest one is beside the innermost array, and its number
  // is on the same level as the string.
  Value v = Value(Array{Value("the innermost value, long enough to be allocated")});
  for (std::size_t level = 1; level < depth; ++level) {
    if (mixed && level % 2 == 1) {
      Object o;
      // Objects order their members by key, so "next" comes after the siblings "a" and "b", while
      // in an array the link is the first element. Freeing thus meets the deep child at both ends
      // of a container.
      o.set("next", std::move(v));
      if (siblings) {
        o.set("a", Value("a sibling string, long enough to be allocated"));
        o.set("b", Value(Object::from_members({{"c", Value(1)}})));
      }
      v = Value(std::move(o));
    } else {
      Array a;
      a.push_back(std::move(v));
      if (siblings) {
        a.push_back(Value("a sibling string, long enough to be allocated"));
        a.push_back(Value(Array{Value(2)}));
      }
      v = Value(std::move(a));
    }
  }
  return v;
}

std::size_t depth_of(const Value& root) {
  std::size_t deepest = 0;
  // An explicit list of pending values replaces recursion, which thousands of levels could make
  // too deep. The root counts as level 1, so a lone scalar has depth 1.
  std::vector<std::pair<const Value*, std::size_t>> work{{&root, 1}};
  while (!work.empty()) {
    auto [v, d] = work.back();
    work.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_array())
      for (const auto& e : v->as_array()) work.emplace_back(&e, d + 1);
    else if (v->is_object())
      for (const auto& m : v->as_object()) work.emplace_back(&m.value, d + 1);
  }
  return deepest;
}

TEST(JsonValue, FreeingGivesBackEveryAllocationAtAnyNesting) {
  // Around the depth to which freeing recurses (64 levels) and far beyond it.
  for (std::size_t depth : {1, 2, 63, 64, 65, 66, 67, 128, 129, 130, 200, 5000}) {
    for (bool mixed : {false, true}) {
      for (bool siblings : {false, true}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth << (mixed ? " mixed" : " arrays")
                                        << (siblings ? " with siblings" : ""));
        // Read after SCOPED_TRACE has been set up, so that whatever the trace message holds is
        // part of the baseline and not taken for a leak.
        const long before = live_allocations;
        {
          Value v = build_chain(depth, mixed, siblings);
          EXPECT_EQ(depth_of(v), depth + 1);
          // Shows that the counter is at work: a chain has `depth` containers with children, and
          // each needs memory of its own. Without this check a count stuck at zero would pass the
          // comparisons below.
          EXPECT_GT(live_allocations, before + static_cast<long>(depth));
          Value copy = v;
          EXPECT_EQ(copy, v);
          // A value moved over one with children, and one with children taken from
          // inside the value it replaces.
          Value target = build_chain(depth, !mixed, siblings);
          target = std::move(copy);
          EXPECT_EQ(target, v);
          // The source of this move lives inside the target. The assignment has to take the child
          // out before it frees the old content, or it would read freed memory. One level is lost,
          // so the depth goes from depth + 1 to depth.
          Value& child =
              target.is_object() ? *target.as_object().find("next") : target.as_array()[0];
          target = std::move(child);
          EXPECT_EQ(depth_of(target), depth);
          Value scalar = Value(5);
          // Moves a container over a scalar, the case in which the target has no children to free.
          scalar = std::move(target);
          EXPECT_EQ(depth_of(scalar), depth);
        }
        // The scope above has closed, so all its values are destroyed, including those that were
        // moved from. Any difference is a block lost or released twice.
        EXPECT_EQ(live_allocations, before);
        {
          // Parsed values are freed the same way (the reader nests at most 128 levels).
          const std::string text =
              to_compact(build_chain(std::min<std::size_t>(depth, 127), mixed, siblings));
          auto parsed = parse(text);
          ASSERT_TRUE(parsed.ok()) << parsed.error();
          EXPECT_EQ(to_compact(*parsed), text);
        }
        EXPECT_EQ(live_allocations, before);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Text reader

TEST(JsonParse, AcceptsStrictJson) {
  struct Case {
    std::string text;
    Value value;
  };
  // Integers beyond 64 bits become doubles: 18446744073709551615 is still unsigned, one more is
  // not, and the same happens just below the lowest signed value. `-0` is the integer 0. `1e-400`
  // is too small for a double and reads as 0.0, whereas a number that is too large is refused.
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
  // -0.0 and 0.0 compare equal as doubles, so the sign has to be looked at by itself.
  EXPECT_TRUE(std::signbit(parsed("-0.0").as_double()));
}

// Columns count bytes from 1 and name the byte at which reading stopped. Where the text ends too
// soon, the column is the number of bytes on the last line, which is why empty text gives column
// 0.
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
    // The streamed text is evaluated only when the assertion fails, which is when v holds a value
    // to show.
    ASSERT_FALSE(v.ok()) << to_compact(*v);
    EXPECT_EQ(v.error(), c.error);
  }
}

// One byte sequence inside a string, and what the reader makes of it.
struct Special {
  std::string name;
  std::string bytes;
  std::string decoded;     // what it reads as, when accepted
  std::string reason;      // when refused; empty when accepted
  std::size_t read = 0;    // bytes of the sequence read when refused, the byte at fault included
  bool next_line = false;  // refused at the start of the next line
};

const std::vector<Special>& specials() {
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const std::string invalid = "invalid unicode code point";
  static const std::vector<Special> table = {
      {"quote escape", R"(\")", "\""},
      {"backslash escape", R"(\\)", "\\"},
      {"slash escape", R"(\/)", "/"},
      {"line feed escape", R"(\n)", "\n"},
      {"tab escape", R"(\t)", "\t"},
      {"unicode escape", R"(\u00e9)", "\xC3\xA9"},
      {"upper-case unicode escape", R"(\u4E2D)", "\xE4\xB8\xAD"},
      {"escaped NUL", R"(\u0000)", std::string("\0", 1)},
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"DEL", "\x7F", "\x7F"},
      {"two bytes", "\xC3\xA9", "\xC3\xA9"},
      {"lowest two bytes", "\xC2\x80", "\xC2\x80"},
      {"three bytes", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"lowest three bytes", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a run of everything",
       "\xE4\xB8\xAD"
       "a\\u0041\xC3\xA9\\\\\xF0\x9F\x98\x80\\\"\x7F",
       "\xE4\xB8\xAD"
       "aA\xC3\xA9\\\xF0\x9F\x98\x80\"\x7F"},
      {"raw NUL", std::string("\0", 1), "", control, 1},
      {"0x01", "\x01", "", control, 1},
      {"0x1F", "\x1F", "", control, 1},
      {"raw tab", "\t", "", control, 1},
      {"raw line feed", "\n", "", control, 1, true},
      {"lone continuation byte", "\x80", "", invalid, 1},
      {"0xFF", "\xFF", "", invalid, 1},
      {"overlong two bytes", "\xC0\x80", "", invalid, 1},
      {"overlong two bytes, C1", "\xC1\xBF", "", invalid, 1},
      {"overlong three bytes", "\xE0\x9F\xBF", "", invalid, 1},
      {"surrogate code point", "\xED\xA0\x80", "", invalid, 1},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", "", invalid, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "", invalid, 1},
      {"lead byte F5", "\xF5\x80\x80\x80", "", invalid, 1},
      {"two bytes cut short", "\xC3", "", invalid, 1},
      {"three bytes cut short", "\xE4\xB8", "", invalid, 1},
      {"four bytes cut short", "\xF0\x9F\x98", "", invalid, 1},
      {"valid then cut short", "\xC3\xA9\xE4", "", invalid, 3},
      {"invalid escape", R"(\q)", "", "invalid escape", 2},
      {"short unicode escape", R"(\u12x)", "", "invalid escape", 5},
      {"lone trailing surrogate", R"(\udc00)", "", invalid, 6},
      {"lone leading surrogate", R"(\ud83d)", "", "lone leading surrogate in hex escape", 6},
      {"leading surrogate, other escape", R"(\ud83d\u0041)", "",
       "lone leading surrogate in hex escape", 12},
  };
  return table;
}

// Reads `text` as a string value through the parser, the skipper, and the records' string
// reader; as a key through the parser and the records' key reader; when the text is UTF-8,
// through the skipper and the records' reader once more, told that it is. Gives each result
// as text ("ok: ..." or the failure), or a note of how the readers disagree.
std::string read_string_every_way(const std::string& text, bool as_key) {
  // The parser's answer is the reference that the other readers are held to. The caller compares
  // it with what is expected, so agreement on a wrong answer is still caught.
  auto parsed = parse(text);
  std::string result;
  if (parsed.ok()) {
    if (as_key) {
      if (!parsed->is_object() || parsed->as_object().size() != 1) return "not one member";
      result = "ok: " + parsed->as_object().begin()->key;
    } else {
      if (!parsed->is_string()) return "not a string";
      result = "ok: " + parsed->as_string();
    }
  } else {
    result = parsed.error();
  }

  // Gives nothing when the skipper agrees, otherwise its own answer. finish runs only after a
  // successful skip and covers what follows the value, as parse does. When both succeed there is
  // no text to compare, since a skipped value is not kept.
  auto skip = [&](std::unique_ptr<Source> skipper) -> std::optional<std::string> {
    Status skipped = skipper->skip_value();
    if (skipped.ok()) skipped = skipper->finish();
    if (skipped.ok() != parsed.ok() || (!skipped.ok() && skipped.error() != result))
      return skipped.ok() ? std::string("ok") : skipped.error();
    return std::nullopt;
  };
  auto read_through = [&](std::unique_ptr<Source> source) -> std::optional<std::string> {
    // Starts out filled so that a reader which appends, or leaves old bytes in place, gives a
    // visibly wrong string.
    std::string read = "previous content, long enough to have been allocated";
    Status st;
    if (as_key) {
      st = source->begin_object();
      if (st.ok()) {
        auto more = source->next_key(read);
        // An object has to be opened before its first key can be asked for. Reading stops after
        // the key, so the value behind it is not looked at on this path.
        if (!more.ok()) st = std::move(more).take_error();
      }
    } else {
      st = source->read_string(read);
    }
    const std::string via_source = st.ok() ? "ok: " + read : st.error();
    if (st.ok() != parsed.ok() || via_source != result) return via_source;
    return std::nullopt;
  };

  if (auto other = skip(text_source(text))) return "the skipper disagrees: " + *other;
  if (auto other = read_through(text_source(text))) return "the source disagrees: " + *other;
  // CheckedUtf8 is a promise that the text is well formed, so it may be made only once that has
  // been tested. Ill-formed texts skip this second round.
  if (base::is_valid_utf8(text)) {
    if (auto other = skip(text_source(CheckedUtf8{text})))
      return "the skipper of checked text disagrees: " + *other;
    if (auto other = read_through(text_source(CheckedUtf8{text})))
      return "the source of checked text disagrees: " + *other;
  }
  return result;
}

TEST(JsonParse, SpecialBytesAtEveryOffsetOfAScanBlock) {
  // The string scanner looks at 16 bytes at a time, then 8, then one by one near the end
  // of the text: the sequence stands at every offset of a block, with the end of the text
  // at every distance after it.
  std::vector<std::string> faults;
  for (const auto& sp : specials()) {
    // With 41 lengths of filler the sequence starts at every offset of a 16-byte block and goes on
    // past two whole blocks. The key form opens with two bytes instead of one, which shifts
    // everything by one more.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 2, 3, 6, 7, 8, 9, 14, 15, 16, 17, 23, 31, 32, 33}) {
        for (bool as_key : {false, true}) {
          for (bool closed : {true, false}) {
            // An open string's fault must come before the end of the text, which only a
            // few filler bytes after the sequence guarantee for the surrogate checks.
            if (!closed && !sp.reason.empty() && after < 2) continue;
            const std::string lead = as_key ? "{\"" : "\"";
            std::string text = lead + std::string(before, 'a') + sp.bytes + std::string(after, 'z');
            if (closed) text += as_key ? "\":1}" : "\"";
            // The column is the lead, the filler and the bytes read together. For `\q` as a key
            // after three filler bytes that is 2 + 3 + 2 = 7, the position of the q in `{"aaa\q`.
            // An open string without a fault fails at the full length of the text.
            std::string expected;
            if (!sp.reason.empty()) {
              expected = sp.next_line ? sp.reason + " at line 2 column 0"
                                      : fmt::format("{} at line 1 column {}", sp.reason,
                                                    lead.size() + before + sp.read);
            } else if (closed) {
              expected = "ok: " + std::string(before, 'a') + sp.decoded + std::string(after, 'z');
            } else {
              expected = fmt::format("EOF while parsing a string at line 1 column {}", text.size());
            }
            const std::string got = read_string_every_way(text, as_key);
            // Faults are collected rather than asserted one by one, and at most 20 are kept, so a
            // broken scanner gives a readable report instead of many thousands of lines.
            if (got != expected && faults.size() < 20)
              faults.push_back(fmt::format("{} before {} after {}{}{}: got \"{}\", expected \"{}\"",
                                           sp.name, before, after, as_key ? " as key" : "",
                                           closed ? "" : " open", got, expected));
          }
        }
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
}

TEST(JsonParse, TextEndingInsideAStringSequence) {
  struct Case {
    std::string tail;  // the last bytes of the text, after the filler
    std::string reason;
    std::ptrdiff_t column_from_end;  // the failure's column minus the text's length
  };
  // Offsets are zero where the fault is on the last byte or at the end of the text. With no
  // filler, a quote and E4 B8 make three bytes and the fault is on E4 in column 2, hence -1; F0 9F
  // 98 has one more byte behind its lead, hence -2.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a string", 0},
      {"\\", "EOF while parsing a string", 0},
      {"\\u", "EOF while parsing a string", 0},
      {"\\u00", "EOF while parsing a string", 0},
      {"\\ud83d", "EOF while parsing a string", 0},
      // A lone backslash after a leading surrogate cannot begin its partner.
      {"\\ud83d\\", "lone leading surrogate in hex escape", -1},
      {"\\ud83d\\u", "EOF while parsing a string", 0},
      {"\\ud83d\\udc", "EOF while parsing a string", 0},
      {"\xC3", "invalid unicode code point", 0},
      {"\xE4", "invalid unicode code point", 0},
      {"\xE4\xB8", "invalid unicode code point", -1},
      {"\xF0\x9F\x98", "invalid unicode code point", -2},
      {"\xC3\xA9", "EOF while parsing a string", 0},
      {"\xF0\x9F\x98\x80", "EOF while parsing a string", 0},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      const std::string text = "\"" + std::string(before, 'a') + c.tail;
      SCOPED_TRACE(text);
      // Takes the whole text, because the key form is one byte longer and its column moves with
      // it.
      auto expected = [&](const std::string& whole) {
        return fmt::format("{} at line 1 column {}", c.reason,
                           static_cast<std::ptrdiff_t>(whole.size()) + c.column_from_end);
      };
      EXPECT_EQ(read_string_every_way(text, false), expected(text));
      EXPECT_EQ(read_string_every_way("{" + text, true), expected("{" + text));
    }
  }
}

TEST(JsonParse, StringsOfEveryKindReadBackAsWritten) {
  // Random strings of ASCII, the characters that must be escaped and characters of two,
  // three and four bytes, written by the writer and read back.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "/",
                                           "\x7F",
                                           "\"",
                                           "\\",
                                           std::string("\0", 1),
                                           "\x01",
                                           "\t",
                                           "\n",
                                           "\x1F",
                                           "\xC3\xA9",
                                           "\xE4\xB8\xAD",
                                           "\xF0\x9F\x98\x80",
                                           "\xEF\xBF\xBF",
                                           "0123456789abcdef"};
  // The seed is fixed, so each run draws the same strings and a failure comes back. The 16-byte
  // piece in the list makes long plain runs likely between the characters that need care.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    // From 0 to 47 pieces, so the empty string occurs too, as a value and as a key.
    const std::size_t length = random() % 48;
    for (std::size_t i = 0; i < length; ++i) s += pieces[random() % pieces.size()];
    SCOPED_TRACE(to_compact(Value(s)));
    auto back = parse(to_compact(Value(s)));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(back->is_string());
    EXPECT_EQ(back->as_string(), s);
    // The same string goes through once more as a key and through the pretty writer, as keys and
    // values may be read along different paths.
    Object o;
    o.set(s, Value(round));
    auto object = parse(to_pretty(Value(o)));
    ASSERT_TRUE(object.ok()) << object.error();
    ASSERT_TRUE(object->is_object());
    ASSERT_EQ(object->as_object().size(), 1u);
    EXPECT_EQ(object->as_object().begin()->key, s);
  }
}

TEST(JsonParse, ObjectsOfEverySizeKeepByteOrderAndTheLastOfEqualKeys) {
  // Key pools with keys that are prefixes of others, upper and lower case and non-ASCII,
  // so that equal keys and every ordering occur; objects around the size at which the
  // reader changes its way of sorting (16 members) and beyond.
  const std::vector<std::string> pool = {"",   "a",        "ab",       "abc", "b",
                                         "B",  "\xC3\xA9", "\xC3\x80", "z",   "za",
                                         "Z",  "_",        "a b",      "a\t", "\xE4\xB8\xAD",
                                         "0",  "10",       "9",        "aa",  "ba",
                                         "bb", "c",        "d",        "e",   "f",
                                         "g",  "h",        "i",        "j",   "k",
                                         "l",  "m"};
  std::mt19937 random(7);
  for (std::size_t size = 0; size <= 48; ++size) {
    for (int round = 0; round < 20; ++round) {
      // Keys come from the first `distinct` entries of the pool, between 1 and all 32. A small
      // number forces many repeats: with 1, every key is the empty string and a single member
      // survives.
      const std::size_t distinct = 1 + random() % pool.size();
      std::map<std::string, int> model;  // the last of equal keys wins; byte order
      std::vector<Member> members;
      std::string text = "{";
      for (std::size_t i = 0; i < size; ++i) {
        const std::string& key = pool[random() % distinct];
        // Assigning through the map overwrites an earlier value, and std::string compares its
        // characters as unsigned bytes. The model thus follows both rules under test, last
        // duplicate and byte order, without using the code being tested.
        model[key] = static_cast<int>(i);
        members.push_back(Member{key, Value(static_cast<int>(i))});
        // The separator holds a line feed and spaces, so the input has white space between members
        // that must not show in the compact text.
        if (i > 0) text += ",\n  ";
        append_quoted(text, key);
        text += ": " + std::to_string(i);
      }
      text += "}";
      std::string expected = "{";
      for (const auto& [key, value] : model) {
        if (expected.size() > 1) expected += ",";
        append_quoted(expected, key);
        expected += ":" + std::to_string(value);
      }
      expected += "}";
      SCOPED_TRACE(text);
      auto v = parse(text);
      ASSERT_TRUE(v.ok()) << v.error();
      EXPECT_EQ(to_compact(*v), expected);
      // The same members go through from_members, without any text, and must give the same object.
      // They are moved out here, so this has to stay their last use.
      EXPECT_EQ(to_compact(Value(Object::from_members(std::move(members)))), expected);
      // The same object nested in arrays and objects, beside other members.
      auto nested = parse("[{\"x\":" + text + ",\"y\":[" + text + "," + text + "]}," + text + "]");
      ASSERT_TRUE(nested.ok()) << nested.error();
      EXPECT_EQ(to_compact(*nested), "[{\"x\":" + expected + ",\"y\":[" + expected + "," +
                                         expected + "]}," + expected + "]");
    }
  }
}

// A random value: containers of up to 20 children down to `depth` levels, every kind of
// scalar.
Value random_value(std::mt19937& random, int depth) {
  // Kinds 7 to 9 are the containers. At depth 0 they are left out of the draw, which ends the
  // recursion, since each container passes on depth - 1.
  const unsigned kind = random() % (depth > 0 ? 10 : 7);
  switch (kind) {
    case 0:
      return Value();
    case 1:
      return Value(random() % 2 == 0);
    case 2:
      // The draw is made signed before the subtraction; unsigned arithmetic would wrap round
      // instead of going below zero. The range is -1000000 to 999999.
      return Value(static_cast<std::int64_t>(random() % 2000000) - 1000000);
    case 3:
      return Value((std::uint64_t{random()} << 32) | random());
    case 4: {
      std::uniform_real_distribution<double> real(-1e6, 1e6);
      // The largest product is about 1e306, which is still finite. An infinity would be written as
      // null and could not read back as the same value.
      const double scales[] = {1, 1e-9, 1e12, 1e300, 1e-300};
      return Value(real(random) * scales[random() % 5]);
    }
    case 5:
    case 6: {
      std::string s;
      const std::size_t length = random() % 40;
      for (std::size_t i = 0; i < length; ++i) {
        // Out of 100 draws, 80 give letters, 10 one of six characters that include quotes,
        // backslashes and controls, and 10 a three-byte character, so plain runs are broken up at
        // irregular places.
        const unsigned c = random() % 100;
        s += c < 80   ? std::string(1, static_cast<char>('a' + c % 26))
             : c < 90 ? std::string(1, "\"\\\n\t\x01/"[c % 6])
                      : std::string("\xE4\xB8\xAD");
      }
      return Value(std::move(s));
    }
    case 7:
    case 8: {
      Array a;
      const std::size_t n = random() % 21;
      for (std::size_t i = 0; i < n; ++i) a.push_back(random_value(random, depth - 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      // Up to 20 keys are drawn from 40 names, so a repeated name replaces the earlier value and
      // the object can end up with fewer than n members.
      const std::size_t n = random() % 21;
      for (std::size_t i = 0; i < n; ++i)
        o.set("k" + std::to_string(random() % 40), random_value(random, depth - 1));
      return Value(std::move(o));
    }
  }
}

TEST(JsonParse, ReadsBackWhatTheWritersWriteAtAnyShape) {
  std::mt19937 random(99);
  for (int round = 0; round < 300; ++round) {
    // Depth runs from 1 to 6, far from the reader's nesting limit, so a failure here has another
    // cause than the limit.
    const Value v = random_value(random, 1 + round % 6);
    for (const std::string& text : {to_compact(v), to_pretty(v)}) {
      auto back = parse(text);
      ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
      EXPECT_EQ(*back, v) << text;
      // The records' free-form reader builds the same value.
      auto source = text_source(text);
      // A second way to read the same text: the value is filled in place and has to equal the one
      // that was written, like the parser's result.
      Value read;
      ASSERT_TRUE(source->read_value(read).ok());
      EXPECT_EQ(read, v) << text;
    }
  }
}

TEST(JsonParse, NestsAtMost128LevelsFromTheOuterValue) {
  auto nested = [](std::size_t n, std::string_view inner = "") {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  auto ok = parse(nested(128));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(to_compact(*ok), nested(128));

  // The 129th opening bracket is refused as it is met, so the column equals the level.
  auto deeper = parse(nested(129));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), "recursion limit exceeded at line 1 column 129");

  // Objects count towards the same limit as arrays: the brace inside 128 arrays opens level 129,
  // although it is empty.
  auto object_below = parse(nested(128, "{}"));
  ASSERT_FALSE(object_below.ok());
  EXPECT_EQ(object_below.error(), "recursion limit exceeded at line 1 column 129");
}

// ---------------------------------------------------------------------------------------
// Writers

TEST(JsonWrite, CompactAndPrettyGoldenBytes) {
  // The input has "b" before "a", and the output has them sorted. Empty containers stay on one
  // line in the pretty form at any depth, while those with content put each child on a line of its
  // own, two spaces further in per level.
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
  // A zero byte written inside the literal would end the string built from it, so it is added by
  // itself.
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

TEST(JsonWrite, EscapesAtEveryOffsetOfAScannedWord) {
  // The writer passes over eight plain bytes at a time: each byte to escape, and the plain bytes
  // next to the limits, stand at every offset of a word with the end at every distance after it.
  const std::vector<std::pair<std::string, std::string>> bytes = {{"\"", "\\\""},
                                                                  {"\\", "\\\\"},
                                                                  {std::string("\0", 1), "\\u0000"},
                                                                  {"\x1F", "\\u001f"},
                                                                  {"\n", "\\n"},
                                                                  {" ", " "},
                                                                  {"!", "!"},
                                                                  {"#", "#"},
                                                                  {"[", "["},
                                                                  {"]", "]"},
                                                                  {"\x7F", "\x7F"},
                                                                  {"\xC3\xA9", "\xC3\xA9"},
                                                                  {"\xE2\x80\xA2", "\xE2\x80\xA2"},
                                                                  {"\"\"\\", "\\\"\\\"\\\\"}};
  // The plain neighbours in the table catch limits that are off by one: space follows 0x1F, `!`
  // and `#` enclose the quote, `[` and `]` enclose the backslash. Filler of 0 to 17 bytes on
  // either side covers two words of eight and a byte beyond.
  for (const auto& [raw, quoted] : bytes) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 17; ++after) {
        const std::string text = std::string(before, 'a') + raw + std::string(after, 'z');
        EXPECT_EQ(to_compact(Value(text)),
                  "\"" + std::string(before, 'a') + quoted + std::string(after, 'z') + "\"")
            << quoted << " after " << before << " bytes, before " << after;
      }
    }
  }
}

TEST(JsonWrite, DoublesInShortestFormWithTheExponentRule) {
  struct Case {
    double value;
    std::string text;
  };
  // Plain digits are used from 0.00001 up to but not including 1e16, and an exponent outside that
  // range; zero is plain. So 9999999999999998.0 is written out and 1e16 is not. Plain whole
  // numbers carry `.0`. JSON has no form for NaN or infinity, and they become null.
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
    // The cases written as null are left out, since they read back as null and not as a double.
    if (std::isfinite(c.value)) {
      // The shortest form reads back to the very same double.
      const Value back = parsed(c.text);
      // Holds because the text has a point or an exponent; bare digits such as `90` would come
      // back as an integer.
      ASSERT_TRUE(back.is_double());
      EXPECT_EQ(back.as_double(), c.value);
      // Needed for -0.0, which the comparison above cannot tell from 0.0.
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
  // The second "a" replaces the first, so the surrogate pair is gone from the result.
  // 18446744073709551616 does not fit 64 bits and comes out as the double 1.8446744073709552e19,
  // and `2E-3` as 0.002.
  const Value v = parsed(text);
  const std::string compact = to_compact(v);
  EXPECT_EQ(compact,
            "{\"a\":{\"k\":\"\xC3\xA9\\n\\\"\"},\"f\":false,\"m\":[[],{},[{}]],\"t\":true,"
            "\"z\":[1,-1,1.5,-0.0,1e300,5e-324,18446744073709551615,-9223372036854775808,"
            "1.8446744073709552e19,0.002]}");
  const std::string pretty = to_pretty(v);
  // The first write may change spelling, order and duplicates; from then on nothing may change.
  // Each form is read and written in the other, so neither loses anything the other needs.
  EXPECT_EQ(parsed(compact), v);
  EXPECT_EQ(parsed(pretty), v);
  EXPECT_EQ(to_compact(parsed(pretty)), compact);
  EXPECT_EQ(to_pretty(parsed(compact)), pretty);
}

}  // namespace
}  // namespace ubo::json
