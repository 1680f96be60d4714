// The local API over a scratch store: paths with their ids, queries and JSON bodies as a
// client may send them. Every answer is one of the API's own, and a success carries JSON.
#include "proxy/local_api/local_api.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "db/database.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"

REELKEEP_FUZZ_TARGET(local_api) {
  using namespace reelkeep;
  static fuzz::Scratch scratch([](const std::filesystem::path& root) {
    return std::map<std::string, std::string>{{"REELKEEP_DATA_DIR", (root / "data").string()},
                                              {"HOME", root.string()}};
  });
  static const bool store_ready = init_db().ok();
  FUZZ_CHECK(store_ready);

  // Input: a method byte, a path byte, the rest of the path or the query up to a line feed,
  // then the body.
  if (input.size() < 2) return;
  static constexpr std::array<http::verb, 5> methods = {
      http::verb::get, http::verb::post, http::verb::patch, http::verb::delete_, http::verb::put};
  static constexpr std::array<std::string_view, 7> paths = {"/api/v1/search-history",
                                                            "/api/v1/search-history/",
                                                            "/api/v1/bookmarks",
                                                            "/api/v1/bookmarks/",
                                                            "/api/v1/video-marks",
                                                            "/api/v1/video-mark/",
                                                            "/api/v1/video-marks?file_uuid="};
  const auto method = methods[static_cast<unsigned char>(input[0]) % methods.size()];
  std::string target(paths[static_cast<unsigned char>(input[1]) % paths.size()]);
  input.remove_prefix(2);
  const auto line = input.find('\n');
  target.append(input.substr(0, line));
  const std::string body(line == std::string_view::npos ? std::string_view()
                                                        : input.substr(line + 1));

  Request req(method, std::string(http::to_string(method)), target, {});
  req.set_body(body);
  const Response res = fuzz::run_coro(handle_local_api(req));
  FUZZ_CHECK(res.status == 200 || res.status == 400 || res.status == 404);
  if (res.status == 200) {
    FUZZ_CHECK(nlohmann::json::accept(res.body));
  }
}
