/*
 * Checks the frame and thumbnail endpoints: which file they pick, how they call ffmpeg, what they
 * answer on failure, and how cached pictures are revalidated. Most tests call the handlers
 * directly with a scripted ffmpeg first on PATH, which notes its arguments and process numbers in
 * files that the tests read back. One suite decodes a generated video with the real ffmpeg. The
 * last tests go through a running gateway over HTTP, where departing clients, HEAD and the limit
 * on simultaneous runs can be seen.
 */
#include "proxy/media/frames.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "media/media_fixture.hpp"
#include "support/plain_socket.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordedRequest;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so the records below are simply empty
// before the first run.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in ffmpeg (and an ffprobe that fails): records its arguments (one per line, "--" after
// each run) and behaves as the "mode" file of its directory says.
class FakeFfmpeg {
 public:
  FakeFfmpeg() {
    const auto script = dir.path() / "ffmpeg";
    // The mode is read anew at each run, so a test can change it between requests; a missing or
    // empty mode file falls through to printing JPEG. In "hang", exec keeps the shell's process
    // number, so the number written to "pids" is that of the sleep itself. In "slow", the end line
    // is written before the output, so a following run cannot log its start before this one's end.
    write_file(script,
               "#!/bin/sh\nd='" + dir.str() +
                   "'\n"
                   "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> \"$d/args\"\n"
                   "echo \"start $$\" >> \"$d/log\"\n"
                   "case \"$(cat \"$d/mode\" 2>/dev/null)\" in\n"
                   "  fail) echo 'bad input' >&2; exit 1;;\n"
                   "  empty) exit 0;;\n"
                   "  hang) echo $$ >> \"$d/pids\"; exec sleep 30;;\n"
                   "  slow) sleep 0.3; echo \"end $$\" >> \"$d/log\"; printf 'JPEG';;\n"
                   "  *) printf 'JPEG';;\n"
                   "esac\n");
    ::chmod(script.c_str(), 0755);
    // ffprobe finds no table in these files, so frames are counted.
    const auto probe = dir.path() / "ffprobe";
    write_file(probe, "#!/bin/sh\necho probe >> '" + dir.str() + "/probes'\nexit 1\n");
    ::chmod(probe.c_str(), 0755);
  }
  void mode(std::string_view m) { write_file(dir.path() / "mode", m); }
  // The argument lists of the runs so far.
  std::vector<std::vector<std::string>> runs() const {
    // The list begins with one open entry; each "--" closes it and opens the next. The entry left
    // open at the end is dropped, so no runs at all give an empty result.
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(slurp(dir.path() / "args"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
  // Only runs in "hang" mode write their number here, in the order they started.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(slurp(dir.path() / "pids"));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // The most runs that were going at once, from the start and end lines of "slow" runs.
  int peak() const {
    // Each start adds one and each end takes one away: start, start, end, start gives 1, 2, 1, 2,
    // so the peak is 2. Runs in other modes log no end, so the figure means something only when
    // all runs were "slow".
    std::istringstream in(slurp(dir.path() / "log"));
    int now = 0, most = 0;
    for (std::string word, pid; in >> word >> pid;) {
      now += word == "start" ? 1 : -1;
      most = std::max(most, now);
    }
    return most;
  }
  std::string search_path() const { return dir.str() + ":/usr/bin:/bin"; }

  TempDir dir;
};

// Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody has
// waited for still exists, so ESRCH shows that it was reaped as well as killed.
bool gone(pid_t pid) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class FramesTest : public test::MediaFixture {
 protected:
  std::map<std::string, std::string> environment() override {
    // Keeps the fixture's own variables and replaces only PATH.
    auto env = MediaFixture::environment();
    env["PATH"] = ffmpeg.search_path();
    return env;
  }
  void SetUp() override {
    MediaFixture::SetUp();
    write_file(video, "not really a video");
    core->respond([this](const RecordedRequest&) {
      return answer(200, nlohmann::json{{"file_path", video.string()}}.dump());
    });
  }
  // Status and body joined by a space, such as "404 File not found", so that one comparison checks
  // both.
  std::string thumb(std::string_view query) {
    auto res = call(get_file_thumbnail_by_path_handler, "/t?" + std::string(query));
    return std::to_string(res.status) + " " + res.body;
  }

  // A GET with If-None-Match (none when empty).
  Response conditional_get(HandlerFn handler, std::string target, std::string_view inm) {
    http::fields headers;
    if (!inm.empty()) headers.set(http::field::if_none_match, inm);
    // The request is built by hand because it has to carry a header, and is given straight to the
    // handler without a gateway.
    Request req(http::verb::get, "GET", std::move(target), std::move(headers));
    return run(handler(req, state));
  }

  FakeFfmpeg ffmpeg;
  fs::path video = out.path() / "clip.mp4";
};

TEST_F(FramesTest, FrameNumbersBecomeTheExactFfmpegArguments) {
  struct Case {
    std::string frame_query;
    std::string select;  // frame endpoint
    std::string offset;  // thumbnail endpoint
  };
  // A number that is missing, malformed or too large falls back to a default, which differs: frame
  // 0 for the frame endpoint, frame 30 for thumbnails. The thumbnail offset is the frame number
  // divided by 24, so 30 gives 1.25 and 7 gives 0.2916666666666667. %2B is an encoded plus sign:
  // one is accepted before the digits, two are not. 4294967295 is the largest number that fits in
  // 32 bits; one more gives the default.
  const std::vector<Case> cases = {
      {"", "select=eq(n\\,0)", "1.25"},
      {"&frame=", "select=eq(n\\,0)", "1.25"},
      {"&frame=abc", "select=eq(n\\,0)", "1.25"},
      {"&frame=-3", "select=eq(n\\,0)", "1.25"},
      {"&frame=%2B7", "select=eq(n\\,7)", "0.2916666666666667"},
      {"&frame=48", "select=eq(n\\,48)", "2"},
      {"&frame=0", "select=eq(n\\,0)", "0"},
      {"&frame=1", "select=eq(n\\,1)", "0.041666666666666664"},
      {"&frame=30", "select=eq(n\\,30)", "1.25"},
      {"&frame=4294967295", "select=eq(n\\,4294967295)", "178956970.625"},
      {"&frame=4294967296", "select=eq(n\\,0)", "1.25"},
      {"&frame=%2B%2B1", "select=eq(n\\,0)", "1.25"},
  };
  for (const auto& c : cases) {
    auto res = call(get_frame_handler, "/f?file_uuid=u" + c.frame_query);
    EXPECT_EQ(res.status, 200u) << c.frame_query;
    EXPECT_EQ(res.body, "JPEG");
    EXPECT_EQ(content_type(res), "image/jpeg");
    res = call(get_file_thumbnail_by_path_handler, "/t?path=" + video.string() + c.frame_query);
    EXPECT_EQ(res.status, 200u) << c.frame_query;
  }
  const auto runs = ffmpeg.runs();
  // Each case made two runs, the frame endpoint's first, so case i has runs 2i and 2i + 1. The
  // count must be right before the list is indexed.
  ASSERT_EQ(runs.size(), 2 * cases.size());
  const std::string input = "file:" + video.string();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The frame endpoint counts frames with a filter, since the failing ffprobe leaves it no
    // table.
    EXPECT_THAT(runs[2 * i], ElementsAre("-i", input, "-vf", cases[i].select, "-vframes", "1",
                                         "-q:v", "2", "-f", "mjpeg", "-"));
    EXPECT_THAT(runs[2 * i + 1], ElementsAre("-ss", cases[i].offset, "-i", input, "-vframes", "1",
                                             "-q:v", "2", "-f", "mjpeg", "-"));
  }
}

TEST_F(FramesTest, TheFrameEndpointAsksTheCoreApiWithTheKeyInTheQuery) {
  call(get_frame_handler, "/f?file_uuid=a%2Fb%3Fc%26d");
  const auto got = core->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The identifier arrives encoded, is decoded and is encoded again for its new place. In a path,
  // "/" and "?" must be escaped because they would end the segment or start the query, while "&"
  // may stand as it is. In the query it is the other way round for "&": left bare, it would cut
  // the key short.
  EXPECT_EQ(got[0].target, "/api/v1/file/a%2Fb%3Fc&d?api_key=t0p%2Fs3cr3t%26key");
}

TEST_F(FramesTest, StillImagesAreAnsweredAsTheyAreWhateverTheFrame) {
  struct Case {
    std::string name;
    std::string type;
  };
  // The extension alone decides the type, whatever its case; the contents written here are not
  // images at all.
  const std::vector<Case> cases = {{"a.JPG", "image/jpeg"},
                                   {"b.jpeg", "image/jpeg"},
                                   {"c.Png", "image/png"},
                                   {"d.GIF", "image/gif"},
                                   {"e.webp", "image/webp"}};
  for (const auto& c : cases) {
    const auto path = out.path() / c.name;
    write_file(path, "bytes of " + c.name);
    auto res = call(get_file_thumbnail_by_path_handler, "/t?frame=99&path=" + path.string());
    EXPECT_EQ(res.status, 200u) << c.name;
    EXPECT_EQ(content_type(res), c.type) << c.name;
    EXPECT_EQ(res.body, "bytes of " + c.name);
    // The status is 404 on purpose: a file_path in the core's body is used whatever the status.
    // The path is captured by value because the responder stays installed after this round of the
    // loop, when the local variable is gone.
    core->respond([path](const RecordedRequest&) {
      return answer(404, nlohmann::json{{"file_path", path.string()}}.dump());
    });
    res = call(get_frame_handler, "/f?file_uuid=x&frame=5");
    EXPECT_EQ(res.status, 200u) << c.name;
    EXPECT_EQ(content_type(res), c.type) << c.name;
    EXPECT_EQ(res.body, "bytes of " + c.name);
  }
  // Ten requests, and ffmpeg was not started for any of them.
  EXPECT_TRUE(ffmpeg.runs().empty());

  // The last "." is in a directory name: no still-image extension, so ffmpeg runs.
  const auto take = out.path() / "clips.old" / "take";
  write_file(take, "video");
  EXPECT_EQ(thumb("path=" + take.string()), "200 JPEG");
  EXPECT_EQ(ffmpeg.runs().size(), 1u);
}

TEST_F(FramesTest, EveryFailureHasItsAnswer) {
  // A directory with an image's extension: it passes for a still image, is read instead of
  // decoded, and the read then fails.
  std::filesystem::create_directories(out.path() / "folder.png");
  struct Case {
    std::string mode;
    std::string query;
    std::string want;
  };
  // The path with %00 holds a zero byte after the name of a video that exists. Cut off at that
  // byte it would name the video, so the 404 shows that the whole string is taken as the name.
  const std::vector<Case> thumbnail_cases = {
      {"", "frame=3", "400 Missing path"},
      {"", "path=" + out.str() + "/nothing.mp4", "404 File not found"},
      {"", "path=" + video.string() + "%00.png", "404 File not found"},
      {"fail", "path=" + video.string(), "500 Thumbnail extraction failed"},
      {"empty", "path=" + video.string(), "404 Frame not found"},
      {"", "path=" + out.str() + "/folder.png", "500 Read failed: Is a directory"},
  };
  for (const auto& c : thumbnail_cases) {
    ffmpeg.mode(c.mode);
    EXPECT_EQ(thumb(c.query), c.want) << c.query;
  }

  struct FrameCase {
    std::string mode;
    test::FakeResponse core_answer;
    std::string query;
    unsigned status;
    // Compared as a prefix, because "Parse failed: " is followed by the parser's own message.
    std::string body;
  };
  const auto path_answer = [](const std::string& p) {
    return answer(200, nlohmann::json{{"file_path", p}}.dump());
  };
  // A missing identifier is refused even though the core would have given a path. An answer that
  // is not JSON is a 502, whereas valid JSON without a string under file_path, be it a number, an
  // array or another object, is a 404. The core's own status makes no difference to either.
  const std::vector<FrameCase> frame_cases = {
      {"", path_answer(video.string()), "frame=1", 400, "Missing file_uuid"},
      {"", answer(200, "<html>oops</html>"), "file_uuid=u", 502, "Parse failed: "},
      {"", answer(404, R"({"detail":"not found"})"), "file_uuid=u", 404, "File path not found"},
      {"", answer(200, R"({"file_path":7})"), "file_uuid=u", 404, "File path not found"},
      {"", answer(200, R"(["file_path"])"), "file_uuid=u", 404, "File path not found"},
      {"", path_answer(out.str() + "/gone.mp4"), "file_uuid=u", 404, "File not found"},
      {"fail", path_answer(video.string()), "file_uuid=u", 500, "Frame extraction failed"},
      {"empty", path_answer(video.string()), "file_uuid=u", 404, "Frame not found"},
  };
  for (const auto& c : frame_cases) {
    ffmpeg.mode(c.mode);
    core->respond([&](const RecordedRequest&) { return c.core_answer; });
    auto res = call(get_frame_handler, "/f?" + c.query);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_THAT(res.body, StartsWith(c.body));
    EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
  }

  // With the core gone the lookup itself fails. This comes last because the cases above need the
  // core.
  core.reset();
  auto res = call(get_frame_handler, "/f?file_uuid=u");
  EXPECT_EQ(res.status, 502u);
  EXPECT_THAT(res.body, StartsWith("Request failed: "));
  // The request to the core carries the key in its query, so an error text quoting that request
  // would show it to the client.
  EXPECT_THAT(res.body, Not(HasSubstr("s3cr3t")));
}

// An absent header and an empty one both come back as an empty string.
std::string header(const Response& r, http::field name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : std::string(it->value());
}

// Moves the file's modification time one second on, keeping its bytes.
void touch_later(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) + 1s);
}

