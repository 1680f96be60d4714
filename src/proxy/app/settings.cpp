/*
 * Turns mistakes in the environment into messages a person can act on, and prints the known
 * variables as help text. check_settings runs its checks in turn; they append finished lines to
 * one vector, which start_proxy_server logs before it binds the address. The result also carries
 * the data directory, which open_store takes up once the address is bound; without one, no
 * database is opened. bind_failure_line serves the start that fails between those two steps.
 */
#include "proxy/app/settings.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include "db/database.hpp"
#include "proxy/app/startup.hpp"
#include "proxy/media/frames.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/webui/static_files.hpp"

namespace reelkeep {

namespace {

namespace fs = std::filesystem;

// README.md's configuration table holds the same rows (tests/app/settings_test.cpp compares
// them), written there with `code` marks.
constexpr std::array<SettingInfo, 18> SETTINGS{{
    {"PROXY_BIND_ADDR",
     "listening address, host:port or [IPv6]:port, port 0-65535 (0: any free port, shown in the "
     "start-up line); anything else stops start-up with exit status 1",
     "desktop mode 127.0.0.1:8888, web-server mode 0.0.0.0:8888"},
    {"SERVE_STATIC", "present: serve the web interface's files (from TAURI_DIST_DIR)", "off"},
    {"REELKEEP_WEB_SERVER",
     "present: web-server mode (bearer tokens on API paths); also switches SERVE_STATIC on",
     "off (desktop mode)"},
    {"PROXY_TO_VITE",
     "present: forward web-interface requests to the Vite dev server on 127.0.0.1:5173", "off"},
    {"PROXY_ALLOWED_ORIGINS",
     "comma-separated allowed cross-origin callers (in desktop mode every other Origin is "
     "refused)",
     "desktop: http://localhost:5173, tauri://localhost; web-server: any origin"},
    {"REELKEEP_API_KEY", "the core API's key", "read from REELKEEP_API_KEY_FILE"},
    {"REELKEEP_API_KEY_FILE", "file whose first line is the core API's key",
     "config/api_key beside the executable"},
    {"REELKEEP_OUTPUT_DIR", "the pipeline's output directory", "output beside the executable"},
    {"REELKEEP_ADMIN_CONFIG", "the admin configuration file",
     "config/admin_config.json beside the executable"},
    {"TAURI_DIST_DIR", "the web interface's built files (not part of this repository)",
     "Resources/dist three levels above the executable, else ../dist"},
    {"REELKEEP_DATA_DIR",
     "directory of the database file demo.sqlite and the default password file (empty counts "
     "as unset)",
     "$HOME/reelkeep_studio/data/users"},
    {"REELKEEP_DEFAULT_PASSWORD", "password of the default user created on first start",
     "generated, written to a file readable only by its owner"},
    {"REELKEEP_PROCFS", "where the system statistics read procfs (Linux)", "/proc"},
    {"REELKEEP_SYSFS", "where the system statistics read sysfs (Linux)", "/sys"},
    {"REELKEEP_FFMPEG_JOBS",
     "how many ffmpeg runs (frames, thumbnails) may go at once; further requests wait in "
     "arrival order",
     "the number of cores"},
    {"REELKEEP_LAYOUT_FILE",
     "JSON file naming where the backend services' tools, LaunchAgents and logs are installed",
     "config/layout.json beside the executable"},
    {"HOME", "the user's home directory (also {home} in the layout file)", ""},
    {"PATH", "where ffmpeg, launchctl, tail and pg_isready are found", "inherited"},
}};

// `text` broken into lines of at most `width` characters at spaces.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const auto word = text.substr(0, space);
    // The 1 counts the joining space: at width 51, a line of 45 characters takes a word of 5 but
    // not one of 6. A word longer than the width is not cut; it gets a line of its own.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, so it is emptied before it is used again.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A flag's value that reads as "off" to a person, although any value turns the flag on.
bool looks_like_off(std::string_view value) {
  const auto v = lower(value);
  return v == "0" || v == "false" || v == "no" || v == "off";
}

std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Why `dir` cannot hold the database, or nullopt when it can (when it does not exist yet, the
// nearest existing directory above it must let it be created).
std::optional<std::string> data_dir_problem(const fs::path& dir) {
  std::error_code ec;
  // Made absolute first so that the climb below can go up to the root; a relative "data" would run
  // out of parents at once.
  const fs::path full = fs::absolute(dir, ec);
  if (ec) return fmt::format("it cannot be resolved: {}", ec.message());
  auto status = fs::status(full, ec);
  if (status.type() == fs::file_type::none)
    return fmt::format("it cannot be examined: {}", ec.message());
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return std::string("it is not a directory");
    // Adding a file to a directory takes both write and search permission, hence the two bits.
    if (::access(full.c_str(), W_OK | X_OK) != 0) {
      return fmt::format("it is not writable ({})", system_message(errno));
    }
    const auto file = full / DB_FILE_NAME;
    // A missing database file is no problem, as the directory has just proved writable. One that
    // exists must be both readable and writable.
    if (fs::exists(file, ec) && ::access(file.c_str(), R_OK | W_OK) != 0) {
      return fmt::format("{} is not writable ({})", file.string(), system_message(errno));
    }
    return std::nullopt;
  }
  // Climbs to the nearest path that exists and judges only that one. For /a/b/data with only /a
  // present, it passes /a/b and tests /a. A plain file on the way ends the climb with its own
  // message, since no directory can be made beneath it.
  for (fs::path parent = full.parent_path();; parent = parent.parent_path()) {
    status = fs::status(parent, ec);
    if (status.type() == fs::file_type::none) {
      return fmt::format("{} cannot be examined: {}", parent.string(), ec.message());
    }
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) {
        return fmt::format("{} is not a directory", parent.string());
      }
      if (::access(parent.c_str(), W_OK | X_OK) != 0) {
        return fmt::format("it cannot be created: {} is not writable ({})", parent.string(),
                           system_message(errno));
      }
      return std::nullopt;
    }
    // The root is its own parent, so this ends the loop.
    if (parent == parent.parent_path()) return std::string("no directory above it exists");
  }
}

