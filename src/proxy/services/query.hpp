// Query-string parameters as form data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reelkeep {

// The first value of `name` in `query`: "+" read as a space, "%XX" decoded (a "%" without two
// hex digits stays as it is), invalid UTF-8 replaced. Absent when the name does not occur.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace reelkeep
