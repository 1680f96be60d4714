// Request and response types shared by every handler and middleware layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/http/header_fields.hpp"

namespace reelkeep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr std::size_t BODY_LIMIT = 52'428'800;  // 50 MiB, the server-wide request body cap
inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

// Outcome of reading a request body.
struct BodyRead {
  enum class Status { ok, too_large, failed };
  Status status = Status::ok;
  std::string data;   // the body when ok
  std::string error;  // what went wrong otherwise
  bool ok() const { return status == Status::ok; }
};

// Where a request's body comes from: the connection, or a fixed string in tests.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the whole body, failing with too_large once more than `limit` bytes arrive.
  virtual asio::awaitable<BodyRead> read(std::size_t limit) = 0;
  // Completes when the client has gone away (closed or reset its connection), or the handler
  // is cancelled because it has; otherwise waits until cancelled. Where a departure cannot be
  // told, it only waits.
  virtual asio::awaitable<void> client_gone();
};

// Waits until the awaiting coroutine is cancelled (then throws operation_aborted).
asio::awaitable<void> wait_until_cancelled();

class Request {
 public:
  Request() = default;
  Request(http::verb method, std::string method_text, std::string target, http::fields headers,
          unsigned version = 11);

  http::verb method() const { return method_; }
  // The method's token as received ("GET", "PROPFIND", ...).
  std::string_view method_string() const { return method_text_; }
  // The request URI exactly as received.
  std::string_view target() const { return target_; }
  // The URI's path (before the first '?'), "/" when empty.
  std::string_view path() const;
  // Text after the first '?', empty when there is none.
  std::string_view query() const;
  const http::fields& headers() const { return headers_; }
  http::fields& headers() { return headers_; }
  // The value of a header, or nullopt when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  unsigned version() const { return version_; }

  // Captures of the route pattern (":name" segments).
  std::string_view param(std::string_view name) const;
  void set_params(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }

  // Reads the whole body within `limit` bytes. A second call returns the first result.
  asio::awaitable<BodyRead> read_body(std::size_t limit);
  void set_body_reader(std::shared_ptr<BodyReader> reader) {
    reader_ = std::move(reader);
    watch_ = reader_;
  }
  // A handler with long work races its work against it: `co_await (work() || req.client_gone())`.
  // The server cancels a handler whose client has left; asking makes it watch at once rather
  // than from its next check.
  asio::awaitable<void> client_gone();
  // For requests built in memory (tests, internal calls).
  void set_body(std::string body);
  // For a request that announced no body: read_body then answers at once, and without_body()
  // says so beforehand (a handler can skip the read).
  void set_no_body() { body_ = BodyRead{}; }
  bool without_body() const { return body_ && body_->ok() && body_->data.empty(); }

 private:
  http::verb method_ = http::verb::get;
  std::string method_text_ = "GET";
  std::string target_ = "/";
  http::fields headers_;
  unsigned version_ = 11;
  std::vector<std::pair<std::string, std::string>> params_;
  std::shared_ptr<BodyReader> reader_;
  std::shared_ptr<BodyReader> watch_;  // the connection's, kept after the body is read
  std::optional<BodyRead> body_;
};

// Produces a streamed response body chunk by chunk. Destroying the source releases whatever
// feeds it (an upstream transfer, a child process); the server destroys it as soon as the
// client goes away.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills `chunk` with the next piece and returns true, or returns false: at the end with `ec`
  // clear, or with `ec` set when the body cannot be completed (operation_aborted when the
  // awaiting coroutine was cancelled); the server then cuts the connection.
  virtual asio::awaitable<bool> next(std::string& chunk, boost::system::error_code& ec) = 0;
  // Body bytes already at hand, left where they lie (empty: none); `last` is set when they are
  // the rest of the body. They stay valid, and the source keeps what holds them, until
  // `drop_ready` says how many were sent; no other call comes in between. Lets the server send
  // the head and the first piece in one write without copying that piece.
  virtual std::string_view peek_ready(bool& last) {
    last = false;
    return {};
  }
  virtual void drop_ready(std::size_t /*bytes*/) {}
  // True once every byte of the body has been handed out (next() would return false).
  virtual bool at_end() const { return false; }

  // A body whose rest a socket delivers with a known length can be moved to the client by the
  // kernel, without passing through the gateway's memory. `splice_fd` is that socket (-1: not
  // possible now), `splice_left` the bytes still to come from it, `splice_wait` waits until it
  // is readable (false on failure or cancellation) and `spliced` records bytes moved.
  virtual int splice_fd() const { return -1; }
  virtual std::uint64_t splice_left() const { return 0; }
  virtual asio::awaitable<bool> splice_wait() { co_return false; }
  virtual void spliced(std::uint64_t /*bytes*/) {}
};

// A body sent from an open file: its first `length` bytes. The server hands them to the kernel
// (sendfile) where it can, so they never pass through the gateway's memory; elsewhere it reads
// and writes them in pieces. The descriptor is closed with the object. A file that turns out
// shorter than `length` cuts the connection, as a failed streamed body does.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t length_;
};

struct Response {
  unsigned status = 200;
  HeaderFields headers;
  std::string body;
  std::unique_ptr<BodySource> stream;  // set for streamed bodies; `body` is then unused
  std::unique_ptr<FileBody> file;      // set for a body sent from a file; `body` is then unused

  bool streamed() const { return stream != nullptr; }
  // The length of a whole (not streamed) body.
  std::uint64_t body_length() const { return file ? file->length() : body.size(); }
};

// Plain-text answer ("text/plain; charset=utf-8").
Response text_response(unsigned status, std::string body);
// JSON answer ("application/json") from already serialised text.
Response json_text_response(unsigned status, std::string body);
// JSON answer ("application/json"), compact.
Response json_response(unsigned status, const nlohmann::json& value);
Response json_response(unsigned status, const nlohmann::ordered_json& value);
// Status only, no body and no content type.
Response empty_response(unsigned status);
// `res` as an awaitable that is ready at once: lets a plain function that mostly hands back a
// handler's coroutine answer by itself now and then, without a coroutine frame of its own on
// every request.
asio::awaitable<Response> ready_response(Response res);

// True for a CORS preflight: OPTIONS with "Access-Control-Request-Method". The CORS layer answers
// it, and the login layer lets it through without a token.
bool is_cors_preflight(const Request& req);

// One step of the request pipeline.
using Next = std::function<asio::awaitable<Response>(Request&)>;

// True when every byte is visible ASCII (32..126) or a tab.
bool is_visible_ascii(std::string_view text);

// Case-insensitive comparison of ASCII letters. (Beast's iequals of Boost 1.81 reads one byte
// past the end of both texts when they differ only in case at the last byte.)
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace reelkeep
