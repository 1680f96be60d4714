#include "proxy/services/actions.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "proxy/http/json_body.hpp"
#include "proxy/runtime/async_semaphore.hpp"
#include "proxy/runtime/child_process.hpp"
#include "proxy/runtime/log.hpp"
#include "proxy/runtime/runtime.hpp"
#include "proxy/services/catalogue.hpp"
#include "proxy/services/probe_parse.hpp"
#include "proxy/services/probes.hpp"
#include "proxy/services/text.hpp"

namespace reelkeep {

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

ServiceActionResult failed(std::string error) {
  return {"failed", std::nullopt, std::move(error)};
}
ServiceActionResult stopped() {
  return {"stopped", std::nullopt, std::nullopt};
}

// What launchctl said when it refused: its standard error, or why it could not be started.
std::string launchctl_message(const ChildResult& r) {
  if (!r.started) return r.error;
  return std::string(trim_unicode(utf8_lossy(r.err)));
}

// launchctl's own actions may wait for a job to exit: they do not take a place among the
// probes (one service has one action at a time).
asio::awaitable<ChildResult> launchctl(std::vector<std::string> args) {
  co_return co_await run_child("launchctl", std::move(args));
}

// Seconds a start waits for the service to answer.
int wait_limit(std::string_view key, std::uint16_t port) {
  if (key == "gde") return 90;
  if (key == "llama") return 40;
  if (key == "embedding") return 15;
  return port != 0 ? 20 : 12;
}

struct Names {
  std::string domain, target;
};

asio::awaitable<Names> launchd_names(const ServiceLayout& layout, const std::string& label) {
  const auto uid = co_await px_sh(layout, "id -u");
  Names n;
  n.domain = fmt::format("gui/{}", uid);
  n.target = fmt::format("{}/{}", n.domain, label);
  co_return n;
}

// One turn at a time per service: start and stop requests for it run in arrival order.
AsyncSemaphore& service_turns(std::string_view key) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<AsyncSemaphore>, std::less<>> SERVICE_TURNS;
  std::lock_guard lock(mutex);
  auto it = SERVICE_TURNS.find(key);
  if (it == SERVICE_TURNS.end())
    it = SERVICE_TURNS.emplace(std::string(key), std::make_unique<AsyncSemaphore>(1)).first;
  return *it->second;
}

