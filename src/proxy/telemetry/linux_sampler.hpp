// The sampler on Linux: figures read from procfs and sysfs.
#pragma once

#ifdef __linux__

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/telemetry/sampler.hpp"

namespace reelkeep {

struct SamplerRoots {
  std::filesystem::path procfs = "/proc";
  std::filesystem::path sysfs = "/sys";
};

// REELKEEP_PROCFS and REELKEEP_SYSFS, else /proc and /sys; looked up on every call.
SamplerRoots linux_sampler_roots();

class LinuxSampler : public MetricsSampler {
 public:
  // The counters that need two readings: CPU time and energy.
  struct Counters {
    std::chrono::steady_clock::time_point at;
    bool cpu_ok = false;
    std::uint64_t cpu_total = 0;                          // ticks of every kind, all cores
    std::uint64_t cpu_idle = 0;                           // idle and waiting for I/O
    std::vector<std::optional<std::uint64_t>> energy_uj;  // one per energy domain
  };

  // Reads what does not change (chip, cores, where the sensors are). Blocking. nullptr when
  // procfs has no readable "stat" and "meminfo".
  static std::unique_ptr<LinuxSampler> open(SamplerRoots roots);

  const ChipInfo& chip() const override { return chip_; }
  std::string_view source() const override { return "native"; }
  asio::awaitable<std::optional<Measurement>> measure(std::chrono::milliseconds interval) override;

  // The two halves of a measurement, blocking (public so that tests can place the readings).
  Counters read_counters() const;
  // Reads the rest (memory, frequencies, temperatures, GPU) and combines it with the change of
  // the counters. nullopt when CPU time or memory cannot be read.
  std::optional<Measurement> finish(const Counters& first, const Counters& second) const;

 private:
  enum class Kind { cpu, gpu, sys, ram };
  struct EnergyDomain {
    std::filesystem::path counter;
    Kind kind;
    std::optional<std::uint64_t> max_range_uj;
  };
  struct Sensor {
    std::filesystem::path file;
    Kind kind;
  };
  struct GpuCard {
    std::optional<std::filesystem::path> busy_percent;
    std::optional<std::filesystem::path> freq_mhz;  // a file holding the MHz figure
    std::optional<std::filesystem::path> dpm_sclk;  // a clock table with the current line starred
  };

  explicit LinuxSampler(SamplerRoots roots) : roots_(std::move(roots)) {}
  std::optional<std::uint32_t> average_freq_mhz(const std::vector<int>& cpus) const;

  SamplerRoots roots_;
  ChipInfo chip_;
  std::vector<int> pcpus_;  // performance cores, or every core
  std::vector<int> ecpus_;  // efficiency cores on hybrid processors
  std::vector<EnergyDomain> energy_;
  std::vector<Sensor> temps_;      // millidegrees Celsius
  std::vector<Sensor> gpu_power_;  // microwatts
  std::vector<GpuCard> gpus_;
};

// Opens the sampler on the blocking pool.
asio::awaitable<std::unique_ptr<MetricsSampler>> create_linux_sampler(SamplerRoots roots);

// Reads a CPU list such as "0-3,8,10-11"; nullopt when it is malformed.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text);

}  // namespace reelkeep

#endif
