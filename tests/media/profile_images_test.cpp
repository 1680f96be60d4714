#include "proxy/media/profile_images.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "proxy/forwarding/proxy_to.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/upstream/client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep {
namespace {

namespace fs = std::filesystem;
using test::run_coro;
using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

constexpr std::string_view PREFIX = "data:image/jpeg;base64,";

using test::write_file;

// A missing header comes back as an empty string, so the test fails on a comparison instead of
// dereferencing end().
std::string content_type(const Response& res) {
  auto it = res.headers.find(http::field::content_type);
  return it == res.headers.end() ? std::string() : std::string(it->value());
}

// A fresh output directory and an empty cache for every test.
class ProfileImagesTest : public ::testing::Test {
 protected:
  // The cache outlives a single test, so an entry left in it could answer a lookup without this
  // test's directory being read.
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>(Env{{"REELKEEP_OUTPUT_DIR", out_.string()}});
    get_profile_proxy_cache()->clear();
  }
  void TearDown() override {
    get_profile_proxy_cache()->clear();
    env_.reset();
  }

  // The directory name is used as it is. An empty or nested one is allowed, which NotFoundCases
  // needs to plant files beside and below the normal places.
  fs::path picture(std::string_view dir) { return out_ / "identities" / dir / "profile.jpg"; }
  Response lookup(std::string id) { return run_coro(get_identity_profile_handler(std::move(id))); }

  test::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are initialised in
  // declaration order.
  fs::path out_ = tmp_.path();
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(ProfileImagesTest, LooksForTheDashlessIdFirstThenTheIdAsGiven) {
  // Each file has its own content, so the body tells which one was read: foo encodes to Zm9v, fo
  // to Zm8=, and foobar would give Zm9vYmFy.
  write_file(picture("0a1b"), "foo");
  write_file(picture("0a-1b"), "foobar");
  write_file(picture("c-d"), "fo");
  struct Case {
    std::string id;
    std::string body;
  };
  const Case cases[] = {
      {"0a-1b", "data:image/jpeg;base64,Zm9v"},  // both exist: the dash-less one wins
      {"c-d", "data:image/jpeg;base64,Zm8="},    // only the id as given
      {"0a1b", "data:image/jpeg;base64,Zm9v"},
  };
  for (const auto& c : cases) {
    auto res = lookup(c.id);
    EXPECT_EQ(res.status, 200u) << c.id;
    EXPECT_EQ(content_type(res), "text/plain") << c.id;
    EXPECT_EQ(res.body, c.body) << c.id;
  }
}

TEST_F(ProfileImagesTest, EncodesTheWholeFileAsStandardBase64) {
  // RFC 4648 test vectors, a zero-length file and bytes that use '+' and '/'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xd8\xff\xe0\x00\x10\xfb\xef", 8), "/9j/4AAQ++8="},
  };
  // Every row gets an id of its own. With a repeated id the cache would answer with the bytes of
  // an earlier row.
  int n = 0;
  for (const auto& [bytes, encoded] : cases) {
    const std::string id = "id" + std::to_string(n++);
    write_file(picture(id), bytes);
    auto res = lookup(id);
    EXPECT_EQ(res.status, 200u) << id;
    EXPECT_EQ(res.body, std::string(PREFIX) + encoded) << id;
  }
  std::string big(300 * 1024, '\0');
  // Multiplying by 7 and cutting to a char walks through all 256 byte values, since 7 is odd.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(picture("big"), big);
  auto res = lookup("big");
  // Base64 writes 4 characters for every started group of 3 bytes. Here 307200 bytes make 102400
  // groups, so 409600 characters follow the prefix.
  EXPECT_EQ(res.body.size(), PREFIX.size() + (big.size() + 2) / 3 * 4);
}

