// Ids and values taken from request paths and queries: the local API's item ids, its query
// values and the identity id of the profile routes.
#include <string>

#include "fuzz_target.hpp"
#include "oracles.hpp"
#include "proxy/app/fallback.hpp"
#include "proxy/local_api/local_api.hpp"

REELKEEP_FUZZ_TARGET(path_ids) {
  using namespace reelkeep;

  // An id is an optional sign and decimal digits within the signed 64-bit range, checked here
  // against the C library's reading of the same text.
  {
    const auto id = parse_path_id(input);
    FUZZ_CHECK(id == fuzz::whole_decimal_i64(input));
  }

  // A query value is the text after "name=" up to the next "&" of the first pair so named.
  {
    const auto split = input.find('\n');
    const auto name =
        split == std::string_view::npos ? std::string_view("file_uuid") : input.substr(0, split);
    const auto query = split == std::string_view::npos ? input : input.substr(split + 1);
    const auto value = query_value(query, name);
    FUZZ_CHECK(value.find('&') == std::string::npos);
    if (!value.empty()) {
      const std::string pair = std::string(name) + "=" + value;
      FUZZ_CHECK(query.starts_with(pair) || query.find("&" + pair) != std::string_view::npos);
    }
  }

  // The identity id is the path's text after the prefix, with every trailing suffix removed.
  for (std::string_view suffix :
       {std::string_view("/profile"), std::string_view("/profile-image"), std::string_view()}) {
    const auto id = identity_id_from_path(input, suffix);
    FUZZ_CHECK(id.size() <= input.size());
    FUZZ_CHECK(input.find(id) != std::string_view::npos);
    if (!suffix.empty()) FUZZ_CHECK(!std::string_view(id).ends_with(suffix));
  }
}
