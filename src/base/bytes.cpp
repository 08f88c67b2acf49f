/*
 * Implements a byte holder with three possible sources, of which kind_ names the one in force.
 * data() and size() choose by kind_ at every call, and view(), comparison and printing go through
 * them, so kind_ must change together with its storage.
 */
#include "base/bytes.h"

#include <cstring>
#include <ostream>
#include <utility>

namespace ubo::base {

Bytes Bytes::borrowed(std::string_view lasting) {
  Bytes b;
  b.view_ = lasting;
  return b;
}

Bytes Bytes::for_overwrite(std::size_t size) {
  Bytes b;
  b.kind_ = Kind::buffer;
  b.buffer_ = std::make_unique_for_overwrite<char[]>(size);
  b.buffer_size_ = size;
  return b;
}

Bytes::Bytes(const Bytes& other) : kind_(other.kind_), view_(other.view_), text_(other.text_) {
  if (other.kind_ == Kind::buffer) {
    buffer_ = std::make_unique_for_overwrite<char[]>(other.buffer_size_);
    if (other.buffer_size_ != 0)
      std::memcpy(buffer_.get(), other.buffer_.get(), other.buffer_size_);
    buffer_size_ = other.buffer_size_;
  }
}

Bytes& Bytes::operator=(const Bytes& other) {
  // The copy is built first and then moved in, so an allocation that throws leaves the old bytes
  // untouched.
  if (this != &other) *this = Bytes(other);
  return *this;
}

Bytes::Bytes(Bytes&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::view)),
      view_(std::exchange(other.view_, {})),
      text_(std::exchange(other.text_, {})),
      buffer_(std::move(other.buffer_)),
      buffer_size_(std::exchange(other.buffer_size_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    kind_ = std::exchange(other.kind_, Kind::view);
    view_ = std::exchange(other.view_, {});
    text_ = std::exchange(other.text_, {});
    buffer_ = std::move(other.buffer_);
    buffer_size_ = std::exchange(other.buffer_size_, 0);
  }
  return *this;
}

const char* Bytes::data() const {
  switch (kind_) {
    case Kind::text:
      // Asked of the string each time, because moving a short string can move its characters to
      // another address.
      return text_.data();
    case Kind::buffer:
      return buffer_.get();
    case Kind::view:
      break;
  }
  return view_.data();
}

std::size_t Bytes::size() const {
  switch (kind_) {
    case Kind::text:
      return text_.size();
    case Kind::buffer:
      return buffer_size_;
    case Kind::view:
      break;
  }
  return view_.size();
}

std::ostream& operator<<(std::ostream& out, const Bytes& bytes) { return out << bytes.view(); }

}  // namespace ubo::base
