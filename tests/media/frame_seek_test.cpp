// Frames found through the frame table against frames counted from the start, with the real
// ffmpeg on small videos of many kinds: the same picture, pixel for pixel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "media/media_fixture.hpp"
#include "proxy/media/frames.hpp"

namespace reelkeep {
namespace {

using test::RecordedRequest;
using test::TempDir;
using test::write_file;

// Standard output of a shell command (the test's own, with fixed arguments).
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The oracle: frame N as ffmpeg counts it from the start of the stream.
std::string counted_jpeg(const std::string& path, std::uint32_t n) {
  return command_output("ffmpeg -nostdin -loglevel error -i 'file:" + path +
                        "' -vf 'select=eq(n\\," + std::to_string(n) +
                        ")' -vframes 1 -q:v 2 -f mjpeg - 2>/dev/null");
}

struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  bool operator==(const Pixels&) const = default;
};

std::optional<Pixels> decode(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  Pixels p;
  int sub = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  bool ok = tjDecompressHeader3(h, data, jpeg.size(), &p.width, &p.height, &sub, &cs) == 0;
  if (ok) {
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    ok = tjDecompress2(h, data, jpeg.size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  return ok ? std::optional<Pixels>(std::move(p)) : std::nullopt;
}

struct Encoding {
  std::string name;
  std::string file;
  std::vector<std::string> encoders;  // the row is skipped when ffmpeg lacks one
  // ffmpeg's arguments after "-y": {src} stands for a 2-second 64x48 test picture at 25 frames
  // a second, {dir} for the work directory; the output file is added at the end.
  std::string make;
  // Every frame but the first is found through the table (the cost does not grow with N);
  // otherwise counting may answer.
  bool sought;
};

const std::string H264 = "-c:v libx264 -bf 3 -g 12 -sc_threshold 0 -pix_fmt yuv420p";

const std::vector<Encoding> ENCODINGS = {
    {"H264WithBFrames", "h264.mp4", {"libx264"}, "{src} " + H264, true},
    {"VariableFrameRate",
     "vfr.mp4",
     {"libx264"},
     // A third of the frames dropped, and every fourth one late by 10 ms.
     "{src} -vf 'select=not(eq(mod(n\\,3)\\,1)),setpts=PTS+if(eq(mod(N\\,4)\\,2)\\,0.01/TB\\,0)' "
     "-fps_mode vfr " +
         H264,
     true},
    {"EditListAfterTheFirstFrame",
     "edit.mp4",
     {"libx264"},
     // Cut at 0.3 s without re-encoding: decoding starts at the key frame before, and the edit
     // list hides the frames up to the cut.
     "{src} " + H264 + " {dir}/uncut.mp4 && ffmpeg -nostdin -loglevel error -y -ss 0.3 -i " +
         "{dir}/uncut.mp4 -c copy",
     true},
    {"Hevc",
     "hevc.mp4",
     {"libx265"},
     "{src} -c:v libx265 -x265-params log-level=none:keyint=12:min-keyint=12:scenecut=0 "
     "-pix_fmt yuv420p",
     true},
    {"Vp9InWebm",
     "vp9.webm",
     {"libvpx-vp9"},
     "{src} -c:v libvpx-vp9 -g 12 -deadline realtime",
     true},
    {"Mpeg4Part2InAvi", "mpeg4.avi", {"mpeg4"}, "{src} -c:v mpeg4 -g 12 -q:v 5", true},
    {"FragmentedMp4",
     "frag.mp4",
     {"libx264"},
     "{src} " + H264 + " -movflags frag_keyframe+empty_moov",
     true},
    {"AudioFirst",
     "audio_first.mp4",
     {"libx264", "aac"},
     // The audio stream comes first and starts before the video (0.08 s, at a frame's edge).
     "-f lavfi -i sine=d=2 {src} -map 0:a -map 1:v -vf setpts=PTS+0.1/TB -c:a aac " + H264,
     true},
    {"H264OpenGop",
     "open_gop.mp4",
     {"libx264"},
     "{src} " + H264 + " -x264-params open-gop=1",
     false},
    {"Mpeg4WithBFramesInAviHasNoTimes",
     "mpeg4b.avi",
     {"mpeg4"},
     "{src} -c:v mpeg4 -bf 2 -g 12 -q:v 5",
     false},
};

void PrintTo(const Encoding& e, std::ostream* os) {
  *os << e.name;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class FrameSeekTest : public test::MediaFixture, public ::testing::WithParamInterface<Encoding> {
 protected:
  static void SetUpTestSuite() {
    encoders = new std::string(command_output("ffmpeg -hide_banner -encoders 2>/dev/null"));
  }
  static void TearDownTestSuite() {
    delete encoders;
    encoders = nullptr;
  }

  // ffmpeg and ffprobe behind a shim that writes one line per run to "runs": "ffprobe", or
  // "ffmpeg seek" / "ffmpeg count" for the two ways of finding a frame.
  std::map<std::string, std::string> environment() override {
    auto env = MediaFixture::environment();
    const char* path = std::getenv("PATH");
    env["PATH"] = shims.str() + ":" + (path ? path : "/usr/bin:/bin");
    for (const std::string tool : {"ffmpeg", "ffprobe"}) {
      const auto real = command_output("command -v " + tool);
      const auto script = shims.path() / tool;
      write_file(script,
                 "#!/bin/sh\n"
                 "case \"$*\" in *-copyts*) k=' seek';; *select=eq*) k=' count';; "
                 "*) k='';; esac\n"
                 "echo \"" +
                     tool + "$k\" >> '" + shims.str() + "/runs'\nexec " +
                     real.substr(0, real.find('\n')) + " \"$@\"\n");
      ::chmod(script.c_str(), 0755);
    }
    return env;
  }

  std::vector<std::string> runs() {
    std::ifstream in(shims.path() / "runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::ofstream(shims.path() / "runs", std::ios::trunc).close();
    return out;
  }

  static inline std::string* encoders = nullptr;
  TempDir shims;
};

TEST_P(FrameSeekTest, GivesTheCountedPicture) {
  const auto& enc = GetParam();
  for (const auto& name : enc.encoders) {
    if (encoders->find(" " + name + " ") == std::string::npos) {
      GTEST_SKIP() << "this ffmpeg has no " << name << " encoder";
    }
  }
  const std::string video = out.str() + "/" + enc.file;
  auto make = replace_all(enc.make, "{src}", "-f lavfi -i testsrc2=size=64x48:rate=25 -t 2");
  make = replace_all(make, "{dir}", out.str());
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y " + make + " " + video).c_str()), 0)
      << make;
  // How many frames decoding from the start gives.
  const auto counted = command_output(
      "ffprobe -v error -select_streams v:0 -count_frames "
      "-show_entries stream=nb_read_frames -of csv=p=0 " +
      video);
  const auto total = static_cast<std::uint32_t>(std::stoul(counted));
  ASSERT_GT(total, 24u);
  ASSERT_TRUE(counted_jpeg(video, total).empty()) << "the oracle counts differently";

  core->respond([&](const RecordedRequest&) {
    return answer(200, nlohmann::json{{"file_path", video}}.dump());
  });
  runs();
  // The first, inside the first group, either side of the second key frame (every 12 frames),
  // the last, one past the last.
  for (std::uint32_t n : {0u, 5u, 11u, 12u, total - 1, total}) {
    SCOPED_TRACE("frame " + std::to_string(n));
    auto res = call(get_frame_handler, "/f?file_uuid=u&frame=" + std::to_string(n));
    const auto made = runs();
    if (n == total) {
      EXPECT_EQ(res.status, 404u);
      EXPECT_EQ(res.body, "Frame not found");
      continue;
    }
    ASSERT_EQ(res.status, 200u) << res.body;
    const auto want = decode(counted_jpeg(video, n));
    ASSERT_TRUE(want);
    const auto got = decode(res.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 64);
    EXPECT_TRUE(*got == *want) << "not the counted picture";
    if (enc.sought && n > 0) {
      const auto finds = std::count(made.begin(), made.end(), "ffmpeg seek");
      EXPECT_EQ(finds, 1) << "runs: " << testing::PrintToString(made);
      EXPECT_EQ(std::count(made.begin(), made.end(), "ffmpeg count"), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, FrameSeekTest, ::testing::ValuesIn(ENCODINGS),
                         [](const auto& info) { return info.param.name; });

TEST_F(FrameSeekTest, TheTableIsReadOncePerVersionOfAFileAndDamageIsAnAnswer) {
  const std::string video = out.str() + "/clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "testsrc2=size=64x48:rate=25 -t 2 " +
                         H264 + " " + video)
                            .c_str()),
            0);
  core->respond([&](const RecordedRequest&) {
    return answer(200, nlohmann::json{{"file_path", video}}.dump());
  });
  const auto frame = [&](std::uint32_t n) {
    return call(get_frame_handler, "/f?file_uuid=u&frame=" + std::to_string(n)).status;
  };
  runs();
  EXPECT_EQ(frame(5), 200u);
  EXPECT_EQ(frame(30), 200u);
  EXPECT_EQ(frame(50), 404u);
  auto made = runs();
  EXPECT_EQ(std::count(made.begin(), made.end(), "ffprobe"), 1);
  EXPECT_EQ(made.size(), 3u);  // no decoding for a frame the table does not have

  // Another version of the file (a new modification time) is read again.
  std::filesystem::last_write_time(
      video, std::filesystem::last_write_time(video) + std::chrono::seconds(1));
  EXPECT_EQ(frame(30), 200u);
  made = runs();
  EXPECT_EQ(std::count(made.begin(), made.end(), "ffprobe"), 1);

  // Frames of a new version asked for at once: the table is read once, the others wait for it.
  std::filesystem::last_write_time(
      video, std::filesystem::last_write_time(video) + std::chrono::seconds(1));
  {
    std::vector<std::thread> at_once;
    std::vector<unsigned> statuses(4);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      at_once.emplace_back([&, i] { statuses[i] = frame(static_cast<std::uint32_t>(5 + 10 * i)); });
    }
    for (auto& t : at_once) t.join();
    EXPECT_EQ(statuses, std::vector<unsigned>(4, 200u));
  }
  made = runs();
  EXPECT_EQ(std::count(made.begin(), made.end(), "ffprobe"), 1) << testing::PrintToString(made);

  // Damage in the middle of the pictures, and a file that is no video: answered either way.
  {
    std::fstream f(video, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(video) / 2));
    const std::string junk(512, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  for (std::uint32_t n : {3u, 30u, 49u}) {
    const auto status = frame(n);
    EXPECT_TRUE(status == 200u || status == 404u || status == 500u) << status;
  }
  write_file(video, std::string(4096, '\x01'));
  EXPECT_EQ(frame(30), 500u);
}

}  // namespace
}  // namespace reelkeep
