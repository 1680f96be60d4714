// Deployment settings: the environment, the upstream addresses and the per-use lookups.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace reelkeep {

inline constexpr std::string_view CORE_API_URL = "http://127.0.0.1:3002";
inline constexpr std::string_view GLYPHDEN_URL = "http://127.0.0.1:11438";
inline constexpr std::string_view VITE_DEV_URL = "http://127.0.0.1:5173";
inline constexpr std::string_view GDE_URL = "http://127.0.0.1:8080";

// Where configuration is read from. The process environment by default; tests install a map
// so that servers started in-process never touch the real environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks up one variable. A value that is not valid UTF-8 counts as absent.
std::optional<std::string> env_var(std::string_view name);
// True when the variable is present (any valid UTF-8 value, the empty one included).
bool env_flag(std::string_view name);

// Replaces the lookup for the life of the object (tests).
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::shared_ptr<const EnvLookup> previous_;
};

// Directory of the running executable, if it can be found.
std::optional<std::filesystem::path> executable_path();

// The core API's key: REELKEEP_API_KEY, else the first line of the key file
// (REELKEEP_API_KEY_FILE, else "config/api_key" beside the executable), else empty.
std::string get_api_key();
// Brings `key` up to date with get_api_key(); true when it changed. Forwarding asks on every
// request: a key from the process environment that has not changed costs no copy.
bool refresh_api_key(std::string& key);
// Where the key would be read from when REELKEEP_API_KEY is absent.
std::filesystem::path api_key_file_path();
// The pipeline's output directory (REELKEEP_OUTPUT_DIR, else "output" beside the executable).
std::filesystem::path get_output_dir();
// The admin configuration file (REELKEEP_ADMIN_CONFIG, else "config/admin_config.json" beside
// the executable).
std::filesystem::path get_admin_config_path();

// A listening address: a host name or IPv4 address, or an IPv6 address written in brackets.
struct BindAddress {
  std::string host;  // as written, brackets included
  unsigned short port = 0;
};
// Parses "host:port" or "[v6]:port" with a decimal port of 0 to 65535; otherwise the reason it
// cannot be bound.
std::variant<BindAddress, std::string> parse_bind_address(std::string_view text);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace reelkeep
