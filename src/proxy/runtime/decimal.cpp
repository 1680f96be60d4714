/*
 * Finds the end of the number by hand, then passes just that prefix to the C library for
 * conversion under a fixed locale. Infinities and NaNs are recognised first and never reach the
 * library, nor do forms it would accept but the contract does not, such as hexadecimal.
 */
#include "proxy/runtime/decimal.hpp"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace reelkeep {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when [p, last) begins with `word` in any case.
bool starts_with_word(const char* p, const char* last, std::string_view word) {
  if (static_cast<std::size_t>(last - p) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(p[i]) != word[i]) return false;
  }
  return true;
}

// The "C" locale, whatever the process's own: the decimal point is always ".".
locale_t c_locale() {
  static const locale_t C = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return C;
}

}  // namespace

std::from_chars_result read_decimal(const char* first, const char* last, double& value) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;

  if (starts_with_word(p, last, "inf")) {
    // The longer word is tried first; "infinit" matches only "inf" and stops after three
    // characters.
    p += starts_with_word(p, last, "infinity") ? 8 : 3;
    const double inf = std::numeric_limits<double>::infinity();
    value = negative ? -inf : inf;
    return {p, std::errc()};
  }
  if (starts_with_word(p, last, "nan")) {
    p += 3;
    if (p != last && *p == '(') {
      const char* q = p + 1;
      while (q != last && (is_digit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_')) {
        ++q;
      }
      // Without the closing bracket only "nan" is consumed, so "nan(12" stops at the bracket.
      if (q != last && *q == ')') p = q + 1;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    value = negative ? -nan : nan;
    return {p, std::errc()};
  }

  std::size_t digits = 0;
  while (p != last && is_digit(*p)) ++p, ++digits;
  if (p != last && *p == '.') {
    ++p;
    while (p != last && is_digit(*p)) ++p, ++digits;
  }
  // Covers "-" and "." alone; the result points at first, giving back any sign already passed.
  if (digits == 0) return {first, std::errc::invalid_argument};
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q != last && (*q == '+' || *q == '-')) ++q;
    // An exponent without digits is left unread: "2e+" gives 2 and stops at the "e".
    if (q != last && is_digit(*q)) {
      while (q != last && is_digit(*q)) ++q;
      p = q;
    }
  }

  // The text is a number strtod reads whole; it rounds correctly on the systems the gateway
  // runs on.
  const std::string text(first, p);
  errno = 0;
  const double read = ::strtod_l(text.c_str(), nullptr, c_locale());
  // ERANGE may also be set for a tiny but nonzero result such as 1e-310, which is kept.
  if (errno == ERANGE && (std::isinf(read) || read == 0)) {
    return {p, std::errc::result_out_of_range};
  }
  value = read;
  return {p, std::errc()};
}

}  // namespace reelkeep
