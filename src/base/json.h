// The launcher's one JSON implementation: the value type, the strict text reader and
// the compact and pretty writers. Record codecs (json_record.h) build on the same
// reader and writer.
//
// Value: null, boolean, signed or unsigned 64-bit integer, double, string, array, or an
// object whose members are kept in ascending byte order of key (the last of duplicate
// keys wins). Integers are normalised: a non-negative integer is always held unsigned,
// so equal numbers compare equal whichever way they were built. Copying, comparing and
// writing a value never recurse, and destroying one recurses at most a fixed number of
// levels (deeper containers are taken apart with an explicit list), so hostile nesting
// cannot overflow the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ubo::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Every member function of Object that touches its members is defined after Member is
// complete (below Member), never inside the class: a compiler may instantiate the vector's
// members where a body stands, and Member is still incomplete there.
class Object {
 public:
  Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Takes members in any order; sorts them by key and keeps the last of equal keys.
  static Object from_members(std::vector<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces, keeping the key order.
  void set(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const Member* begin() const;
  const Member* end() const;
  Member* begin();
  Member* end();

 private:
  friend class Value;
  friend class ValueBuilder;
  void normalize();
  // Whether the keys of [first, last) ascend strictly (ordered, no key twice).
  static bool ascending(const Member* first, const Member* last);
  // Moves [first, last) into the empty `out` in ascending key order, keeping the last of
  // equal keys, each member moved once; `out` is given the capacity it needs and no more.
  static void take_ordered(Member* first, Member* last, std::vector<Member>& out);
  std::vector<Member> members_;
};

enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i);
  Value(std::uint64_t u) : v_(u) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  // Any integer literal: held as i64 when negative, as u64 otherwise.
  bool is_integer() const { return type() == Type::integer || type() == Type::unsigned_integer; }
  bool is_double() const { return type() == Type::floating; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  bool as_bool() const { return std::get<bool>(v_); }
  // Only for negative integers; see is_integer().
  std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Any number as a double.
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr for other kinds or a missing key.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class ValueBuilder;
  bool holds_container() const { return v_.index() >= static_cast<std::size_t>(Type::array); }
  // Empties a container whose children may themselves hold containers, in one walk.
  void release();
  static void release_children(Value& v, std::vector<Value>& deferred, int depth);
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Object::Object() = default;
inline Object::Object(const Object& other) = default;
inline Object::Object(Object&& other) noexcept = default;
inline Object& Object::operator=(const Object& other) = default;
inline Object& Object::operator=(Object&& other) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline const Member* Object::begin() const { return members_.data(); }
inline const Member* Object::end() const { return members_.data() + members_.size(); }
inline Member* Object::begin() { return members_.data(); }
inline Member* Object::end() { return members_.data() + members_.size(); }
inline Value::Value(Object o) : v_(std::move(o)) {}
// Inline so that the common case, a value without children, costs one test.
inline Value::~Value() {
  if (holds_container()) release();
}

// The deepest nesting of arrays and objects that the readers accept, counted from the
// outermost value (which is level 1).
inline constexpr int max_depth = 128;

// Reads one JSON text: UTF-8, standard JSON only, white space (space, tab, CR, LF)
// around the value, nothing after it. Failures read "{reason} at line {} column {}".
Result<Value> parse(std::string_view text);

// Writers. Strings escape only what JSON requires (" \ and control characters); "/",
// U+007F and non-ASCII text are written as they are. Doubles use the shortest form that
// reads back the same, with ".0" on whole values, exponent form below 1e-5 and from 1e16
// up; non-finite doubles are written as null.
std::string to_compact(const Value& value);
// Two-space indent, LF line ends, "[]" and "{}" for empty containers, no line break at
// the end.
std::string to_pretty(const Value& value);

// The text of a double as the writers put it ("90.0", "1e-7", "-0.0").
std::string format_double(double d);

// Streaming writer for records and values.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void floating(double d);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void newline_indent(std::size_t level);

  struct Level {
    bool object;
    std::size_t count;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

// Appends s as a quoted JSON string with the writers' escapes.
void append_quoted(std::string& out, std::string_view s);

}  // namespace ubo::json
