#include "proxy/app/startup.hpp"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <thread>

#include "proxy/runtime/log.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "proxy/app/settings.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/runtime/runtime.hpp"
#include "proxy/services/layout.hpp"

namespace reelkeep {

namespace {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> split_origins(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = value.find(',', start);
    out.push_back(trim(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

StartupConfig read_startup_config() {
  StartupConfig c;
  c.state.web_server = env_flag("REELKEEP_WEB_SERVER");
  c.state.serve_static = env_flag("SERVE_STATIC") || c.state.web_server;
  c.state.proxy_to_vite = env_flag("PROXY_TO_VITE");
  // Desktop mode checks no tokens, so by default it listens on loopback only.
  c.bind_address =
      env_var("PROXY_BIND_ADDR").value_or(c.state.web_server ? "0.0.0.0:8888" : "127.0.0.1:8888");
  if (auto origins = env_var("PROXY_ALLOWED_ORIGINS")) {
    c.origins_configured = true;
    c.state.allowed_origins = split_origins(*origins);
  } else if (!c.state.web_server) {
    c.state.allowed_origins = {"http://localhost:5173", "tauri://localhost"};
  }
  c.loopback_host_check = !c.state.web_server && is_loopback_bind(c.bind_address);
  c.state.layout = std::make_shared<const ServiceLayout>(load_startup_layout());
  return c;
}

namespace {

// How long the last lines may wait for standard error before the process ends without them: at
// exit, and after a second signal (which ends the process at once).
constexpr auto FINAL_FLUSH_LIMIT = std::chrono::seconds(2);
constexpr auto SECOND_SIGNAL_FLUSH_LIMIT = std::chrono::milliseconds(200);

std::shared_ptr<PipelineConfig> assemble(asio::io_context& ioc, const StartupConfig& config) {
  auto pipeline = std::make_shared<PipelineConfig>();
  pipeline->state = config.state;
  pipeline->state.client = UpstreamClient::create(ioc.get_executor());
  pipeline->cors = make_cors_config(pipeline->state, config.origins_configured);
  pipeline->check_host = config.loopback_host_check;
  pipeline->refuse_foreign_origins = !config.state.web_server;
  pipeline->router = build_router();
  return pipeline;
}

}  // namespace

Gateway::Gateway(asio::io_context& ioc, StartupConfig config)
    : config_(std::move(config)),
      pipeline_(assemble(ioc, config_)),
      server_(ioc, make_pipeline(pipeline_)) {}

std::optional<std::string> Gateway::bind() {
  auto parsed = parse_bind_address(config_.bind_address);
  if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
  if (auto error = server_.bind(config_.bind_address)) return error;
  bound_address_ =
      fmt::format("{}:{}", std::get<BindAddress>(parsed).host, server_.local_endpoint().port());
  return std::nullopt;
}

std::string Gateway::listening_line() const {
  return fmt::format("[proxy] {} server listening on http://{} (serve_static={}, web_server={})",
                     config_.state.web_server ? "web-server" : "desktop", bound_address_,
                     config_.state.serve_static, config_.state.web_server);
}

int start_proxy_server() {
  // A peer gone (a client, a backend, or standard error's reader) is an error code on the write
  // that meets it, never the end of the process: from the first line on.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Whole-file answers (the 300 KiB script bundle) otherwise go through mmap and munmap on every
  // request; keeping buffers up to 4 MiB in the heap cut that path's CPU about threefold.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
  // The main loop accepts connections, watches signals and runs the general upstream client;
  // the connections themselves run on one loop per core, each run by a thread of its own, so a
  // request never hops between threads and needs no strand.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(loops.back()->get_executor());
    keep_running.push_back(asio::make_work_guard(*loops.back()));
  }

  // Every setting is checked, and the address bound, before anything is created: a start that
  // fails leaves no data directory, database or password file behind.
  auto config = read_startup_config();
  const auto checked = check_settings(config);
  for (const auto& line : checked.warnings) log_line("{}", line);
  Gateway gateway(ioc, config);
  gateway.server().use_workers(workers);
  if (auto error = gateway.bind()) {
    log_line("{}", bind_failure_line(config.bind_address, *error));
    flush_log(FINAL_FLUSH_LIMIT);
    return 1;
  }
  // A database that cannot be opened is reported, and the gateway serves without it.
  open_store(checked);
  // SIGTERM or SIGINT: stop accepting, let requests in flight finish for up to 10 seconds.
  // A second signal ends the process at once. Installed before the listening line, so a
  // service manager that signals as soon as it sees the line is handled gracefully. Its lines
  // go through the log queue like every other: standard error may not drain (a paused pager)
  // or have no reader left, and the stop must go on either way.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::steady_timer grace(ioc);
  bool stopping = false;
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        if (stopping) {
          log_text("[proxy] Second signal, exiting now");
          flush_log(SECOND_SIGNAL_FLUSH_LIMIT);
          std::_Exit(128 + signo);
        }
        stopping = true;
        log_text("[proxy] Shutting down");
        signals.async_wait(on_signal);
        grace.expires_after(std::chrono::seconds(10));
        grace.async_wait([&](const boost::system::error_code& e) {
          if (!e) ioc.stop();
        });
        gateway.stop([&] { asio::post(ioc, [&] { ioc.stop(); }); });
      };
  signals.async_wait(on_signal);

  log_text(gateway.listening_line());
  if (!env_var("REELKEEP_API_KEY") && get_api_key().empty()) {
    log_line("[proxy] No core API key configured: set REELKEEP_API_KEY or put the key in {}",
             api_key_file_path().string());
  }
  gateway.start();

  std::vector<std::thread> pool;
  for (auto& loop : loops) pool.emplace_back([&loop] { loop->run(); });
  ioc.run();

  // Stopped: every connection drained, or the grace period is over. Whatever is still open is
  // torn down while the loops it belongs to still run: the connections first (cancelling what
  // they wait for, upstream requests included), then the upstream client, whose transfers and
  // pooled connections live on the main loop and the per-core loops. Only then do the loops
  // stop.
  gateway.server().close_all();
  const auto teardown_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (gateway.server().connection_count() > 0 &&
         std::chrono::steady_clock::now() < teardown_deadline) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(20));
  }
  gateway.release_client();
  for (int i = 0; i < 10; ++i) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  for (auto& loop : loops) loop->stop();
  for (auto& t : pool) t.join();
  wait_for_blocking_tasks(std::chrono::seconds(5));
  flush_log(FINAL_FLUSH_LIMIT);
  return 0;
}

}  // namespace reelkeep
