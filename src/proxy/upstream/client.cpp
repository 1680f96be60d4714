// Chooses the transport: plain HTTP to an address takes the direct path, everything else (and
// every request when the direct path is off) goes through libcurl.
#include "proxy/upstream/client.hpp"

#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>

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

}  // namespace

asio::awaitable<UpstreamResult<UpstreamResponse>> UpstreamClient::fetch(UpstreamRequest request) {
  auto opened = co_await open(std::move(request));
  UpstreamResult<UpstreamResponse> out;
  if (!opened.ok()) {
    out.error = std::move(opened.error);
    co_return out;
  }
  auto& stream = **opened.value;
  UpstreamResponse response{std::move(stream.mutable_head()), {}};
  if (auto length = stream.length(); length && *length <= RESERVE_LIMIT) {
    response.body.reserve(static_cast<std::size_t>(*length));
  }
  try {
    std::string chunk;
    while (co_await stream.next(chunk)) {
      if (response.body.empty() && response.body.capacity() < chunk.size()) {
        response.body.swap(chunk);
      } else {
        response.body.append(chunk);
      }
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    out.error = e.what();
    co_return out;
  } catch (const std::exception& e) {
    out.error = e.what();
    co_return out;
  }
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
