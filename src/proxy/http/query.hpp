// Decoding of a request's query string into names and values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace reelkeep {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// Decodes "name=value&..." as a form: "+" is a space, "%XX" a byte ("%" not followed by two hex
// digits stays as it is), a pair without "=" has an empty value, empty pairs are skipped, and a
// repeated name keeps its last value. nullopt when a decoded name or value is not valid UTF-8.
std::optional<QueryMap> decode_query(std::string_view query);

// Percent-decodes one path segment ("+" stays "+"; "%" not followed by two hex digits stays as
// it is). nullopt when the result is not valid UTF-8.
std::optional<std::string> decode_path_segment(std::string_view segment);

// The value of `name`, or nullopt when absent.
std::optional<std::string> query_param(const QueryMap& query, std::string_view name);

// A frame number: decimal digits with at most one leading "+", at most 4294967295. nullopt for
// anything else (empty, "-3", "abc", "1.5", too large).
std::optional<std::uint32_t> parse_frame_number(std::string_view text);

}  // namespace reelkeep
