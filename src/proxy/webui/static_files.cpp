#include "proxy/webui/static_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>

#include "proxy/core/config.hpp"
#include "proxy/core/runtime.hpp"

namespace reelkeep {

namespace {

constexpr std::string_view INDEX_HTML = "index.html";

// UTF-8 text from raw path bytes; every ill-formed sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    if (len != 0 && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(REPLACEMENT);
      ++i;
    }
  }
  return out;
}

// The absolute path with every symbolic link, "." and ".." resolved; nullopt when any
// component is missing or unreadable.
std::optional<std::string> canonicalize(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// The whole file as bytes, nullopt on any failure. Only regular files are read, so a FIFO or
// a device can never hold a pool thread.
std::optional<std::string> read_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // The size at fstat time is the file: a file that grows meanwhile is read up to that size,
  // one that shrinks up to its new end.
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Response file_body_response(std::string_view file, std::string data) {
  Response res;
  res.status = 200;
  res.headers.set(http::field::content_type, static_content_type(file));
  res.body = std::move(data);
  return res;
}

std::optional<std::string> read_dist_file(std::string_view dist, std::string_view file) {
  std::string path;
  path.reserve(dist.size() + 1 + file.size());
  path.append(dist).append("/").append(file);
  return read_regular_file(path);
}

// The blocking part of serve_file.
Response file_response(std::string_view dist, std::string_view file) {
  auto data = read_dist_file(dist, file);
  if (!data) return text_response(404, "Not found");
  return file_body_response(file, std::move(*data));
}

// The blocking part of serve_spa: resolution and the read, in one trip to the pool.
Response spa_response(std::string_view path) {
  const std::string dist = find_dist_dir();
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const bool entry_page = rest.empty() || rest == INDEX_HTML;

  // The entry page is most of the traffic: when it can be read, the directory exists and
  // resolves, so it need not be resolved first. Only a failure tells 500 from 404 by resolving.
  if (entry_page && !dist.empty()) {
    if (auto data = read_dist_file(dist, INDEX_HTML)) {
      return file_body_response(INDEX_HTML, std::move(*data));
    }
  }
  const auto root = canonicalize(dist);
  if (!root) return text_response(500, "Dist directory not found");
  if (entry_page) return file_response(dist, INDEX_HTML);

  std::string joined = *root;
  if (joined.back() != '/') joined.push_back('/');
  joined.append(rest);
  const auto target = canonicalize(joined);
  // A path that names nothing is a client-side route: the application's entry page.
  if (!target) return file_response(dist, INDEX_HTML);

  // Inside means equal to the root or below it by whole components.
  std::string_view relative;
  if (*target == *root) {
    relative = {};
  } else if (*root == "/") {
    relative = std::string_view(*target).substr(1);
  } else if (target->size() > root->size() && target->compare(0, root->size(), *root) == 0 &&
             (*target)[root->size()] == '/') {
    relative = std::string_view(*target).substr(root->size() + 1);
  } else {
    return text_response(403, "Path traversal detected");
  }
  return file_response(dist, lossy_utf8(relative));
}

}  // namespace

std::string find_dist_dir() {
  if (auto value = env_var("TAURI_DIST_DIR")) return *value;
  if (auto exe = executable_path()) {
    std::filesystem::path base = *exe;
    bool enough = true;
    for (int i = 0; i < 3; ++i) {
      if (!base.has_relative_path()) {
        enough = false;
        break;
      }
      base = base.parent_path();
    }
    if (enough) return lossy_utf8((base / "Resources/dist").native());
  }
  return "../dist";
}

std::string_view static_content_type(std::string_view file) {
  const auto dot = file.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? file : file.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "application/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

// The jobs below capture by reference what lives in the coroutine frame: GCC 12 copies
// aggregate temporaries that hold owning members (closures with by-value captures) bitwise when
// they appear in a co_await expression, which corrupts them.

asio::awaitable<Response> serve_spa(std::string_view path) {
  const std::string owned(path);
  try {
    co_return co_await run_blocking([&owned] { return spa_response(owned); });
  } catch (const std::exception&) {
  }
  co_return text_response(404, "Not found");
}

asio::awaitable<Response> serve_file(std::string dist, std::string file) {
  try {
    co_return co_await run_blocking([&dist, &file] { return file_response(dist, file); });
  } catch (const std::exception&) {
  }
  co_return text_response(404, "Not found");
}

}  // namespace reelkeep
