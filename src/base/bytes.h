// Bytes handed from one layer to the next without a copy where none is needed: either a
// buffer of their own (a string taken over, or a buffer that a decoder fills) or a view of
// data that outlives every reader, such as the executable's read-only image. A file that
// the embedded asset store keeps as it is travels as such a view all the way to the page.
#pragma once

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace ubo::base {

class Bytes {
 public:
  // No bytes.
  Bytes() = default;
  // Takes the string over.
  Bytes(std::string owned) : kind_(Kind::text), text_(std::move(owned)) {}
  Bytes(const char* text) : Bytes(std::string(text)) {}
  // A view of `lasting`, which must stay unchanged while these bytes or a copy of them live.
  static Bytes borrowed(std::string_view lasting);
  // A buffer of its own of `size` bytes whose contents are left to the caller to write
  // through writable(); nothing is filled in first.
  static Bytes for_overwrite(std::size_t size);

  // A copy of a view is the same view; a copy of own bytes is a buffer of its own.
  Bytes(const Bytes& other);
  Bytes& operator=(const Bytes& other);
  // The source is left empty.
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes() = default;

  const char* data() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  // True for a view of lasting data (nothing of its own).
  bool borrowed() const { return kind_ == Kind::view; }
  // The bytes of a buffer made by for_overwrite(), to be written; null for any other kind.
  char* writable() { return kind_ == Kind::buffer ? buffer_.get() : nullptr; }

  friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }
  // Same-type comparison (a template, so that it never competes with the one above for a
  // string on the right).
  template <std::same_as<Bytes> T>
  friend bool operator==(const T& a, const T& b) {
    return a.view() == b.view();
  }
  friend std::ostream& operator<<(std::ostream& out, const Bytes& bytes);

 private:
  enum class Kind : unsigned char { view, text, buffer };
  Kind kind_ = Kind::view;
  std::string_view view_;
  std::string text_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_size_ = 0;
};

}  // namespace ubo::base
