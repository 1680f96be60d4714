/*
 * Serves and stores one JSON settings file at the path given by `get_admin_config_path`. Reading
 * loads the whole file, checks its encoding and parses it; saving formats the request body and
 * puts it in place through `write_file_atomically`, which fills a temporary file and renames it
 * over the target. Both handlers do their file work inside `run_blocking`.
 */
#include "proxy/telemetry/admin_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proxy/http/json_body.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

namespace {

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace

std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view content) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file lies beside the target because a rename replaces a file atomically only
  // within one file system.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the real name into `tmpl`, which the rename and unlink calls rely on. It
  // creates the file for its owner alone, hence the wider mode set below.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return os_error(errno);
  // `errno` is passed in as an argument, so it is read before close and unlink can overwrite it.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return os_error(err);
  };
  ::fchmod(fd, 0644);
  std::size_t written = 0;
  while (written < content.size()) {
    // A write may take fewer bytes than asked, so the loop continues from `written`.
    auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on
  // content that never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // This failure does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error(err);
  }
  return std::nullopt;
}

asio::awaitable<Response> get_admin_config_handler(Request&, const ProxyState&) {
  const auto path = get_admin_config_path();
  co_return co_await run_blocking([path]() -> Response {
    std::ifstream in(path, std::ios::binary);
    // Any failure to open gives 404, a permission error included; the text carries the cause.
    if (!in) return text_response(404, fmt::format("Config file not found: {}", os_error(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      return text_response(404, fmt::format("Config file not found: {}", os_error(errno)));
    }
    const std::string content = std::move(text).str();
    if (!is_valid_utf8(content)) {
      return text_response(404, "Config file not found: stream did not contain valid UTF-8");
    }
    try {
      // An empty file is not valid JSON and ends in the 500 answer below.
      return json_response(200, nlohmann::json::parse(content));
    } catch (const nlohmann::json::exception& e) {  // malformed, or a number out of range
      return text_response(500, fmt::format("Parse failed: {}", json_error_text(e)));
    }
  });
}

asio::awaitable<Response> save_admin_config_handler(Request& req, const ProxyState&) {
  auto body = co_await read_json_body(req);
  if (!body.value) co_return std::move(body.rejection);
  const auto path = get_admin_config_path();
  co_return co_await run_blocking([path, value = std::move(*body.value)]() -> Response {
    if (path.has_parent_path()) {
      std::error_code ec;
      // A directory that already exists is not an error here.
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return text_response(500, fmt::format("Create dir failed: {}", ec.message()));
    }
    std::string text;
    try {
      // Formatting throws on strings that are not valid UTF-8. It is finished in memory before any
      // file is touched, so a failure leaves the old settings in place.
      text = value.dump(2);
    } catch (const std::exception& e) {
      return text_response(500, fmt::format("Format failed: {}", json_error_text(e)));
    }
    if (auto error = write_file_atomically(path, text)) {
      return text_response(500, fmt::format("Write failed: {}", *error));
    }
    nlohmann::ordered_json ok;
    ok["message"] = "Config saved";
    ok["success"] = true;
    return json_response(200, ok);
  });
}

}  // namespace reelkeep
