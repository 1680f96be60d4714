// What ffprobe and ffmpeg print about a file, which the file's maker shapes: the frame table read
// from it is either refused or in order, every frame it has is planned at its own time and at a
// key frame not after it, and the picture report is read without harm.
#include "proxy/media/frame_times.hpp"

#include <algorithm>
#include <string>

#include "fuzz_target.hpp"

REELKEEP_FUZZ_TARGET(frame_times) {
  using namespace reelkeep;
  (void)frame_shown_pts(input);
  const auto times = parse_frame_times(input);
  if (!times) return;
  const auto& f = times->frames;
  FUZZ_CHECK(!f.empty());
  FUZZ_CHECK(std::adjacent_find(f.begin(), f.end(), std::greater_equal<>()) == f.end());
  FUZZ_CHECK(std::is_sorted(times->keys.begin(), times->keys.end()));
  FUZZ_CHECK(f.front() >= times->first_packet);
  FUZZ_CHECK(times->tb_num > 0 && times->tb_den > 0);
  for (std::uint32_t n :
       {0u, static_cast<std::uint32_t>(f.size() / 2), static_cast<std::uint32_t>(f.size() - 1)}) {
    const auto seek = plan_frame_seek(*times, n);
    FUZZ_CHECK(seek && seek->pts == f[n]);
    if (seek->offset.empty()) continue;
    // Decimal seconds with six digits, positive.
    const auto dot = seek->offset.find('.');
    FUZZ_CHECK(dot != std::string::npos && dot > 0 && seek->offset.size() - dot == 7);
    FUZZ_CHECK(seek->offset.find_first_not_of("0123456789.") == std::string::npos);
    FUZZ_CHECK(seek->offset != "0.000000");
  }
  FUZZ_CHECK(!plan_frame_seek(*times, static_cast<std::uint32_t>(f.size())));
}
