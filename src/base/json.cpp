/*
 * Keeps objects as sorted member lists, copies, compares and frees nested values, and turns them
 * into JSON text. Lookup by binary search, copying and comparison all rest on keys being in
 * strictly ascending order, which from_members establishes and set and erase preserve. Copying and
 * comparing keep pairs of pointers on a work list, and writing keeps a stack of open containers.
 * Text is built by Writer, which appends to one string and places commas and line breaks from a
 * count per open container and a flag set after a key, so begin and end calls must pair up.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ubo::json {

// ---------------------------------------------------------------------------------------
// Object

Object Object::from_members(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  o.normalize();
  return o;
}

void Object::normalize() {
  Member* first = members_.data();
  // Input that is already strictly ordered stays where it is, without a move or an allocation;
  // zero or one member counts as ordered.
  if (ascending(first, first + members_.size())) return;
  // The members move aside first because take_ordered needs an empty output that does not overlap
  // its input.
  std::vector<Member> given = std::move(members_);
  members_.clear();
  take_ordered(given.data(), given.data() + given.size(), members_);
}

bool Object::ascending(const Member* first, const Member* last) {
  for (const Member* m = first; m != last && m + 1 != last; ++m)
    if (!(m->key < m[1].key)) return false;
  // Equal neighbours fail the test above, so true also means that no key occurs twice.
  return true;
}

void Object::take_ordered(Member* first, Member* last, std::vector<Member>& out) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (ascending(first, last)) {
    out.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    return;
  }
  // The positions are sorted rather than the members, so that each member moves once,
  // straight to its place. Objects are mostly small: their positions sort by insertion on
  // the stack, where stable_sort would allocate a buffer.
  constexpr std::size_t small = 16;
  std::size_t on_stack[small];
  std::vector<std::size_t> allocated;
  std::size_t* pos = on_stack;
  if (n > small) {
    allocated.resize(n);
    pos = allocated.data();
  }
  for (std::size_t k = 0; k < n; ++k) pos[k] = k;
  auto less = [first](std::size_t a, std::size_t b) { return first[a].key < first[b].key; };
  if (n <= small) {
    for (std::size_t k = 1; k < n; ++k) {
      const std::size_t moving = pos[k];
      std::size_t j = k;
      // The comparison is strict, so a position stops behind one with an equal key and duplicates
      // stay in the order given. The choice of the last duplicate depends on this.
      for (; j > 0 && less(moving, pos[j - 1]); --j) pos[j] = pos[j - 1];
      pos[j] = moving;
    }
  } else {
    std::stable_sort(pos, pos + n, less);
  }
  // Of equal keys the last one given wins: the stable order puts it last of its run.
  auto wins = [&](std::size_t k) {
    // Looks only at this position and the next, so the moving loop below never compares a key it
    // has already moved away. For keys b, a, b the positions sort to 1, 0, 2; position 0 loses to
    // 2, leaving a and the second b.
    return k + 1 == n || first[pos[k + 1]].key != first[pos[k]].key;
  };
  std::size_t kept = 0;
  // Counting before any move gives the exact capacity to reserve.
  for (std::size_t k = 0; k < n; ++k) kept += wins(k) ? 1 : 0;
  out.reserve(kept);
  for (std::size_t k = 0; k < n; ++k)
    if (wins(k)) out.push_back(std::move(first[pos[k]]));
}

namespace {
// Returns the first member whose key is not less than the one sought, or the end. Callers must
// still check for the end and for equality before using it.
template <class Members>
auto lower_bound_key(Members& m, std::string_view key) {
  // compare() rather than <: clang 14 cannot rewrite a string-to-view < through <=> in a
  // lambda of a template.
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Member& a, std::string_view k) { return a.key.compare(k) < 0; });
}
}  // namespace

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

void Object::set(std::string key, Value value) {
  auto it = lower_bound_key(members_, key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  // The lower bound is the one place where a new key keeps the order. Inserting or erasing shifts
  // later members and may reallocate, so pointers obtained from find earlier must not be kept
  // across it.
  members_.insert(it, Member{std::move(key), std::move(value)});
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

// ---------------------------------------------------------------------------------------
// Value

Value::Value(std::int64_t i) {
  // Zero and above go to the unsigned alternative: 5 is held as uint64 and -5 as int64. Equality
  // compares the type first and depends on this.
  if (i >= 0)
    v_ = static_cast<std::uint64_t>(i);
  else
    v_ = i;
}

namespace {

bool has_children(const Value& v) {
  return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

// Copies the scalar or the container shell of src; children are filled in by the caller.
void copy_shallow(const Value& src, Value& dst,
                  std::vector<std::pair<const Value*, Value*>>& work) {
  if (src.is_array()) {
    const auto& a = src.as_array();
    // The array gets its full size before addresses of its elements are taken. It is not resized
    // afterwards, so the pointers in the work list stay valid while the children are filled in.
    dst = Value(Array(a.size()));
    auto& d = dst.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) work.emplace_back(&a[i], &d[i]);
  } else if (src.is_object()) {
    std::vector<Member> members;
    members.reserve(src.as_object().size());
    for (const auto& m : src.as_object()) members.push_back(Member{m.key, Value()});
    // Keys are already ordered and unique, so from_members keeps them in place.
    dst = Value(Object::from_members(std::move(members)));
    // Both objects hold the same keys in the same order, so walking them side by side pairs each
    // source value with its empty counterpart.
    auto it = dst.as_object().begin();
    for (const auto& m : src.as_object()) work.emplace_back(&m.value, &(it++)->value);
  } else {
    switch (src.type()) {
      case Type::null:
        dst = Value();
        break;
      case Type::boolean:
        dst = Value(src.as_bool());
        break;
      case Type::integer:
        dst = Value(src.as_negative());
        break;
      case Type::unsigned_integer:
        dst = Value(src.as_unsigned());
        break;
      case Type::floating:
        dst = Value(src.as_double());
        break;
      case Type::string:
        dst = Value(src.as_string());
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Children are released by recursion down to this many levels below the value being
// destroyed; containers deeper than that are moved to a list and released from there, so
// the stack stays bounded whatever the nesting.
constexpr int release_recursion = 64;

// Empties v from the bottom up: containers below it are emptied first, so when clear() destroys
// the elements their own destructors find no children and return at once. Depth counts from the
// value the walk began at, and container children found at depth 64 go to the deferred list.
void Value::release_children(Value& v, std::vector<Value>& deferred, int depth) {
  auto take = [&](Value& child) {
    if (!child.holds_container()) return;
    if (depth < release_recursion)
      release_children(child, deferred, depth + 1);
    else
      deferred.push_back(std::move(child));
  };
  if (auto* a = std::get_if<Array>(&v.v_)) {
    for (auto& e : *a) take(e);
    a->clear();
  } else if (auto* o = std::get_if<Object>(&v.v_)) {
    for (auto& m : o->members_) take(m.value);
    o->members_.clear();
  }
}

void Value::release() {
  if (!has_children(*this)) return;
  std::vector<Value> deferred;
  release_children(*this, deferred, 0);
  while (!deferred.empty()) {
    // The value is moved out and popped before the walk, because the walk may append to the list
    // and reallocate it. Its count starts again at depth 0.
    Value v = std::move(deferred.back());
    deferred.pop_back();
    release_children(v, deferred, 0);
  }
}

Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work;
  copy_shallow(other, *this, work);
  while (!work.empty()) {
    // The pair is copied out before the pop, since copy_shallow appends to the same list.
    auto [src, dst] = work.back();
    work.pop_back();
    copy_shallow(*src, *dst, work);
  }
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  // The copy is complete before the old content is touched. If copying throws, this value is
  // unchanged, and other may be a child of the value assigned to. The old content is released with
  // the local copy.
  Value copy(other);
  std::swap(v_, copy.v_);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (!has_children(*this)) {
    // Nothing of the old content can hold `other`, and nothing of it nests.
    v_ = std::move(other.v_);
    return *this;
  }
  // The old content is released by `old`'s destructor, whose recursion is bounded;
  // taking `other` first keeps this safe when other lives inside the old content.
  Value taken(std::move(other));
  // This leaves *this with an emptied container, so the assignment below has nothing nested to
  // destroy. In v = std::move(v.as_array()[0]), the element is already in taken when the old array
  // goes.
  Value old(std::move(*this));
  v_ = std::move(taken.v_);
  return *this;
}

double Value::to_double() const {
  switch (type()) {
    case Type::integer:
      // Integers beyond 2^53 in magnitude may be rounded here. Values that are not numbers give 0.
      return static_cast<double>(as_negative());
    case Type::unsigned_integer:
      return static_cast<double>(as_unsigned());
    case Type::floating:
      return as_double();
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // The kinds must match, so integer 1 and double 1.0 are unequal.
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Type::null:
        break;
      case Type::boolean:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Type::integer:
        if (x->as_negative() != y->as_negative()) return false;
        break;
      case Type::unsigned_integer:
        if (x->as_unsigned() != y->as_unsigned()) return false;
        break;
      case Type::floating:
        // Follows floating-point equality: 0.0 equals -0.0, and a NaN makes the whole comparison
        // false, even of a value with itself.
        if (!(x->as_double() == y->as_double())) return false;
        break;
      case Type::string:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Type::array: {
        const auto& p = x->as_array();
        const auto& q = y->as_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) work.emplace_back(&p[i], &q[i]);
        break;
      }
      case Type::object: {
        const auto& p = x->as_object();
        const auto& q = y->as_object();
        if (p.size() != q.size()) return false;
        // Equal sizes and sorted keys let both objects be walked in step; the first differing key
        // settles the result without a search.
        auto qi = q.begin();
        for (const auto& m : p) {
          if (m.key != qi->key) return false;
          work.emplace_back(&m.value, &qi->value);
          ++qi;
        }
        break;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Writing

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  // Zero is handled apart so that its sign survives.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits with their decimal exponent, then laid out by hand.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  // The value is 0.d1d2d3... * 10^point.
  int length = static_cast<int>(digits.size());
  // For 12.5 the text is 1.25e+01, giving digits 125, exponent 1 and point 2: two digits stand
  // before the decimal point.
  int point = exp10 + 1;
  std::string out;
  if (negative) out.push_back('-');
  // 1e16 has point 17 and 1e-6 has point -5, so both take the exponent form; 1e-5 has point -4 and
  // is still written as 0.00001.
  if (point > 16 || point <= -5) {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(point - 1));
  } else if (point >= length) {
    out.append(digits);
    // For 1500 the digits are 15 and point is 4, so two zeros fill up the whole part, giving
    // 1500.0.
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out.append("0.");
    // For 0.05 the digit is 5 and point is -1, so one zero goes between the decimal point and the
    // digit.
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  }
  return out;
}

namespace {

// Whether one of the eight bytes of `word` is a control character, a quote or a backslash.
bool has_byte_to_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  // Subtracting one sets the top bit of a zero byte by borrowing, and ~v discards bytes that had
  // it set already. A borrow can mark a neighbour wrongly, but only when a real zero byte caused
  // it, so the yes-or-no answer is exact.
  const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  // The same test with 0x20: 0x1F wraps to 0xFF and is caught, while bytes from 0x80 up are masked
  // out, so UTF-8 text passes.
  const bool below_space = ((word - ones * 0x20) & ~word & highs) != 0;
  // The exclusive or turns a byte equal to the quote or backslash into zero.
  return below_space || has_zero(word ^ (ones * '"')) || has_zero(word ^ (ones * '\\'));
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied to out. Plain bytes only advance i; the stretch is
  // appended in one piece when an escape or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight plain bytes at a time are passed over whole.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (has_byte_to_escape(word)) break;
      i += 8;
    }
    // The loop above can stop exactly at the end, where s[i] would be out of range.
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For ab"c this appends ab, the switch adds the escaped quote, and the final append after the
    // loop adds c.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

// Writes what must stand between the previous item and this one. A value after a key needs
// nothing, because key() has already placed the comma and line break and counted the member; a
// value at the top level has no container to separate it in.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  auto& top = levels_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent(levels_.size());
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t i) {
  before_value();
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::floating(double d) {
  before_value();
  out_.append(format_double(d));
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_object() {
  // Must come before the new level is pushed, since the comma and indent belong to the enclosing
  // container.
  before_value();
  out_.push_back('{');
  levels_.push_back({true, 0});
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_.append(pretty_ ? ": " : ":");
  // Set only after before_value has run for the key itself; the next value clears it.
  after_key_ = true;
}

void Writer::end_object() {
  // Needs a matching begin_object, as back() on an empty stack is undefined.
  auto level = levels_.back();
  levels_.pop_back();
  // The level is popped already, so the closing brace lines up with the parent's indent. With a
  // count of 0 no break is written, and the braces stay together.
  if (pretty_ && level.count > 0) newline_indent(levels_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, 0});
}

void Writer::end_array() {
  auto level = levels_.back();
  levels_.pop_back();
  if (pretty_ && level.count > 0) newline_indent(levels_.size());
  out_.push_back(']');
}

void Writer::value(const Value& root) {
  // Each step either writes a value or closes a container; containers are walked with
  // an explicit stack so that depth costs memory, not the call stack.
  struct Step {
    const Value* container;
    std::size_t index;  // next element or member to write
  };
  std::vector<Step> stack;
  // Writes a scalar whole, but for a container only the opening bracket, leaving its content to
  // the loop below.
  auto open = [&](const Value& v) {
    switch (v.type()) {
      case Type::null:
        null();
        break;
      case Type::boolean:
        boolean(v.as_bool());
        break;
      case Type::integer:
        integer(v.as_negative());
        break;
      case Type::unsigned_integer:
        unsigned_integer(v.as_unsigned());
        break;
      case Type::floating:
        floating(v.as_double());
        break;
      case Type::string:
        string(v.as_string());
        break;
      case Type::array:
        begin_array();
        stack.push_back({&v, 0});
        break;
      case Type::object:
        begin_object();
        stack.push_back({&v, 0});
        break;
    }
  };
  // A scalar root leaves the stack empty, and the loop does not run.
  open(root);
  while (!stack.empty()) {
    auto& top = stack.back();
    const Value& c = *top.container;
    if (c.is_array()) {
      const auto& a = c.as_array();
      if (top.index == a.size()) {
        stack.pop_back();
        end_array();
        continue;
      }
      // The index advances before open runs, because open may push and reallocate the stack, after
      // which top is dangling. The next pass fetches it again.
      open(a[top.index++]);
    } else {
      const auto& o = c.as_object();
      if (top.index == o.size()) {
        stack.pop_back();
        end_object();
        continue;
      }
      const auto& m = *(o.begin() + static_cast<std::ptrdiff_t>(top.index++));
      // The key must be written first, so that open finds the flag set and adds no comma before
      // the value.
      key(m.key);
      open(m.value);
    }
  }
}

std::string to_compact(const Value& value) {
  Writer w(false);
  w.value(value);
  return w.take();
}

// An object holding only an empty array under a comes out as three lines: the opening brace, the
// member indented by two spaces with [] on the same line, and the closing brace.
std::string to_pretty(const Value& value) {
  Writer w(true);
  w.value(value);
  return w.take();
}

}  // namespace ubo::json
