/*
 * Tests face thumbnails from the inside out: the box arithmetic, the JPEG crop, the cache and its
 * keys, and then the handler that joins them. The pictures are generated and decoded here with
 * TurboJPEG, so a crop can be compared with the pixels it should contain. Handler tests run
 * against a fake core API and share one cache with the code under test, so the fixture empties it
 * around each of them. The last two tests depend on slow replies to make requests overlap.
 */
#include "proxy/media/face_thumbnails.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/asio/use_future.hpp>
#include <cmath>
#include <regex>

#include "media/media_fixture.hpp"
#include "proxy/media/face_crop.hpp"
#include "proxy/media/media_common.hpp"
#include "proxy/runtime/log.hpp"

namespace reelkeep {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr std::string_view PREFIX = "data:image/jpeg;base64,";

// A colourful test picture, encoded by the test itself.
std::string make_jpeg(int width, int height) {
  // Three bytes per pixel. The cast comes first so that the product is computed in size_t and not
  // in int.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Red grows to the right, green grows downwards and blue alternates in 16-pixel squares, so
      // a crop taken from the wrong place has visibly different colours. At x = 320 of 640, red is
      // 320 * 255 / 640 = 127.
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = static_cast<unsigned char>((x / 16 + y / 16) % 2 ? 200 : 40);
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and no flags the library allocates the output itself, so the bytes are
  // copied into a string before tjFree releases them.
  tjCompress2(h, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

// A size of -1 means that the data could not be read as a JPEG, so a size check on it fails
// without a special case.
struct Decoded {
  int width = -1, height = -1;
  std::vector<unsigned char> rgb;
};

Decoded decode(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub, cs;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  // The header is read first because the pixel buffer has to be sized before decoding. The pitch
  // of 0 passed below means rows packed without gaps.
  if (tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &sub, &cs) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    tjDecompress2(h, data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  } else {
    d.width = d.height = -1;
  }
  tjDestroy(h);
  return d;
}

// Expects only characters of the alphabet and closing padding. Each character adds 6 bits, and a
// byte is taken off the top once 8 are there. "R0" gives 17 and 52, so 17 * 64 + 52 = 1140, and
// 1140 >> 4 = 71, the letter G, with 4 bits left over.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      // Bits already used stay in the upper part of the number; the mask cuts them off.
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A box is read as fractions of the picture or as pixels, and the result is at least 1 × 1 and
// inside the picture.
TEST(FaceCrop, BoxGeometry) {
  const double nan = std::nan("");
  struct Case {
    double x, y, w, h;
    CropRect want;
  };
  // The expected values are left, top, width and height. The first row is 0.25 * 640 = 160, 0.1 *
  // 480 = 48, 0.5 * 640 = 320 and 0.5 * 480 = 240. In the last row 639.36 and 479.52 are cut to
  // 639 and 479, which leaves room for one pixel. A value of exactly 1 still counts as a fraction.
  const std::vector<Case> cases = {
      {0.25, 0.1, 0.5, 0.5, {160, 48, 320, 240}},      // fractions of the picture
      {600, 10, 100, 50, {600, 10, 40, 50}},           // pixels, cut at the right edge
      {0.1, 0.2, 1.5, 0.3, {0, 0, 1, 1}},              // one value above 1: all are pixels
      {5000, 0, 10, 10, {639, 0, 1, 10}},              // outside: last column, 1 wide
      {-0.2, 0.1, 0.5, 0.5, {0, 48, 320, 240}},        // negative becomes 0
      {-50, -1, 20, 30, {0, 0, 20, 30}},               // negative pixels
      {nan, 0, 0.5, 0.5, {0, 0, 1, 1}},                // not-a-number: pixels, 0
      {0, 0, 0, 0, {0, 0, 1, 1}},                      // empty box: 1 × 1
      {0, 0, 1, 1, {0, 0, 640, 480}},                  // the whole picture
      {1e300, 1e300, 1e300, 1e300, {639, 479, 1, 1}},  // saturated
      {0.999, 0.999, 0.5, 0.5, {639, 479, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(face_crop_rect(c.x, c.y, c.w, c.h, 640, 480), c.want)
        << c.x << "," << c.y << "," << c.w << "," << c.h;
  }
}

// Cropping while decoding only part of the picture must give the same result as decoding all of it
// and cutting afterwards.
TEST(FaceCrop, PartialAndFullDecodeCutTheSameRectangle) {
  const auto jpeg = make_jpeg(640, 480);
  const auto full_picture = decode(jpeg);
  struct Box {
    double x, y, w, h;
    int want_w, want_h;
  };
  // The box at 37, 13 starts off the 16-pixel block grid of a 4:2:0 JPEG, where a partial decoder
  // cannot simply begin at the wanted column. Two others reach past the edge or lie wholly
  // outside.
  for (const Box& b : std::vector<Box>{{0.25, 0.1, 0.5, 0.5, 320, 240},
                                       {37, 13, 101, 77, 101, 77},
                                       {600, 470, 100, 50, 40, 10},
                                       {0, 0, 1, 1, 640, 480},
                                       {5000, 5000, 3, 3, 1, 1}}) {
    const auto partial = crop_face(jpeg, b.x, b.y, b.w, b.h, true);
    const auto full = crop_face(jpeg, b.x, b.y, b.w, b.h, false);
    ASSERT_EQ(partial.status, CropOutcome::Status::ok) << partial.error;
    ASSERT_EQ(full.status, CropOutcome::Status::ok) << full.error;
    const auto p = decode(partial.jpeg);
    const auto f = decode(full.jpeg);
    EXPECT_EQ(p.width, b.want_w);
    EXPECT_EQ(p.height, b.want_h);
    EXPECT_EQ(f.width, b.want_w);
    EXPECT_EQ(f.height, b.want_h);
    // The same pixels up to JPEG noise, and the ones of the original's rectangle.
    const auto rect = face_crop_rect(b.x, b.y, b.w, b.h, 640, 480);
    // Sums of absolute differences per colour byte: diff compares the two ways of decoding, off
    // compares the crop with the source picture.
    double diff = 0, off = 0;
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width * 3; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * p.width * 3 + x;
        // x already counts bytes, so only the pixel offset is multiplied by 3. For the box at 600,
        // 470 the first byte is at (470 * 640 + 600) * 3 = 904200.
        const std::size_t o = (static_cast<std::size_t>(y + rect.top) * 640 + rect.left) * 3 + x;
        diff += std::abs(p.rgb[i] - f.rgb[i]);
        off += std::abs(p.rgb[i] - full_picture.rgb[o]);
      }
    }
    const double n = static_cast<double>(p.rgb.size());
    // The limits are means per byte. The second is looser because the crop was encoded once more
    // than the picture it is compared with.
    EXPECT_LT(diff / n, 2.0);
    EXPECT_LT(off / n, 12.0);
  }

  auto bad = crop_face("not a jpeg", 0, 0, 0.5, 0.5);
  EXPECT_EQ(bad.status, CropOutcome::Status::decode_failed);
  EXPECT_FALSE(bad.error.empty());
}

// Shows that reading an entry counts as using it, and that the limit is 500 entries.
TEST(FaceThumbCacheTest, TheLeastRecentlyUsedGoesAtThe501stKey) {
  FaceThumbCache cache;
  for (int i = 0; i < 500; ++i) cache.put("k" + std::to_string(i), "v" + std::to_string(i));
  // Without this read k0 would be the oldest entry and the one to go; with it, k1 is.
  ASSERT_NE(cache.find("k0"), nullptr);  // read recently: survives
  cache.put("k500", "v500");
  EXPECT_EQ(cache.size(), 500u);
  EXPECT_TRUE(cache.contains("k0"));
  EXPECT_FALSE(cache.contains("k1"));
  EXPECT_TRUE(cache.contains("k500"));
  EXPECT_EQ(*cache.find("k0"), "v0");
}

// The key is made of file id, frame, x, y, w and h, joined by colons.
TEST(FaceThumbKey, BoxValuesInShortestFormAndZeroWhenAbsent) {
  std::optional<double> none[4];
  std::optional<double> zero[4] = {0.0, 0.0, 0.0, 0.0};
  std::optional<double> some[4] = {0.25, 1e21, 600.0, std::nullopt};
  EXPECT_EQ(face_thumb_cache_key("u", 3, none), "u:3:0:0:0:0");
  // An absent value and a 0 give the same key.
  EXPECT_EQ(face_thumb_cache_key("u", 3, zero), face_thumb_cache_key("u", 3, none));
  // 1e21 is written out in digits and not with an exponent, 600.0 loses its fraction, and the file
  // id goes in as it stands, colon included.
  EXPECT_EQ(face_thumb_cache_key("a:b", 0, some), "a:b:0:0.25:1000000000000000000000:600:0");
}

// Entries left by one test would answer the next one without a call to the core API and upset its
// request counts, so the cache is cleared both before and after.
class FaceThumbnailTest : public test::MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    get_face_thumb_cache()->clear();
    core->respond([this](const RecordedRequest&) { return answer(200, picture); });
  }
  void TearDown() override {
    get_face_thumb_cache()->clear();
    MediaFixture::TearDown();
  }

  // The target is taken by value and the request lives in the coroutine, so both survive its
  // suspensions. The state is only referenced and must outlive the call.
  static asio::awaitable<Response> face(std::string target, const ProxyState& state) {
    Request req(http::verb::get, "GET", std::move(target), {});
    co_return co_await get_face_thumbnail_handler(req, state);
  }
  Response get(std::string query) { return run(face("/api/v1/face-thumbnail?" + query, state)); }
  // Starts requests at once on the three-thread loop and waits for all of them.
  std::vector<Response> get_all(const std::vector<std::string>& queries) {
    // All coroutines are started before the first future is waited for, which is what lets them
    // overlap. Waiting in the same order keeps result i with query i.
    std::vector<std::future<Response>> futures;
    for (const auto& q : queries) {
      futures.push_back(
          asio::co_spawn(ioc, face("/api/v1/face-thumbnail?" + q, state), asio::use_future));
    }
    std::vector<Response> out;
    for (auto& f : futures) out.push_back(f.get());
    return out;
  }

  // Set while the fixture is constructed, so it is ready before SetUp installs the reply that uses
  // it.
  std::string picture = make_jpeg(640, 480);
};

TEST_F(FaceThumbnailTest, CropsTheBoxAndAnswersADataUrl) {
  // A frame that is no number is read as 0 here, as the request checked below shows, while the
  // pose handler refuses it.
  auto res = get("uuid=f%2F1&frame=abc&bbox_x=0.25&bbox_y=0.1&bbox_w=0.5&bbox_h=0.5");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(content_type(res), "text/plain");
  ASSERT_THAT(res.body, StartsWith(PREFIX));
  const auto jpeg = base64_decode(std::string_view(res.body).substr(PREFIX.size()));
  const auto d = decode(jpeg);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  const auto got = core->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/file/f%2F1/thumbnail?api_key=t0p%2Fs3cr3t%26key&frame=0");

  // Three box values: the frame thumbnail whole, under a key with 0 for the missing value.
  res = get("uuid=f2&frame=%2B7&bbox_x=0.25&bbox_y=0.1&bbox_w=0.5");
  ASSERT_EQ(res.status, 200u);
  // The expected body is the picture from the core API byte for byte, so nothing was decoded or
  // encoded again.
  std::string whole(PREFIX);
  append_base64(whole, picture);
  EXPECT_EQ(res.body, whole);
  EXPECT_EQ(core->requests().back().target,
            "/api/v1/file/f2/thumbnail?api_key=t0p%2Fs3cr3t%26key&frame=7");
  // The missing height stands as 0 at the end of the key.
  EXPECT_TRUE(get_face_thumb_cache()->contains("f2:7:0.25:0.1:0.5:0"));

  // Without a box the body is not looked at.
  core->respond([](const RecordedRequest&) { return answer(200, "GIF89a..."); });
  res = get("uuid=f3");
  EXPECT_EQ(res.status, 200u);
  // The nine bytes "GIF89a..." come back as twelve base64 characters, still under the JPEG prefix,
  // which shows that the type of the picture is not checked on this path.
  EXPECT_EQ(res.body, std::string(PREFIX) + "R0lGODlhLi4u");
}

// A failure must not be stored, or a passing fault of the core API would be repeated from the
// cache.
TEST_F(FaceThumbnailTest, FailuresAreAnsweredAndNeverCached) {
  struct Case {
    FakeResponse core_answer;
    std::string query;
    unsigned status;
    std::string body;
  };
  // Announces 1000 bytes but sends 13, so the connection ends in the middle of the body.
  FakeResponse cut_off;
  cut_off.headers = {{"Content-Length", "1000"}};
  cut_off.chunks = {"only a little"};
  const std::string box = "&bbox_x=1&bbox_y=1&bbox_w=5&bbox_h=5";
  const std::vector<Case> cases = {
      {answer(200, picture), "frame=1", 400, "Missing uuid"},
      {answer(500, "<html>error</html>"), "uuid=u", 502, "Core API error: 500"},
      {answer(404, picture), "uuid=u" + box, 502, "Core API error: 404"},
      {answer(200, "<html>not a picture</html>"), "uuid=u" + box, 500, "Image decode failed: "},
      {cut_off, "uuid=u", 502, "Read failed: "},
  };
  for (const auto& c : cases) {
    core->respond([&](const RecordedRequest&) { return c.core_answer; });
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second one asks again
      auto res = get(c.query);
      EXPECT_EQ(res.status, c.status) << c.body;
      EXPECT_THAT(res.body, StartsWith(c.body));
      EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(get_face_thumb_cache()->size(), 0u);
  // Four of the five cases reach the core API and each is tried twice, which makes 8. The case
  // without uuid is refused before a call.
  EXPECT_EQ(core->requests().size(), 8u);

  core.reset();
  auto res = get("uuid=u");
  EXPECT_EQ(res.status, 502u);
  EXPECT_THAT(res.body, StartsWith("Request failed: "));
  EXPECT_THAT(res.body, Not(HasSubstr("s3cr3t")));
}

// The first request does the work and the other nine share its result, whether they wait for it or
// find it stored.
TEST_F(FaceThumbnailTest, TenIdenticalRequestsCostOneCall) {
  core->respond([this](const RecordedRequest&) {
    // Holds the first reply back so that the other requests arrive while it is still under way.
    std::this_thread::sleep_for(100ms);
    return answer(200, picture);
  });
  ::testing::internal::CaptureStderr();
  const auto results =
      get_all(std::vector<std::string>(10, "uuid=same&bbox_x=0&bbox_y=0&bbox_w=8&bbox_h=8"));
  // Flushed before the capture ends, so that pending log lines are included in the counts.
  flush_log();
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, results[0].body);
  }
  EXPECT_EQ(core->requests().size(), 1u);
  // The line for a thumbnail that was made has a number before the time, where the line for a
  // shared one has a note in brackets.
  const std::regex made(R"(\[proxy\] <-- FACE-THUMB same \d+ \d+ms)");
  const std::regex waited(R"(\[proxy\] <-- FACE-THUMB same \(cached( after wait)?\) \d+ms)");
  int made_lines = 0, cached_lines = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, made)) ++made_lines;
    if (std::regex_match(line, waited)) ++cached_lines;
  }
  EXPECT_EQ(made_lines, 1);
  // Timing decides whether a request waited or came late enough to find the entry, so both forms
  // are counted together.
  EXPECT_EQ(cached_lines, 9);
}

