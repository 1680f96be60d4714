// The admin configuration file: whatever the file holds is answered as the JSON it holds or as
// an error, and whatever a client saves reads back as the same JSON.
#include "proxy/telemetry/admin_config.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "proxy/core/state.hpp"

namespace {

reelkeep::Response get_config() {
  using namespace reelkeep;
  Request req(http::verb::get, "GET", "/api/v1/admin/config", {});
  return fuzz::run_coro(get_admin_config_handler(req, ProxyState{}));
}

}  // namespace

REELKEEP_FUZZ_TARGET(admin_config) {
  using namespace reelkeep;
  static fuzz::Scratch scratch([](const std::filesystem::path& root) {
    return std::map<std::string, std::string>{
        {"REELKEEP_ADMIN_CONFIG", (root / "config" / "admin_config.json").string()},
        {"HOME", root.string()}};
  });
  const auto file = scratch.root() / "config" / "admin_config.json";
  if (input.empty()) return;
  const bool save = (input[0] & 1) != 0;
  input.remove_prefix(1);

  if (!save) {
    // A file written by someone else.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
    const auto res = get_config();
    const bool parses = nlohmann::json::accept(input);
    if (res.status == 200) {
      FUZZ_CHECK(parses);
      FUZZ_CHECK(nlohmann::json::parse(res.body) == nlohmann::json::parse(input));
    } else if (res.status == 404) {
      FUZZ_CHECK(!is_valid_utf8(input));
    } else {
      FUZZ_CHECK(res.status == 500);
      FUZZ_CHECK(res.body.starts_with("Parse failed: "));
      FUZZ_CHECK(!parses);
    }
    return;
  }

  // A body a client saves.
  http::fields headers;
  headers.set(http::field::content_type, "application/json");
  Request req(http::verb::post, "POST", "/api/v1/admin/config", headers);
  req.set_body(std::string(input));
  const auto saved = fuzz::run_coro(save_admin_config_handler(req, ProxyState{}));
  if (saved.status != 200) {
    FUZZ_CHECK(saved.status == 400 || saved.status == 422 || saved.status == 415);
    return;
  }
  FUZZ_CHECK(nlohmann::json::accept(input));
  const auto res = get_config();
  FUZZ_CHECK(res.status == 200);
  FUZZ_CHECK(nlohmann::json::parse(res.body) == nlohmann::json::parse(input));
}
