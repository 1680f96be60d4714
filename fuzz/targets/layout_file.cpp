// The layout file (REELKEEP_LAYOUT_FILE): any text gives either exactly the layout it states
// over the defaults, or the defaults whole with a reason.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "proxy/services/layout.hpp"

namespace {

// Compares member by member, so a refused file that changed even one of these settings is told
// apart from the defaults.
bool same(const reelkeep::ServiceLayout& a, const reelkeep::ServiceLayout& b) {
  return a.search_path == b.search_path && a.launch_agents_dir == b.launch_agents_dir &&
         a.redis_cli == b.redis_cli && a.pg_isready == b.pg_isready &&
         a.inventory_pg_isready == b.inventory_pg_isready && a.logs == b.logs &&
         a.tools == b.tools && a.worker_path == b.worker_path &&
         a.self_stop_launchctl == b.self_stop_launchctl;
}

}  // namespace

REELKEEP_FUZZ_TARGET(layout_file) {
  using namespace reelkeep;
  using nlohmann::json;
  const auto load = parse_layout(input);
  const auto& defaults = default_layout();
  if (load.error) {
    FUZZ_CHECK(!load.error->empty());
    // A refusal must not leave a half-applied layout: members read before the error was found may
    // not show in the result.
    FUZZ_CHECK(same(load.layout, defaults));
    return;
  }
  // Accepted: each member the file gives replaces its default, the others stay.
  const json doc = json::parse(input);
  // Text that is accepted but is not JSON makes the parse above throw, which ends the run too; an
  // accepted array or number fails here.
  FUZZ_CHECK(doc.is_object());
  const auto& l = load.layout;
  auto text = [&](const char* name, const std::string& got, const std::string& fallback) {
    // The contains test comes first because indexing a const object with a missing key is
    // undefined. A member of another type makes get throw, so accepting one also counts as a
    // failure.
    FUZZ_CHECK(got == (doc.contains(name) ? doc[name].get<std::string>() : fallback));
  };
  auto list = [&](const char* name, const std::vector<std::string>& got,
                  const std::vector<std::string>& fallback) {
    FUZZ_CHECK(got == (doc.contains(name) ? doc[name].get<std::vector<std::string>>() : fallback));
  };
  text("search_path", l.search_path, defaults.search_path);
  text("launch_agents_dir", l.launch_agents_dir, defaults.launch_agents_dir);
  text("inventory_pg_isready", l.inventory_pg_isready, defaults.inventory_pg_isready);
  text("worker_path", l.worker_path, defaults.worker_path);
  text("self_stop_launchctl", l.self_stop_launchctl, defaults.self_stop_launchctl);
  list("redis_cli", l.redis_cli, defaults.redis_cli);
  list("pg_isready", l.pg_isready, defaults.pg_isready);
  for (const char* group : {"logs", "tools"}) {
    // The string_view makes this compare characters; two plain char pointers would compare
    // addresses.
    const auto& got = std::string_view(group) == "logs" ? l.logs : l.tools;
    const auto& fallback = std::string_view(group) == "logs" ? defaults.logs : defaults.tools;
    // Groups merge key by key: a file that gives one log entry replaces that entry alone, and each
    // other key in the result must come from the defaults with its paths unchanged.
    for (const auto& [key, paths] : got) {
      if (doc.contains(group) && doc[group].contains(key)) {
        FUZZ_CHECK(paths == doc[group][key].get<std::vector<std::string>>());
      } else {
        FUZZ_CHECK(fallback.contains(key) && paths == fallback.at(key));
      }
    }
  }
  // "{home}" stands for the home directory wherever it appears, and only there.
  for (const auto& path : l.pg_isready) {
    // An independent left-to-right expansion to compare with: "{home}/bin" gives "/h/bin",
    // "{{home}" gives "{/h", and an unclosed "{home" stays as it is, since compare stops at the
    // end of the path.
    std::string expected;
    for (std::size_t i = 0; i < path.size();) {
      if (path.compare(i, 6, "{home}") == 0) {
        expected += "/h";
        i += 6;
      } else {
        expected += path[i++];
      }
    }
    FUZZ_CHECK(expand_home(path, "/h") == expected);
  }
}
