// The machine's own metrics: the sampler interface, this platform's sampler and `get_metrics`,
// which takes one measurement per call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace reelkeep {

namespace asio = boost::asio;

// What a sampler knows of the processor without measuring.
struct ChipInfo {
  std::optional<std::string> name;
  std::optional<std::uint8_t> ecpu_cores;  // efficiency cores
  std::optional<std::uint8_t> pcpu_cores;  // performance cores (all cores on uniform machines)
  std::optional<std::uint8_t> gpu_cores;
};

// One measurement over a sampling interval. A figure the machine does not expose is absent.
struct Measurement {
  std::uint64_t memory_total = 0;  // bytes
  std::uint64_t memory_used = 0;   // bytes
  // Swap in whole MB, when the sampler reads it itself.
  std::optional<std::uint64_t> swap_total_mb;
  std::optional<std::uint64_t> swap_used_mb;
  std::optional<float> cpu_power, gpu_power, ane_power, sys_power, ram_power;  // watts
  std::optional<float> cpu_temp, gpu_temp;                                     // degrees Celsius
  std::optional<std::uint32_t> ecpu_freq_mhz, pcpu_freq_mhz, gpu_freq_mhz;
  float cpu_usage = 0;             // all cores, 0..1
  std::optional<float> gpu_usage;  // 0..1
  bool gpu_present = false;        // the sampler found a GPU
};

class MetricsSampler {
 public:
  virtual ~MetricsSampler() = default;  // releases whatever the sampler holds
  virtual const ChipInfo& chip() const = 0;
  // Short lower-case word naming the sampler, written as the record's `source`.
  virtual std::string_view source() const = 0;
  // Takes one measurement over `interval`: a first reading, a timer wait (the loop stays free),
  // a second reading. nullopt when the machine cannot be read.
  virtual asio::awaitable<std::optional<Measurement>> measure(
      std::chrono::milliseconds interval) = 0;
};

// This platform's sampler (Linux or macOS), or nullptr when the machine cannot be read.
asio::awaitable<std::unique_ptr<MetricsSampler>> create_sampler();

// Everything one request needs, in the order the handlers use it.
struct SamplerMetrics {
  std::optional<std::string> chip_name;
  std::uint64_t memory_total = 0;  // bytes
  std::uint64_t memory_used = 0;   // bytes
  std::uint64_t swap_total_mb = 0;
  std::uint64_t swap_used_mb = 0;
  std::optional<float> cpu_power, gpu_power, ane_power, sys_power, ram_power;
  std::optional<float> cpu_temp, gpu_temp;
  std::optional<std::uint32_t> ecpu_freq_mhz, pcpu_freq_mhz, gpu_freq_mhz;
  float cpu_usage = 0;
  std::optional<float> gpu_usage;
  std::optional<std::uint8_t> ecpu_cores, pcpu_cores, gpu_cores;
  bool gpu_present = false;
  std::string source;
};

inline constexpr std::chrono::milliseconds SAMPLE_INTERVAL{100};

// Creates a sampler, measures once over SAMPLE_INTERVAL, adds the swap figures and releases the
// sampler. nullopt means the sampler is not available.
asio::awaitable<std::optional<SamplerMetrics>> get_metrics();

struct SwapUsage {
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
};

// Reads the output of `sysctl -n vm.swapusage` ("total = 2048.00M  used = 1024.50M  free = ...").
// Words are split at white space: the 3rd is the total, the 6th the used size; each loses its
// trailing "M"s and is truncated toward zero. Anything unreadable counts as 0.
SwapUsage parse_swap_usage(std::string_view text);

// Runs `sysctl -n vm.swapusage` (found through `search_path`, else PATH) and reads its output
// with parse_swap_usage. A sysctl that cannot be started or runs over 5 s gives 0 for both.
asio::awaitable<SwapUsage> read_sysctl_swap(std::optional<std::string> search_path = std::nullopt);

}  // namespace reelkeep
