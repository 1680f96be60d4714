// The HTTP client through which the gateway talks to the backend services: its interface and
// types. Two transports implement it (direct_client.hpp: pooled keep-alive connections for plain
// HTTP to an address; curl_client.hpp: libcurl for everything else); create() chooses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "proxy/http/message.hpp"

namespace reelkeep {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The longest header name or value an answer may carry; a longer one fails the request.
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
  // Redirects to the same backend (scheme, host and port) are followed; any other redirect is
  // the answer.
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
  HeaderFields headers;  // names as received, in order
  // Every name is a token and no value holds a control character (tabs aside): known when the
  // head was read, so forwarding need not look again.
  bool lines_checked = false;
  // First value of a header, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct UpstreamResponse {
  UpstreamHead head;
  std::string body;
};

// Why an upstream request failed, where neither the system nor the HTTP parser has a code for
// it. Ordinary outcomes (refused, reset, timed out, cut short, cancelled) are values: the
// system's codes (asio::error::timed_out for both time limits, operation_aborted when the
// awaiting coroutine was cancelled), Beast's for answers that break off, these for the rest.
enum class UpstreamErrc {
  client_closed = 1,   // the client was dropped while the request ran
  invalid_request,     // a method that is not a token, or a request libcurl refused
  too_many_redirects,  // more redirects in a row than the request allows
  header_too_large,    // an answer head, or one of its fields, too long to hold
  failed,              // anything else libcurl reports
};

const boost::system::error_category& upstream_category();
boost::system::error_code make_error_code(UpstreamErrc e);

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
  // true, or returns false: at the end, or with `ec` set when the transfer failed (error() then
  // holds the client's text) or the awaiting coroutine was cancelled (operation_aborted). A
  // failure is final: later calls report it again.
  asio::awaitable<bool> next(std::string& chunk, boost::system::error_code& ec) override = 0;
  // The length of the body still to come, when the transport knows it (buffers are reserved
  // for it up to a limit).
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // What made next() fail, in the client's words (never the URL); empty before a failure.
  const std::string& error() const { return error_; }
  // Reads the rest of the body onto the end of `body`: true at its end, false with `ec` set
  // (as next() sets it) when it broke off. Every buffered read of an answer goes through here.
  asio::awaitable<bool> read_rest(std::string& body, boost::system::error_code& ec);

 protected:
  // Records a failure and reports it: sets `ec` and returns false, next()'s answer.
  bool fail(boost::system::error_code& ec, boost::system::error_code code, std::string text) {
    failure_ = code;
    error_ = std::move(text);
    ec = code;
    return false;
  }
  bool failed() const { return static_cast<bool>(failure_); }
  // Reports the recorded failure again.
  bool fail_again(boost::system::error_code& ec) const {
    ec = failure_;
    return false;
  }

 private:
  boost::system::error_code failure_;
  std::string error_;
};

// Either a value or why there is none: `code` says what kind of failure it was, `error` is the
// client's text for it (it names the failure, never the URL).
template <class T>
struct UpstreamResult {
  std::optional<T> value;
  std::string error;
  boost::system::error_code code;
  bool ok() const { return value.has_value(); }
  // The awaiting coroutine was cancelled (its client left): nobody waits for an answer.
  bool cancelled() const { return code == asio::error::operation_aborted; }

  static UpstreamResult failure(boost::system::error_code code, std::string error) {
    UpstreamResult out;
    out.code = code;
    out.error = std::move(error);
    return out;
  }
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
  // the transfer and fails it with operation_aborted, as for open(). Built on open(), the same
  // for every transport.
  asio::awaitable<UpstreamResult<UpstreamResponse>> fetch(UpstreamRequest request);
  // Sends the request and returns as soon as the answer's headers have arrived. Every ordinary
  // failure is a value, cancellation included; nothing is thrown but for running out of memory.
  virtual asio::awaitable<UpstreamResult<std::unique_ptr<UpstreamStream>>> open(
      UpstreamRequest request) = 0;
};

}  // namespace reelkeep

template <>
struct boost::system::is_error_code_enum<reelkeep::UpstreamErrc> : std::true_type {};
