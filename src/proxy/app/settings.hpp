// The gateway's settings: one table of every environment variable it reads (what `--help`
// prints and README.md's configuration table lists), and the checks start-up runs over them
// before it creates or binds anything.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reelkeep {

struct StartupConfig;

struct SettingInfo {
  std::string_view name;
  std::string_view meaning;
  std::string_view fallback;  // the default, empty when there is none to name
};

// Every variable the gateway reads, in the order they are documented.
std::span<const SettingInfo> settings_table();

// The text of `--help`: usage, then the settings table.
std::string usage_text();

// What checking the settings found. Nothing has been created or bound yet.
struct SettingsCheck {
  std::vector<std::string> warnings;  // one line each, beginning "[proxy] "
  // The data directory when it can hold the database (it may not exist yet); nullopt when the
  // store will not be opened (already said in a warning).
  std::optional<std::filesystem::path> data_dir;
};

// Checks the settings of `config` and the environment: flags written as "0"/"false"/"no"/"off",
// the data directory, the web interface's files when they are served, the ffmpeg job limit.
// Creates nothing.
SettingsCheck check_settings(const StartupConfig& config);

// The line printed when the listening address cannot be bound: the error and what to change.
std::string bind_failure_line(std::string_view address, std::string_view error);

// Opens (creating where needed) the store in the checked data directory: schema, default user,
// password file. A failure is reported in one line, saying what will not work; the gateway runs
// on without the store.
void open_store(const SettingsCheck& check);

}  // namespace reelkeep
