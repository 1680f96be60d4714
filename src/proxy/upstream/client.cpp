// Chooses the transport: plain HTTP to an address takes the direct path, everything else (and
// every request when the direct path is off) goes through libcurl.
#include "proxy/upstream/client.hpp"

#include <cstdint>

#include "proxy/upstream/curl_client.hpp"
#include "proxy/upstream/direct_client.hpp"

namespace reelkeep {

bool is_idempotent_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
         method == "DELETE";
}

std::optional<std::string_view> UpstreamHead::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value());
}

namespace {

// Buffered answers announcing up to this length get their buffer reserved up front.
constexpr std::uint64_t RESERVE_LIMIT = 16 * 1024 * 1024;

class UpstreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "upstream"; }
  std::string message(int value) const override {
    switch (static_cast<UpstreamErrc>(value)) {
      case UpstreamErrc::client_closed:
        return "Client closed";
      case UpstreamErrc::invalid_request:
        return "Invalid request";
      case UpstreamErrc::too_many_redirects:
        return "Too many redirects";
      case UpstreamErrc::header_too_large:
        return "Answer headers too large";
      case UpstreamErrc::failed:
        return "Transfer failed";
    }
    return "Unknown upstream error";
  }
};

}  // namespace

const boost::system::error_category& upstream_category() {
  static const UpstreamCategory category;
  return category;
}

boost::system::error_code make_error_code(UpstreamErrc e) {
  return {static_cast<int>(e), upstream_category()};
}

asio::awaitable<bool> UpstreamStream::read_rest(std::string& body, boost::system::error_code& ec) {
  const auto left = length();
  const bool reserve = left && *left <= RESERVE_LIMIT;
  if (reserve && !body.empty()) body.reserve(body.size() + static_cast<std::size_t>(*left));
  std::string chunk;
  while (co_await next(chunk, ec)) {
    if (!body.empty()) {
      body.append(chunk);
    } else if (reserve && chunk.size() < *left) {
      body.reserve(static_cast<std::size_t>(*left));  // room for the rest to come
      body.append(chunk);
    } else {
      body.swap(chunk);  // the whole body in one piece (or of unknown length): taken as it is
    }
  }
  co_return !ec;
}

asio::awaitable<UpstreamResult<UpstreamResponse>> UpstreamClient::fetch(UpstreamRequest request) {
  auto opened = co_await open(std::move(request));
  using Result = UpstreamResult<UpstreamResponse>;
  if (!opened.ok()) co_return Result::failure(opened.code, std::move(opened.error));
  auto& stream = **opened.value;
  UpstreamResponse response{std::move(stream.mutable_head()), {}};
  boost::system::error_code ec;
  if (!co_await stream.read_rest(response.body, ec)) co_return Result::failure(ec, stream.error());
  Result out;
  out.value.emplace(std::move(response));
  co_return out;
}

std::shared_ptr<UpstreamClient> UpstreamClient::create(asio::any_io_executor executor,
                                                       UpstreamClientOptions options) {
  auto general = make_curl_client(executor, options);
  if (!options.direct) return general;
  return make_direct_client(std::move(executor), options, std::move(general));
}

}  // namespace reelkeep