TEST_F(FramesTest, PicturesCarryValidatorsAndAnUnchangedFileIsNotDecodedAgain) {
  const auto still = out.path() / "poster.png";
  write_file(still, "png bytes");
  struct Case {
    std::string name;
    HandlerFn handler;
    std::string target;
    fs::path file;
    // A decoded picture has a weak tag, starting with W/, while a still image sent byte for byte
    // has a strong one.
    bool weak;           // a decoded picture
    bool asks_the_core;  // the frame endpoint still looks the file up
  };
  const std::vector<Case> cases = {
      {"thumbnail", get_file_thumbnail_by_path_handler, "/t?frame=7&path=" + video.string(), video,
       true, false},
      {"frame", get_frame_handler, "/f?file_uuid=u&frame=7", video, true, true},
      {"still thumbnail", get_file_thumbnail_by_path_handler, "/t?path=" + still.string(), still,
       false, false},
      {"still frame", get_frame_handler, "/f?file_uuid=s&frame=7", still, false, true},
  };
  core->respond([&](const RecordedRequest& r) {
    // The identifier is the last part of the path, so a lookup of "s" has "/s?" in its target and
    // gets the still image; any other gets the video.
    const auto& file = r.target.find("/s?") != std::string::npos ? still : video;
    return answer(200, nlohmann::json{{"file_path", file.string()}}.dump());
  });
  std::set<std::string> etags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto get = [&](std::string_view inm) {
      return conditional_get(c.handler, c.target, inm);
    };
    auto first = get("");
    ASSERT_EQ(first.status, 200u);
    const auto etag = header(first, http::field::etag);
    EXPECT_THAT(etag, StartsWith(c.weak ? "W/\"" : "\""));
    EXPECT_EQ(etag.back(), '"');
    EXPECT_EQ(header(first, http::field::cache_control), "no-cache");
    etags.insert(etag);

    // Both counts are taken after the first full answer, so the checks below measure only what the
    // conditional requests add.
    const auto runs = ffmpeg.runs().size();
    const auto lookups = core->requests().size();
    // Drops the two characters W/ and keeps the quoted part, which is what has to match.
    const std::string opaque = c.weak ? etag.substr(2) : etag;
    // Each of these must match: the tag itself, the tag as the second of a list with W/ put before
    // it, the bare quoted part after a comma and a tab, and the star. Whether a tag is marked weak
    // plays no part in the comparison.
    for (const auto& inm :
         std::vector<std::string>{etag, "\"other\", W/" + opaque, "W/\"x\",\t" + opaque, "*"}) {
      auto again = get(inm);
      EXPECT_EQ(again.status, 304u) << inm;
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(header(again, http::field::etag), etag);
      EXPECT_EQ(header(again, http::field::cache_control), "no-cache");
    }
    EXPECT_EQ(ffmpeg.runs().size(), runs);  // nothing decoded
    // The frame endpoint asks the core once for each of the four requests, because only the core
    // knows which file is meant; the thumbnail endpoint has the path already.
    EXPECT_EQ(core->requests().size(), lookups + (c.asks_the_core ? 4 : 0));
    // None of these match: a foreign tag, the tag with extra characters in front of it, and the
    // tag without its closing quote. The picture is sent in full.
    for (const auto& inm :
         std::vector<std::string>{"\"other\"", "W/\"" + etag, etag.substr(0, etag.size() - 1)}) {
      EXPECT_EQ(get(inm).status, 200u) << inm;
    }

    // A changed file gets a new tag; the old one no longer spares the decoding.
    touch_later(c.file);
    auto changed = get(etag);
    EXPECT_EQ(changed.status, 200u);
    EXPECT_NE(header(changed, http::field::etag), etag);
    etags.insert(header(changed, http::field::etag));
  }
  // A tag for each version, except that a still image is the same from both endpoints.
  EXPECT_EQ(etags.size(), 2 * cases.size() - 1);

  // Another frame, another tag; an answer that is no picture carries none.
  auto frame8 = conditional_get(get_frame_handler, "/f?file_uuid=u&frame=8", "");
  EXPECT_EQ(etags.count(header(frame8, http::field::etag)), 0u);
  ffmpeg.mode("fail");
  auto failed = conditional_get(get_frame_handler, "/f?file_uuid=u&frame=9", "");
  EXPECT_EQ(failed.status, 500u);
  // A failure must carry neither header, or a client could keep the error and have it confirmed
  // later.
  EXPECT_EQ(header(failed, http::field::etag), "");
  EXPECT_EQ(header(failed, http::field::cache_control), "");
  // A directory has no versions to tell apart: no tag, and If-None-Match changes nothing.
  auto dir = conditional_get(get_file_thumbnail_by_path_handler, "/t?path=" + out.str(), "*");
  EXPECT_EQ(dir.status, 500u);
}

