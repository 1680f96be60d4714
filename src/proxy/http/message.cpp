/*
 * Implements the request's accessors, its one-time body read and the builders for common
 * responses. A body reader is used once: read_body() takes it, stores the outcome and answers
 * later calls from that. The request holds a second reference to the reader, through which
 * client_gone() still works after the body has been read.
 */
#include "proxy/http/message.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace reelkeep {

// The object owns the descriptor, and a negative one means there is nothing to close.
FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

class FixedBody final : public BodyReader {
 public:
  explicit FixedBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<BodyRead> read(std::size_t limit) override {
    // A body of exactly `limit` bytes is accepted.
    if (body_.size() > limit) {
      co_return BodyRead{BodyRead::Status::too_large, {}, "length limit exceeded"};
    }
    co_return BodyRead{BodyRead::Status::ok, body_, {}};
  }

 private:
  std::string body_;
};

}  // namespace

Request::Request(http::verb method, std::string method_text, std::string target,
                 http::fields headers, unsigned version)
    : method_(method),
      method_text_(std::move(method_text)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      version_(version) {}

// "/a?x=1" gives "/a" and "?x=1" gives "/". The view points into the request's own target, so it
// must not outlive the request.
std::string_view Request::path() const {
  std::string_view t = target_;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  if (t.empty()) return "/";
  return t;
}

std::string_view Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  // "/a" and "/a?" both give an empty text; in "/a?x=1?y" the second '?' belongs to the query.
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Names match exactly, case included. An absent capture and an empty one look the same to the
// caller.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

asio::awaitable<BodyRead> Request::read_body(std::size_t limit) {
  if (body_) {
    // The limit is checked again on each call: 100 bytes read under a limit of 200 are too large
    // for a later call with 50, yet stay stored for one that allows them. A stored failure is
    // returned whatever the new limit.
    if (body_->ok() && body_->data.size() > limit) {
      co_return BodyRead{BodyRead::Status::too_large, {}, "length limit exceeded"};
    }
    co_return *body_;
  }
  if (!reader_) {
    body_ = BodyRead{};
    co_return *body_;
  }
  // The local pointer keeps the reader alive while the read is suspended. Calls must not overlap,
  // because until it ends there is neither a reader nor a stored body to find.
  auto reader = std::move(reader_);
  body_ = co_await reader->read(limit);
  co_return *body_;
}

asio::awaitable<void> BodyReader::client_gone() {
  co_await wait_until_cancelled();
}

asio::awaitable<void> wait_until_cancelled() {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  // The timer never expires by itself, so this wait ends by cancellation, which use_awaitable
  // turns into an exception.
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Request::client_gone() {
  // The copy holds the reader alive during the wait, even if the request is given another one
  // meanwhile.
  if (auto watch = watch_) {
    co_await watch->client_gone();
  } else {
    co_await wait_until_cancelled();
  }
}

void Request::set_body(std::string body) {
  // Without this, read_body() would go on answering with the stored result. The reader that
  // client_gone() asks is left unchanged.
  body_.reset();
  reader_ = std::make_shared<FixedBody>(std::move(body));
}

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set(http::field::content_type, TEXT_PLAIN);
  r.body = std::move(body);
  return r;
}

Response json_text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set(http::field::content_type, "application/json");
  r.body = std::move(body);
  return r;
}

Response json_response(unsigned status, const nlohmann::json& value) {
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw
  // instead.
  return json_text_response(status,
                            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response json_response(unsigned status, const nlohmann::ordered_json& value) {
  return json_text_response(
      status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

bool is_cors_preflight(const Request& req) {
  return req.method() == http::verb::options && req.header("Access-Control-Request-Method");
}

asio::awaitable<Response> ready_response(Response res) {
  co_return res;
}

// Only A to Z are folded, independent of the locale; bytes outside ASCII must be identical.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace reelkeep
