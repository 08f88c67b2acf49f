// The readers behind json::parse and the record codecs: a pull reader over JSON text
// and one over a parsed value.
//
// Positions: "line" counts from 1; "column" is the number of bytes of that line read so
// far, the byte at fault included, so the first byte of a line is column 1 and a failure
// before anything on the line was read is column 0 (an empty text fails at line 1 column
// 0). Bytes, not characters, are counted.

#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define UBO_JSON_SSE2 1
#endif

namespace ubo::json {

// Builds values in place: the reader constructs each scalar where it belongs and each
// container once, with its final size.
class ValueBuilder {
 public:
  template <class T, class... Args>
  static T& emplace(Value& v, Args&&... args) {
    return v.v_.emplace<T>(std::forward<Args>(args)...);
  }
  static std::vector<Member>& members(Object& o) { return o.members_; }
  static void take_ordered(Member* first, Member* last, std::vector<Member>& out) {
    Object::take_ordered(first, last, out);
  }
};

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t ones = 0x0101010101010101ull;

// Eight bytes of text as one word, byte k of the text as byte k from the word's low end
// whatever the machine's byte order, so that the lowest flagged byte is the first in the
// text (compilers make this one load).
std::uint64_t load_word(const char* p) {
  std::uint64_t x = 0;
  for (int k = 0; k < 8; ++k) x |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  return x;
}

// The first byte in [p, end) that a string cannot take over as it stands: '"', '\\', a
// control character or, with NonAscii, a byte of 0x80 and up (the start of a sequence to
// check; text known to be UTF-8 needs no such stop); end when there is none. Sixteen bytes
// at a time where SSE2 is there, eight at a time in one 64-bit word otherwise and for what
// is left; the last few bytes one by one.
template <bool NonAscii>
const char* find_special(const char* p, const char* end) {
#ifdef UBO_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: below 0x20 are the control characters and, as negative numbers,
  // every byte of 0x80 and up.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmplt_epi8(x, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // The bytes of 0x80 and up are those with the top bit set.
    if constexpr (!NonAscii) mask &= ~static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    const std::uint64_t x = load_word(p);
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t b = x ^ (ones * '\\');
    // Each term flags the top bit of a byte that is zero (q, b) or below 0x20 (x); a
    // borrow can flag a byte above one truly flagged, never one below it. With NonAscii, x
    // itself flags the bytes of 0x80 and up.
    const std::uint64_t hit =
        (((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x) | (NonAscii ? x : 0)) &
        highs;
    if (hit != 0) return p + std::countr_zero(hit) / 8;
    p += 8;
  }
  while (p != end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (NonAscii && c >= 0x80)) return p;
    ++p;
  }
  return end;
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  unsigned c0 = b(0);
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(b(1)) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) ? 3 : 0;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(b(2)) && cont(b(3)) ? 4 : 0;
  }
  return 0;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_quoted(out, s);
  return out;
}

// Whether an out-of-range literal is too large (rather than too small) for a double.
bool literal_overflows(std::string_view lit) {
  std::size_t i = lit.front() == '-' ? 1 : 0;
  long magnitude = LONG_MIN;  // decimal exponent of the first significant digit
  long int_digits = 0;
  while (i < lit.size() && is_digit(lit[i])) {
    if (magnitude == LONG_MIN && lit[i] != '0') magnitude = int_digits;
    ++int_digits;
    ++i;
  }
  if (magnitude != LONG_MIN) magnitude = int_digits - magnitude - 1;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    long k = 0;
    while (i < lit.size() && is_digit(lit[i])) {
      ++k;
      if (magnitude == LONG_MIN && lit[i] != '0') magnitude = -k;
      ++i;
    }
  }
  long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
    while (i < lit.size()) {
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  return magnitude != LONG_MIN && magnitude + exp >= 0;
}

// ---------------------------------------------------------------------------------------

