// Tables of named cases for parameterised tests: a case struct with a `name` member, each case
// run as a test of its own under that name.
//
//   struct Case {
//     const char* name;
//     int in;
//     int want;
//     friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
//   };
//   class DoubleTest : public ::testing::TestWithParam<Case> {};
//   INSTANTIATE_TEST_SUITE_P(Cases, DoubleTest, ::testing::Values(Case{"zero", 0, 0}),
//                            testing::CaseName());
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace trellick::testing {

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace trellick::testing
