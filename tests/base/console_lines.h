// The lines of a program's console output that begin with a prefix, for tests that look
// for the lines of one kind among everything else it printed.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ubo::testing {

// The lines of `printed` that begin with `prefix`, in their order, without their line ends.
inline std::vector<std::string> lines_starting_with(const std::string& printed,
                                                    std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

}  // namespace ubo::testing
