// Reading the output of the probe commands: process ids and launchd's job list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reelkeep {

// A process id in decimal: one optional "+" or "-", then digits only, within signed 64 bits.
std::optional<std::int64_t> parse_pid(std::string_view text);

// In the output of "launchctl list" (lines of process id, last status and label): the process
// id of the first line whose label is `label` (absent when that line shows none).
std::optional<std::int64_t> launchd_pid_in(std::string_view listing, std::string_view label);
// The label of the first line whose process id is `pid`.
std::optional<std::string> launchd_label_in(std::string_view listing, std::int64_t pid);

}  // namespace reelkeep
