// Replays stored fuzz inputs without libFuzzer: `fuzz_replay TARGET PATH...`, where each PATH
// is an input file or a directory of them. Every input runs once; a failed property or a
// sanitizer report ends the program as it would end the fuzzer.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace reelkeep::fuzz {

namespace {

std::map<std::string, TargetFn>& targets() {
  static std::map<std::string, TargetFn> all;
  return all;
}

}  // namespace

bool register_target(const char* name, TargetFn fn) {
  targets().emplace(name, fn);
  return true;
}

}  // namespace reelkeep::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const auto& targets = reelkeep::fuzz::targets();
  if (argc < 3 || !targets.contains(argv[1])) {
    std::fprintf(stderr, "usage: %s TARGET PATH...\ntargets:", argv[0]);
    for (const auto& [name, fn] : targets) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const auto fn = targets.at(argv[1]);
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path path = argv[i];
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(path);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", argv[1]);
    return 1;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", path.c_str());
    fn(data);
  }
  std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[1], inputs.size());
  return 0;
}
