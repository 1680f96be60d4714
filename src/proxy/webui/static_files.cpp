#include "proxy/webui/static_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "proxy/runtime/config.hpp"
#include "proxy/runtime/open_resolved.hpp"
#include "proxy/runtime/runtime.hpp"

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

// Web interface files recently read, kept so that a file is not read again while it stays
// the same. Every use checks the file's metadata first (device, inode, size, modification and
// change times), so an answer is always what reading the file anew would give. A file modified
// within the last few seconds is not kept: two writes of the same size within one tick of the
// file system's clock would otherwise look alike.
class FileCache {
 public:
  using Data = std::shared_ptr<const std::string>;

  // The cached contents of `path` when the file is unchanged since it was read; `seen` is then
  // the file's metadata.
  Data find(const std::string& path, struct stat* seen = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto data = find_same(path, st);
    if (data && seen) *seen = st;
    return data;
  }

  // The cached contents of `path` when `st` (the file's metadata, looked up by the caller) is
  // that of the file it was read from.
  Data find_same(const std::string& path, const struct stat& st) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !same_file(it->second.st, st)) return nullptr;
    return it->second.data;
  }

  void store(const std::string& path, const struct stat& st, const Data& data) {
    if (data->size() > MAX_FILE_BYTES) return;
    const auto settled = std::chrono::system_clock::now() - SETTLE_TIME;
    if (modified_at(st) > settled) return;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(path); it != entries_.end()) {
      total_ -= it->second.data->size();
      entries_.erase(it);
    }
    if (total_ + data->size() > MAX_TOTAL_BYTES) {
      entries_.clear();
      total_ = 0;
    }
    entries_.emplace(path, Entry{st, data});
    total_ += data->size();
  }

 private:
  static constexpr std::size_t MAX_FILE_BYTES = 4u << 20;
  static constexpr std::size_t MAX_TOTAL_BYTES = 64u << 20;
  static constexpr auto SETTLE_TIME = std::chrono::seconds(3);

  struct Entry {
    struct stat st;
    Data data;
  };

  static std::chrono::system_clock::time_point to_time(const struct timespec& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  }
#if defined(__APPLE__)
  static std::chrono::system_clock::time_point mtime(const struct stat& st) {
    return to_time(st.st_mtimespec);
  }
  static std::chrono::system_clock::time_point ctime(const struct stat& st) {
    return to_time(st.st_ctimespec);
  }
#else
  static std::chrono::system_clock::time_point mtime(const struct stat& st) {
    return to_time(st.st_mtim);
  }
  static std::chrono::system_clock::time_point ctime(const struct stat& st) {
    return to_time(st.st_ctim);
  }
#endif
  static std::chrono::system_clock::time_point modified_at(const struct stat& st) {
    return std::max(mtime(st), ctime(st));
  }

 public:
  static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           mtime(a) == mtime(b) && ctime(a) == ctime(b);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t total_ = 0;
};

FileCache& file_cache() {
  static FileCache cache;
  return cache;
}