TEST_F(ProfileImagesTest, AnswersRepeatsFromTheCacheByExactId) {
  write_file(picture("0a1b"), "foo");
  // Flushed before the capture so that earlier lines stay out of it, and again before it is read
  // so that the last lines are in it.
  flush_log();
  ::testing::internal::CaptureStderr();
  auto first = lookup("0a-1b");
  // With the file deleted, a second 200 can only come from the cache.
  fs::remove(picture("0a1b"));
  auto second = lookup("0a-1b");
  // Another spelling is another key: it reads the disk again, and the file is gone.
  auto other = lookup("0a1b");
  flush_log();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(content_type(second), "text/plain");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "Profile image not found");
  EXPECT_EQ(content_type(other), TEXT_PLAIN);

  EXPECT_THAT(log, HasSubstr("[proxy] PROFILE handler called for 0a-1b (no_dash=0a1b)\n"));
  // The id was asked for with its dash, but the path logged is that of the dash-less directory,
  // where the file was found.
  EXPECT_THAT(log, HasSubstr("[proxy] PROFILE FOUND: \"" + picture("0a1b").string() + "\"\n"));
  // 27 is the length of the body: 23 characters of prefix and the 4 of Zm9v.
  EXPECT_THAT(log, HasSubstr("[proxy] <-- PROFILE 0a-1b 200 27 "));
  EXPECT_THAT(log, HasSubstr("[proxy] <-- PROFILE 0a-1b 200 (cached) "));
  EXPECT_THAT(log, HasSubstr("[proxy] <-- PROFILE 0a1b 404 "));
  // The elapsed time differs from run to run, so only its form is matched.
  EXPECT_THAT(log, ::testing::ContainsRegex("200 \\(cached\\) [0-9]+ms\n"));
}

TEST_F(ProfileImagesTest, NotFoundCases) {
  // Pictures that ids which are not a single path component would reach.
  write_file(out_ / "profile.jpg", "outside");            // identities/../profile.jpg
  write_file(picture(""), "in identities");               // identities/./profile.jpg
  write_file(picture("a/b"), "nested");                   // identities/a/b/profile.jpg
  fs::create_directories(out_ / "identities" / "empty");  // no profile.jpg inside
  // The first existing candidate decides even when it cannot be read.
  fs::create_directories(picture("dir"));
  // Readable, yet never served: dropping the dash from d-ir gives dir, whose profile.jpg exists as
  // a directory, and that settles the answer as 404.
  write_file(picture("d-ir"), "second");
  // Removing dashes can create a special name: -.- becomes a single dot and .-. becomes two. The
  // dash-less form therefore has to be checked too, or .-. would reach the file planted in the
  // output directory itself.
  for (std::string id : {"..", ".", "-.-", ".-.", "a/b", "x/../..", "empty", "absent", "d-ir"}) {
    auto res = lookup(id);
    EXPECT_EQ(res.status, 404u) << id;
    EXPECT_EQ(res.body, "Profile image not found") << id;
    EXPECT_EQ(content_type(res), TEXT_PLAIN) << id;
  }
  // Misses are not remembered, so a picture that appears later can be found.
  EXPECT_EQ(get_profile_proxy_cache()->size(), 0u);
}

TEST_F(ProfileImagesTest, KeepsTheThreeHundredMostRecentlyServed) {
  // The bounds are inclusive: p0 to p300 make 301 pictures, one more than the cache keeps.
  for (int i = 0; i <= 300; ++i) write_file(picture("p" + std::to_string(i)), "x");
  for (int i = 0; i <= 300; ++i) ASSERT_EQ(lookup("p" + std::to_string(i)).status, 200u);
  EXPECT_EQ(get_profile_proxy_cache()->size(), 300u);
  // Without their files these two ids can only be answered from the cache, which shows which of
  // them is still held. The miss on p0 stores nothing and so does not push p1 out.
  fs::remove(picture("p0"));
  fs::remove(picture("p1"));
  EXPECT_EQ(lookup("p0").status, 404u);  // evicted by the 301st
  EXPECT_EQ(lookup("p1").status, 200u);  // still cached
}

TEST(ProfileProxyCache, EvictsTheLeastRecentlyUsed) {
  ProfileProxyCache cache(3);
  cache.put("a", "1");
  cache.put("b", "2");
  cache.put("c", "3");
  ASSERT_NE(cache.find("a"), nullptr);  // a read counts as a use
  // From oldest to newest the cache held b, c, a after the read, so b goes and c, a, d remain.
  cache.put("d", "4");
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("a"));
  // The order becomes a, d, c. The contains("a") check above did not count as a use; otherwise d
  // would be the oldest now and the next put would evict it instead of a.
  cache.put("c", "3'");  // replacing is a use and evicts nothing
  EXPECT_EQ(cache.size(), 3u);
  cache.put("e", "5");
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_EQ(*cache.find("c"), "3'");
  EXPECT_TRUE(cache.remove("c"));
  EXPECT_FALSE(cache.remove("c"));
  EXPECT_EQ(cache.size(), 2u);
}

