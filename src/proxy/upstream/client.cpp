// Chooses the transport: plain HTTP to an address takes the direct path, everything else (and
// every request when the direct path is off) goes through libcurl.
#include "proxy/upstream/client.hpp"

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

std::shared_ptr<UpstreamClient> UpstreamClient::create(asio::any_io_executor executor,
                                                       UpstreamClientOptions options) {
  auto general = make_curl_client(executor, options);
  if (!options.direct) return general;
  return make_direct_client(std::move(executor), options, std::move(general));
}

}  // namespace reelkeep