// The whole file as bytes, null on any failure. Only regular files are read, so a FIFO or a
// device can never hold a pool thread.
FileCache::Data read_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nullptr;
  if (auto cached = file_cache().find(path)) return cached;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;

  // The size at fstat time is the file: a file that grows meanwhile is read up to that size,
  // one that shrinks up to its new end.
  auto data = std::make_shared<std::string>();
  data->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data->size()) {
    const ssize_t n = ::read(fd, data->data() + got, data->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data->resize(got);
  if (got == static_cast<std::size_t>(st.st_size)) file_cache().store(path, st, data);
  return data;
}

Response file_body_response(std::string_view file, const std::string& data) {
  Response res;
  res.status = 200;
  res.headers.set(http::field::content_type, static_content_type(file));
  res.body = data;
  return res;
}

std::string dist_file_path(std::string_view dist, std::string_view file) {
  std::string path;
  path.reserve(dist.size() + 1 + file.size());
  path.append(dist).append("/").append(file);
  return path;
}

FileCache::Data read_dist_file(std::string_view dist, std::string_view file) {
  return read_regular_file(dist_file_path(dist, file));
}

#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
// A kept file at least this large is sent from the file itself (sendfile: the kernel moves its
// pages, which are in memory since it was read) instead of being copied into the answer and
// from there into the socket. Smaller ones go out in the same write as the head.
constexpr std::size_t SEND_FROM_FILE_BYTES = 64 * 1024;

// The answer for a kept file with its body sent from the open file.
Response file_body_response(std::string_view file, std::unique_ptr<FileBody> body) {
  Response res;
  res.status = 200;
  res.headers.set(http::field::content_type, static_content_type(file));
  res.file = std::move(body);
  return res;
}

// The answer for a kept file (nullopt when the file is not kept or changed since it was read);
// one of at least SEND_FROM_FILE_BYTES with a body sent from the file.
std::optional<Response> kept_file_response(const std::string& path, std::string_view file) {
  struct stat kept {};
  auto data = file_cache().find(path, &kept);
  if (!data) return std::nullopt;
  if (data->size() < SEND_FROM_FILE_BYTES) return file_body_response(file, *data);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto body = std::make_unique<FileBody>(fd, data->size());
  // The descriptor must be the file that was kept: then its length is the one announced.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !FileCache::same_file(kept, st)) return std::nullopt;
  return file_body_response(file, std::move(body));
}

// True when `rest` names something below the dist directory by plain names only (no empty, "."
// or ".." segment, no NUL, valid UTF-8): with no link on its way, that is its resolved name too.
bool plain_relative_path(std::string_view rest) {
  if (rest.empty() || rest.find('\0') != std::string_view::npos || !is_valid_utf8(rest)) {
    return false;
  }
  std::size_t pos = 0;
  for (;;) {
    const auto slash = rest.find('/', pos);
    const auto segment =
        rest.substr(pos, slash == std::string_view::npos ? rest.npos : slash - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// A kept file answered without leaving the loop: the kernel resolves the path from its lookup
// cache only (RESOLVE_CACHED: it fails rather than wait for a disk), through no symbolic link
// and never above the dist directory, so the file is the one the full resolution would find;
// its metadata must match the kept copy. nullopt leaves the answer to the full resolution on
// the blocking pool (links, dot segments, anything not kept or not in the cache).
std::optional<Response> kept_file_on_loop(const std::string& dist, std::string_view rest) {
  if (!plain_relative_path(rest)) return std::nullopt;
  const int root =
      open_resolved(AT_FDCWD, dist.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_CACHED);
  if (root < 0) return std::nullopt;
  const std::string relative(rest);
  const int fd = open_resolved(root, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK,
                               RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_CACHED);
  ::close(root);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto data = file_cache().find_same(dist_file_path(dist, relative), st);
  if (!data) return std::nullopt;
  if (data->size() < SEND_FROM_FILE_BYTES) return file_body_response(relative, *data);
  return file_body_response(relative,
                            std::make_unique<FileBody>(std::exchange(closer.fd, -1), data->size()));
}
#endif

// The blocking part of serve_file.
Response file_response(std::string_view dist, std::string_view file) {
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  const std::string path = dist_file_path(dist, file);
  if (auto kept = kept_file_response(path, file)) return std::move(*kept);
  auto data = read_regular_file(path);
#else
  auto data = read_dist_file(dist, file);
#endif
  if (!data) return text_response(404, "Not found");
  return file_body_response(file, *data);
}

}  // namespace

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
      return file_body_response(INDEX_HTML, *data);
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
  // The entry page, unchanged since it was last read, is answered without leaving the loop:
  // one metadata lookup, no read.
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest == INDEX_HTML) {
    const std::string dist = find_dist_dir();
    if (!dist.empty()) {
      if (auto data = file_cache().find(dist_file_path(dist, INDEX_HTML))) {
        co_return file_body_response(INDEX_HTML, *data);
      }
    }
  }
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  // Other kept files too, when the kernel can resolve their path at once.
  if (!rest.empty()) {
    const std::string dist = find_dist_dir();
    if (!dist.empty()) {
      if (auto kept = kept_file_on_loop(dist, rest)) co_return std::move(*kept);
    }
  }
#endif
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
