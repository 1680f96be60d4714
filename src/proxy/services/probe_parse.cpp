/*
 * Picks process ids and job labels out of command output, without running anything itself. The two
 * launchd lookups pass a callback to each_job, which hands it the first three columns of each line
 * until the callback returns true. Both read the id column with parse_pid, so a column that is not
 * a number becomes an absent value.
 */
#include "proxy/services/probe_parse.hpp"

#include <charconv>
#include <vector>

#include "proxy/services/text.hpp"

namespace reelkeep {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The first three columns of a line split at runs of white space; false with fewer.
bool three_columns(std::string_view line, std::string_view (&cols)[3]) {
  std::size_t n = 0, i = 0;
  while (n < 3) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) return false;
    const auto start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // The columns are views into the line, not copies. Text after the third column is ignored.
    cols[n++] = line.substr(start, i - start);
  }
  return true;
}

// Lines with fewer than three columns are skipped. The views are meant for use during the call
// only; a callback that keeps one copies it, as launchd_label_in does.
template <class F>
void each_job(std::string_view listing, F&& f) {
  for (const auto& line : split_lines(listing)) {
    std::string_view cols[3];
    if (three_columns(line, cols) && f(cols)) return;
  }
}

}  // namespace

std::optional<std::int64_t> parse_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also covers the lone "-" launchctl prints for a job with no running process.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max = 9'223'372'036'854'775'807ULL;
  // The negative range reaches one further: "-9223372036854775808" has magnitude max + 1. That
  // value is returned as INT64_MIN directly, since its magnitude has no positive signed
  // counterpart to negate.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> launchd_pid_in(std::string_view listing, std::string_view label) {
  std::optional<std::int64_t> pid;
  each_job(listing, [&](std::string_view(&cols)[3]) {
    if (cols[2] != label) return false;
    // The search ends at this line even when its id does not parse, so the result is then absent.
    pid = parse_pid(cols[0]);
    return true;
  });
  return pid;
}

std::optional<std::string> launchd_label_in(std::string_view listing, std::int64_t pid) {
  std::optional<std::string> label;
  each_job(listing, [&](std::string_view(&cols)[3]) {
    // An absent value never equals a number, so the heading line and jobs without a process are
    // passed over.
    if (parse_pid(cols[0]) != pid) return false;
    label = std::string(cols[2]);
    return true;
  });
  return label;
}

}  // namespace reelkeep
