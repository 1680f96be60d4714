#include "proxy/media/frame_times.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace reelkeep {

namespace {

// Containers whose packets carry presentation times and hold one picture each.
constexpr std::string_view KNOWN_CONTAINERS[] = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi"};
// Codecs whose every packet decodes to exactly one shown picture. (VP8 is left out: its hidden
// reference frames may come as packets of their own, which decode to nothing.)
constexpr std::string_view KNOWN_CODECS[] = {"h264",  "hevc",  "vp9",   "av1",
                                             "mpeg4", "mjpeg", "prores"};
// |pts| × time base numerator stays below this, so that a time in microseconds fits 63 bits.
constexpr std::int64_t TIME_LIMIT = std::int64_t{1} << 42;
constexpr std::int64_t MICROS = 1'000'000;

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// "-12.345678" (ffprobe's seconds, microsecond digits) as microseconds.
std::optional<std::int64_t> parse_micros(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto dot = text.find('.');
  const auto whole = parse_int(text.substr(0, dot));
  if (!whole || *whole < 0 || *whole > TIME_LIMIT) return std::nullopt;
  std::int64_t fraction = 0;
  if (dot != std::string_view::npos) {
    auto digits = text.substr(dot + 1);
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    const auto value = parse_int(digits);
    if (!value || *value < 0 || digits.front() == '-' || digits.front() == '+') {
      return std::nullopt;
    }
    fraction = *value;
    for (auto n = digits.size(); n < 6; ++n) fraction *= 10;
  }
  const auto us = *whole * MICROS + fraction;
  return negative ? -us : us;
}

// The value of `key` in one compact line ("section|k=v|k=v"); nullopt when absent.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  std::size_t pos = line.find('|');
  while (pos != std::string_view::npos) {
    const auto start = pos + 1;
    pos = line.find('|', start);
    const auto item = line.substr(start, pos == std::string_view::npos ? pos : pos - start);
    if (item.size() > key.size() && item.compare(0, key.size(), key) == 0 &&
        item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const auto q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::string seconds_text(std::int64_t us) {
  const std::string fraction = std::to_string(us % MICROS);
  return std::to_string(us / MICROS) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

}  // namespace

std::size_t FrameTimes::bytes() const {
  return sizeof(FrameTimes) + (frames.capacity() + keys.capacity()) * sizeof(std::int64_t);
}

std::vector<std::string> frame_times_probe_args(const std::string& path) {
  return {"-v",
          "error",
          "-select_streams",
          "v",
          "-show_entries",
          "stream=codec_type,codec_name,time_base,field_order:stream_disposition=attached_pic:"
          "format=format_name,start_time:packet=pts,flags,size",
          "-of",
          "compact",
          "-i",
          "file:" + path};
}

std::optional<FrameTimes> parse_frame_times(std::string_view output) {
  FrameTimes t;
  int video_streams = 0;
  bool have_format = false;
  bool first = true;
  std::vector<std::int64_t> frames, keys;
  while (!output.empty()) {
    const auto eol = output.find('\n');
    const auto line = output.substr(0, eol);
    output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
    if (line.empty()) continue;
    const auto section = line.substr(0, line.find('|'));
    if (section == "packet") {
      const auto pts = parse_int(field(line, "pts").value_or(""));
      const auto flags = field(line, "flags");
      const auto size = parse_int(field(line, "size").value_or(""));
      if (!pts || !flags || !size) return std::nullopt;
      if (std::abs(*pts) > TIME_LIMIT) return std::nullopt;
      const bool key = flags->find('K') != std::string_view::npos;
      if (first) {
        // Decoding must begin at a key frame.
        if (!key) return std::nullopt;
        t.first_packet = *pts;
        first = false;
      }
      if (key) keys.push_back(*pts);
      // A packet marked to be discarded (before an edit list's start) is decoded but not shown;
      // an empty packet (a repeated frame in AVI) is not decoded at all.
      if (flags->find('D') == std::string_view::npos && *size > 0) frames.push_back(*pts);
    } else if (section == "stream") {
      ++video_streams;
      if (field(line, "codec_type") != "video") return std::nullopt;
      if (field(line, "disposition:attached_pic") != "0") return std::nullopt;
      if (!one_of(field(line, "codec_name").value_or(""), KNOWN_CODECS)) return std::nullopt;
      const auto order = field(line, "field_order").value_or("unknown");
      if (order != "progressive" && order != "unknown") return std::nullopt;
      const auto tb = field(line, "time_base").value_or("");
      const auto slash = tb.find('/');
      if (slash == std::string_view::npos) return std::nullopt;
      const auto num = parse_int(tb.substr(0, slash));
      const auto den = parse_int(tb.substr(slash + 1));
      if (!num || !den || *num <= 0 || *den <= 0 || *num > (1 << 20)) return std::nullopt;
      t.tb_num = *num;
      t.tb_den = *den;
    } else if (section == "format") {
      if (!one_of(field(line, "format_name").value_or(""), KNOWN_CONTAINERS)) return std::nullopt;
      const auto start = parse_micros(field(line, "start_time").value_or(""));
      if (!start) return std::nullopt;
      t.start_us = *start;
      have_format = true;
    } else {
      return std::nullopt;
    }
  }
  if (video_streams != 1 || !have_format || frames.empty()) return std::nullopt;
  if (std::abs(t.start_us) > TIME_LIMIT) return std::nullopt;
  for (const auto* list : {&frames, &keys}) {
    for (auto pts : *list) {
      if (std::abs(pts) * t.tb_num > TIME_LIMIT) return std::nullopt;
    }
  }
  std::sort(frames.begin(), frames.end());
  std::sort(keys.begin(), keys.end());
  // Two pictures at one time cannot be told apart; a picture shown before the first key frame
  // (an open group's leading picture) is not decodable from the start.
  if (std::adjacent_find(frames.begin(), frames.end()) != frames.end()) return std::nullopt;
  if (frames.front() < t.first_packet) return std::nullopt;
  frames.shrink_to_fit();
  keys.shrink_to_fit();
  t.frames = std::move(frames);
  t.keys = std::move(keys);
  return t;
}

std::optional<FrameSeek> plan_frame_seek(const FrameTimes& times, std::uint32_t frame) {
  if (frame >= times.frames.size()) return std::nullopt;
  FrameSeek seek;
  seek.pts = times.frames[frame];
  // The last key frame at or before the frame's time.
  const auto after = std::upper_bound(times.keys.begin(), times.keys.end(), seek.pts);
  if (after == times.keys.begin()) return seek;
  const auto key = *std::prev(after);
  if (key <= times.first_packet) return seek;  // the first group: decode from the start
  // The key frame's time in microseconds, rounded up so that the demuxer's rounding of it back
  // to the stream's time base never lands before the key frame. ffmpeg counts the offset from
  // the file's start time.
  const auto us = -floor_div(-key * times.tb_num * MICROS, times.tb_den);
  const auto offset = us - times.start_us;
  if (offset > 0) seek.offset = seconds_text(offset);
  return seek;
}

std::vector<std::string> seek_ffmpeg_args(const std::string& path, const FrameSeek& seek) {
  std::vector<std::string> args;
  if (!seek.offset.empty()) args = {"-ss", seek.offset};
  // No trimming at the seek point: the select filter picks the frame by its own time.
  const std::string select = "select=gte(pts\\," + std::to_string(seek.pts) + "),showinfo";
  args.insert(args.end(), {"-noaccurate_seek", "-copyts", "-i", "file:" + path, "-vf", select,
                           "-vframes", "1", "-q:v", "2", "-f", "mjpeg", "-"});
  return args;
}

std::optional<std::int64_t> frame_shown_pts(std::string_view err) {
  while (!err.empty()) {
    const auto eol = err.find_first_of("\r\n");
    const auto line = err.substr(0, eol);
    err.remove_prefix(eol == std::string_view::npos ? err.size() : eol + 1);
    if (line.find("Parsed_showinfo") == std::string_view::npos) continue;
    const auto n = line.find("] n:");
    if (n == std::string_view::npos) continue;
    auto at = line.find(" pts:", n);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + 5);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    return parse_int(rest.substr(0, rest.find(' ')));
  }
  return std::nullopt;
}

std::string FrameTimesCache::key(const std::string& path, const FileIdentity& id) {
  return std::to_string(id.size) + ":" + std::to_string(id.mtime_ns) + ":" + path;
}

namespace {
std::mutex FRAME_TIMES_CACHE_MUTEX;
std::optional<FrameTimesCache> FRAME_TIMES_CACHE;
}  // namespace

LockedCache<FrameTimesCache> frame_times_cache() {
  std::unique_lock lock(FRAME_TIMES_CACHE_MUTEX);
  if (!FRAME_TIMES_CACHE) FRAME_TIMES_CACHE.emplace();
  return LockedCache<FrameTimesCache>(std::move(lock), *FRAME_TIMES_CACHE);
}

}  // namespace reelkeep
