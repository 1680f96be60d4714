// The request log: diagnostic lines on standard error, written in batches by a background
// thread so that a busy gateway does not pay a system call per line.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace reelkeep {

// Queues one line (without its newline). It reaches standard error within a few milliseconds,
// whole and on a line of its own.
void log_text(std::string_view line);

// Formats and queues one line.
template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  log_text(std::string_view(line.data(), line.size()));
}

// Writes every line queued so far before returning (used before the process exits, before
// other output that must come after them, and by tests that read standard error).
void flush_log();

}  // namespace reelkeep
