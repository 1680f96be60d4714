/*
 * Checks the functions that let a frame be found by time instead of by counting: ffprobe's text is
 * parsed into a table of shown frames and key frames, a frame number is looked up there to plan a
 * seek, the plan becomes ffmpeg's arguments, and the time of the frame ffmpeg showed is read back
 * from its log. All of it works on strings and numbers, so no process or video file is needed.
 */
#include "proxy/media/frame_times.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace reelkeep {
namespace {

using ::testing::ElementsAre;

// The stream line and the format line come after the packets in each text the tests build. One
// tick of the time base is 1/15360 s, so 512 ticks are one frame at 30 a second.
const std::string VIDEO =
    "stream|codec_type=video|codec_name=h264|field_order=progressive|time_base=1/15360|"
    "disposition:attached_pic=0\n";
const std::string MP4 = "format|format_name=mov,mp4,m4a,3gp,3g2,mj2|start_time=0.500000\n";

std::string packet(std::string pts, std::string flags, std::string size = "100") {
  return "packet|pts=" + pts + "|flags=" + flags + "|size=" + size + "\n";
}

TEST(FrameTimes, PacketsInDecodingOrderBecomeTheShownFramesInTimeOrder) {
  // An edit list's start after a key frame (discarded packets), B-frames, an empty packet.
  const auto out = packet("-1024", "KD") + packet("-512", "_D") + packet("512", "__") +
                   packet("0", "__") + packet("1024", "__", "0") + packet("2048", "K_") +
                   packet("1536", "__") + VIDEO + MP4;
  // The two packets flagged D and the one of size 0 are not shown, which leaves 512, 0, 2048, 1536
  // to be sorted. The key at -1024 stays in the key list although it is hidden, because decoding
  // can still start there.
  const auto t = parse_frame_times(out);
  ASSERT_TRUE(t);
  EXPECT_THAT(t->frames, ElementsAre(0, 512, 1536, 2048));
  EXPECT_THAT(t->keys, ElementsAre(-1024, 2048));
  EXPECT_EQ(t->first_packet, -1024);
  EXPECT_EQ(t->tb_num, 1);
  EXPECT_EQ(t->tb_den, 15360);
  EXPECT_EQ(t->start_us, 500000);
  // Four shown frames and two keys make six 64-bit numbers, the least the table can take up.
  EXPECT_GE(t->bytes(), 6 * sizeof(std::int64_t));
}

TEST(FrameTimes, FilesWhoseFramesThePacketsDoNotTellAreCounted) {
  // A sound pair of packets, key frame first; most cases add one thing to it that makes the table
  // unusable, and the parser must then return nothing.
  const auto ok = packet("0", "K_") + packet("512", "__");
  const auto stream = [](std::string codec, std::string order, std::string pic = "0") {
    return "stream|codec_type=video|codec_name=" + codec + "|field_order=" + order +
           "|time_base=1/15360|disposition:attached_pic=" + pic + "\n";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"baseline", ""},  // the one that parses
      {"two video streams", ok + VIDEO + VIDEO + MP4},
      {"cover picture", ok + stream("mjpeg", "unknown", "1") + MP4},
      {"VP8", ok + stream("vp8", "progressive") + MP4},
      {"interlaced", ok + stream("h264", "tt") + MP4},
      {"MPEG transport stream", ok + VIDEO + "format|format_name=mpegts|start_time=1.400000\n"},
      {"no start time", ok + VIDEO + "format|format_name=avi|start_time=N/A\n"},
      {"a packet without a time", ok + packet("N/A", "__") + VIDEO + MP4},
      {"two frames at one time", ok + packet("512", "__") + VIDEO + MP4},
      {"decoding begins after a key frame", packet("512", "__") + packet("0", "K_") + VIDEO + MP4},
      {"a leading picture", packet("512", "K_") + packet("0", "__") + VIDEO + MP4},
      {"no packets", VIDEO + MP4},
      {"a time beyond reach", ok + packet("9000000000000000", "__") + VIDEO + MP4},
      {"not ffprobe's", "Invalid data found when processing input\n"},
  };
  for (const auto& [name, text] : cases) {
    // The baseline's own text is empty and is put together here. It shows that the shared parts do
    // parse, so a refusal in another row comes from what that row changes.
    const bool baseline = name == "baseline";
    EXPECT_EQ(parse_frame_times(baseline ? ok + VIDEO + MP4 : text).has_value(), baseline) << name;
  }
}

