// A place in the source (file and line), as the panic path records it. Both compilers give
// the caller's file and line through the same builtins, also where base::SourceLocation is
// not available (clang before 15 with the GNU library), so one type serves every build.
#pragma once

#include <cstdint>

namespace ubo::base {

class SourceLocation {
 public:
  // Where the call stands, or, as a default argument, where the call that uses it stands.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace ubo::base
