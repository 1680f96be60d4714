// Reading a double from decimal text, the same on every system.
//
// std::from_chars of a floating-point value is missing from the C++ libraries of many systems
// in use (macOS's libc++ among them), so the gateway has its own, with the same contract.
#pragma once

#include <charconv>

namespace reelkeep {

// As std::from_chars(first, last, value, std::chars_format::general): the longest prefix of the
// form [-]digits[.digits][(e|E)[+|-]digits] (at least one digit before the exponent, which
// counts only when it has digits), or [-]inf, [-]infinity, [-]nan, [-]nan(letters, digits and
// _), in any case. No leading blanks, no "+", no hexadecimal. The value is correctly rounded.
// A number too large for a double, or so small that it would read as zero, is
// result_out_of_range and leaves `value` unchanged; text that does not begin with a number is
// invalid_argument with ptr == first. The C library's locale plays no part.
std::from_chars_result read_decimal(const char* first, const char* last, double& value);

}  // namespace reelkeep
