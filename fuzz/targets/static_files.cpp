// Request paths against the web interface's files: an answer is a file of the dist directory
// or its entry page, never a file outside it, whatever dots, slashes and links the path holds.
#include "proxy/webui/static_files.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "proxy/runtime/config.hpp"

REELKEEP_FUZZ_TARGET(static_files) {
  using namespace reelkeep;
  namespace fs = std::filesystem;
  static fuzz::Scratch scratch([](const fs::path& root) {
    return std::map<std::string, std::string>{{"TAURI_DIST_DIR", (root / "dist").string()},
                                              {"HOME", root.string()}};
  });
  static const bool ready = [] {
    const auto& root = scratch.root();
    fs::create_directories(root / "dist" / "assets");
    fs::create_directories(root / "dist-private");
    std::ofstream(root / "dist" / "index.html") << "INDEX";
    std::ofstream(root / "dist" / "assets" / "app.js") << "APP";
    std::ofstream(root / "secret.txt") << "SECRET";
    std::ofstream(root / "dist-private" / "key") << "SECRET";
    // Links inside the directory: one to a file inside, two leading out of it.
    fs::create_symlink("assets/app.js", root / "dist" / "app-link.js");
    fs::create_symlink("../secret.txt", root / "dist" / "escape.txt");
    fs::create_symlink(root / "dist-private", root / "dist" / "private");
    return true;
  }();
  (void)ready;

  const Response res = spa_response(input);
  switch (res.status) {
    case 200:
      FUZZ_CHECK(res.body == "INDEX" || res.body == "APP");
      break;
    case 403:
      FUZZ_CHECK(res.body == "Path traversal detected");
      break;
    case 404:
      FUZZ_CHECK(res.body == "Not found");
      break;
    default:
      FUZZ_CHECK(false && "unexpected status");
  }
}
