// The web interface's built files: the dist directory, path resolution and file answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "proxy/http/message.hpp"

namespace reelkeep {

// The dist directory for this request, as found (not canonicalised): TAURI_DIST_DIR, else
// "Resources/dist" three levels above the executable, else "../dist".
std::string find_dist_dir();

// The content type for a file, chosen by the text after its last ".".
std::string_view static_content_type(std::string_view file);

// Answers `path` (the request path as received) with a file of the dist directory, or with
// index.html when the path names no file. 403 when the path resolves outside the directory.
asio::awaitable<Response> serve_spa(std::string_view path);
// The same answer, worked out on the calling thread (it blocks).
Response spa_response(std::string_view path);

// Answers the file `file` (relative, no leading slash) of the directory `dist`.
asio::awaitable<Response> serve_file(std::string dist, std::string file);

}  // namespace reelkeep
