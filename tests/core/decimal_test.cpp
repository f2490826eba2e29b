#include "core/decimal.h"

#include <gtest/gtest.h>

namespace vorlane::decimal {
namespace {

TEST(Decimal, ReadsDecimalsAndFractionsExactly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"2.5", 2.5},
      {"5/2", 2.5},
      {"-10/4", -2.5},
      {"+3", 3},
      {"1e3", 1000},
      {"0.1", 0.1},
      // Halfway between two doubles: a naive conversion rounds this one the wrong way.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993.000000000001", 9007199254740994.0},
      {"1/3", 1.0 / 3},
      {".5", 0.5},
      {"word", std::nullopt},
      {"", std::nullopt},
      {"1/0", std::nullopt},
      {"1/-2", std::nullopt},
      {"1.5/2", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
  };
  // EXPECT_EQ on optional<double> compares exactly, so a result one ulp off fails.
  for (const auto& c : cases) EXPECT_EQ(toDouble(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vorlane::decimal
