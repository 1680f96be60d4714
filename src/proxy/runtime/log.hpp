// The request log: diagnostic lines on standard error, written in batches by a background
// thread so that a busy gateway does not pay a system call per line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace reelkeep {

// Queues one line (without its newline). It reaches standard error within about 20 ms,
// whole and on a line of its own; it never waits for standard error. While standard error does
// not drain, lines beyond 1 MiB of queued text are dropped, and one line says how many once it
// drains again.
void log_text(std::string_view line);

// Formats and queues one line.
template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  log_text(std::string_view(line.data(), line.size()));
}

// One piece of a line built by `log_pieces`: text as it is, or a whole number in decimal.
struct LogPiece {
  LogPiece(std::string_view t) : text(t) {}
  LogPiece(const char* t) : text(t) {}
  LogPiece(const std::string& t) : text(t) {}
  LogPiece(long long n) : number(n), is_number(true) {}
  LogPiece(unsigned n) : number(n), is_number(true) {}
  LogPiece(std::size_t n) : number(static_cast<long long>(n)), is_number(true) {}
  std::string_view text;
  long long number = 0;
  bool is_number = false;
};

// Queues one line made of `pieces` in order: the cheap form for the lines of every request.
void log_pieces(std::initializer_list<LogPiece> pieces);

// Writes every line queued so far before returning (tests that read standard error).
void flush_log();

// The same, waiting at most `limit`: standard error may not drain at all (a paused pager, a
// reader that stopped). True when everything queued was written.
bool flush_log(std::chrono::milliseconds limit);

}  // namespace reelkeep
