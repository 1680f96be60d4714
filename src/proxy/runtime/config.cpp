/*
 * Answers each settings lookup through one replaceable function: the process environment, until a
 * ScopedEnv swaps in a map and later puts the earlier function back. The function sits in a shared
 * slot beside a generation counter, and each thread keeps its own reference until the counter
 * moves. Path settings use their variable or fall back to a place beside the executable. The API
 * key comes from its variable or from a file whose content is cached by path, size and
 * modification time. The UTF-8 check also decides which variable values count, while the bind
 * address parser stands alone.
 */
#include "proxy/runtime/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace reelkeep {

namespace {

// Returns the same object on each call, so refresh_api_key can tell by address whether the process
// environment is in force.
std::shared_ptr<const EnvLookup> process_lookup() {
  static const auto lookup =
      std::make_shared<const EnvLookup>([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      });
  return lookup;
}

// Once initialised, the slot is read and replaced only through the atomic shared_ptr functions,
// because threads may load it while a ScopedEnv swaps it.
std::shared_ptr<const EnvLookup>& current_lookup_slot() {
  static std::shared_ptr<const EnvLookup> slot = process_lookup();
  return slot;
}

// Bumped after the lookup is replaced, so that each thread sees the change on its next call.
std::atomic<std::uint64_t>& lookup_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

// The lookup in force. Each thread keeps its own reference and takes the shared one (behind
// the library's lock) only after a replacement: forwarding reads the key on every request.
const EnvLookup& current_lookup() {
  thread_local std::uint64_t seen = 0;
  thread_local std::shared_ptr<const EnvLookup> cached;
  // The counter is read before the slot. If a replacement lands in between, the newer lookup is
  // cached under the older number and simply loaded again next time; the other order could keep an
  // old lookup under the new number.
  const auto generation = lookup_generation().load(std::memory_order_acquire);
  if (!cached || seen != generation) {
    cached = std::atomic_load(&current_lookup_slot());
    seen = generation;
  }
  // The reference holds until this thread calls again after a replacement, which may release the
  // cached object.
  return *cached;
}

// A variable set to the empty string still counts as present and gives an empty path. When the
// executable cannot be found, the relative path is left to the working directory.
std::filesystem::path beside_executable(std::string_view variable, std::string_view relative) {
  if (auto value = env_var(variable)) return std::filesystem::path(*value);
  auto exe = executable_path();
  if (exe && exe->has_parent_path()) return exe->parent_path() / relative;
  return std::filesystem::path(relative);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is refused without reading past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written longer than needed (C0 80 decodes to 0), surrogates, and values
    // beyond the Unicode range.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::variant<BindAddress, std::string> parse_bind_address(std::string_view text) {
  // The last colon separates the port, so "[::1]:3002" splits into "[::1]" and "3002".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("missing port (expected host:port)");
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty()) return std::string("missing port (expected host:port)");
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  // An IPv6 address needs its brackets; nothing else may hold a colon or a bracket.
  const bool host_ok =
      !inner.empty() && inner.find_first_of("[] \t/") == std::string_view::npos &&
      (bracketed ? inner.find(':') != std::string_view::npos : inner.find(':') == inner.npos);
  if (!host_ok) return std::string("not a host:port or [IPv6]:port address");
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fmt::format("invalid port '{}'", port);
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Testing after each digit keeps the value from overflowing however long the port is: "99999"
    // passes at 9999 and is refused at the fifth digit.
    if (value > 65535) return fmt::format("port {} out of range (0-65535)", port);
  }
  return BindAddress{std::string(host), static_cast<unsigned short>(value)};
}

std::optional<std::string> env_var(std::string_view name) {
  auto value = current_lookup()(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool env_flag(std::string_view name) {
  return env_var(name).has_value();
}

// The map replaces the environment entirely: a name it lacks is absent, even if the process has
// it. Nested objects must be destroyed in reverse order, since each one restores the lookup it
// found.
ScopedEnv::ScopedEnv(std::map<std::string, std::string> vars) {
  auto lookup = std::make_shared<const EnvLookup>(
      [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
  previous_ =
      std::atomic_exchange(&current_lookup_slot(), std::shared_ptr<const EnvLookup>(lookup));
  lookup_generation().fetch_add(1, std::memory_order_acq_rel);
}

ScopedEnv::~ScopedEnv() {
  std::atomic_store(&current_lookup_slot(), previous_);
  lookup_generation().fetch_add(1, std::memory_order_acq_rel);
}

std::optional<std::filesystem::path> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call only reports the size needed, terminator included; the second fills the buffer,
  // which is then cut at the terminator.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::strlen(buffer.c_str()));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer, ec);
  if (ec) return std::filesystem::path(buffer);
  return resolved;
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
#endif
}

std::filesystem::path api_key_file_path() {
  return beside_executable("REELKEEP_API_KEY_FILE", "config/api_key");
}

std::string get_api_key() {
  if (auto key = env_var("REELKEEP_API_KEY")) return *key;

  // The key file is read again only when it changes, so forwarding stays cheap.
  struct Cached {
    std::string path;
    struct timespec mtime {};
    // No real file has this size, so the first call cannot match the empty cache.
    off_t size = -1;
    std::string key;
  };
  static std::mutex mutex;
  static Cached cached;

  const auto path = api_key_file_path().string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
#if defined(__APPLE__)
  const auto mtime = st.st_mtimespec;
#else
  const auto mtime = st.st_mtim;
#endif
  // Held through the comparison, the read and the store, so threads that find a changed file
  // together read it once.
  std::lock_guard lock(mutex);
  if (cached.path == path && cached.size == st.st_size && cached.mtime.tv_sec == mtime.tv_sec &&
      cached.mtime.tv_nsec == mtime.tv_nsec) {
    return cached.key;
  }
  // The file is read after its stamp was taken. If it is rewritten in between, the older stamp is
  // stored and the next call sees a difference and reads again.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r\n");
  const auto last = line.find_last_not_of(" \t\r\n");
  // For a first line of "  abc \r", first is 2 and last is 4, which leaves "abc". A blank line
  // gives an empty key, and that is cached too.
  std::string key =
      first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  cached = Cached{path, mtime, st.st_size, key};
  return key;
}

bool refresh_api_key(std::string& key) {
  static const EnvLookup* const process = process_lookup().get();
  // A ScopedEnv's lookup has another address, so under it the shortcut is skipped and the key is
  // fetched in full.
  if (&current_lookup() == process) {
    // Nothing in the gateway changes its own environment: the variable is looked up once.
    static const char* const raw = std::getenv("REELKEEP_API_KEY");
    if (raw != nullptr && key == raw) return false;
  }
  std::string current = get_api_key();
  if (current == key) return false;
  key = std::move(current);
  return true;
}

std::filesystem::path get_output_dir() {
  return beside_executable("REELKEEP_OUTPUT_DIR", "output");
}

std::filesystem::path get_admin_config_path() {
  return beside_executable("REELKEEP_ADMIN_CONFIG", "config/admin_config.json");
}

}  // namespace reelkeep
