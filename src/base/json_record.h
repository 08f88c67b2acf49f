// Record codecs: a record is declared once as a field table (key, member, presence) and
// that one declaration reads the record from JSON text (store files, manifests) or from
// a parsed value (command arguments), in object or array form, and writes it compact or
// pretty in declared order.
//
// Reading rules shared by every record:
// - object form: keys match exactly, a field's own key or one of its aliases; unknown
//   keys are skipped (their values may nest to any depth) and dropped, or, in a record
//   that denies them, refused where they are met ("unknown field `{}`, expected one of
//   `a`, `b`", every accepted key in declared order with aliases right after their
//   field; "unknown field `{}`, there are no fields" for a record without any); a field
//   given twice, under any of its keys, is refused ("duplicate field `{}`" with the
//   field's own key; a parsed object can repeat a field only through an alias); a wrong
//   value is reported where it is met, so before any missing key; once the object
//   closes, the first missing required key in declared order is reported ("missing
//   field `{}`"); null is accepted only by optional fields and by free-form values.
// - array form: positions are read and checked in declared order; positions after the
//   end take their defaults, and a required position that is not reached gives
//   "invalid length {position}, expected struct X with N elements"; more elements than
//   fields are refused after the record's own positions were read: "trailing
//   characters" in text, "invalid length {len}, expected fewer elements in array" from a
//   parsed value, "invalid length {len}, expected {N} elements in sequence" for members
//   that a flattening record set aside.
// - text members are met in document order, parsed objects in ascending key order.
// - values that a record reads nest at most max_depth levels, counted from the outer
//   value; messages from text end with " at line {} column {}".
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ubo::json {

enum class Shape { null, boolean, number, string, array, object };

struct Number {
  enum class Kind { negative, positive, floating };
  Kind kind = Kind::positive;
  std::int64_t negative = 0;   // kind negative
  std::uint64_t positive = 0;  // kind positive
  double floating = 0;         // kind floating
};

// A member that a flattening record keeps aside while it reads its own fields.
struct AsideMember {
  std::string key;
  std::size_t offset = 0;        // text sources: where the value starts
  const Value* value = nullptr;  // value sources
};

// One JSON value being read, either from text or from a parsed value. Every call reads
// or looks at "the next value"; containers are entered with begin_* and walked with
// next_*. Failures are reported through error(), which adds the position for text.
class Source {
 public:
  virtual ~Source() = default;

  // Kind of the next value; for text, syntax faults and the end of text fail here.
  virtual Result<Shape> peek() = 0;
  virtual Status read_null() = 0;
  virtual Status read_bool(bool& out) = 0;
  virtual Status read_number(Number& out) = 0;
  virtual Status read_string(std::string& out) = 0;
  virtual Status read_value(Value& out) = 0;
  // Skips the next value whatever it holds, without a depth limit.
  virtual Status skip_value() = 0;
  // Describes the next value as a type fault names it ("integer `5`", "map") and
  // consumes what that takes.
  virtual Result<std::string> unexpected() = 0;

  virtual Status begin_array() = 0;
  // Whether another element follows; false consumes the end of the array.
  virtual Result<bool> next_element() = 0;
  // After a record read its fields from an array that still holds elements.
  virtual Status end_record_array(std::size_t fields) = 0;

  virtual Status begin_object() = 0;
  // The next member's key, its value being next; false consumes the end of the object.
  virtual Result<bool> next_key(std::string& key) = 0;

  // Keeps the next value (under key) aside and moves past it.
  virtual Status keep_aside(std::vector<AsideMember>& kept, std::string key) = 0;
  // A source over the kept members as one object, in the order they were kept. Its
  // failures carry no position; the reader adds its own through error().
  virtual std::unique_ptr<Source> aside_source(std::vector<AsideMember> kept) = 0;

  virtual Error error(std::string message) = 0;
  // After the top-level value: only white space may follow in text.
  virtual Status finish() = 0;
};

// Text that its owner has checked to be well-formed UTF-8 throughout, as a store read checks
// a file's whole text before it is parsed. A reader of it takes the bytes of its strings as
// they stand instead of checking each string again; everything else reads as for any text.
struct CheckedUtf8 {
  std::string_view text;
};

std::unique_ptr<Source> text_source(std::string_view text);
std::unique_ptr<Source> text_source(CheckedUtf8 text);
std::unique_ptr<Source> value_source(const Value& value);

// The description of a parsed value as type faults name it.
std::string describe(const Value& value);
std::string describe(const Number& number);

// "invalid type: {what was met}, expected {expected}"
Error type_error(Source& src, std::string_view expected);

template <class T, class Enable = void>
struct Codec;

// ---------------------------------------------------------------------------------------
// Scalar codecs.

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Status read(Source& src, std::string& out) {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape != Shape::string) return type_error(src, "a string");
    return src.read_string(out);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Status read(Source& src, bool& out) {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape != Shape::boolean) return type_error(src, "a boolean");
    return src.read_bool(out);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Integers and doubles share one reader: the number is read whole, then judged.
Status read_u8(Source& src, std::uint8_t& out);
Status read_u16(Source& src, std::uint16_t& out);
Status read_u32(Source& src, std::uint32_t& out);
Status read_i64(Source& src, std::int64_t& out);
Status read_u64(Source& src, std::uint64_t& out);
Status read_f64(Source& src, double& out);

template <>
struct Codec<std::uint8_t> {
  static std::string expected() { return "u8"; }
  static Status read(Source& src, std::uint8_t& out) { return read_u8(src, out); }
  static void write(Writer& w, std::uint8_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<std::uint16_t> {
  static std::string expected() { return "u16"; }
  static Status read(Source& src, std::uint16_t& out) { return read_u16(src, out); }
  static void write(Writer& w, std::uint16_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<std::uint32_t> {
  static std::string expected() { return "u32"; }
  static Status read(Source& src, std::uint32_t& out) { return read_u32(src, out); }
  static void write(Writer& w, std::uint32_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<std::int64_t> {
  static std::string expected() { return "i64"; }
  static Status read(Source& src, std::int64_t& out) { return read_i64(src, out); }
  static void write(Writer& w, std::int64_t v) { w.integer(v); }
};

template <>
struct Codec<std::uint64_t> {
  static std::string expected() { return "u64"; }
  static Status read(Source& src, std::uint64_t& out) { return read_u64(src, out); }
  static void write(Writer& w, std::uint64_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Status read(Source& src, double& out) { return read_f64(src, out); }
  static void write(Writer& w, double v) { w.floating(v); }
};

// Free-form values: any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Status read(Source& src, Value& out) { return src.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class E>
struct Codec<std::vector<E>> {
  static std::string expected() { return "a sequence"; }
  static Status read(Source& src, std::vector<E>& out) {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape != Shape::array) return type_error(src, "a sequence");
    if (auto st = src.begin_array(); !st) return st;
    out.clear();
    for (;;) {
      UBO_ASSIGN_OR_RETURN(auto more, src.next_element());
      if (!more) return {};
      E element{};
      if (auto st = Codec<E>::read(src, element); !st) return st;
      out.push_back(std::move(element));
    }
  }
  static void write(Writer& w, const std::vector<E>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<E>::write(w, e);
    w.end_array();
  }
};

// Objects whose keys are data (one member per game, per id): every member is read as an E;
// of a key given twice in text the later value wins. Written in ascending key order.
template <class E>
struct Codec<std::map<std::string, E>> {
  static std::string expected() { return "a map"; }
  static Status read(Source& src, std::map<std::string, E>& out) {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape != Shape::object) return type_error(src, "a map");
    if (auto st = src.begin_object(); !st) return st;
    out.clear();
    std::string key;
    for (;;) {
      UBO_ASSIGN_OR_RETURN(auto more, src.next_key(key));
      if (!more) return {};
      E element{};
      if (auto st = Codec<E>::read(src, element); !st) return st;
      out.insert_or_assign(key, std::move(element));
    }
  }
  static void write(Writer& w, const std::map<std::string, E>& v) {
    w.begin_object();
    for (const auto& [key, e] : v) {
      w.key(key);
      Codec<E>::write(w, e);
    }
    w.end_object();
  }
};

// Nullable values: null reads as absent.
template <class E>
struct Codec<std::optional<E>> {
  static std::string expected() { return Codec<E>::expected(); }
  static Status read(Source& src, std::optional<E>& out) {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape == Shape::null) {
      out.reset();
      return src.read_null();
    }
    E value{};
    if (auto st = Codec<E>::read(src, value); !st) return st;
    out = std::move(value);
    return {};
  }
  static void write(Writer& w, const std::optional<E>& v) {
    if (v)
      Codec<E>::write(w, *v);
    else
      w.null();
  }
};

// ---------------------------------------------------------------------------------------
// Records.

// How an optional field that holds nothing is written.
enum class Absent { write_null, omit };

template <class T>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)), expected_("struct " + name_) {}

  // A field that must be given.
  template <class F, class C = Codec<F>>
  Record& required(std::string key, F T::*member) {
    return add(std::move(key), member, Presence::required, Absent::write_null,
               static_cast<C*>(nullptr));
  }
  // A field that keeps the value of a default-constructed T when it is not given.
  template <class F, class C = Codec<F>>
  Record& defaulted(std::string key, F T::*member) {
    return add(std::move(key), member, Presence::defaulted, Absent::write_null,
               static_cast<C*>(nullptr));
  }
  // A field that may be absent: missing and null both leave it empty.
  template <class F, class C = Codec<std::optional<F>>>
  Record& optional(std::string key, std::optional<F> T::*member, Absent absent) {
    return add(std::move(key), member, Presence::optional, absent, static_cast<C*>(nullptr));
  }
  // The members that none of this record's own fields takes are kept aside and, once
  // the object has closed and this record's own missing fields were judged, read as
  // the record U held in `member`. Such a record has no array form.
  template <class U>
  Record& flatten(U T::*member) {
    object_only_ = true;
    Field f{"", Presence::flattened, Absent::omit, nullptr, nullptr, nullptr, {}};
    f.read = [member](Source& src, T& out) { return Codec<U>::read(src, out.*member); };
    f.write = [member](Writer& w, const T& v) { Codec<U>::write_members(w, v.*member); };
    flatten_ = fields_.size();
    fields_.push_back(std::move(f));
    return *this;
  }
  // Refuses the array form with the type fault of any other non-object.
  Record& object_only() {
    object_only_ = true;
    return *this;
  }
  // Another key for the field declared last (a spelling that older files or other
  // writers use). Messages and the writers name the field by its own key.
  Record& alias(std::string key) {
    assert(!fields_.empty() && fields_.back().presence != Presence::flattened);
    fields_.back().aliases.push_back(std::move(key));
    return *this;
  }
  // Refuses a member that no field takes instead of dropping it. A flattening record
  // sets such members aside; the flattened record's own rule then judges them.
  Record& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }

  const std::string& expected() const { return expected_; }

  Status read(Source& src, T& out) const {
    UBO_ASSIGN_OR_RETURN(auto shape, src.peek());
    if (shape == Shape::object) return read_object(src, out);
    if (shape == Shape::array && !object_only_) return read_array(src, out);
    return type_error(src, expected_);
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  void write_members(Writer& w, const T& v) const {
    for (const auto& f : fields_) {
      if (f.presence == Presence::flattened) {
        f.write(w, v);
        continue;
      }
      if (f.presence == Presence::optional && f.absent(v)) {
        if (f.absent_rule == Absent::omit) continue;
        w.key(f.key);
        w.null();
        continue;
      }
      w.key(f.key);
      f.write(w, v);
    }
  }

 private:
  enum class Presence { required, defaulted, optional, flattened };
  struct Field {
    std::string key;
    Presence presence;
    Absent absent_rule;
    std::function<Status(Source&, T&)> read;
    std::function<void(Writer&, const T&)> write;
    std::function<bool(const T&)> absent;
    std::vector<std::string> aliases;
  };

  template <class F, class C>
  Record& add(std::string key, F T::*member, Presence presence, Absent absent, C*) {
    Field f{std::move(key), presence, absent, nullptr, nullptr, nullptr, {}};
    f.read = [member](Source& src, T& out) { return C::read(src, out.*member); };
    f.write = [member](Writer& w, const T& v) { C::write(w, v.*member); };
    if constexpr (requires(const F& x) { x.has_value(); }) {
      f.absent = [member](const T& v) { return !(v.*member).has_value(); };
    }
    fields_.push_back(std::move(f));
    return *this;
  }

  Status read_object(Source& src, T& out) const {
    if (auto st = src.begin_object(); !st) return st;
    std::vector<char> seen(fields_.size(), 0);
    std::vector<AsideMember> kept;
    std::string key;
    for (;;) {
      UBO_ASSIGN_OR_RETURN(auto more, src.next_key(key));
      if (!more) break;
      std::size_t i = 0;
      while (i < fields_.size() && (i == flatten_ || !takes(fields_[i], key))) ++i;
      if (i < fields_.size()) {
        if (seen[i]) return src.error(fmt::format("duplicate field `{}`", fields_[i].key));
        seen[i] = 1;
        if (auto st = fields_[i].read(src, out); !st) return st;
      } else if (flatten_ != no_flatten) {
        if (auto st = src.keep_aside(kept, key); !st) return st;
      } else if (deny_unknown_) {
        return src.error(unknown_field(key));
      } else {
        if (auto st = src.skip_value(); !st) return st;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].presence == Presence::required && !seen[i])
        return src.error(fmt::format("missing field `{}`", fields_[i].key));
    }
    if (flatten_ != no_flatten) {
      auto aside = src.aside_source(std::move(kept));
      if (auto st = fields_[flatten_].read(*aside, out); !st) return src.error(st.error());
    }
    return {};
  }

  static bool takes(const Field& f, const std::string& key) {
    if (f.key == key) return true;
    for (const auto& a : f.aliases)
      if (a == key) return true;
    return false;
  }

  std::string unknown_field(const std::string& key) const {
    std::string forms;
    auto add_form = [&forms](const std::string& form) {
      if (!forms.empty()) forms += ", ";
      forms += fmt::format("`{}`", form);
    };
    for (const auto& f : fields_) {
      if (f.presence == Presence::flattened) continue;
      add_form(f.key);
      for (const auto& a : f.aliases) add_form(a);
    }
    if (forms.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected one of {}", key, forms);
  }

  Status read_array(Source& src, T& out) const {
    if (auto st = src.begin_array(); !st) return st;
    bool ended = false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!ended) {
        UBO_ASSIGN_OR_RETURN(auto more, src.next_element());
        ended = !more;
      }
      if (ended) {
        if (fields_[i].presence == Presence::required) {
          return src.error(fmt::format("invalid length {}, expected {} with {} element{}", i,
                                       expected_, fields_.size(), fields_.size() == 1 ? "" : "s"));
        }
        continue;
      }
      if (auto st = fields_[i].read(src, out); !st) return st;
    }
    if (ended) return {};
    return src.end_record_array(fields_.size());
  }

  std::string name_;
  std::string expected_;
  bool object_only_ = false;
  bool deny_unknown_ = false;
  static constexpr std::size_t no_flatten = static_cast<std::size_t>(-1);
  std::vector<Field> fields_;
  std::size_t flatten_ = no_flatten;
};