class TextSource final : public Source {
 public:
  // `checked_utf8`: the whole text is known to be well-formed UTF-8.
  TextSource(std::string_view text, bool checked_utf8) : t_(text), checked_utf8_(checked_utf8) {}
  // Over members kept aside from an object of `text` that has been read to its end.
  TextSource(std::string_view text, bool checked_utf8, std::vector<AsideMember> kept,
             std::size_t depth_base)
      : t_(text),
        checked_utf8_(checked_utf8),
        depth_base_(depth_base),
        aside_(true),
        kept_(std::move(kept)) {}

  Result<Shape> peek() override {
    if (at_virtual_top()) return Shape::object;
    skip_ws();
    if (p_ >= t_.size()) return at("EOF while parsing a value");
    switch (t_[p_]) {
      case 'n':
        return Shape::null;
      case 't':
      case 'f':
        return Shape::boolean;
      case '"':
        return Shape::string;
      case '[':
        return Shape::array;
      case '{':
        return Shape::object;
      default:
        if (t_[p_] == '-' || is_digit(t_[p_])) return Shape::number;
        ++p_;
        return at("expected value");
    }
  }

  Status read_null() override { return literal("null"); }

  Status read_bool(bool& out) override {
    out = t_[p_] == 't';
    return literal(out ? "true" : "false");
  }