// Requests for one file take turns even when their boxes differ, but a second file is not held up
// by the first.
TEST_F(FaceThumbnailTest, OneFileAtATimeWhileFilesOverlap) {
  std::mutex mutex;
  // Replies can be produced on several threads at once, so the map is changed only under the
  // mutex.
  std::map<std::string, std::vector<std::pair<Clock::time_point, Clock::time_point>>> spans;
  core->respond([&](const RecordedRequest& r) {
    // The start is taken and the sleep done before locking; under the lock the replies would queue
    // up here and could never overlap.
    const auto begin = Clock::now();
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mutex);
    // "/api/v1/file/" is 13 characters long, so this cuts out the part between it and
    // "/thumbnail".
    const auto file = r.target.substr(13, r.target.find("/thumbnail") - 13);
    spans[file].emplace_back(begin, Clock::now());
    return answer(200, picture);
  });
  // The two boxes of file one have different keys, so neither request can be answered with the
  // other's thumbnail.
  const auto results = get_all({"uuid=one&bbox_x=0&bbox_y=0&bbox_w=4&bbox_h=4",
                                "uuid=one&bbox_x=8&bbox_y=8&bbox_w=4&bbox_h=4",
                                "uuid=two&bbox_x=0&bbox_y=0&bbox_w=4&bbox_h=4"});
  for (const auto& r : results) EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(spans["one"].size(), 2u);
  ASSERT_EQ(spans["two"].size(), 1u);
  auto a = spans["one"][0], b = spans["one"][1];
  // The spans are stored in order of completion, so they are put in order of their start before
  // being compared.
  if (b.first < a.first) std::swap(a, b);
  EXPECT_LE(a.second, b.first);  // strictly one after the other
  const auto t = spans["two"][0];
  // File two was begun before the first request for file one had ended, so their times overlap.
  EXPECT_LT(t.first, a.second);  // the other file did not wait
}

}  // namespace
}  // namespace reelkeep