TEST_F(FramesTest, NoFfmpegOnTheSearchPathIsAnExtractionFailure) {
  // The old environment is taken down before the new one is built. A plain assignment would build
  // the new one first and destroy the old one after it.
  env.reset();
  // PATH names only the fixture's output directory, which holds no ffmpeg.
  env = std::make_unique<ScopedEnv>(std::map<std::string, std::string>{{"PATH", out.str()}});
  EXPECT_EQ(thumb("path=" + video.string()), "500 Thumbnail extraction failed");
}

// The real ffmpeg on a real video.
class RealFfmpegTest : public test::MediaFixture {
 protected:
  // The video is made once for the whole suite: 2 seconds at 24 frames a second, that is frames 0
  // to 47, each 320 by 240.
  static void SetUpTestSuite() {
    dir = new TempDir();
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -f lavfi -i "
        "testsrc=size=320x240:rate=24 -t 2 -pix_fmt yuv420p -y " +
        dir->str() + "/test.mp4";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg could not make the test video";
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string video() { return dir->str() + "/test.mp4"; }

  // Reads only the JPEG header. Bytes that are no JPEG give (-1, -1), so the comparison fails with
  // a readable message.
  static std::pair<int, int> jpeg_size(const std::string& bytes) {
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, sub = 0, cs = 0;
    const int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), &w, &ht, &sub, &cs);
    tjDestroy(h);
    return rc == 0 ? std::make_pair(w, ht) : std::make_pair(-1, -1);
  }

  static inline TempDir* dir = nullptr;
};

