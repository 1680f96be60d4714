// The machine's statistics as one record: measured by the sampler, or taken from the core API's
// detailed health report when the sampler cannot be used.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "proxy/core/state.hpp"
#include "proxy/http/message.hpp"
#include "proxy/telemetry/sampler.hpp"

namespace reelkeep {

inline constexpr std::string_view SAMPLER_UNAVAILABLE = "Metrics sampler is not available";

// Written with its members in this order; an absent value is written as null.
struct SystemStatsResponse {
  double cpu_used_percent = 0;
  double memory_used_percent = 0;
  std::uint64_t memory_available_mb = 0;
  std::uint64_t memory_total_mb = 0;
  double swap_used_percent = 0;
  std::uint64_t swap_available_mb = 0;
  std::uint64_t swap_total_mb = 0;
  bool gpu_available = false;
  std::optional<double> gpu_utilization;
  std::optional<double> gpu_memory_used_pct;
  bool ane_available = false;
  std::optional<double> ane_utilization;
  std::string source;
  std::optional<std::string> chip_name;
  std::optional<double> cpu_power;
  std::optional<double> gpu_power;
  std::optional<double> ane_power;
  std::optional<double> sys_power;
  std::optional<double> ram_power;
  std::optional<double> cpu_temp;
  std::optional<double> gpu_temp;
  std::optional<std::uint32_t> ecpu_freq_mhz;
  std::optional<std::uint32_t> pcpu_freq_mhz;
  std::optional<std::uint32_t> gpu_freq_mhz;
  std::optional<std::uint8_t> ecpu_cores;
  std::optional<std::uint8_t> pcpu_cores;
  std::optional<std::uint8_t> gpu_cores;
};

// The JSON form: every member present, non-finite numbers as null.
nlohmann::ordered_json to_json(const SystemStatsResponse& stats);

// The record from one measurement of the sampler.
SystemStatsResponse stats_from_metrics(const SamplerMetrics& metrics);

// The record from the core API's "resources" object (any other value gives the defaults).
SystemStatsResponse stats_from_core_resources(const nlohmann::json& resources);

// GET /api/v1/system-stats: the sampler's figures, else the core API's.
asio::awaitable<Response> get_system_stats_handler(Request& req, const ProxyState& state);
// GET /api/v1/system-stats/validate: the sampler's figures or 500, never the core API.
asio::awaitable<Response> validate_system_stats_handler(Request& req, const ProxyState& state);

}  // namespace reelkeep
