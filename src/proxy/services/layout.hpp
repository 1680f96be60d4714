// Where the pieces of one installation live: the shell's search path, LaunchAgents, the check
// tools, log files, the pipeline's programs. Defaults describe the standard installation; the
// layout file (REELKEEP_LAYOUT_FILE) replaces any of them. In every path "{home}" stands for
// the HOME variable, read at each use.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelkeep {

struct ServiceLayout {
  std::string search_path;  // PATH of the shell probes
  std::string launch_agents_dir;
  std::vector<std::string> redis_cli;   // candidates, first existing wins
  std::vector<std::string> pg_isready;  // candidates of the status check
  std::string inventory_pg_isready;     // the inventory's PostgreSQL check
  std::map<std::string, std::vector<std::string>, std::less<>> logs;   // by catalogue key
  std::map<std::string, std::vector<std::string>, std::less<>> tools;  // by inventory key
  std::string worker_path;
  std::string self_stop_launchctl;  // the launchctl the gateway's own stop runs

  // The candidates of a key, empty when it has none.
  const std::vector<std::string>& log_candidates(std::string_view key) const;
  const std::vector<std::string>& tool_candidates(std::string_view key) const;
};

const ServiceLayout& default_layout();

struct LayoutLoad {
  ServiceLayout layout;
  std::optional<std::string> error;  // why the file was ignored (the defaults apply)
  // Members the file gives that mean nothing here (a typo, most likely); the rest is used.
  std::vector<std::string> unknown;  // "worker_pth", "logs.postgress"
};

// The layout from the file's text: defaults, with each member given replacing its default.
LayoutLoad parse_layout(std::string_view text);
// Reads the file; a missing file means the defaults, without an error.
LayoutLoad load_layout_file(const std::filesystem::path& path);
// REELKEEP_LAYOUT_FILE, else "config/layout.json" beside the executable.
std::filesystem::path layout_file_path();
// Reads the configured file, printing "[proxy] Layout file {path} ignored: {reason}" when it
// cannot be used, one line for each unknown member, and one line when REELKEEP_LAYOUT_FILE
// names a file that does not exist.
ServiceLayout load_startup_layout();

// `path` with every "{home}" replaced by `home`.
std::string expand_home(std::string_view path, std::string_view home);
// The HOME variable, empty when unset.
std::string home_dir();

}  // namespace reelkeep
