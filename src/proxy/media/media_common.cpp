#include "proxy/media/media_common.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "proxy/runtime/config.hpp"
#include "proxy/runtime/decimal.hpp"
#include "proxy/runtime/open_resolved.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

std::optional<QueryMap> request_query(const Request& req) {
  return decode_query(req.query());
}

Response invalid_query() {
  return text_response(400, "Invalid query string");
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the value (fmt writes them, as plain digits with a
  // point or in exponent form; the C++ library's to_chars of a double is missing from macOS
  // before 13.3), then written out in full.
  const std::string shortest = fmt::format("{}", value);
  std::string_view text = shortest;
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  const int exponent = e == std::string_view::npos ? 0 : std::stoi(std::string(text.substr(e + 1)));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits × 10^point.
  const auto dot = mantissa.find('.');
  int point = static_cast<int>(dot == std::string_view::npos ? mantissa.size() : dot) + exponent;
  std::size_t leading = 0;
  while (leading < digits.size() && digits[leading] == '0') ++leading;
  digits.erase(0, leading);
  point -= static_cast<int>(leading);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return out + "0";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<double> parse_double(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double value;
  if (lower == "inf" || lower == "infinity") {
    value = INFINITY;
  } else if (lower == "nan") {
    value = NAN;
  } else {
    // Digits, "." and an exponent only (no hexadecimal, no "nan(...)", no second sign).
    for (char c : lower) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' ||
            c == '-')) {
        return std::nullopt;
      }
    }
    if (lower.front() == '+' || lower.front() == '-') return std::nullopt;
    auto res = read_decimal(lower.data(), lower.data() + lower.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large becomes infinity, too small zero, as a decimal reader rounds them.
      const auto e = lower.find('e');
      const bool big = e == std::string::npos || lower[e + 1] != '-';
      value = big ? INFINITY : 0.0;
    } else if (res.ec != std::errc() || res.ptr != lower.data() + lower.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const unsigned v = byte(i) << 16;
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.append("==");
  } else if (left == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back('=');
  }
}

Response data_url_response(std::string data_url) {
  Response res;
  res.status = 200;
  res.headers.set(http::field::content_type, "text/plain");
  res.body = std::move(data_url);
  return res;
}

std::string path_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::optional<std::string_view> still_image_type(std::string_view path) {
  const auto ext = path_extension(path);
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

namespace {

bool exists_now(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

FileRead read_now(const std::string& path, bool utf8) {
  FileRead r;
  if (!exists_now(path)) return r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.status = FileRead::Status::failed;
    r.error = std::strerror(errno);
    return r;
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      r.status = FileRead::Status::failed;
      r.error = std::strerror(errno);
      r.data.clear();
      ::close(fd);
      return r;
    }
  }
  ::close(fd);
  if (utf8 && !is_valid_utf8(r.data)) {
    r.status = FileRead::Status::failed;
    r.error = "the file is not valid UTF-8";
    r.data.clear();
    return r;
  }
  r.status = FileRead::Status::ok;
  return r;
}

FileIdentity identity_of(const struct stat& st) {
#ifdef __APPLE__
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  FileIdentity id;
  id.regular = S_ISREG(st.st_mode);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec;
  return id;
}

#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
// File systems whose attributes the kernel keeps itself: asking them never waits for a server
// or a daemon (network and FUSE file systems may).
bool local_file_system(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlay
    case 0x2FC12FC1:  // ZFS
    case 0xF2F52010:  // F2FS
      return true;
    default:
      return false;
  }
}

// The devices known to hold a local file system, learnt on the blocking pool.
struct LocalDevices {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> devices;
};
LocalDevices& local_devices() {
  static LocalDevices known;
  return known;
}

// The identity without leaving the loop where the kernel resolves the path from its lookup cache
// at once (RESOLVE_CACHED fails rather than wait for a disk; O_PATH opens nothing but the name)
// and the file lies on a device known to be local, whose attributes are in memory (the device is
// read with AT_STATX_DONT_SYNC, which asks no server); nullopt otherwise, and the pool asks.
std::optional<FileIdentity> identity_from_cache(const std::string& path) {
  const int fd = open_resolved(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, RESOLVE_CACHED);
  if (fd < 0) return std::nullopt;
  struct statx sx {};
  constexpr unsigned wanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;
  const bool ok = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, wanted, &sx) == 0 &&
                  (sx.stx_mask & wanted) == wanted;
  ::close(fd);
  if (!ok) return std::nullopt;
  {
    auto& known = local_devices();
    const std::lock_guard lock(known.mutex);
    if (!known.devices.contains(makedev(sx.stx_dev_major, sx.stx_dev_minor))) return std::nullopt;
  }
  FileIdentity id;
  id.regular = S_ISREG(sx.stx_mode);
  id.size = sx.stx_size;
  id.mtime_ns = sx.stx_mtime.tv_sec * 1'000'000'000 + sx.stx_mtime.tv_nsec;
  return id;
}
#endif

}  // namespace

asio::awaitable<std::optional<FileIdentity>> file_identity(std::string path) {
  if (path.find('\0') != std::string::npos) co_return std::nullopt;
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  if (auto id = identity_from_cache(path)) co_return id;
#endif
  co_return co_await run_blocking([path = std::move(path)]() -> std::optional<FileIdentity> {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) == 0 && local_file_system(fs.f_type)) {
      auto& known = local_devices();
      const std::lock_guard lock(known.mutex);
      known.devices.insert(static_cast<std::uint64_t>(st.st_dev));
    }
#endif
    return identity_of(st);
  });
}

asio::awaitable<FileRead> read_whole_file(std::string path, bool utf8) {
  co_return co_await run_blocking([path = std::move(path), utf8] { return read_now(path, utf8); });
}

}  // namespace reelkeep