bool is_benign_bootout(const std::string& message) {
  const auto lower = unicode_lower(message);
  for (std::string_view benign :
       {"could not find", "no such process", "not currently", "no such file"}) {
    if (lower.find(benign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json to_json(const ServiceActionResult& r) {
  nlohmann::ordered_json out;
  out["result"] = r.result;
  if (r.pid) out["pid"] = *r.pid;
  if (r.error) out["error"] = *r.error;
  return out;
}

const ServiceLayout& layout_of(const ProxyState& state) {
  return state.layout ? *state.layout : default_layout();
}

asio::awaitable<ServiceActionResult> px_service_start(const ServiceLayout& layout, std::string key,
                                                      std::uint16_t port,
                                                      std::optional<std::string> label,
                                                      ActionTiming timing) {
  if (!label)
    co_return ServiceActionResult{"unsupported", std::nullopt, "No launchd label configured"};
  log_line("[proxy:service] start {} → {}", key, *label);
  const auto names = co_await launchd_names(layout, *label);
  const auto plist =
      fmt::format("{}/{}.plist", expand_home(layout.launch_agents_dir, home_dir()), *label);

  // A process that holds the port but is not the job's own would keep the service from binding.
  if (port != 0 && !(co_await px_launchd_pid_of(layout, *label)) && co_await px_port_ready(port)) {
    if (auto owner = co_await px_port_owner(layout, port)) {
      if (co_await px_launchd_label_of(layout, *owner) != *label) {
        log_line("[proxy:service] killing stray PID {} on port {}", *owner, port);
        co_await px_sh(layout, fmt::format("kill {} 2>/dev/null", *owner));
        co_await pause(timing.tick);
      }
    }
  }

  auto boot = co_await launchctl({"bootstrap", names.domain, plist});
  if (!boot.started || boot.exit_code != 0) {
    const auto message = launchctl_message(boot);
    const auto lower = unicode_lower(message);
    const bool loaded = lower.find("already") != std::string::npos ||
                        lower.find("in progress") != std::string::npos ||
                        message.find("Input/output error") != std::string::npos;
    if (!loaded) co_return failed(fmt::format("bootstrap: {}", message));
    auto kick = co_await launchctl({"kickstart", "-k", names.target});
    if (kick.started && kick.exit_code != 0)
      co_return failed(fmt::format("kickstart: {}", launchctl_message(kick)));
  }

  const int limit = wait_limit(key, port);
  for (int waited = 0;;) {
    const bool up = port != 0 ? co_await px_port_ready(port)
                              : (co_await px_launchd_pid_of(layout, *label)).has_value();
    if (up) break;
    co_await pause(timing.tick);
    waited += 2;
    if (waited >= limit) break;
  }
  co_return ServiceActionResult{"started", co_await px_launchd_pid_of(layout, *label),
                                std::nullopt};
}

asio::awaitable<ServiceActionResult> px_service_stop(const ServiceLayout& layout, std::string key,
                                                     std::uint16_t port,
                                                     std::optional<std::string> label,
                                                     ActionTiming timing) {
  if (!label)
    co_return ServiceActionResult{"unsupported", std::nullopt, "No launchd label configured"};
  log_line("[proxy:service] stop {} → {}", key, *label);
  const auto names = co_await launchd_names(layout, *label);

  if (key == "postgres") {
    auto out = co_await launchctl({"bootout", names.target});
    if (!out.started) co_return failed(fmt::format("bootout: {}", out.error));
    auto pid = co_await px_port_owner(layout, 5432);
    // The bracket keeps the pattern from matching the probing shell's own command line.
    if (!pid)
      pid = parse_pid(co_await px_sh(layout, "pgrep -f 'bin/[p]ostgres -D' 2>/dev/null | head -1"));
    if (pid) {
      co_await px_sh(layout, fmt::format("kill -INT {}", *pid));
      for (int i = 0; i < 15; ++i) {
        const auto alive = co_await px_sh(
            layout, fmt::format("kill -0 {} 2>/dev/null && echo yes || echo no", *pid));
        if (alive != "yes") break;
        co_await pause(timing.tick / 2);
      }
    }
    co_return stopped();
  }

  if (key == "proxy") {
    // The gateway's own job: the answer leaves before the delayed bootout ends this process.
    auto command =
        fmt::format("sleep 1; {} bootout '{}' >/dev/null 2>&1",
                    shell_word(expand_home(layout.self_stop_launchctl, home_dir())), names.target);
    // Run from the process-wide pool: the request's loop may be gone before it ends.
    asio::co_spawn(
        blocking_pool().get_executor(),
        [command = std::move(command)]() -> asio::awaitable<void> { co_await run_shell(command); },
        asio::detached);
    co_return stopped();
  }

  auto out = co_await launchctl({"bootout", names.target});
  if (out.started && out.exit_code == 0) co_return stopped();
  // A launchctl that cannot be started stops nothing, whatever its error says.
  if (!out.started) co_return failed(fmt::format("bootout: {}", out.error));
  const auto message = launchctl_message(out);
  if (is_benign_bootout(message)) co_return stopped();
  // The engine's server may run outside its job: when its port still answers, whatever holds
  // the port is ended and the stop counts. A refusal with nothing on the port is a failure.
  if (key == "gde" && co_await px_port_ready(port)) {
    if (auto owner = co_await px_port_owner(layout, port))
      co_await px_sh(layout, fmt::format("kill {} 2>/dev/null", *owner));
    co_return stopped();
  }
  co_return failed(fmt::format("bootout: {}", message));
}

namespace {

using Operation = asio::awaitable<ServiceActionResult> (*)(const ServiceLayout&, std::string,
                                                           std::uint16_t,
                                                           std::optional<std::string>,
                                                           ActionTiming);

asio::awaitable<Response> run_action(Request& req, const ProxyState& state, Operation op) {
  auto body = co_await read_json_body(req);
  if (!body.value) co_return std::move(body.rejection);
  const auto& doc = *body.value;
  if (!doc.is_object())
    co_return json_shape_rejection("invalid type, expected struct ServiceActionBody");
  auto name = doc.find("name");
  if (name == doc.end()) co_return json_shape_rejection("missing field `name`");
  if (!name->is_string()) co_return json_shape_rejection("name: invalid type, expected a string");
  const auto sent = name->get<std::string>();
  auto def = svc_def(sent);
  if (!def) co_return text_response(400, fmt::format("Unknown service: {}", sent));

  ServiceActionResult result;
  try {
    // Requests for one service take their turn; different services run side by side.
    auto turn = co_await service_turns(def->key).acquire();
    std::optional<std::string> label;
    if (def->label) label = std::string(*def->label);
    result = co_await op(layout_of(state), std::string(def->key), def->port, std::move(label),
                         ActionTiming{});
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    result = failed(e.what());
  } catch (const std::exception& e) {
    result = failed(e.what());
  }
  co_return json_response(200, to_json(result));
}

}  // namespace

asio::awaitable<Response> service_start_handler(Request& req, const ProxyState& state) {
  co_return co_await run_action(req, state, &px_service_start);
}

asio::awaitable<Response> service_stop_handler(Request& req, const ProxyState& state) {
  co_return co_await run_action(req, state, &px_service_stop);
}

}  // namespace reelkeep
