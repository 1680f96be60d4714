#include "proxy/media/profile_images.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include "proxy/media/media_common.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

namespace {

std::mutex PROFILE_PROXY_CACHE_MUTEX;
std::optional<ProfileProxyCache> PROFILE_PROXY_CACHE;

constexpr std::string_view DATA_URL_PREFIX = "data:image/jpeg;base64,";

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A path in double quotes, with quotes, backslashes and control characters escaped, so that a
// log line stays one line whatever the file is called.
std::string quote_path(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return data;
}

// Looks for the picture of one identity and returns it as a data URL (blocking).
std::optional<std::string> load_profile_data_url(const std::string& id,
                                                 const std::string& no_dash) {
  const auto identities = get_output_dir() / "identities";
  for (const auto* name : {&no_dash, &id}) {
    const auto candidate = identities / *name / "profile.jpg";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    log_line("[proxy] PROFILE FOUND: {}", quote_path(candidate.native()));
    // The first existing candidate decides: a directory, a FIFO or an unreadable file is a
    // failed read, not a reason to try the next one.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = read_whole_file(candidate);
    if (!bytes) return std::nullopt;
    std::string url(DATA_URL_PREFIX);
    append_base64(url, *bytes);
    return url;
  }
  return std::nullopt;
}

}  // namespace

LockedProfileCache get_profile_proxy_cache() {
  std::unique_lock lock(PROFILE_PROXY_CACHE_MUTEX);
  if (!PROFILE_PROXY_CACHE) PROFILE_PROXY_CACHE.emplace(PROFILE_CACHE_CAPACITY);
  return LockedProfileCache(std::move(lock), *PROFILE_PROXY_CACHE);
}

asio::awaitable<Response> get_identity_profile_handler(std::string id) {
  const auto start = std::chrono::steady_clock::now();
  std::string no_dash;
  no_dash.reserve(id.size());
  for (char c : id) {
    if (c != '-') no_dash.push_back(c);
  }
  log_line("[proxy] PROFILE handler called for {} (no_dash={})", id, no_dash);

  std::uint64_t generation = 0;
  {
    auto cache = get_profile_proxy_cache();
    if (const std::string* cached = cache->find(id)) {
      Response res = data_url_response(*cached);
      log_line("[proxy] <-- PROFILE {} 200 (cached) {}ms", id, elapsed_ms(start));
      co_return res;
    }
    generation = cache->generation();
  }

  // An id is one path component: nothing that could climb out of the identities directory.
  const bool single_component = id != "." && id != ".." && no_dash != "." && no_dash != ".." &&
                                id.find('/') == std::string::npos;
  std::optional<std::string> url;
  if (single_component) {
    try {
      url = co_await run_blocking([&id, &no_dash] { return load_profile_data_url(id, no_dash); });
    } catch (const std::exception&) {
      url.reset();
    }
  }

  if (!url) {
    log_line("[proxy] <-- PROFILE {} 404 {}ms", id, elapsed_ms(start));
    co_return text_response(404, "Profile image not found");
  }

  const std::size_t length = url->size();
  Response res = data_url_response(*url);
  {
    auto cache = get_profile_proxy_cache();
    // An upload since the read may have replaced the picture: answer, but do not cache it.
    if (cache->generation() == generation) cache->put(id, std::move(*url));
  }
  log_line("[proxy] <-- PROFILE {} 200 {} {}ms", id, length, elapsed_ms(start));
  co_return res;
}

asio::awaitable<Response> upload_profile_image_handler(std::string id,
                                                       asio::awaitable<Response> forwarded) {
  Response res = co_await std::move(forwarded);
  if (res.status == 200 || res.status == 201) {
    {
      auto cache = get_profile_proxy_cache();
      cache->remove(id);
    }
    log_line("[proxy] PROFILE cache invalidated for {}", id);
  }
  co_return res;
}

}  // namespace reelkeep