constexpr std::string_view STORE_FEATURES =
    "login, search history, bookmarks and video marks will answer 500";

void check_flags(std::vector<std::string>& warnings) {
  struct Flag {
    std::string_view name;
    std::string_view effect;
  };
  const Flag flags[] = {
      {"SERVE_STATIC", "the web interface's files are served"},
      {"REELKEEP_WEB_SERVER",
       "web-server mode is on (bearer tokens on API paths, the web interface's files served, "
       "by default on every interface: 0.0.0.0:8888)"},
      {"PROXY_TO_VITE", "web-interface requests go to the Vite dev server"},
  };
  for (const auto& flag : flags) {
    auto value = env_var(flag.name);
    // Only values that look like a mistake are reported: REELKEEP_WEB_SERVER=0 gets a warning,
    // REELKEEP_WEB_SERVER=1 passes silently.
    if (!value || !looks_like_off(*value)) continue;
    warnings.push_back(fmt::format(
        "[proxy] {}={} counts as set: a flag is on whenever it is present, whatever its value, "
        "so {}. Unset {} to turn it off.",
        flag.name, *value, flag.effect, flag.name));
  }
}

// Returns the directory only if data_dir_problem finds nothing against it; otherwise the warning
// names the features that will fail. An empty REELKEEP_DATA_DIR is not fatal by itself: it adds a
// warning, and the default directory is then checked like any other, which may add a second one.
std::optional<fs::path> check_data_dir(std::vector<std::string>& warnings) {
  const auto configured = env_var("REELKEEP_DATA_DIR");
  auto dir = resolve_data_dir();
  if (configured && configured->empty() && dir) {
    warnings.push_back(
        fmt::format("[proxy] REELKEEP_DATA_DIR is empty: treated as unset, so the database goes "
                    "to the default data directory {}",
                    dir->string()));
  }
  if (!dir) {
    warnings.push_back(fmt::format(
        "[proxy] No data directory: REELKEEP_DATA_DIR is {} and no home directory is known "
        "(HOME is unset); {}. Set REELKEEP_DATA_DIR to a writable directory.",
        configured ? "empty" : "unset", STORE_FEATURES));
    return std::nullopt;
  }
  auto problem = data_dir_problem(*dir);
  if (!problem) return *dir;
  // An empty value counts as unset here too, so the message blames the default directory and not a
  // path the user never gave.
  const bool named = configured && !configured->empty();
  warnings.push_back(fmt::format(
      "[proxy] {} cannot hold the database: {}; {}. Set REELKEEP_DATA_DIR to a writable "
      "directory.",
      named ? fmt::format("REELKEEP_DATA_DIR={}", dir->string())
            : fmt::format("The data directory {} (REELKEEP_DATA_DIR unset: the default under "
                          "HOME)",
                          dir->string()),
      *problem, STORE_FEATURES));
  return std::nullopt;
}