  Status read_number(Number& out) override {
    std::size_t start = p_;
    bool negative = t_[p_] == '-';
    if (negative) ++p_;
    if (p_ >= t_.size()) return at("EOF while parsing a value");
    if (t_[p_] == '0') {
      ++p_;
      if (p_ < t_.size() && is_digit(t_[p_])) {
        ++p_;
        return at("invalid number");
      }
    } else if (is_digit(t_[p_])) {
      while (p_ < t_.size() && is_digit(t_[p_])) ++p_;
    } else {
      ++p_;
      return at("invalid number");
    }
    std::size_t int_end = p_;
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (auto st = digits(); !st) return st;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (auto st = digits(); !st) return st;
    }
    if (!is_float) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
        unsigned d = static_cast<unsigned>(t_[i] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (!overflow && !negative) {
        out.kind = Number::Kind::positive;
        out.positive = magnitude;
        return {};
      }
      if (!overflow && negative && magnitude <= (1ull << 63)) {
        if (magnitude == 0) {
          out.kind = Number::Kind::positive;
          out.positive = 0;
        } else {
          out.kind = Number::Kind::negative;
          out.negative = magnitude == (1ull << 63) ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
        }
        return {};
      }
      // Too large for both integer types: held as a double.
    }
    std::string_view lit = t_.substr(start, p_ - start);
    double d = 0;
    auto res = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      if (literal_overflows(lit)) return at("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
      return at("invalid number");
    }
    out.kind = Number::Kind::floating;
    out.floating = d;
    return {};
  }

  Status read_string(std::string& out) override {
    std::string_view text;
    UBO_TRY(scan_string(text, true));
    assign_exact(out, text);
    return {};
  }

  Status read_value(Value& out) override { return walk<true>(&out); }
  Status skip_value() override { return walk<false>(nullptr); }

  Result<std::string> unexpected() override {
    UBO_ASSIGN_OR_RETURN(auto shape, peek());
    switch (shape) {
      case Shape::null:
        UBO_TRY(read_null());
        return std::string("null");
      case Shape::boolean: {
        bool b = false;
        UBO_TRY(read_bool(b));
        return fmt::format("boolean `{}`", b);
      }
      case Shape::number: {
        Number n;
        UBO_TRY(read_number(n));
        return describe(n);
      }
      case Shape::string: {
        std::string s;
        UBO_TRY(read_string(s));
        return describe_string(s);
      }
      case Shape::array:
        ++p_;
        return std::string("sequence");
      case Shape::object:
        ++p_;
        return std::string("map");
    }
    return std::string("value");
  }

  Status begin_array() override {
    if (depth() + 1 > max_depth) {
      ++p_;
      return at("recursion limit exceeded");
    }
    ++p_;
    frames_.push_back({false, true});
    return {};
  }

  Result<bool> next_element() override {
    auto more = array_next(frames_.back().first);
    if (more && !*more) frames_.pop_back();
    return more;
  }

  Status end_record_array(std::size_t fields) override {
    if (aside_) {
      std::size_t total = fields;
      for (;;) {
        UBO_ASSIGN_OR_RETURN(auto more, next_element());
        if (!more) break;
        if (auto st = skip_value(); !st) return st;
        ++total;
      }
      if (total == fields) return {};
      return at(fmt::format("invalid length {}, expected {} element{} in sequence", total, fields,
                            fields == 1 ? "" : "s"));
    }
    skip_ws();
    if (p_ >= t_.size()) return at("EOF while parsing a list");
    char c = t_[p_++];
    if (c == ']') {
      frames_.pop_back();
      return {};
    }
    if (c == ',') {
      skip_ws();
      if (p_ < t_.size() && t_[p_] == ']') {
        ++p_;
        return at("trailing comma");
      }
    }
    return at("trailing characters");
  }

  Status begin_object() override {
    if (at_virtual_top()) {
      virtual_begun_ = true;
      frames_.push_back({true, true, true});
      return {};
    }
    if (depth() + 1 > max_depth) {
      ++p_;
      return at("recursion limit exceeded");
    }
    ++p_;
    frames_.push_back({true, true});
    return {};
  }

  Result<bool> next_key(std::string& key) override {
    auto& frame = frames_.back();
    if (frame.aside_top) {
      if (kept_next_ == kept_.size()) {
        frames_.pop_back();
        return false;
      }
      auto& member = kept_[kept_next_++];
      key = member.key;
      p_ = member.offset;
      return true;
    }
    std::string_view text;
    auto more = object_next(frame.first, text, true);
    if (!more) return more;
    if (*more)
      key.assign(text);
    else
      frames_.pop_back();
    return more;
  }

  Status keep_aside(std::vector<AsideMember>& kept, std::string key) override {
    skip_ws();
    kept.push_back(AsideMember{std::move(key), p_, nullptr});
    return skip_value();
  }

  std::unique_ptr<Source> aside_source(std::vector<AsideMember> kept) override {
    return std::make_unique<TextSource>(t_, checked_utf8_, std::move(kept), depth());
  }

  Error error(std::string message) override { return at(std::move(message)); }

  Status finish() override {
    if (aside_) return {};
    skip_ws();
    if (p_ < t_.size()) {
      ++p_;
      return at("trailing characters");
    }
    return {};
  }

 private:
  struct Frame {
    bool object;
    bool first;
    bool aside_top = false;
  };
  struct Open {
    bool object;
    bool first;
    std::size_t base;  // where its children start in members_ or values_
  };

  bool at_virtual_top() const { return aside_ && !virtual_begun_; }
  std::size_t depth() const { return depth_base_ + frames_.size(); }

  void skip_ws() {
    if (p_ < t_.size() && is_ws(t_[p_])) skip_ws_run();
  }

  void skip_ws_run() {
    const char* p = t_.data() + p_ + 1;
    const char* const end = t_.data() + t_.size();
    // Indentation comes in runs of spaces: eight at a time.
    while (end - p >= 8 && load_word(p) == ones * ' ') p += 8;
    while (p != end && is_ws(*p)) ++p;
    p_ = static_cast<std::size_t>(p - t_.data());
  }

  Error at(std::string message) const {
    if (aside_) return Error{std::move(message)};
    std::size_t end = std::min(p_, t_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (t_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error{fmt::format("{} at line {} column {}", message, line, end - line_start)};
  }

  Status literal(std::string_view word) {
    if (t_.size() - p_ >= word.size() && t_.compare(p_, word.size(), word) == 0) {
      p_ += word.size();
      return {};
    }
    // Where it goes wrong, byte by byte.
    for (char c : word) {
      if (p_ >= t_.size()) return at("EOF while parsing a value");
      if (t_[p_++] != c) return at("expected ident");
    }
    return {};
  }

  Status digits() {
    if (p_ >= t_.size()) return at("EOF while parsing a value");
    if (!is_digit(t_[p_])) {
      ++p_;
      return at("invalid number");
    }
    while (p_ < t_.size() && is_digit(t_[p_])) ++p_;
    return {};
  }

  // At the opening quote: checks the string and moves past it. With `keep`, `text` is
  // then its content: a view of the document when it holds no escape, else of decoded_.
  Status scan_string(std::string_view& text, bool keep) {
    const char* const begin = t_.data();
    const char* const end = begin + t_.size();
    const char* p = begin + p_ + 1;
    const char* run = p;  // start of the bytes not yet copied to decoded_
    bool decoding = false;
    for (;;) {
      p = checked_utf8_ ? find_special<false>(p, end) : find_special<true>(p, end);
      if (p == end) {
        p_ = t_.size();
        return at("EOF while parsing a string");
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (decoding) {
          decoded_.append(run, p);
          text = decoded_;
        } else {
          text = std::string_view(run, static_cast<std::size_t>(p - run));
        }
        p_ = static_cast<std::size_t>(p - begin) + 1;
        return {};
      }
      if (c == '\\') {
        if (keep) {
          if (!decoding) decoded_.clear();
          decoding = true;
          decoded_.append(run, p);
        }
        p_ = static_cast<std::size_t>(p - begin) + 1;
        if (auto st = escape(keep ? &decoded_ : nullptr); !st) return st;
        p = run = begin + p_;
        continue;
      }
      if (c < 0x20) {
        p_ = static_cast<std::size_t>(p - begin) + 1;
        return at("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // A byte of 0x80 and up, met only in text not known to be UTF-8.
      const std::size_t n = utf8_sequence(t_, static_cast<std::size_t>(p - begin));
      if (n == 0) {
        p_ = static_cast<std::size_t>(p - begin) + 1;
        return at("invalid unicode code point");
      }
      p += n;
    }
  }

  // Gives out exactly text, its buffer no larger than it needs (a grown buffer is kept
  // for reuse; a fresh one is allocated to size).
  static void assign_exact(std::string& out, std::string_view text) {
    if (text.size() <= out.capacity())
      out.assign(text);
    else
      out = std::string(text);
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= t_.size()) return at("EOF while parsing a string");
      int h = base::hex_digit_value(t_[p_++]);
      if (h < 0) return at("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // After the backslash.
  Status escape(std::string* out) {
    if (p_ >= t_.size()) return at("EOF while parsing a string");
    char c = t_[p_++];
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        UBO_ASSIGN_OR_RETURN(auto hi, hex4());
        std::uint32_t cp = hi;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return at("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') {
            if (p_ >= t_.size()) return at("EOF while parsing a string");
            return at("lone leading surrogate in hex escape");
          }
          p_ += 2;
          UBO_ASSIGN_OR_RETURN(auto lo, hex4());
          if (lo < 0xDC00 || lo > 0xDFFF) return at("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) base::append_utf8(*out, cp);
        return {};
      }
      default:
        return at("invalid escape");
    }
    if (out) out->push_back(plain);
    return {};
  }

  // Moves to the next element of an array; false consumes "]".
  Result<bool> array_next(bool& first) {
    skip_ws();
    if (p_ >= t_.size()) return at("EOF while parsing a list");
    if (t_[p_] == ']') {
      ++p_;
      return false;
    }
    if (!first) {
      if (t_[p_] != ',') {
        ++p_;
        return at("expected `,` or `]`");
      }
      ++p_;
      skip_ws();
      if (p_ < t_.size() && t_[p_] == ']') {
        ++p_;
        return at("trailing comma");
      }
    }
    first = false;
    return true;
  }

  // Moves to the next member of an object and past its key and colon; false consumes "}".
  // With `keep`, `key` is the member's key (see scan_string).
  Result<bool> object_next(bool& first, std::string_view& key, bool keep) {
    skip_ws();
    if (p_ >= t_.size()) return at("EOF while parsing an object");
    if (t_[p_] == '}') {
      ++p_;
      return false;
    }
    if (!first) {
      if (t_[p_] != ',') {
        ++p_;
        return at("expected `,` or `}`");
      }
      ++p_;
      skip_ws();
      if (p_ >= t_.size()) return at("EOF while parsing an object");
      if (t_[p_] == '}') {
        ++p_;
        return at("trailing comma");
      }
    }
    first = false;
    if (t_[p_] != '"') {
      ++p_;
      return at("key must be a string");
    }
    UBO_TRY(scan_string(key, keep));
    skip_ws();
    if (p_ >= t_.size()) return at("EOF while parsing an object");
    if (t_[p_] != ':') {
      ++p_;
      return at("expected `:`");
    }
    ++p_;
    return {true};
  }

  // Reads one whole value into *out (Keep), or only checks it (skipping, which has no
  // depth limit). Nested containers use an explicit stack: the elements and members of
  // the open containers wait in values_ and members_, and a container is built once it
  // closes, with its final size.
  template <bool Keep>
  Status walk(Value* out) {
    open_.clear();
    if constexpr (Keep) {
      values_.clear();
      members_.clear();
    }
    Value root;
    auto slot = [&]() -> Value& { return next_slot(root); };
    for (;;) {
      UBO_ASSIGN_OR_RETURN(const Shape shape, peek());
      switch (shape) {
        case Shape::null:
          UBO_TRY(read_null());
          break;
        case Shape::boolean: {
          bool b = false;
          UBO_TRY(read_bool(b));
          if constexpr (Keep) ValueBuilder::emplace<bool>(slot(), b);
          break;
        }
        case Shape::number: {
          Number n;
          UBO_TRY(read_number(n));
          if constexpr (Keep) {
            Value& v = slot();
            if (n.kind == Number::Kind::positive)
              ValueBuilder::emplace<std::uint64_t>(v, n.positive);
            else if (n.kind == Number::Kind::negative)
              ValueBuilder::emplace<std::int64_t>(v, n.negative);
            else
              ValueBuilder::emplace<double>(v, n.floating);
          }
          break;
        }
        case Shape::string: {
          std::string_view text;
          UBO_TRY(scan_string(text, Keep));
          if constexpr (Keep) ValueBuilder::emplace<std::string>(slot(), text);
          break;
        }
        case Shape::array:
        case Shape::object: {
          const bool object = shape == Shape::object;
          if (Keep && depth() + open_.size() + 1 > static_cast<std::size_t>(max_depth)) {
            ++p_;
            return at("recursion limit exceeded");
          }
          ++p_;
          open_.push_back({object, true, object ? members_.size() : values_.size()});
          break;
        }
      }
      // Find where the next value goes, closing finished containers on the way.
      for (;;) {
        if (open_.empty()) {
          if constexpr (Keep) *out = std::move(root);
          return {};
        }
        auto& top = open_.back();
        if (top.object) {
          std::string_view key;
          UBO_ASSIGN_OR_RETURN(const bool more, object_next(top.first, key, Keep));
          if (more) {
            if constexpr (Keep) members_.push_back(Member{std::string(key), Value()});
            break;
          }
        } else {
          UBO_ASSIGN_OR_RETURN(const bool more, array_next(top.first));
          if (more) {
            if constexpr (Keep) values_.emplace_back();
            break;
          }
        }
        const Open done = top;
        open_.pop_back();
        if constexpr (Keep) close(done, root);
      }
    }
  }

  // Where the value being read goes: the root, or the newest member or element of the
  // innermost open container.
  Value& next_slot(Value& root) {
    if (open_.empty()) return root;
    return open_.back().object ? members_.back().value : values_.back();
  }

  // Builds the container that `done` has read from its waiting children, which leave
  // the queue, and puts it where it goes.
  void close(const Open& done, Value& root) {
    if (done.object) {
      Object object;
      ValueBuilder::take_ordered(members_.data() + done.base, members_.data() + members_.size(),
                                 ValueBuilder::members(object));
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(done.base), members_.end());
      ValueBuilder::emplace<Object>(next_slot(root), std::move(object));
    } else {
      const auto first = values_.begin() + static_cast<std::ptrdiff_t>(done.base);
      Array array(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
      values_.erase(first, values_.end());
      ValueBuilder::emplace<Array>(next_slot(root), std::move(array));
    }
  }

  std::string_view t_;
  // Whether t_ is known to be well-formed UTF-8, so that strings need no check of their own.
  bool checked_utf8_ = false;
  std::size_t p_ = 0;
  std::vector<Frame> frames_;
  std::size_t depth_base_ = 0;
  bool aside_ = false;
  bool virtual_begun_ = false;
  std::vector<AsideMember> kept_;
  std::size_t kept_next_ = 0;
  // The walk's open containers and their children so far, kept between walks for their
  // buffers.
  std::vector<Open> open_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  // Strings with escapes are decoded here.
  std::string decoded_;
};

// ---------------------------------------------------------------------------------------

class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : cur_(&root) {}
  explicit ValueSource(std::vector<AsideMember> kept) : aside_(true), kept_(std::move(kept)) {}

  Result<Shape> peek() override {
    if (aside_ && !virtual_begun_) return Shape::object;
    switch (cur_->type()) {
      case Type::null:
        return Shape::null;
      case Type::boolean:
        return Shape::boolean;
      case Type::integer:
      case Type::unsigned_integer:
      case Type::floating:
        return Shape::number;
      case Type::string:
        return Shape::string;
      case Type::array:
        return Shape::array;
      case Type::object:
        return Shape::object;
    }
    return Shape::null;
  }

  Status read_null() override { return {}; }
  Status read_bool(bool& out) override {
    out = cur_->as_bool();
    return {};
  }
  Status read_number(Number& out) override {
    switch (cur_->type()) {
      case Type::integer:
        out.kind = Number::Kind::negative;
        out.negative = cur_->as_negative();
        break;
      case Type::unsigned_integer:
        out.kind = Number::Kind::positive;
        out.positive = cur_->as_unsigned();
        break;
      default:
        out.kind = Number::Kind::floating;
        out.floating = cur_->as_double();
    }
    return {};
  }
  Status read_string(std::string& out) override {
    out = cur_->as_string();
    return {};
  }
  Status read_value(Value& out) override {
    out = *cur_;
    return {};
  }
  Status skip_value() override { return {}; }
  Result<std::string> unexpected() override { return describe(*cur_); }

  Status begin_array() override {
    frames_.push_back({cur_, 0});
    return {};
  }
  Result<bool> next_element() override {
    auto& f = frames_.back();
    const auto& a = f.container->as_array();
    if (f.index == a.size()) {
      frames_.pop_back();
      return false;
    }
    cur_ = &a[f.index++];
    return true;
  }
  Status end_record_array(std::size_t fields) override {
    auto f = frames_.back();
    frames_.pop_back();
    std::size_t total = f.container->as_array().size();
    if (f.index == total) return {};
    if (aside_)
      return fail("invalid length {}, expected {} element{} in sequence", total, fields,
                  fields == 1 ? "" : "s");
    return fail("invalid length {}, expected fewer elements in array", total);
  }

  Status begin_object() override {
    if (aside_ && !virtual_begun_) {
      virtual_begun_ = true;
      frames_.push_back({nullptr, 0});
      return {};
    }
    frames_.push_back({cur_, 0});
    return {};
  }
  Result<bool> next_key(std::string& key) override {
    auto& f = frames_.back();
    if (!f.container) {
      if (f.index == kept_.size()) {
        frames_.pop_back();
        return false;
      }
      const auto& m = kept_[f.index++];
      key = m.key;
      cur_ = m.value;
      return true;
    }
    const auto& o = f.container->as_object();
    if (f.index == o.size()) {
      frames_.pop_back();
      return false;
    }
    const auto& m = *(o.begin() + static_cast<std::ptrdiff_t>(f.index++));
    key = m.key;
    cur_ = &m.value;
    return true;
  }

  Status keep_aside(std::vector<AsideMember>& kept, std::string key) override {
    kept.push_back(AsideMember{std::move(key), 0, cur_});
    return {};
  }
  std::unique_ptr<Source> aside_source(std::vector<AsideMember> kept) override {
    return std::make_unique<ValueSource>(std::move(kept));
  }

  Error error(std::string message) override { return Error{std::move(message)}; }
  Status finish() override { return {}; }

 private:
  struct Frame {
    const Value* container;  // null: the members kept aside
    std::size_t index;
  };
  const Value* cur_ = nullptr;
  std::vector<Frame> frames_;
  bool aside_ = false;
  bool virtual_begun_ = false;
  std::vector<AsideMember> kept_;
};

// Reads a number and hands it to `judge`, which gives the failure text or nothing.
template <class Judge>
Status read_judged(Source& src, std::string_view expected, Judge judge) {
  UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
  if (shape != Shape::number) return type_error(src, expected);
  Number n;
  if (auto st = src.read_number(n); !st) return st;
  if (n.kind == Number::Kind::floating && expected != "f64")
    return src.error(fmt::format("invalid type: {}, expected {}", describe(n), expected));
  if (!judge(n))
    return src.error(fmt::format("invalid value: {}, expected {}", describe(n), expected));
  return {};
}

}  // namespace

std::unique_ptr<Source> text_source(std::string_view text) {
  return std::make_unique<TextSource>(text, false);
}

std::unique_ptr<Source> text_source(CheckedUtf8 text) {
  return std::make_unique<TextSource>(text.text, true);
}

std::unique_ptr<Source> value_source(const Value& value) {
  return std::make_unique<ValueSource>(value);
}

Result<Value> parse(std::string_view text) {
  TextSource src(text, false);
  Value out;
  UBO_TRY(src.read_value(out));
  UBO_TRY(src.finish());
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::positive:
      return fmt::format("integer `{}`", n.positive);
    case Number::Kind::negative:
      return fmt::format("integer `{}`", n.negative);
    case Number::Kind::floating:
      return fmt::format("floating point `{}`", format_double(n.floating));
  }
  return {};
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", v.as_bool());
    case Type::integer:
      return fmt::format("integer `{}`", v.as_negative());
    case Type::unsigned_integer:
      return fmt::format("integer `{}`", v.as_unsigned());
    case Type::floating:
      return fmt::format("floating point `{}`", format_double(v.as_double()));
    case Type::string:
      return describe_string(v.as_string());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
  }
  return {};
}

