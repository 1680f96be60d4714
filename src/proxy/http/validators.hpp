// Entity tags and the If-None-Match precondition (conditional GET and HEAD).
#pragma once

#include <string_view>

#include "proxy/http/message.hpp"

namespace reelkeep {

// True when the request's If-None-Match fields (all of them, each a comma-separated list) hold
// "*" or an entity tag that matches `etag` by the weak comparison (a "W/" prefix on either side
// is ignored). `etag` is a whole entity tag as sent in ETag, quotes included.
bool if_none_match_matches(const Request& req, std::string_view etag);

// 304 Not Modified carrying `etag` and the caching directives the full answer would carry.
Response not_modified(std::string_view etag, std::string_view cache_control);

}  // namespace reelkeep