void check_dist_dir(const StartupConfig& config, std::vector<std::string>& warnings) {
  // The dev server answers the interface's pages when both are set.
  if (!config.state.serve_static || config.state.proxy_to_vite) return;
  const auto dist = find_dist_dir();
  const auto configured = env_var("TAURI_DIST_DIR");
  const std::string where =
      configured ? fmt::format("TAURI_DIST_DIR={}", dist)
                 : fmt::format(
                       "{} (TAURI_DIST_DIR unset: Resources/dist three levels above the "
                       "executable)",
                       dist);
  // serve_static is on at this point, and read_startup_config sets it from just these two
  // variables. If SERVE_STATIC is absent, web-server mode must have switched it on.
  const std::string_view switch_name =
      env_var("SERVE_STATIC") ? "SERVE_STATIC" : "REELKEEP_WEB_SERVER";
  std::error_code ec;
  // canonical needs an existing path and reports a missing one through `ec`. An empty `dist` is
  // kept away from it and caught by the first test below.
  const fs::path root = dist.empty() ? fs::path() : fs::canonical(dist, ec);
  if (dist.empty() || ec || !fs::is_directory(root, ec)) {
    warnings.push_back(fmt::format(
        "[proxy] {} serves the web interface's files, but there is no directory at {}: every "
        "page will answer 500 \"Dist directory not found\". Build the web interface and set "
        "TAURI_DIST_DIR to its dist directory.",
        switch_name, where));
    // Without a directory, a second warning about index.html would only repeat the trouble.
    return;
  }
  if (!fs::is_regular_file(root / "index.html", ec)) {
    warnings.push_back(fmt::format(
        "[proxy] {} serves the web interface's files, but {} holds no index.html: / and every "
        "page path will answer 404 \"Not found\". Set TAURI_DIST_DIR to the web interface's "
        "built dist directory.",
        switch_name, where));
  }
}

