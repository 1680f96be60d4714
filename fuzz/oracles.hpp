// Reference readings that the targets check the gateway's own parsers against.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace reelkeep::fuzz {

// The C library's reading of a whole text as a signed 64-bit decimal with an optional sign;
// nullopt when the text is anything else or out of range.
inline std::optional<long long> whole_decimal_i64(std::string_view input) {
  std::string_view digits = input;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string text(input);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace reelkeep::fuzz
