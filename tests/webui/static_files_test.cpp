#include "proxy/webui/static_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "proxy/runtime/config.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep {
namespace {

namespace fs = std::filesystem;
using test::run_coro;
using Env = std::map<std::string, std::string>;

constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view JS = "application/javascript; charset=utf-8";
constexpr std::string_view OCTET = "application/octet-stream";

using test::write_file;

std::string content_type(const Response& res) {
  auto it = res.headers.find(http::field::content_type);
  return it == res.headers.end() ? std::string() : std::string(it->value());
}

// The body an answer sends, also when it is sent from a file.
std::string body_of(const Response& res) {
  if (!res.file) return res.body;
  std::string out(res.file->length(), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(res.file->fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// A dist directory inside a private temporary directory, with a file and a directory beside it
// (outside the dist directory) for the traversal cases.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_ = root_ / "dist";
    script_.reserve(300 * 1024);
    for (std::size_t i = 0; script_.size() < 300 * 1024; ++i) {
      script_ += static_cast<char>('a' + i % 26);
      if (i % 97 == 0) script_ += '\0';
    }
    write_file(dist_ / "index.html", "<!doctype html><title>app</title>");
    write_file(dist_ / "assets/app.js", script_);
    write_file(dist_ / "assets/app.js.map", "{}");
    write_file(dist_ / "Logo.PNG", "png");
    write_file(dist_ / "LICENSE", "license");
    write_file(dist_ / "archive.tar.gz", "gz");
    write_file(dist_ / "my%20file.txt", "literal");
    write_file(root_ / "secret.txt", "secret");
    write_file(root_ / "distx/secret.txt", "secret");
    fs::create_symlink(root_ / "secret.txt", dist_ / "escape.txt");
    fs::create_directory_symlink(root_, dist_ / "up");
    fs::create_symlink("index.html", dist_ / "home");
  }

  Response get(std::string_view path) { return run_coro(serve_spa(path)); }

  test::TempDir tmp_;
  fs::path root_ = tmp_.path();
  fs::path dist_;
  std::string script_;
};

TEST_F(StaticFilesTest, MapsPathsToFilesTypesAndErrors) {
  ScopedEnv env({{"TAURI_DIST_DIR", dist_.string()}});
  const std::string index = "<!doctype html><title>app</title>";
  struct Case {
    std::string path;
    unsigned status;
    std::string_view type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, HTML, index},
      {"//", 200, HTML, index},
      {"/index.html", 200, HTML, index},
      {"///index.html", 200, HTML, index},
      // Client-side routes name no file: the entry page, status 200.
      {"/library/item/42", 200, HTML, index},
      {"/assets/app.js.map", 200, "application/json", "{}"},
      {"/Logo.PNG", 200, OCTET, "png"},
      {"/LICENSE", 200, OCTET, "license"},
      {"/archive.tar.gz", 200, OCTET, "gz"},
      {"/my%20file.txt", 200, OCTET, "literal"},
      {"/my file.txt", 200, HTML, index},
      {"/assets/./app.js.map", 200, "application/json", "{}"},
      // A link that stays inside is served under the name it resolves to.
      {"/home", 200, HTML, index},
      // Directories are not files, and not client-side routes either.
      {"/assets", 404, TEXT_PLAIN, "Not found"},
      {"/assets/", 404, TEXT_PLAIN, "Not found"},
      {"/.", 404, TEXT_PLAIN, "Not found"},
      {"/assets/..", 404, TEXT_PLAIN, "Not found"},
      // Outside the dist directory, by ".." or by a symbolic link.
      {"/../secret.txt", 403, TEXT_PLAIN, "Path traversal detected"},
      {"/assets/../../secret.txt", 403, TEXT_PLAIN, "Path traversal detected"},
      {"/..", 403, TEXT_PLAIN, "Path traversal detected"},
      {"/../distx/secret.txt", 403, TEXT_PLAIN, "Path traversal detected"},
      {"/escape.txt", 403, TEXT_PLAIN, "Path traversal detected"},
      {"/up/secret.txt", 403, TEXT_PLAIN, "Path traversal detected"},
      {"/up/dist/index.html", 200, HTML, index},
      // Resolution comes before the containment check: nothing outside means the entry page.
      {"/../nothing.txt", 200, HTML, index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(content_type(res), c.type);
    EXPECT_EQ(res.body, c.body);
    EXPECT_FALSE(res.streamed());
  }
}

TEST_F(StaticFilesTest, ServesLargeFileWhole) {
  ScopedEnv env({{"TAURI_DIST_DIR", dist_.string()}});
  auto res = get("/assets/app.js");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(content_type(res), JS);
  EXPECT_EQ(res.body.size(), script_.size());
  EXPECT_TRUE(res.body == script_);
  // Only the content type: the server adds the length, nothing else is set here.
  EXPECT_EQ(std::distance(res.headers.begin(), res.headers.end()), 1);
}

// Files that have not changed for a while are kept in memory; every answer must still be what
// the file holds now, also after a rewrite of the same size, a replacement or a removal.
// Large kept files (the script) are sent from the file itself, under the same rule.
TEST_F(StaticFilesTest, KeptFilesAreAlwaysCurrent) {
  ScopedEnv env({{"TAURI_DIST_DIR", dist_.string()}});
  struct Case {
    const char* path;
    fs::path file;
    std::string pad;  // before each content, to make the file large
  };
  const Case cases[] = {{"/", dist_ / "index.html", ""},
                        {"/assets/app.js.map", dist_ / "assets/app.js.map", ""},
                        {"/assets/app.js", dist_ / "assets/app.js", std::string(100 * 1024, 'p')}};
  for (const auto& c : cases) write_file(c.file, c.pad + "first");
  // Only files left alone for a few seconds are kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  // Kept files are still found by the same rules: through links and dot segments, never outside.
  const std::pair<const char*, unsigned> resolved[] = {{"/escape.txt", 403},
                                                       {"/up/secret.txt", 403},
                                                       {"/../secret.txt", 403},
                                                       {"/assets/./app.js.map", 200},
                                                       {"/up/dist/assets/app.js.map", 200},
                                                       {"/assets", 404}};
  for (const auto& [path, status] : resolved) {
    get(path);  // a first look keeps whatever it reads
    EXPECT_EQ(get(path).status, status) << path;
  }
  EXPECT_EQ(body_of(get("/up/dist/assets/app.js.map")), "first");
  for (const auto& [path, file, pad] : cases) {
    EXPECT_EQ(body_of(get(path)), pad + "first") << path;
    const auto kept = get(path);  // from memory now
    EXPECT_EQ(body_of(kept), pad + "first") << path;
    EXPECT_EQ(kept.headers.count(http::field::content_type), 1u) << path;
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
    // Large kept files go out with sendfile, from the file itself.
    EXPECT_EQ(kept.file != nullptr, !pad.empty()) << path;
#endif
    const auto stamp = fs::last_write_time(file);
    write_file(file,
               pad + "again");  // same size and modification time: only the change time differs
    fs::last_write_time(file, stamp);
    EXPECT_EQ(body_of(get(path)), pad + "again") << path;
    write_file(file, pad + "different size");
    EXPECT_EQ(body_of(get(path)), pad + "different size") << path;
    fs::remove(file);
    const auto gone = get(path);
    EXPECT_EQ(body_of(gone).find("different"), std::string::npos) << path;
  }
}

TEST_F(StaticFilesTest, MissingDistOrIndex) {
  {
    ScopedEnv env({{"TAURI_DIST_DIR", (root_ / "absent").string()}});
    for (auto path : {"/", "/index.html", "/assets/app.js"}) {
      auto res = get(path);
      EXPECT_EQ(res.status, 500u) << path;
      EXPECT_EQ(res.body, "Dist directory not found") << path;
      EXPECT_EQ(content_type(res), TEXT_PLAIN);
    }
  }
  {
    // An empty value is taken as it is, and cannot be resolved.
    ScopedEnv env(Env{{"TAURI_DIST_DIR", ""}});
    EXPECT_EQ(get("/").status, 500u);
  }
  {
    fs::remove(dist_ / "index.html");
    ScopedEnv env({{"TAURI_DIST_DIR", dist_.string()}});
    for (auto path : {"/", "/index.html", "/no/such/route", "/home"}) {
      auto res = get(path);
      EXPECT_EQ(res.status, 404u) << path;
      EXPECT_EQ(res.body, "Not found") << path;
    }
    EXPECT_EQ(get("/LICENSE").status, 200u);
  }
}

TEST_F(StaticFilesTest, DistDirectoryIsFoundPerRequest) {
  const auto other = root_ / "other";
  write_file(other / "index.html", "other");
  {
    ScopedEnv env({{"TAURI_DIST_DIR", dist_.string()}});
    EXPECT_EQ(find_dist_dir(), dist_.string());
    EXPECT_EQ(get("/LICENSE").body, "license");
  }
  {
    ScopedEnv env({{"TAURI_DIST_DIR", other.string()}});
    EXPECT_EQ(get("/").body, "other");
  }
  {
    // Without the variable: "Resources/dist" three levels above the executable.
    ScopedEnv env(Env{});
    auto exe = executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(find_dist_dir(),
              (exe->parent_path().parent_path().parent_path() / "Resources/dist").string());
  }
}

TEST_F(StaticFilesTest, ServeFileReadsDistRelativePath) {
  auto ok = run_coro(serve_file(dist_.string(), "assets/app.js.map"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(content_type(ok), "application/json");
  EXPECT_EQ(ok.body, "{}");
  for (auto file : {"missing.js", "assets", ""}) {
    auto res = run_coro(serve_file(dist_.string(), file));
    EXPECT_EQ(res.status, 404u) << file;
    EXPECT_EQ(res.body, "Not found") << file;
    EXPECT_EQ(content_type(res), TEXT_PLAIN);
  }
}

TEST(StaticContentType, ByTextAfterLastDot) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", HTML},
      {"assets/app.js", JS},
      {"assets/app.css", "text/css; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"assets/app.js.map", "application/json"},
      {"logo.png", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"icon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"fonts/a.woff", "font/woff"},
      {"fonts/a.woff2", "font/woff2"},
      {"Logo.PNG", OCTET},
      {"page.HTML", OCTET},
      {"LICENSE", OCTET},
      {"archive.tar.gz", OCTET},
      {"trailing.", OCTET},
      {"v1.2/LICENSE", OCTET},
      {"html", HTML},  // no dot: the whole name is compared
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(static_content_type(file), type) << file;
}

}  // namespace
}  // namespace reelkeep