TEST(FrameTimes, AFrameIsSoughtFromTheKeyFrameAtOrBeforeIt) {
  // 30 frames a second in 1/15360 (512 a frame), key frames every 250, starting at 0.5 s.
  FrameTimes t;
  // Frame i lies at 7680 + 512 * i ticks, and 7680 / 15360 is the 0.5 s start. The numerator of
  // the time base keeps its default; the offsets below come out right only if that is 1.
  for (std::int64_t i = 0; i < 600; ++i) t.frames.push_back(7680 + 512 * i);
  t.keys = {7680, 7680 + 512 * 250, 7680 + 512 * 500};
  t.first_packet = 7680;
  t.tb_den = 15360;
  t.start_us = 500000;
  struct Case {
    std::uint32_t frame;
    std::int64_t pts;
    std::string offset;
  };
  // Key frame 250 lies at 8.8333... s: rounded up to whole microseconds, less the start.
  for (const auto& c : std::vector<Case>{{0, 7680, ""},
                                         {249, 7680 + 512 * 249, ""},
                                         {250, 7680 + 512 * 250, "8.333334"},
                                         {499, 7680 + 512 * 499, "8.333334"},
                                         {500, 7680 + 512 * 500, "16.666667"},
                                         {599, 7680 + 512 * 599, "16.666667"}}) {
    // Frames 0 to 249 belong to the first key frame and get an empty offset, meaning reading from
    // the start. For frame 250, 135680 / 15360 - 0.5 = 8.33333..., written as 8.333334: rounded
    // down, it would fall just before the key frame and the seek could land one group too early.
    const auto seek = plan_frame_seek(t, c.frame);
    ASSERT_TRUE(seek) << c.frame;
    EXPECT_EQ(seek->pts, c.pts) << c.frame;
    EXPECT_EQ(seek->offset, c.offset) << c.frame;
  }
  // With 600 frames the last number is 599; 600 and the largest 32-bit number must both give no
  // plan.
  EXPECT_FALSE(plan_frame_seek(t, 600));
  EXPECT_FALSE(plan_frame_seek(t, 4294967295u));

  // The time is 7680 + 512 * 300 = 161280. With -copyts the filter sees the file's own times, so
  // gte(pts) passes the wanted frame first and -vframes 1 stops there.
  EXPECT_THAT(seek_ffmpeg_args("/v/a.mp4", {7680 + 512 * 300, "8.333334"}),
              ElementsAre("-ss", "8.333334", "-noaccurate_seek", "-copyts", "-i", "file:/v/a.mp4",
                          "-vf", "select=gte(pts\\,161280),showinfo", "-vframes", "1", "-q:v", "2",
                          "-f", "mjpeg", "-"));
  // An empty offset leaves out -ss altogether.
  EXPECT_THAT(seek_ffmpeg_args("/v/a.mp4", {8192, ""}),
              ElementsAre("-noaccurate_seek", "-copyts", "-i", "file:/v/a.mp4", "-vf",
                          "select=gte(pts\\,8192),showinfo", "-vframes", "1", "-q:v", "2", "-f",
                          "mjpeg", "-"));
}

TEST(FrameTimes, TheShownFramesTimeIsReadFromShowinfo) {
  const std::string err =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/v/a.mp4':\n"
      "[Parsed_showinfo_1 @ 0x55d0] config in time_base: 1/15360, frame_rate: 30/1\n"
      "[Parsed_showinfo_1 @ 0x55d0] n:   0 pts: 161280 pts_time:10.5    pos: 3 fmt:yuv420p\n"
      "[Parsed_showinfo_1 @ 0x55d0] n:   1 pts: 161792 pts_time:10.53   pos: 4 fmt:yuv420p\n";
  // Two frames are logged and the first one's time counts. The time base line before them holds no
  // pts and must be passed over.
  EXPECT_EQ(frame_shown_pts(err), 161280);
  // showinfo pads its numbers with spaces, and times before zero are valid.
  EXPECT_EQ(frame_shown_pts("[Parsed_showinfo_1 @ 0x1] n:   0 pts:  -512 pts_time:-0.03"), -512);
  EXPECT_FALSE(frame_shown_pts("[Parsed_showinfo_1 @ 0x1] config in time_base: 1/15360\n"));
  EXPECT_FALSE(frame_shown_pts(""));
}

}  // namespace
}  // namespace reelkeep