Error type_error(Source& src, std::string_view expected) {
  UBO_ASSIGN_OR_RETURN(auto what, src.unexpected());
  return src.error(fmt::format("invalid type: {}, expected {}", what, expected));
}

Status read_u8(Source& src, std::uint8_t& out) {
  return read_judged(src, "u8", [&](const Number& n) {
    if (n.kind != Number::Kind::positive || n.positive > 0xFFull) return false;
    out = static_cast<std::uint8_t>(n.positive);
    return true;
  });
}

Status read_u16(Source& src, std::uint16_t& out) {
  return read_judged(src, "u16", [&](const Number& n) {
    if (n.kind != Number::Kind::positive || n.positive > 0xFFFFull) return false;
    out = static_cast<std::uint16_t>(n.positive);
    return true;
  });
}

Status read_u32(Source& src, std::uint32_t& out) {
  return read_judged(src, "u32", [&](const Number& n) {
    if (n.kind != Number::Kind::positive || n.positive > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(n.positive);
    return true;
  });
}

Status read_i64(Source& src, std::int64_t& out) {
  return read_judged(src, "i64", [&](const Number& n) {
    if (n.kind == Number::Kind::negative) {
      out = n.negative;
      return true;
    }
    if (n.positive > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = static_cast<std::int64_t>(n.positive);
    return true;
  });
}

Status read_u64(Source& src, std::uint64_t& out) {
  return read_judged(src, "u64", [&](const Number& n) {
    if (n.kind != Number::Kind::positive) return false;
    out = n.positive;
    return true;
  });
}

Status read_f64(Source& src, double& out) {
  return read_judged(src, "f64", [&](const Number& n) {
    switch (n.kind) {
      case Number::Kind::positive:
        out = static_cast<double>(n.positive);
        break;
      case Number::Kind::negative:
        out = static_cast<double>(n.negative);
        break;
      case Number::Kind::floating:
        out = n.floating;
        break;
    }
    return true;
  });
}

}  // namespace ubo::json
