/*
 * Lays an optional JSON file over built-in defaults to give the paths and search path the rest of
 * the program uses. load_startup_layout picks the file, load_layout_file reads it, and
 * parse_layout applies its members to a copy of default_layout. The take_ helpers throw
 * LayoutError on a wrong type and parse_layout turns that into an error text, so a file that
 * cannot be used leaves the complete defaults in place. Paths keep "{home}" as plain text until a
 * caller passes them through expand_home.
 */
#include "proxy/services/layout.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proxy/http/json_body.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/services/catalogue.hpp"

namespace reelkeep {

namespace {

using json = nlohmann::json;

constexpr std::string_view CORE = "{home}/reelkeep_core/tools/cli";

ServiceLayout make_defaults() {
  ServiceLayout l;
  l.search_path =
      "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  l.launch_agents_dir = "{home}/Library/LaunchAgents";
  l.redis_cli = {"/opt/homebrew/bin/redis-cli", "{home}/opt_pgsql/bin/redis-cli"};
  l.pg_isready = {"{home}/pgsql/18.3/bin/pg_isready", "/usr/local/bin/pg_isready",
                  "/opt/homebrew/bin/pg_isready"};
  l.inventory_pg_isready = "{home}/pgsql/18.3/bin/pg_isready";
  // Order matters within each list: the log handler reads the first file that exists, and names
  // the first entry when none does.
  l.logs = {
      {"core", {"{home}/reelkeep/log/reelkeep_api.log", "/tmp/reelkeep_start.log"}},
      {"redis",
       {"{home}/reelkeep/log/redis.log", "{home}/reelkeep/log/redis.error.log",
        "/opt/homebrew/var/log/redis.log"}},
      {"qdrant", {"{home}/reelkeep/log/qdrant.log", "/opt/homebrew/var/log/qdrant.error.log"}},
      {"proxy", {"{home}/reelkeep/logs/reelkeep_proxy.log", "/tmp/reelkeep_proxy.log"}},
      {"worker",
       {"{home}/reelkeep_core/logs/worker_3002.log", "/tmp/reelkeep_worker.log",
        "/tmp/final_install/logs/reelkeep_worker.log"}},
      {"gde", {"{home}/reelkeep/logs/glyphdenengine_server.log", "/tmp/glyphden_engine.log"}},
      {"glyphden", {"{home}/glyphden/logs/glyphden_web.log", "/tmp/glyphden_web.log"}},
      {"postgres",
       {"{home}/reelkeep/log/postgresql.error.log", "{home}/reelkeep/log/postgresql.log",
        "{home}/pgsql/pg.log"}},
  };
  // CORE is passed as an argument, so its "{home}" is copied unchanged; written in the format
  // string itself, the braces would be taken for a replacement field. vision + "caption_reader"
  // thus becomes "{home}/reelkeep_core/tools/cli/vision/out/release/caption_reader".
  const auto vision = fmt::format("{}/vision/out/release/", CORE);
  const auto native = fmt::format("{}/native/build/release/", CORE);
  // These keys are also the list of tool names parse_layout knows: a tool left out here is
  // reported as unknown when a layout file gives it.
  l.tools = {
      {"portrait_finder", {vision + "portrait_finder"}},
      {"caption_reader", {vision + "caption_reader"}},
      {"shot_splitter",
       {"{home}/reelkeep/bin/shot_splitter",
        "{home}/reelkeep/tools/cli/vision/out/release/shot_splitter", vision + "shot_splitter",
        "{home}/reelkeep_core/scripts/vision_processors/out/release/shot_split"}},
      {"look_profiler", {native + "look_profiler"}},
      {"talk_transcriber_plus", {native + "talk_transcriber_plus"}},
      {"voice_separator", {native + "voice_separator"}},
      {"talk_transcriber", {native + "talk_transcriber"}},
      {"portrait_embedder", {native + "portrait_embedder"}},
      {"track_keeper", {native + "track_keeper"}},
      {"portrait_grouper", {native + "portrait_grouper"}},
  };
  l.worker_path = "{home}/reelkeep/bin/reelkeep";
  l.self_stop_launchctl = "/bin/launchctl";
  return l;
}

// Carries the reason out of the take_ helpers. It does not derive from std::exception, so a
// handler must name this type, as parse_layout does.
struct LayoutError {
  std::string reason;
};

std::string take_text(const json& value, std::string_view member) {
  if (!value.is_string()) throw LayoutError{fmt::format("\"{}\" is not a text", member)};
  return value.get<std::string>();
}

// One item that is not a text rejects the whole list. An empty array is accepted and leaves the
// member with no candidates, since the result replaces the defaults and is not added to them.
std::vector<std::string> take_list(const json& value, std::string_view member) {
  if (!value.is_array()) throw LayoutError{fmt::format("\"{}\" is not a list of paths", member)};
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw LayoutError{fmt::format("\"{}\" is not a list of paths", member)};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// `known` tells the keys that mean something; the others are noted in `unknown`.
template <class Known>
void take_lists(const json& value, std::string_view member,
                std::map<std::string, std::vector<std::string>, std::less<>>& into, Known known,
                std::vector<std::string>& unknown) {
  if (!value.is_object())
    throw LayoutError{fmt::format("\"{}\" is not an object of path lists", member)};
  for (const auto& [key, list] : value.items()) {
    // Replacement goes key by key: {"redis": ["/a.log"]} under "logs" drops the three default
    // redis paths and leaves the other services alone. The list is checked and stored before the
    // key is looked up, so a wrong type under an unknown key still fails the file.
    into[key] = take_list(list, fmt::format("{}.{}", member, key));
    if (!known(key)) unknown.push_back(fmt::format("{}.{}", member, key));
  }
}

const std::vector<std::string>& find_list(
    const std::map<std::string, std::vector<std::string>, std::less<>>& lists,
    std::string_view key) {
  // Static, so the reference returned for a missing key stays valid. A reference to a found list
  // lives only as long as the layout that holds it.
  static const std::vector<std::string> none;
  auto it = lists.find(key);
  return it == lists.end() ? none : it->second;
}

}  // namespace

const std::vector<std::string>& ServiceLayout::log_candidates(std::string_view key) const {
  return find_list(logs, key);
}

const std::vector<std::string>& ServiceLayout::tool_candidates(std::string_view key) const {
  return find_list(tools, key);
}

const ServiceLayout& default_layout() {
  // Built on the first call and shared afterwards; callers that want changes take a copy, as
  // parse_layout does.
  static const ServiceLayout layout = make_defaults();
  return layout;
}

LayoutLoad parse_layout(std::string_view text) {
  // Starts as a complete default result, so each early return below only has to add the error.
  LayoutLoad load{default_layout(), std::nullopt, {}};
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    load.error = fmt::format("not valid JSON: {}", json_error_text(e));
    return load;
  }
  if (!doc.is_object()) {
    load.error = "not a JSON object";
    return load;
  }
  // Members are applied to a separate copy, so an error part way through leaves nothing half
  // changed. With {"redis_cli": ["/a"], "worker_path": 5} the caller gets the error for
  // worker_path and the default redis_cli as well.
  ServiceLayout l = default_layout();
  std::vector<std::string> unknown;
  try {
    for (const auto& [member, value] : doc.items()) {
      if (member == "search_path") {
        l.search_path = take_text(value, member);
      } else if (member == "launch_agents_dir") {
        l.launch_agents_dir = take_text(value, member);
      } else if (member == "redis_cli") {
        l.redis_cli = take_list(value, member);
      } else if (member == "pg_isready") {
        l.pg_isready = take_list(value, member);
      } else if (member == "inventory_pg_isready") {
        l.inventory_pg_isready = take_text(value, member);
      } else if (member == "logs") {
        // The key found must equal the text given. The log handler looks lists up by def->key, so
        // a list stored under another spelling that svc_def accepts would not be reached.
        auto is_service = [](const std::string& key) {
          auto def = svc_def(key);
          return def && def->key == key;
        };
        take_lists(value, member, l.logs, is_service, unknown);
      } else if (member == "tools") {
        // Asks the defaults and not l.tools: take_lists has already stored the key in l.tools when
        // it calls this, so every key would look known there.
        auto is_tool = [](const std::string& key) { return default_layout().tools.contains(key); };
        take_lists(value, member, l.tools, is_tool, unknown);
      } else if (member == "worker_path") {
        l.worker_path = take_text(value, member);
      } else if (member == "self_stop_launchctl") {
        l.self_stop_launchctl = take_text(value, member);
      } else {
        unknown.push_back(member);
      }
    }
  } catch (const LayoutError& e) {
    load.error = e.reason;
    return load;
  }
  load.layout = std::move(l);
  load.unknown = std::move(unknown);
  return load;
}

LayoutLoad load_layout_file(const std::filesystem::path& path) {
  std::error_code ec;
  // On Unix systems opening a directory for reading can succeed and fail only at the read, so it
  // is ruled out first to give a clear reason. A path that cannot be examined counts as no
  // directory and goes on to the open below.
  if (std::filesystem::is_directory(path, ec))
    return {default_layout(), "cannot be read: it is a directory", {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before a later library call can change errno.
    const int err = errno;
    if (err == ENOENT) return {default_layout(), std::nullopt, {}};
    return {default_layout(), fmt::format("cannot be read: {}", std::strerror(err)), {}};
  }
  std::ostringstream text;
  // An empty file leaves the text empty, which parse_layout reports as invalid JSON; only a file
  // that does not exist counts as having no overrides.
  text << in.rdbuf();
  if (in.bad()) return {default_layout(), "cannot be read", {}};
  return parse_layout(std::move(text).str());
}

// The variable's value is used as it stands, without "{home}" expansion. When the executable's
// directory is not known, the relative path depends on the current directory.
std::filesystem::path layout_file_path() {
  if (auto value = env_var("REELKEEP_LAYOUT_FILE")) return std::filesystem::path(*value);
  auto exe = executable_path();
  if (exe && exe->has_parent_path()) return exe->parent_path() / "config/layout.json";
  return std::filesystem::path("config/layout.json");
}

ServiceLayout load_startup_layout() {
  const auto path = layout_file_path();
  // Only a file the variable names is missed; the one beside the executable is optional.
  std::error_code ec;
  if (env_var("REELKEEP_LAYOUT_FILE") &&
      std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
    fmt::print(stderr,
               "[proxy] Layout file {} (REELKEEP_LAYOUT_FILE) does not exist: the default "
               "installation layout applies\n",
               path.string());
  }
  auto load = load_layout_file(path);
  if (load.error)
    fmt::print(stderr, "[proxy] Layout file {} ignored: {}\n", path.string(), *load.error);
  // An error leaves this list empty, so a run prints either the reason the file was ignored or the
  // unknown members, not both.
  for (const auto& member : load.unknown) {
    fmt::print(stderr,
               "[proxy] Layout file {}: unknown member \"{}\" ignored (README.md lists the "
               "members and keys)\n",
               path.string(), member);
  }
  // A member of a local is not moved implicitly on return; without std::move the whole layout
  // would be copied.
  return std::move(load.layout);
}

// Copies the text before each slot, then `home`, and goes on with what follows the slot:
// "a{home}b" with "/h" gives "a", "a/h", "a/hb". Inserted text is not searched again, so a `home`
// that itself contains "{home}" cannot cause an endless loop.
std::string expand_home(std::string_view path, std::string_view home) {
  std::string out;
  constexpr std::string_view slot = "{home}";
  for (;;) {
    const auto at = path.find(slot);
    out.append(path.substr(0, at));
    if (at == std::string_view::npos) break;
    out.append(home);
    path.remove_prefix(at + slot.size());
  }
  return out;
}

std::string home_dir() {
  // With HOME unset, "{home}/pgsql/pg.log" expands to "/pgsql/pg.log", a path from the root.
  return env_var("HOME").value_or("");
}

}  // namespace reelkeep
