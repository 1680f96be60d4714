// launchd's job list as "launchctl list" prints it, and the process ids of the probes: a
// listing is outside text (any job can pick its label), read line by line.
#include <string>

#include "fuzz_target.hpp"
#include "oracles.hpp"
#include "proxy/services/probe_parse.hpp"

REELKEEP_FUZZ_TARGET(launchd_list) {
  using namespace reelkeep;

  // A pid is what the C library reads from the same text, when all of it is a number.
  {
    const auto pid = parse_pid(input);
    FUZZ_CHECK(pid == fuzz::whole_decimal_i64(input));
  }

  // Input: the label asked for, a line feed, then the listing.
  const auto split = input.find('\n');
  if (split == std::string_view::npos) return;
  const auto label = input.substr(0, split);
  const auto listing = input.substr(split + 1);
  if (const auto pid = launchd_pid_in(listing, label)) {
    // The job found by its label is found again by its process id, unless an earlier line
    // shows the same id.
    const auto back = launchd_label_in(listing, *pid);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(listing.find(*back) != std::string_view::npos);
  }
  for (std::int64_t pid : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{0}}) {
    if (const auto found = launchd_label_in(listing, pid)) {
      FUZZ_CHECK(found->find('\n') == std::string::npos);
      FUZZ_CHECK(listing.find(*found) != std::string_view::npos);
    }
  }
}
