/*
 * Serves system statistics as JSON from one of two sources. get_system_stats_handler first tries
 * the local sampler through get_metrics and, when that gives nothing, asks the core API and reads
 * the "resources" object of its report. Both paths fill a SystemStatsResponse, which to_json
 * writes with a fixed set of keys. validate_system_stats_handler uses the local sampler alone.
 */
#include "proxy/telemetry/system_stats.hpp"

#include <fmt/format.h>

#include <cmath>

#include "proxy/core/core_api.hpp"
#include "proxy/http/json_body.hpp"

namespace reelkeep {

namespace {

using ojson = nlohmann::ordered_json;

// JSON has no NaN or infinity, so those become null. This is how an unknown CPU use reaches the
// client.
ojson number(double value) {
  return std::isfinite(value) ? ojson(value) : ojson(nullptr);
}

template <class T>
ojson optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  // Floating-point values need the finite check; integers and strings are passed on unchanged, so
  // counts stay integers in the output.
  if constexpr (std::is_floating_point_v<T>) {
    return number(*value);
  } else {
    return ojson(*value);
  }
}

std::optional<double> widen(const std::optional<float>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// A total of 0, as on a machine without swap, gives 0 percent instead of a division by zero.
double percent(double part, double whole) {
  return whole == 0 ? 0 : part / whole * 100.0;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// keys in the response. Absent figures are written as null, not left out.
ojson to_json(const SystemStatsResponse& s) {
  ojson j = ojson::object();
  j["cpu_used_percent"] = number(s.cpu_used_percent);
  j["memory_used_percent"] = number(s.memory_used_percent);
  j["memory_available_mb"] = s.memory_available_mb;
  j["memory_total_mb"] = s.memory_total_mb;
  j["swap_used_percent"] = number(s.swap_used_percent);
  j["swap_available_mb"] = s.swap_available_mb;
  j["swap_total_mb"] = s.swap_total_mb;
  j["gpu_available"] = s.gpu_available;
  j["gpu_utilization"] = optional_value(s.gpu_utilization);
  j["gpu_memory_used_pct"] = optional_value(s.gpu_memory_used_pct);
  j["ane_available"] = s.ane_available;
  j["ane_utilization"] = optional_value(s.ane_utilization);
  j["source"] = s.source;
  j["chip_name"] = optional_value(s.chip_name);
  j["cpu_power"] = optional_value(s.cpu_power);
  j["gpu_power"] = optional_value(s.gpu_power);
  j["ane_power"] = optional_value(s.ane_power);
  j["sys_power"] = optional_value(s.sys_power);
  j["ram_power"] = optional_value(s.ram_power);
  j["cpu_temp"] = optional_value(s.cpu_temp);
  j["gpu_temp"] = optional_value(s.gpu_temp);
  j["ecpu_freq_mhz"] = optional_value(s.ecpu_freq_mhz);
  j["pcpu_freq_mhz"] = optional_value(s.pcpu_freq_mhz);
  j["gpu_freq_mhz"] = optional_value(s.gpu_freq_mhz);
  j["ecpu_cores"] = optional_value(s.ecpu_cores);
  j["pcpu_cores"] = optional_value(s.pcpu_cores);
  j["gpu_cores"] = optional_value(s.gpu_cores);
  return j;
}

SystemStatsResponse stats_from_metrics(const SamplerMetrics& m) {
  SystemStatsResponse s;
  // Bytes to whole MiB, rounded down: 17179869184 >> 20 is 16384.
  const std::uint64_t total_mib = m.memory_total >> 20;
  const std::uint64_t used_mib = m.memory_used >> 20;
  s.memory_total_mb = total_mib;
  // Used memory above the total gives 0 available; the unsigned subtraction would otherwise wrap.
  s.memory_available_mb = used_mib > total_mib ? 0 : total_mib - used_mib;
  // Computed from the rounded MiB figures, so it agrees with the sizes reported beside it: 4096 of
  // 16384 is 25 percent.
  s.memory_used_percent = percent(static_cast<double>(used_mib), static_cast<double>(total_mib));
  s.swap_total_mb = m.swap_total_mb;
  s.swap_available_mb = m.swap_used_mb > m.swap_total_mb ? 0 : m.swap_total_mb - m.swap_used_mb;
  s.swap_used_percent =
      percent(static_cast<double>(m.swap_used_mb), static_cast<double>(m.swap_total_mb));
  // Turns the 0..1 share into percent. NaN survives the multiplication and becomes null in
  // to_json.
  s.cpu_used_percent = static_cast<double>(m.cpu_usage) * 100.0;
  if (m.gpu_usage) s.gpu_utilization = static_cast<double>(*m.gpu_usage) * 100.0;
  s.cpu_power = widen(m.cpu_power);
  s.gpu_power = widen(m.gpu_power);
  s.ane_power = widen(m.ane_power);
  s.sys_power = widen(m.sys_power);
  s.ram_power = widen(m.ram_power);
  s.cpu_temp = widen(m.cpu_temp);
  s.gpu_temp = widen(m.gpu_temp);
  s.ecpu_freq_mhz = m.ecpu_freq_mhz;
  s.pcpu_freq_mhz = m.pcpu_freq_mhz;
  s.gpu_freq_mhz = m.gpu_freq_mhz;
  s.ecpu_cores = m.ecpu_cores;
  s.pcpu_cores = m.pcpu_cores;
  s.gpu_cores = m.gpu_cores;
  s.chip_name = m.chip_name;
  // A GPU only when the sampler found one; the neural engine when it draws power.
  s.gpu_available = m.gpu_present;
  // An absent power figure and a reading of 0 W both count as not available.
  s.ane_available = m.ane_power && *m.ane_power > 0;
  s.source = m.source;
  return s;
}

// Accepts whatever type the report holds: a missing or wrongly typed member falls back to a
// default instead of throwing, and a `resources` value that is no object yields defaults
// throughout.
SystemStatsResponse stats_from_core_resources(const nlohmann::json& resources) {
  const auto member = [&](const char* name) -> const nlohmann::json* {
    if (!resources.is_object()) return nullptr;
    auto it = resources.find(name);
    // Points into `resources`, so no copy is made and the pointer is valid as long as that object
    // is.
    return it == resources.end() ? nullptr : &*it;
  };
  const auto real = [&](const char* name) -> std::optional<double> {
    auto v = member(name);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  };
  const auto count = [&](const char* name) -> std::uint64_t {
    auto v = member(name);
    // Numbers written with a fraction, even 512.0, are not integers to the JSON library and count
    // as 0.
    if (!v || !v->is_number_integer()) return 0;
    // Handled first because an unsigned value above the signed 64-bit range would not survive the
    // signed read below. Negative numbers then become 0.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  };
  const auto flag = [&](const char* name) {
    auto v = member(name);
    return v && v->is_boolean() && v->get<bool>();
  };

  SystemStatsResponse s;
  // A missing CPU or memory percentage becomes 0, whereas the optional GPU and neural engine
  // figures stay absent and are written as null.
  s.cpu_used_percent = real("cpu_used_percent").value_or(0);
  s.memory_used_percent = real("memory_used_percent").value_or(0);
  s.memory_available_mb = count("memory_available_mb");
  s.memory_total_mb = count("memory_total_mb");
  s.gpu_available = flag("gpu_available");
  s.gpu_utilization = real("gpu_utilization");
  s.gpu_memory_used_pct = real("gpu_memory_used_pct");
  s.ane_available = flag("ane_available");
  s.ane_utilization = real("ane_utilization");
  // Marks the figures as coming from the core API; records from the local sampler carry its own
  // source word instead.
  s.source = "fallback";
  return s;
}

asio::awaitable<Response> get_system_stats_handler(Request&, const ProxyState& state) {
  if (auto metrics = co_await get_metrics()) {
    co_return json_response(200, to_json(stats_from_metrics(*metrics)));
  }

  // The core API's own report, with the key in the "api_key" header.
  CoreApiCall call;
  call.segments = {"health", "detailed"};
  call.key_in = ApiKeyIn::api_key_header;
  auto answer = co_await core_api_call(state, std::move(call));
  // The two failures get different codes: 502 when the request itself failed, 500 when its body
  // could not be read. The latter shares its wording with the JSON parse error below.
  if (answer.status == CoreApiAnswer::Status::request_failed) {
    co_return text_response(502, fmt::format("Core API error: {}", answer.error));
  }
  if (answer.status == CoreApiAnswer::Status::body_failed) {
    co_return text_response(500, fmt::format("Parse failed: {}", answer.error));
  }
  nlohmann::json report;
  try {
    report = nlohmann::json::parse(answer.body);
  } catch (const nlohmann::json::exception& e) {
    co_return text_response(500, fmt::format("Parse failed: {}", json_error_text(e)));
  }
  // Checks just that the member exists; its type is left to stats_from_core_resources, so a null
  // "resources" still gives a 200 with default figures.
  if (!report.is_object() || !report.contains("resources")) {
    co_return text_response(500, "No resources in response");
  }
  co_return json_response(200, to_json(stats_from_core_resources(report["resources"])));
}

// Has no fallback, so a failed local measurement shows up as a 500 even where the other handler
// could still answer from the core API.
asio::awaitable<Response> validate_system_stats_handler(Request&, const ProxyState&) {
  if (auto metrics = co_await get_metrics()) {
    co_return json_response(200, to_json(stats_from_metrics(*metrics)));
  }
  co_return text_response(500, std::string(SAMPLER_UNAVAILABLE));
}

}  // namespace reelkeep
