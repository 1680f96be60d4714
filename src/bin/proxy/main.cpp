// The gateway's entry point.
#include <fmt/format.h>

#include <string_view>

#include "proxy/app/startup.hpp"

namespace {

constexpr std::string_view kUsage = R"(Usage: reelkeep-proxy [--help | --version]

The local HTTP gateway of the web interface. Configuration comes from the environment:

  PROXY_BIND_ADDR         listening address, host:port or [IPv6]:port, port 0-65535 (0: any
                          free port); default 127.0.0.1:8888 in desktop mode, 0.0.0.0:8888
                          in web-server mode
  SERVE_STATIC            present: serve the web interface's files (default off)
  REELKEEP_WEB_SERVER     present: web-server mode, bearer tokens on API paths; also
                          switches static serving on (default off: desktop mode)
  PROXY_TO_VITE           present: forward web-interface requests to the Vite
                          development server on 127.0.0.1:5173 (default off)
  PROXY_ALLOWED_ORIGINS   comma-separated allowed cross-origin callers (default:
                          http://localhost:5173, tauri://localhost in desktop mode; any
                          origin in web-server mode)
  REELKEEP_API_KEY        the core API's key (default: read from REELKEEP_API_KEY_FILE)
  REELKEEP_API_KEY_FILE   file holding the key on its first line (default:
                          config/api_key beside the executable)
  REELKEEP_OUTPUT_DIR     the pipeline's output directory (default: output beside
                          the executable)
  REELKEEP_ADMIN_CONFIG   the admin configuration file (default:
                          config/admin_config.json beside the executable)
  TAURI_DIST_DIR          the web interface's built files (default: Resources/dist
                          three levels above the executable, else ../dist)
  REELKEEP_DATA_DIR       the database's directory (default: $HOME/reelkeep_studio/data/users)
  REELKEEP_DEFAULT_PASSWORD  the default user's password on first start (default:
                          generated and written to a file readable only by its owner)
  REELKEEP_LAYOUT_FILE    where the backend services' tools and logs are installed (default:
                          config/layout.json beside the executable)
)";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      fmt::print("reelkeep-proxy {}\n", REELKEEP_VERSION);
      return 0;
    }
    fmt::print(stderr, "reelkeep-proxy: unknown argument '{}'\n\n{}", arg, kUsage);
    return 2;
  }
  return reelkeep::start_proxy_server();
}
