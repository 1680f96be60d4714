/*
 * Runs the whole gateway inside the test process, with its event loop on a background thread.
 * Construction installs the environment before the configuration is read, since the configuration
 * comes from it, and binds before the loop thread starts. Destruction goes the other way: drain,
 * stop the loop, join, then drop the gateway while its io_context still exists.
 */
#include "support/test_gateway.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <stdexcept>

#include "proxy/runtime/runtime.hpp"

namespace reelkeep::test {

BackendUrls unreachable_backends() {
  const std::string nowhere = "http://127.0.0.1:1";
  return BackendUrls{nowhere, nowhere, nowhere, nowhere};
}

TestGateway::TestGateway(std::map<std::string, std::string> env, BackendUrls backends) {
  env.try_emplace("PROXY_BIND_ADDR", "127.0.0.1:0");
  env_ = std::make_unique<ScopedEnv>(std::move(env));
  auto config = read_startup_config();
  config.state.backends = std::move(backends);
  gateway_ = std::make_unique<Gateway>(ioc_, std::move(config));
  if (auto error = gateway_->bind()) throw std::runtime_error("bind failed: " + *error);
  // With port 0 the system picks the port, so it is known only after a successful bind.
  port_ = gateway_->server().local_endpoint().port();
  gateway_->start();
  threads_.emplace_back([this] { ioc_.run(); });
}

TestGateway::~TestGateway() {
  std::promise<void> drained;
  auto done = drained.get_future();
  boost::asio::post(ioc_,
                    [this, &drained] { gateway_->stop([&drained] { drained.set_value(); }); });
  done.wait_for(std::chrono::seconds(10));
  ioc_.stop();
  for (auto& t : threads_) t.join();
  // No pool thread may still hold one of this loop's executors when it goes away.
  wait_for_blocking_tasks(std::chrono::seconds(30));
  gateway_.reset();
}

}  // namespace reelkeep::test
