// The HTTP client through which the gateway talks to the backend services: its interface and
// types. Two transports implement it (direct_client.hpp: pooled keep-alive connections for plain
// HTTP to an address; curl_client.hpp: libcurl for everything else); create() chooses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/http/message.hpp"

namespace reelkeep {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The longest header name or value an answer may carry (what a field list can hold); a longer
// one fails the request.
inline constexpr std::size_t MAX_HEADER_FIELD_BYTES = 65533;

// Methods a request may be sent twice with (GET, HEAD, OPTIONS, PUT, DELETE): a second copy
// does no more than the first. Only these are sent again when a pooled connection dies before
// the answer; others never go out on a connection that may be dead.
bool is_idempotent_method(std::string_view method);

struct UpstreamRequest {
  std::string method = "GET";  // sent as the request method (HEAD never carries a body)
  std::string url;
  // Sent as given, in order, with three exceptions: Content-Length and Transfer-Encoding (the
  // client frames the body itself) and Expect (the body always goes out at once). A header
  // whose name is not a token or whose value holds CR, LF or NUL is left out.
  HeaderList headers;
  // nullopt: no body at all; otherwise sent with its Content-Length, "0" for an empty string.
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the request until the last byte of the body; zero means none.
  std::chrono::milliseconds total_timeout{600'000};
  bool follow_redirects = true;
  int max_redirects = 10;  // redirects followed in a row; one more fails the request
  // A connection of its own, neither taken from nor returned to the pool (short-lived clients).
  bool isolated = false;
  // A large body is expected (video): it is read from the upstream in bigger pieces.
  bool large_body = false;
};

// The final answer's status line and headers (after redirects; 1xx answers are skipped).
struct UpstreamHead {
  unsigned status = 0;
  boost::beast::http::fields headers;  // names as received, in order
  // First value of a header, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct UpstreamResponse {
  UpstreamHead head;
  std::string body;
};

// A response whose body is still arriving: a body source the server can pass on as it is. The
// transfer waits (without reading further from the upstream) while a few hundred KiB are
// buffered and not yet taken, so a slow reader slows the upstream down instead of filling
// memory. Destroying the stream ends the transfer at once.
class UpstreamStream : public BodySource {
 public:
  virtual const UpstreamHead& head() const = 0;
  // The same head, for a caller that takes its headers over (the stream no longer needs them).
  UpstreamHead& mutable_head() { return const_cast<UpstreamHead&>(head()); }
  // Replaces `chunk` with the next piece of the body (everything buffered so far) and returns
  // true, or returns false at the end. Throws std::runtime_error (with the client's error text)
  // when the transfer fails, and boost::system::system_error (operation_aborted) when the
  // awaiting coroutine is cancelled.
  asio::awaitable<bool> next(std::string& chunk) override = 0;
  // The length of the body still to come, when the transport knows it (buffers are reserved
  // for it up to a limit).
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

// Either a value or the client's error text. The text names the failure, never the URL.
template <class T>
struct UpstreamResult {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

struct UpstreamClientOptions {
  // Connections kept open across all hosts, busy and idle together (libcurl counts both): when
  // a transfer ends above this number, the oldest idle connection is closed. It never limits how
  // many transfers run at once, so keep it above the expected concurrency.
  long max_connections = 256;
  // An idle connection older than this is not reused.
  std::chrono::seconds idle_lifetime{90};
  // Idle connections kept per upstream host and port (plain HTTP to an address).
  std::size_t max_idle_per_host = 10;
  // Plain HTTP requests to an address without a proxy take the lean keep-alive path; off, every
  // request goes through libcurl.
  bool direct = true;
};

class UpstreamClient {
 public:
  virtual ~UpstreamClient() = default;

  // Every transfer runs on `executor` (several threads may run it). Dropping the last handle
  // fails the transfers still running and closes the pooled connections.
  static std::shared_ptr<UpstreamClient> create(asio::any_io_executor executor,
                                                UpstreamClientOptions options = {});

  // Sends the request and buffers the whole answer. Safe to call from any coroutine; it
  // resumes on the caller's executor. Cancelling the awaiting coroutine (its client left) ends
  // the transfer and throws boost::system::system_error (operation_aborted), as for open().
  // Built on open(), the same for every transport.
  asio::awaitable<UpstreamResult<UpstreamResponse>> fetch(UpstreamRequest request);
  // Sends the request and returns as soon as the answer's headers have arrived.
  virtual asio::awaitable<UpstreamResult<std::unique_ptr<UpstreamStream>>> open(
      UpstreamRequest request) = 0;
};

}  // namespace reelkeep
