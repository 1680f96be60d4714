// Private to the direct transport: one exchange on a pooled connection (the request sent, the
// answer's head read) and the parser of an answer.
#pragma once

#include "proxy/upstream/direct_pool.hpp"

namespace reelkeep::direct {

// Parses an answer: its head into an UpstreamHead (one flat list of lines, no per-line
// allocation), its body into whatever buffer the reader points `body_data` at, as Beast's
// buffer body does (need_buffer once that is full).
class Parser final : public http::basic_parser<false> {
 public:
  UpstreamHead head;
  char* body_data = nullptr;
  std::size_t body_size = 0;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    head.status = static_cast<unsigned>(code);
    head.headers.reserve(16, 512);
  }
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > MAX_HEADER_FIELD_BYTES || value.size() > MAX_HEADER_FIELD_BYTES) {
      ec = make_error_code(UpstreamErrc::header_too_large);
      return;
    }
    head.headers.insert(name, name_string, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), body_size);
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
};

// A sent request with its answer's head read, or why there is none.
struct Exchange {
  std::unique_ptr<Conn> conn;
  // The answer as read: a plain one directly, any other through the parser (which then reads
  // its body too).
  std::optional<PlainAnswer> plain;
  std::unique_ptr<Parser> parser;
  error_code code;
  std::string error;
};

// Sends the request and reads the final answer's head (1xx answers are skipped). A reused
// connection found closed while the request was written (so the upstream never had all of it)
// is replaced by a fresh one, once; so is one closed after the request went out but before any
// byte of the answer arrived, when the request is `idempotent` (the upstream may have acted on
// it before the connection died). An `isolated` request always takes a fresh connection.
asio::awaitable<Exchange> exchange(LoopPool& pool, Watch& watch, const Target& target,
                                   const std::string& head, const std::string* body,
                                   bool head_method, bool idempotent, bool isolated,
                                   std::chrono::milliseconds connect_timeout,
                                   std::size_t read_bytes);

// What a failed read of the answer was, in the words of the client.
std::string describe_read_error(const error_code& ec, bool got_some);

}  // namespace reelkeep::direct
