// The general transport: one libcurl multi handle driven by the Asio loop. It carries every
// request the direct transport does not take (https, host names, proxies from the environment).
#pragma once

#include <memory>

#include "proxy/upstream/client.hpp"

namespace reelkeep {

std::shared_ptr<UpstreamClient> make_curl_client(asio::any_io_executor executor,
                                                 UpstreamClientOptions options);

}  // namespace reelkeep
