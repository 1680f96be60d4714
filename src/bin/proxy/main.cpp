// The gateway's entry point.
#include <fmt/format.h>

#include <string_view>

#include "proxy/app/settings.hpp"
#include "proxy/app/startup.hpp"

// Only the first argument is ever looked at: help and version return 0, anything else prints the
// usage to stderr and returns 2. The server starts only when no argument is given.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", reelkeep::usage_text());
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      fmt::print("reelkeep-proxy {}\n", REELKEEP_VERSION);
      return 0;
    }
    fmt::print(stderr, "reelkeep-proxy: unknown argument '{}'\n\n{}", arg, reelkeep::usage_text());
    return 2;
  }
  return reelkeep::start_proxy_server();
}