TEST_F(RealFfmpegTest, DecodesFramesAndThumbnailsAndKnowsTheEnd) {
  core->respond([](const RecordedRequest&) {
    return answer(200, nlohmann::json{{"file_path", video()}}.dump());
  });
  // The first frame and the last one.
  for (const char* frame : {"0", "47"}) {
    auto res = call(get_frame_handler, std::string("/f?file_uuid=u&frame=") + frame);
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(content_type(res), "image/jpeg");
    EXPECT_EQ(jpeg_size(res.body), std::make_pair(320, 240));
  }
  // Without a frame number the thumbnail is taken at 1.25 s, well inside the 2-second video.
  auto res = call(get_file_thumbnail_by_path_handler, "/t?path=" + video());
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(jpeg_size(res.body), std::make_pair(320, 240));

  // Beyond the end (48 frames): no picture.
  res = call(get_frame_handler, "/f?file_uuid=u&frame=48");
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "Frame not found");
  // Frame 240 is sought at 240 / 24 = 10 s, far past the end; ffmpeg then gives no picture, which
  // is a 404 and not a failure.
  res = call(get_file_thumbnail_by_path_handler, "/t?frame=240&path=" + video());
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "Frame not found");

  // A directory passes the existence test and fails in ffmpeg.
  res = call(get_file_thumbnail_by_path_handler, "/t?path=" + dir->str());
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "Thumbnail extraction failed");
}

