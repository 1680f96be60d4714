/*
 * Answers a status request for one named service as JSON. The handler resolves the name to a
 * definition and looks for the process: by a probe command for the worker, by the owner of the
 * port for the others. Only when a port has an owner does it go on to the launchd label, the
 * health check and the command line. Successful answers share one set of fields, with null where a
 * value is unknown or does not apply.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "proxy/http/query.hpp"
#include "proxy/runtime/child_process.hpp"
#include "proxy/services/actions.hpp"
#include "proxy/services/catalogue.hpp"
#include "proxy/services/endpoints.hpp"
#include "proxy/services/probe_parse.hpp"
#include "proxy/services/probes.hpp"
#include "proxy/services/text.hpp"

namespace reelkeep {

namespace {

using ojson = nlohmann::ordered_json;

// null when the request fails or takes over 3 seconds; otherwise whether the status is 2xx.
asio::awaitable<ojson> http_health(const ProxyState& state, std::string url) {
  if (!state.client) co_return nullptr;
  UpstreamRequest probe;
  probe.url = std::move(url);
  probe.connect_timeout = std::chrono::milliseconds(3000);
  probe.total_timeout = std::chrono::milliseconds(3000);
  probe.isolated = true;
  auto result = co_await state.client->fetch(std::move(probe));
  // No answer gives null while an answer such as 503 gives false, so the two can be told apart.
  if (!result.ok()) co_return nullptr;
  const auto status = result.value->head.status;
  co_return status >= 200 && status <= 299;
}

asio::awaitable<ojson> health_of(const ProxyState& state, const ServiceLayout& layout,
                                 std::string_view key) {
  if (key == "core") co_return co_await http_health(state, "http://127.0.0.1:3002/api/v1/health");
  if (key == "proxy") co_return co_await http_health(state, "http://127.0.0.1:8888/health");
  if (key == "qdrant") co_return co_await http_health(state, "http://127.0.0.1:6333/healthz");
  if (key == "glyphden")
    co_return co_await http_health(state, "http://127.0.0.1:11438/api/v2/health");
  if (key == "redis") {
    // Without the tool the health is unknown, hence null. Once it is found, anything but exactly
    // "PONG" is false, and that includes empty output, since stderr is discarded.
    auto cli = co_await first_existing(layout.redis_cli);
    if (!cli) co_return nullptr;
    co_return co_await px_sh(layout, fmt::format("{} ping 2>/dev/null", shell_word(*cli))) ==
        "PONG";
  }
  if (key == "postgres") {
    auto tool = co_await first_existing(layout.pg_isready);
    if (!tool) co_return nullptr;
    // pg_isready exits with 0 only when the server accepts connections. A child that did not start
    // counts as false here, not as null.
    auto run = co_await run_probe_child(*tool, {"-q", "-h", "127.0.0.1", "-p", "5432"});
    co_return run.started&& run.exit_code == 0;
  }
  co_return nullptr;
}

}  // namespace

asio::awaitable<Response> service_status_handler(Request& req, const ProxyState& state) {
  const auto query = decode_query(req.query());
  if (!query) co_return text_response(400, "Invalid query string");
  // An absent name is looked up as an empty string.
  const auto name = query_param(*query, "name").value_or("");
  const auto def = svc_def(name);
  if (!def) co_return text_response(400, fmt::format("Unknown service: {}", name));
  const auto& layout = layout_of(state);

  // The ordered JSON type keeps insertion order, so the order of the assignments below is the
  // order of the fields in the answer.
  ojson out;
  out["name"] = def->key;
  if (def->key == "worker") {
    const auto found = co_await px_sh(layout, std::string(WORKER_PROBE));
    out["running"] = !found.empty();
    // `running` needs only some output from the probe, while the pid must also parse, so a running
    // worker can be reported with a null pid.
    if (auto pid = parse_pid(found))
      out["pid"] = *pid;
    else
      out["pid"] = nullptr;
    out["port"] = def->port;
    out["managed_by"] = found.empty() ? "stopped" : "standalone";
    out["healthy"] = nullptr;
    out["detail"] = nullptr;
    co_return json_response(200, out);
  }

  const auto pid = co_await px_port_owner(layout, def->port);
  out["running"] = pid.has_value();
  out["pid"] = pid ? ojson(*pid) : ojson(nullptr);
  out["port"] = def->port;
  // The label and command lookups need a pid, so a service without one is answered here.
  if (!pid) {
    out["managed_by"] = "stopped";
    out["healthy"] = nullptr;
    out["detail"] = nullptr;
    co_return json_response(200, out);
  }
  const auto label = co_await px_launchd_label_of(layout, *pid);
  out["managed_by"] = label ? fmt::format("launchd:{}", *label) : std::string("standalone");
  out["healthy"] = co_await health_of(state, layout, def->key);
  out["detail"] = co_await px_sh(layout, fmt::format("ps -p {} -o command=", *pid));
  co_return json_response(200, out);
}

}  // namespace reelkeep
