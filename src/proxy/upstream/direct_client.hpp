// The upstream client's fast path: plain HTTP/1.1 over pooled keep-alive connections to
// backends addressed by IP literal and reached without a proxy (every backend of the gateway
// listens on loopback). Each request costs only its own reads and writes: no readiness probes,
// no timer per request. An isolated request gets a fresh connection, closed after its answer.
// Requests it does not take (https, host names, a proxy from the environment) go to the general
// client.
#pragma once

#include <memory>

#include "proxy/upstream/client.hpp"

namespace reelkeep {

std::shared_ptr<UpstreamClient> make_direct_client(asio::any_io_executor executor,
                                                   UpstreamClientOptions options,
                                                   std::shared_ptr<UpstreamClient> general);

}  // namespace reelkeep
