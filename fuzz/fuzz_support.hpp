// What the fuzz targets that need a process around them share: a scratch directory for the
// whole run, an environment pointing into it, and a way to run a handler to its end.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "proxy/runtime/config.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep::fuzz {

// A scratch directory and an environment, for the rest of the run.
class Scratch {
 public:
  explicit Scratch(
      const std::function<std::map<std::string, std::string>(const std::filesystem::path& root)>&
          vars)
      : env_(vars(dir_.path())) {}
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  ScopedEnv env_;
};

using test::run_coro;

}  // namespace reelkeep::fuzz