void check_ffmpeg_jobs(std::vector<std::string>& warnings) {
  auto value = env_var("REELKEEP_FFMPEG_JOBS");
  // Unset is normal and stays silent; only a value that ffmpeg_jobs_setting rejects is reported,
  // along with the limit that applies instead.
  if (!value || ffmpeg_jobs_setting(*value)) return;
  warnings.push_back(fmt::format(
      "[proxy] REELKEEP_FFMPEG_JOBS={} is not a whole number above 0: ffmpeg runs are limited "
      "to {} at once (the number of cores)",
      *value, ffmpeg_job_limit()));
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const SettingInfo> settings_table() {
  return SETTINGS;
}

// Lays out two columns: names start after two spaces, and text starts at column 27 in lines of up
// to 80 - 27 - 2 = 51 characters. The meaning and the default are wrapped separately, so a default
// begins on a line of its own, and a setting with an empty fallback shows none.
std::string usage_text() {
  constexpr std::size_t name_width = 27;
  constexpr std::size_t text_width = 80 - name_width - 2;
  std::string out =
      "Usage: reelkeep-proxy [--help | --version]\n"
      "\n"
      "The local HTTP gateway of the web interface. Configuration comes from the environment;\n"
      "a flag counts when present, whatever its value (unset it to turn it off):\n"
      "\n";
  for (const auto& setting : SETTINGS) {
    auto lines = wrap(setting.meaning, text_width);
    if (!setting.fallback.empty()) {
      auto more = wrap(fmt::format("default: {}", setting.fallback), text_width);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    std::string first = fmt::format("  {:<{}}", setting.name, name_width - 2);
    // A name as wide as the column starts its text on the next line.
    if (setting.name.size() + 2 >= name_width) {
      out += first + "\n";
      first = std::string(name_width, ' ');
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += (i == 0 ? first : std::string(name_width, ' ')) + lines[i] + "\n";
    }
  }
  return out;
}

// The order of the calls is the order in which the warnings are logged. A warning does not stop
// the start; only the data directory result changes what happens later.
SettingsCheck check_settings(const StartupConfig& config) {
  SettingsCheck check;
  check_flags(check.warnings);
  check.data_dir = check_data_dir(check.warnings);
  check_dist_dir(config, check.warnings);
  check_ffmpeg_jobs(check.warnings);
  return check;
}

// Picks the advice from the error's text, because Gateway::bind returns a string and not a code.
// The address is parsed again to tell a malformed one from one the system refused, and to put its
// host and port into the example.
std::string bind_failure_line(std::string_view address, std::string_view error) {
  constexpr std::string_view variable = "PROXY_BIND_ADDR";
  // Without the variable, the address is the mode's default.
  std::string hint = env_var(variable) ? std::string()
                                       : fmt::format(
                                             "{} is unset, so this is the default "
                                             "address. ",
                                             variable);
  auto parsed = parse_bind_address(address);
  const auto* bind = std::get_if<BindAddress>(&parsed);
  // Compares with the message Boost gives for the same errno value, so the test does not depend on
  // the platform's wording or language.
  auto is = [&error](auto code) {
    return error == boost::system::error_code(code, boost::system::system_category()).message();
  };
  if (bind == nullptr) {
    hint += fmt::format(
        "Set {} to host:port or [IPv6]:port with a port of 0 to 65535, e.g. 127.0.0.1:8888.",
        variable);
  } else if (is(EADDRINUSE)) {
    hint += fmt::format(
        "Another process holds port {0} (`lsof -nP -iTCP:{0} -sTCP:LISTEN` names it): stop it, "
        "or pick another port with {1}, e.g. PROXY_BIND_ADDR={2}:{3}.",
        bind->port, variable, bind->host, bind->port == 8889 ? 8890 : 8889);
  } else if (is(EACCES)) {
    hint += fmt::format(
        "Ports below 1024 need privileges: pick a port of 1024 or above with {}, e.g. "
        "PROXY_BIND_ADDR={}:8888.",
        variable, bind->host);
  } else if (is(EADDRNOTAVAIL)) {
    hint += fmt::format(
        "No network interface of this machine has the address {}: set {} to one it has, e.g. "
        "127.0.0.1:{} (this machine only) or 0.0.0.0:{} (every interface).",
        bind->host, variable, bind->port, bind->port);
  } else if (error == "could not resolve to any address") {
    hint +=
        fmt::format("The host name {} does not resolve: set {} to an address, e.g. 127.0.0.1:{}.",
                    bind->host, variable, bind->port);
  } else {
    hint += fmt::format("Check {}.", variable);
  }
  return fmt::format("[proxy] Failed to bind {}: {}. Proxy will not be available. {}", address,
                     error, hint);
}

// Call it only after the address is bound, since init_db may create files and a failed start
// should leave none behind. With no usable directory it returns silently, because check_data_dir
// has already given the reason. The earlier check does not guarantee success: a file can be
// writable and still fail to open as a database, so the error is logged here and start-up
// continues.
void open_store(const SettingsCheck& check) {
  if (!check.data_dir) return;
  auto db = init_db();
  if (db.ok()) return;
  const auto configured = env_var("REELKEEP_DATA_DIR");
  log_line(
      "[proxy] Database unavailable: {} (database file {}, {}); {}. Fix the file or set "
      "REELKEEP_DATA_DIR to another directory.",
      db.error(), (*check.data_dir / DB_FILE_NAME).string(),
      configured && !configured->empty() ? "REELKEEP_DATA_DIR" : "REELKEEP_DATA_DIR unset",
      STORE_FEATURES);
}

}  // namespace reelkeep
