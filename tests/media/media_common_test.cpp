/*
 * Checks the number helpers against tables of input and expected result. One table turns doubles
 * into text and compares every character; the other turns text into an optional double, where an
 * empty optional means the text was refused.
 */
#include "proxy/media/media_common.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace reelkeep {
namespace {

TEST(ShortestDecimal, WritesTheShortestDigitsInFull) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {1.25, "1.25"},
      {2.0, "2"},
      {100.0, "100"},
      {1.0 / 24, "0.041666666666666664"},
      {-0.5, "-0.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "10000000000000000"},
      {0.0, "0"},
      {-0.0, "-0"},
      {NAN, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // The expected text is also the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text) << c.text;
  // The smallest subnormal: 323 zeros after the point, then its one digit.
  EXPECT_EQ(shortest_decimal(4.9406564584124654e-324), "0." + std::string(323, '0') + "5");
}

TEST(ParseDouble, WholeTextOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range numbers are still accepted: 1e400 becomes infinity and 1e-400 becomes zero. Hex,
  // a leading space, a second sign or trailing characters refuse the whole text.
  struct Case {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"0.25", 0.25},          {"+1.5", 1.5},          {"-2", -2.0},
      {"1E2", 100.0},          {"INF", inf},           {"-infinity", -inf},
      {"1e400", inf},          {"-1e400", -inf},       {"1e-400", 0.0},
      {"", std::nullopt},      {"1.5x", std::nullopt}, {"+-1", std::nullopt},
      {"0x1p3", std::nullopt}, {" 1", std::nullopt},   {"nan(1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_double(c.text), c.value) << c.text;
  // NaN never equals itself, so it cannot be a table row. A refused text becomes 0 through
  // value_or and fails the check.
  EXPECT_TRUE(std::isnan(parse_double("NaN").value_or(0))) << "NaN";
}

}  // namespace
}  // namespace reelkeep