// A record type R is known to the codecs through a function found by argument-dependent
// lookup in R's namespace:  const ubo::json::Record<R>& json_record(const R*);
template <class T>
struct Codec<T, std::void_t<decltype(json_record(static_cast<const T*>(nullptr)))>> {
  static const Record<T>& record() { return json_record(static_cast<const T*>(nullptr)); }
  static std::string expected() { return record().expected(); }
  static Status read(Source& src, T& out) { return record().read(src, out); }
  static void write(Writer& w, const T& v) { record().write(w, v); }
  static void write_members(Writer& w, const T& v) { record().write_members(w, v); }
};

// ---------------------------------------------------------------------------------------
// Entry points.

// Reads a T from the whole of a text source.
template <class T>
Result<T> decode_whole_text(Source& src) {
  T out{};
  UBO_TRY(Codec<T>::read(src, out));
  UBO_TRY(src.finish());
  return out;
}

// Reads a T from JSON text; failures end with " at line {} column {}".
template <class T>
Result<T> decode_text(std::string_view text) {
  return decode_whole_text<T>(*text_source(text));
}
template <class T>
Result<T> decode_text(CheckedUtf8 text) {
  return decode_whole_text<T>(*text_source(text));
}

// Reads a T from a parsed value (command arguments); failures carry no position.
template <class T>
Result<T> decode_value(const Value& value) {
  auto src = value_source(value);
  T out{};
  UBO_TRY(Codec<T>::read(*src, out));
  return out;
}

template <class T>
std::string encode_compact(const T& v) {
  Writer w(false);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string encode_pretty(const T& v) {
  Writer w(true);
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace ubo::json
