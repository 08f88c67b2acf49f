// Checks the rows of a command table against the shapes a test expects: each name has a
// row, run the expected way, with the expected parameters in order.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"

namespace ubo::commands::testing {

struct RowShape {
  const char* name;
  Exec exec;
  std::vector<std::pair<ParamInfo::Kind, std::string>> params;
};

inline void expect_row_shapes(const CommandTable& table, std::initializer_list<RowShape> shapes) {
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const CommandRow* row = table.find(shape.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->exec, shape.exec);
    std::vector<std::pair<ParamInfo::Kind, std::string>> params;
    for (const auto& p : row->params) params.emplace_back(p.kind, p.key);
    EXPECT_EQ(params, shape.params);
  }
}

}  // namespace ubo::commands::testing
