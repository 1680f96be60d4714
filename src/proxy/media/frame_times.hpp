// Frame times of a video file, read once from its packets (without decoding) and kept, so that
// frame N can be decoded from the key frame before it instead of counted from the start.
//
// Frame N is the N-th picture that decoding the video from its start yields, in presentation
// order. Where the packets tell it for certain (one packet per picture, every presentation time
// known, no packet that decoding from the start would not show), that is the N-th smallest
// presentation time among the packets that are shown. Where they do not, the table is not made
// and the frame is found by counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/media/media_common.hpp"
#include "proxy/runtime/lru_cache.hpp"

namespace reelkeep {

struct FrameTimes {
  // Presentation times of the frames, ascending, in units of the stream's time base.
  std::vector<std::int64_t> frames;
  // Presentation times of the key frames, ascending (key frames that are decoded but not shown,
  // before an edit list's start, included).
  std::vector<std::int64_t> keys;
  std::int64_t first_packet = 0;        // presentation time of the first packet in decoding order
  std::int64_t tb_num = 1, tb_den = 1;  // the stream's time base
  std::int64_t start_us = 0;  // the file's start time, from which ffmpeg counts a seek offset

  // The memory the table takes.
  std::size_t bytes() const;
};

// ffprobe's arguments: the video streams, the container, and every packet's time and flags.
std::vector<std::string> frame_times_probe_args(const std::string& path);

// The table from ffprobe's standard output, or nullopt when the frames cannot be known from the
// packets: not exactly one video stream, a container or codec where a packet need not be one
// picture, interlaced video, a packet without a presentation time, two frames at one time,
// pictures before the first key frame, times too large to compute with.
std::optional<FrameTimes> parse_frame_times(std::string_view probe_output);

// Where to decode frame N from.
struct FrameSeek {
  std::int64_t pts = 0;  // the frame's presentation time (stream time base)
  // ffmpeg's -ss value for the key frame at or before the frame (decimal seconds from the
  // file's start); empty: decode from the start.
  std::string offset;
};
// nullopt when the video has no frame N.
std::optional<FrameSeek> plan_frame_seek(const FrameTimes& times, std::uint32_t frame);

// ffmpeg's arguments for a planned frame: seek to its key frame, keep the timestamps, and let
// the first picture at or after its time through; `showinfo` reports that picture's time on
// standard error, where frame_shown_pts finds it.
std::vector<std::string> seek_ffmpeg_args(const std::string& path, const FrameSeek& seek);
// The presentation time of the first picture that showinfo reported, or nullopt.
std::optional<std::int64_t> frame_shown_pts(std::string_view ffmpeg_stderr);

// What is known of one version of a file: its table, or nullopt when it has none (count).
struct KnownFrames {
  std::optional<FrameTimes> times;
};

// The process-wide cache of frame tables, keyed by path, size and modification time, bounded in
// bytes (FRAME_TIMES_CACHE_BYTES).
inline constexpr std::size_t FRAME_TIMES_CACHE_BYTES = 32 << 20;
class FrameTimesCache : public ByteBoundedLru<std::shared_ptr<const KnownFrames>> {
 public:
  FrameTimesCache() : ByteBoundedLru(FRAME_TIMES_CACHE_BYTES) {}
  static std::string key(const std::string& path, const FileIdentity& id);
};
LockedCache<FrameTimesCache> frame_times_cache();

}  // namespace reelkeep
