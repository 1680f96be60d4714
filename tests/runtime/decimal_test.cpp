/*
 * Checks what `read_decimal` returns for a range of texts: the error code, how far the returned
 * pointer moved and the double it stored. The `read` helper calls the parser once on a whole text
 * and packs these three results, so each test compares them side by side. The cases cover ordinary
 * numbers, the words for infinity and NaN, and input that must leave the caller's value as it was.
 * The last test changes the process-wide numeric locale for one read and puts it back.
 */
#include "proxy/runtime/decimal.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace reelkeep::test {
namespace {

struct Read {
  std::errc ec;
  std::size_t used;  // characters taken
  double value;
};

// `start` is what the value holds before the call. No table of accepted texts expects the default
// -1, so a parser that reports success without storing anything fails the comparison.
Read read(std::string_view text, double start = -1.0) {
  double value = start;
  const auto [ptr, ec] = read_decimal(text.data(), text.data() + text.size(), value);
  return {ec, static_cast<std::size_t>(ptr - text.data()), value};
}

TEST(ReadDecimal, NumbersAndWhereTheyEnd) {
  struct Case {
    std::string_view text;
    std::size_t used;
    double value;
  } cases[] = {
      {"0", 1, 0.0},
      {"1.5", 3, 1.5},
      {"-2.25", 5, -2.25},
      {".5", 2, 0.5},
      {"5.", 2, 5.0},
      {"1e3", 3, 1000.0},
      {"1E+3", 4, 1000.0},
      {"25e-1", 5, 2.5},
      {"0.1", 3, 0.1},  // correctly rounded: the same double as the literal
      {"0.30000000000000004", 19, 0.30000000000000004},
      {"1.7976931348623157e308", 22, 1.7976931348623157e308},
      {"4.9406564584124654e-324", 23, 4.9406564584124654e-324},  // the smallest subnormal
      {"007", 3, 7.0},
      // The number ends where the grammar does.
      {"1e", 1, 1.0},
      {"1e+", 1, 1.0},
      {"2.5M", 3, 2.5},
      {"3.5.1", 3, 3.5},
      {"0x10", 1, 0.0},  // no hexadecimal
      {"1 2", 1, 1.0},
  };
  for (const auto& c : cases) {
    const auto r = read(c.text);
    EXPECT_EQ(r.ec, std::errc()) << c.text;
    EXPECT_EQ(r.used, c.used) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
}

// A word cut short falls back to the longest complete one: "infinit" takes 3 characters, as "inf".
// A bracket after "nan" counts only when it is closed and holds nothing like the "-" in
// "nan(a-b)".
TEST(ReadDecimal, WordsForInfinityAndNotANumber) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::size_t used;
    double value;  // NaN stands for any NaN
  } cases[] = {
      {"inf", 3, inf},         {"-INF", 4, -inf}, {"Infinity", 8, inf},
      {"infinit", 3, inf},     {"nan", 3, NAN},   {"-NaN", 4, NAN},
      {"nan(abc_1)", 10, NAN}, {"nan(", 3, NAN},  {"nan(a-b)", 3, NAN},
  };
  for (const auto& c : cases) {
    const auto r = read(c.text);
    EXPECT_EQ(r.ec, std::errc()) << c.text;
    EXPECT_EQ(r.used, c.used) << c.text;
    // NaN is unequal even to itself, so `EXPECT_EQ` could not pass here.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(r.value)) << c.text;
    } else {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
}

TEST(ReadDecimal, NoNumberOrOutOfRangeLeavesTheValue) {
  for (std::string_view text : {"", "-", "+1", " 1", ".", "-.", "e5", "abc", "in"}) {
    const auto r = read(text, 42.0);
    EXPECT_EQ(r.ec, std::errc::invalid_argument) << text;
    EXPECT_EQ(r.used, 0u) << text;
    EXPECT_EQ(r.value, 42.0) << text;
  }
  // Out of range still takes the whole text. The last one is 1e-337, far below the smallest
  // subnormal, about 4.9e-324.
  for (std::string_view text : {"1e400", "-1e400", "1e-400", "0.0000001e-330"}) {
    const auto r = read(text, 42.0);
    EXPECT_EQ(r.ec, std::errc::result_out_of_range) << text;
    EXPECT_EQ(r.used, text.size()) << text;
    EXPECT_EQ(r.value, 42.0) << text;
  }
}

// A process whose locale writes numbers with a decimal comma still reads "1.5" as 1.5.
TEST(ReadDecimal, TheProcessLocaleDoesNotMatter) {
  // Copied into a string because a later `setlocale` call may overwrite the text that the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const char* comma = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if ((comma = std::setlocale(LC_NUMERIC, name))) break;
  }
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma is installed";
  const auto r = read("1.5");
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_EQ(r.ec, std::errc());
  EXPECT_EQ(r.used, 3u);
  EXPECT_EQ(r.value, 1.5);
}

}  // namespace
}  // namespace reelkeep::test
