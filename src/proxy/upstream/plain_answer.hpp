// The common backend answer read without the general parser: most answers from the gateway's
// backends are HTTP/1.1 with a Content-Length and a few plain header lines, and reading those
// directly costs a fraction of the general parser's work. Anything else is left to the parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/upstream/client.hpp"

namespace reelkeep {

struct PlainAnswer {
  UpstreamHead head;
  std::uint64_t length = 0;  // body bytes that follow the head (0 for an answer to HEAD)
  bool keep_alive = true;    // false when a Connection header says "close"
};

// `head`: an answer's head up to and including the empty line that ends it. Gives the answer
// when it is plain: "HTTP/1.1", a status with a body (not 1xx, 204 or 304), one Content-Length
// of digits, no Transfer-Encoding, a Connection header (if any) of plain tokens, and header
// lines of a token name and a value without control characters (tabs aside), each within the
// field size limit. Gives nullopt for everything else: the general parser then reads the
// answer, and judges it, as before. What it gives is what the general parser would have read.
std::optional<PlainAnswer> read_plain_answer(std::string_view head, bool head_method);

}  // namespace reelkeep
