// One fuzz target: a function from bytes to nothing that aborts when a property it checks fails.
//
// Built with REELKEEP_LIBFUZZER, REELKEEP_FUZZ_TARGET(name) is libFuzzer's entry point and the
// file is a fuzzer program of its own (`make fuzz`). Otherwise the target registers under its
// name in the replay program, which runs the stored corpus through it in every test run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace reelkeep::fuzz {

using TargetFn = void (*)(std::string_view input);

bool register_target(const char* name, TargetFn fn);

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace reelkeep::fuzz

// A property of the code under test; a violation is a finding, like a crash.
#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::reelkeep::fuzz::check_failed(#cond, __FILE__, __LINE__))

#ifdef REELKEEP_LIBFUZZER
#define REELKEEP_FUZZ_TARGET(name)                                                    \
  static void name##_fuzz_one(std::string_view input);                                \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    name##_fuzz_one(std::string_view(reinterpret_cast<const char*>(data), size));     \
    return 0;                                                                         \
  }                                                                                   \
  static void name##_fuzz_one(std::string_view input)
#else
#define REELKEEP_FUZZ_TARGET(name)                               \
  static void name##_fuzz_one(std::string_view input);           \
  [[maybe_unused]] static const bool name##_registered =         \
      ::reelkeep::fuzz::register_target(#name, name##_fuzz_one); \
  static void name##_fuzz_one(std::string_view input)
#endif