// Uploads go to the core API: a stand-in on a port of its own.
class ProfileUploadTest : public ::testing::Test {
 protected:
  // The client is tied to the executor of ioc, which is why these tests run their coroutines on
  // that loop.
  void SetUp() override {
    state.client = UpstreamClient::create(ioc.get_executor());
    env_ = std::make_unique<ScopedEnv>(
        Env{{"REELKEEP_OUTPUT_DIR", out_.string()}, {"REELKEEP_API_KEY", "upload-key"}});
    get_profile_proxy_cache()->clear();
    core_ = std::make_unique<test::FakeUpstream>();
    state.backends.core_api = "http://127.0.0.1:" + std::to_string(core_->port());
  }
  void TearDown() override {
    core_.reset();
    get_profile_proxy_cache()->clear();
    env_.reset();
    // Dropping the client leaves its shutdown on the loop: let it finish.
    state.client.reset();
    // A loop that has stopped returns from run() at once until it is restarted, and the client's
    // shutdown would stay pending.
    ioc.restart();
    ioc.run();
  }

  template <class T>
  T run(asio::awaitable<T> coro) {
    return run_coro(ioc, std::move(coro));
  }

  // Sends one upload through the handler. The forwarding coroutine is handed over unstarted, as an
  // asio awaitable only runs once awaited, and run() blocks until the response is there, so req
  // outlives the forwarding that uses it.
  Response upload(const std::string& id) {
    http::fields fields;
    fields.set(http::field::content_type, "image/jpeg");
    Request req(http::verb::post, "POST", "/api/v1/identity/" + id + "/profile-image?v=2",
                std::move(fields));
    req.set_body("new picture");
    return run(
        upload_profile_image_handler(id, proxy_to(state, req, state.backends.core_api, true)));
  }
  bool cached(std::string_view id) { return get_profile_proxy_cache()->contains(id); }

  // Declared first and so destroyed last, after the state whose client works on this loop.
  asio::io_context ioc;
  ProxyState state;
  test::TempDir tmp_;
  fs::path out_ = tmp_.path();
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<test::FakeUpstream> core_;
};

TEST_F(ProfileUploadTest, SuccessfulUploadDropsTheCachedPicture) {
  write_file(out_ / "identities/0a1b/profile.jpg", "old");
  // Each upstream status is paired with whether the cached picture must go. The failures keep it,
  // since a refused upload is no reason to read the picture again.
  const std::pair<unsigned, bool> cases[] = {{200, true}, {201, true}, {400, false}, {500, false}};
  for (const auto& [status, dropped] : cases) {
    SCOPED_TRACE(status);
    // Fills the cache again after a row that dropped the entry; after a failed upload it is simply
    // answered from the cache. The entry is stored under 0a-1b although the file lies in 0a1b.
    ASSERT_EQ(run(get_identity_profile_handler("0a-1b")).status, 200u);
    ASSERT_TRUE(cached("0a-1b"));
    core_->respond([status = status](const test::RecordedRequest&) {
      return test::FakeResponse{
          status, {{"Content-Type", "application/json"}}, "{\"ok\":1}", {}, {}};
    });
    flush_log();
    ::testing::internal::CaptureStderr();
    auto res = upload("0a-1b");
    flush_log();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, "{\"ok\":1}");
    EXPECT_EQ(cached("0a-1b"), !dropped);
    EXPECT_EQ(log.find("[proxy] PROFILE cache invalidated for 0a-1b\n") != std::string::npos,
              dropped);
  }
  auto requests = core_->requests();
  // One request for each upload: the lookups in between never reach the core API.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  // The key is added in front of the caller's own query, which is kept.
  EXPECT_EQ(requests[0].target, "/api/v1/identity/0a-1b/profile-image?api_key=upload-key&v=2");
  EXPECT_EQ(requests[0].body, "new picture");
  EXPECT_EQ(requests[0].header("Content-Type"), "image/jpeg");

  // The dash-less spelling is another key: its upload leaves 0a-1b cached.
  ASSERT_EQ(run(get_identity_profile_handler("0a-1b")).status, 200u);
  core_->respond([](const test::RecordedRequest&) { return test::FakeResponse{}; });
  EXPECT_EQ(upload("0a1b").status, 200u);
  EXPECT_TRUE(cached("0a-1b"));
}

}  // namespace
}  // namespace reelkeep