// A raw client of the gateway that can leave before its answer.
class Client {
 public:
  // Connects, sends the whole request and returns without reading anything, so the request is
  // still being served when the test goes on.
  Client(unsigned short port, const std::string& target) {
    fd_ = test::tcp_connect_loopback(port);
    EXPECT_GE(fd_, 0);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    EXPECT_EQ(test::tcp_send(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  }
  ~Client() { leave(); }
  void leave() {
    // Marking the descriptor as closed lets the destructor call this again after an early
    // departure without closing a number that may by then belong to another connection.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Polls until `ready` holds, for up to five seconds.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return ready();
}

TEST(FramesThroughTheGateway, ADepartedClientKillsItsRunAndGivesUpItsPlace) {
  FakeFfmpeg ffmpeg;
  ffmpeg.mode("hang");
  TempDir files;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) write_file(files.path() / name, "v");
  // With a single job, a's run holds the only place while b and c wait in line.
  test::TestGateway gateway(
      {{"PATH", ffmpeg.search_path()}, {"REELKEEP_FFMPEG_JOBS", "1"}, {"REELKEEP_API_KEY", "k"}});
  const auto target = [&](const char* name) {
    return "/api/v1/file/thumbnail?path=" + (files.path() / name).string();
  };

  Client a(gateway.port(), target("a.mp4"));
  // The run of a must have begun before b arrives, or b might take the place.
  ASSERT_TRUE(eventually([&] { return ffmpeg.pids().size() == 1; }));
  Client b(gateway.port(), target("b.mp4"));
  // Waiting in line leaves no trace that could be polled for, so short pauses are what puts b
  // ahead of c.
  std::this_thread::sleep_for(100ms);
  Client c(gateway.port(), target("c.mp4"));
  std::this_thread::sleep_for(100ms);
  b.leave();  // waiting in line, then gone
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ffmpeg.pids().size(), 1u);  // one place only

  a.leave();
  // A hanging run would sleep for 30 seconds, and this wait lasts at most five, so the process
  // went because its client left.
  EXPECT_TRUE(gone(ffmpeg.pids()[0]));
  // The freed place goes to the next client still there. Had b kept its turn, this second run
  // would be for b.mp4.
  ASSERT_TRUE(eventually([&] { return ffmpeg.pids().size() == 2; }));
  c.leave();
  EXPECT_TRUE(gone(ffmpeg.pids()[1]));
  const auto runs = ffmpeg.runs();
  ASSERT_EQ(runs.size(), 2u);
  // The arguments are -ss, the offset, -i and the input, so index 3 is the file.
  EXPECT_THAT(runs[0][3], HasSubstr("a.mp4"));
  EXPECT_THAT(runs[1][3], HasSubstr("c.mp4"));  // b gave its place up
}

TEST(FramesThroughTheGateway, HeadAnswersWithTheHeadersOfGet) {
  FakeFfmpeg ffmpeg;
  TempDir files;
  write_file(files.path() / "v.mp4", "v");
  test::TestGateway gateway({{"PATH", ffmpeg.search_path()}, {"REELKEEP_API_KEY", "k"}});
  const auto target = "/api/v1/file/thumbnail?frame=3&path=" + (files.path() / "v.mp4").string();
  const auto get = gateway.get(target);
  ASSERT_EQ(get.status, 200u);
  const auto etag = get.header("ETag");
  ASSERT_FALSE(etag.empty());
  const auto head = gateway.request("HEAD", target);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"ETag", "Cache-Control", "Content-Type"}) {
    EXPECT_EQ(head.header(name), get.header(name)) << name;
  }
  // The length is that of the body GET would send, although HEAD sends none.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  // HEAD runs ffmpeg just as GET does, since the length is known only once the picture is made.
  EXPECT_EQ(ffmpeg.runs().size(), 2u);

  for (const char* method : {"GET", "HEAD"}) {
    const auto cond = gateway.request(method, target, {{"If-None-Match", etag}});
    EXPECT_EQ(cond.status, 304u) << method;
    EXPECT_EQ(cond.body, "");
    EXPECT_EQ(cond.header("ETag"), etag);
    EXPECT_EQ(cond.header("Cache-Control"), "no-cache");
  }
  // Still two: a matching tag is answered without a run for either method.
  EXPECT_EQ(ffmpeg.runs().size(), 2u);
}

TEST(FramesThroughTheGateway, NoMoreRunsAtOnceThanTheLimit) {
  FakeFfmpeg ffmpeg;
  ffmpeg.mode("slow");
  TempDir files;
  write_file(files.path() / "v.mp4", "v");
  test::TestGateway gateway(
      {{"PATH", ffmpeg.search_path()}, {"REELKEEP_FFMPEG_JOBS", "2"}, {"REELKEEP_API_KEY", "k"}});
  // Declared after the gateway and the files that the tasks refer to, so it is destroyed first;
  // futures from std::async wait for their threads when destroyed, even if the test ends early.
  std::vector<std::future<test::HttpResult>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      return gateway.get("/api/v1/file/thumbnail?path=" + (files.path() / "v.mp4").string());
    }));
  }
  for (auto& r : results) {
    auto res = r.get();
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "JPEG");
  }
  // Six requests for the same picture at the same time make six runs; none shares another's
  // result.
  EXPECT_EQ(ffmpeg.runs().size(), 6u);
  // Exactly two: the limit was kept, and both places were really used at once.
  EXPECT_EQ(ffmpeg.peak(), 2);
}

}  // namespace
}  // namespace reelkeep
