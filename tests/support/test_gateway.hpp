// The gateway started in-process on 127.0.0.1 with an environment given as a map.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/app/startup.hpp"
#include "proxy/runtime/config.hpp"
#include "support/http_client.hpp"

namespace reelkeep::test {

// Backends where nothing listens (port 1 on loopback, which no test binds): a test points the
// ones it stands in for at its fakes, so no test needs the product's fixed ports.
BackendUrls unreachable_backends();

class TestGateway {
 public:
  // PROXY_BIND_ADDR defaults to "127.0.0.1:0" (a free port). The environment stays installed
  // until the gateway is destroyed. `backends` says where the backend services listen.
  explicit TestGateway(std::map<std::string, std::string> env = {},
                       BackendUrls backends = unreachable_backends());
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  unsigned short port() const { return port_; }
  Gateway& gateway() { return *gateway_; }

  HttpResult request(std::string_view method, std::string_view target, const Headers& headers = {},
                     std::string body = {}) const {
    return http_request(port_, method, target, headers, std::move(body));
  }
  HttpResult get(std::string_view target, const Headers& headers = {}) const {
    return request("GET", target, headers);
  }

 private:
  std::unique_ptr<ScopedEnv> env_;
  boost::asio::io_context ioc_;
  std::unique_ptr<Gateway> gateway_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

}  // namespace reelkeep::test
