// Shared pieces of the media tests: a loop with the gateway's upstream client, a stand-in core
// API on its fixed port, an output directory and the key, and a way to call a handler.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "forwarding/forwarding_fixture.hpp"
#include "proxy/core/state.hpp"
#include "proxy/runtime/config.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep::test {

inline constexpr const char* TEST_KEY = "t0p/s3cr3t&key";

class MediaFixture : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    state.client = client;
    state.backends = unreachable_backends();
    use_core(*core);
    env = std::make_unique<ScopedEnv>(environment());
  }
  void TearDown() override {
    state.client.reset();
    LoopFixture::TearDown();
    env.reset();
  }

  // The environment the handlers see; tests may add to it and call reset_env().
  virtual std::map<std::string, std::string> environment() {
    return {{"REELKEEP_API_KEY", TEST_KEY}, {"REELKEEP_OUTPUT_DIR", out.str()}};
  }

  using HandlerFn = asio::awaitable<Response> (*)(Request&, const ProxyState&);
  Response call(HandlerFn handler, std::string target,
                std::vector<std::pair<std::string, std::string>> params = {}) {
    Request req(http::verb::get, "GET", std::move(target), {});
    req.set_params(std::move(params));
    return run(handler(req, state));
  }

  static std::string content_type(const Response& r) {
    auto it = r.headers.find(http::field::content_type);
    return it == r.headers.end() ? std::string() : std::string(it->value());
  }

  static FakeResponse answer(unsigned status, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }

  // Points the handlers' core API at `upstream`.
  void use_core(const FakeUpstream& upstream) {
    state.backends.core_api = "http://127.0.0.1:" + std::to_string(upstream.port());
  }

  TempDir out;
  std::unique_ptr<FakeUpstream> core = std::make_unique<FakeUpstream>();
  ProxyState state;
  std::unique_ptr<ScopedEnv> env;
};

}  // namespace reelkeep::test
