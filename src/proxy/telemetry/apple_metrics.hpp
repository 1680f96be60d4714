// The arithmetic of the Apple Silicon sampler: what apple_sampler.cpp reads from the system
// (CPU ticks, VM page counts, IOReport channels, SMC keys, DVFS tables) turned into a
// Measurement. Built on every platform so that it is tested everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/telemetry/sampler.hpp"

namespace reelkeep {

// The ticks of one core as host_processor_info counts them: 32-bit counters that wrap.
struct CoreTicks {
  std::uint32_t user = 0;
  std::uint32_t system = 0;
  std::uint32_t idle = 0;
  std::uint32_t nice = 0;
};

// Busy share of all cores between two readings, 0..1 (each counter's change taken modulo 2^32).
// nullopt when the readings cover different numbers of cores or no tick passed.
std::optional<float> cpu_busy_fraction(std::span<const CoreTicks> before,
                                       std::span<const CoreTicks> after);

// The page counts of host_statistics64 that make up the memory in use.
struct VmPageCounts {
  std::uint64_t internal = 0;    // anonymous pages
  std::uint64_t purgeable = 0;   // anonymous pages the system may drop at will
  std::uint64_t wired = 0;       // pages that cannot be paged out
  std::uint64_t compressor = 0;  // pages holding compressed memory
};

// Memory in use, bytes: the applications' memory (anonymous, not purgeable), wired memory and
// the compressor's pages; file-backed caches and free pages are available. At most `total`.
std::uint64_t memory_used_bytes(const VmPageCounts& pages, std::uint64_t page_size,
                                std::uint64_t total);

// An energy counter's value in joules: the units "mJ", "uJ" (also "µJ") and "nJ"; nullopt for
// any other unit.
std::optional<double> energy_joules(std::int64_t value, std::string_view unit);

// One performance state of a DVFS channel and the time spent in it over the interval.
struct StateResidency {
  std::string name;
  std::int64_t residency = 0;
};

// One channel of the IOReport change over the interval, with its group names as the system
// gives them.
struct ReportChannel {
  std::string group;
  std::string subgroup;
  std::string name;
  std::string unit;                    // energy channels
  std::int64_t value = 0;              // energy channels: energy used over the interval
  std::vector<StateResidency> states;  // performance-state channels
};

// The IOReport groups the sampler subscribes to.
inline constexpr std::string_view REPORT_ENERGY_GROUP = "Energy Model";
inline constexpr std::string_view REPORT_CPU_GROUP = "CPU Stats";
inline constexpr std::string_view REPORT_CPU_SUBGROUP = "CPU Complex Performance States";
inline constexpr std::string_view REPORT_GPU_GROUP = "GPU Stats";
inline constexpr std::string_view REPORT_GPU_SUBGROUP = "GPU Performance States";

// The power manager's DVFS tables (properties of the "pmgr" device): MHz by performance state,
// in the order of the states.
struct DvfsTables {
  std::vector<std::uint32_t> ecpu;  // "voltage-states1-sram"
  std::vector<std::uint32_t> pcpu;  // "voltage-states5-sram"
  std::vector<std::uint32_t> gpu;   // "voltage-states9"
};

// A DVFS table property: (frequency, voltage) pairs of little-endian 32-bit words. Frequencies
// are in Hz, or in kHz on chips whose largest entry is below 10^8. Zero frequencies (a unit
// switched off) are left out, and so is a trailing incomplete pair.
std::vector<std::uint32_t> parse_dvfs_table(std::span<const std::uint8_t> bytes);

// "IDLE", "OFF" and "DOWN": the unit at rest.
bool is_idle_state(std::string_view name);

// Share of the interval spent in active states, 0..1; nullopt when no time was recorded.
std::optional<double> active_fraction(std::span<const StateResidency> states);

// Residency-weighted clock of the active states, the k-th active state running at table[k].
// The table's first clock when the unit rested the whole interval; nullopt when the table has
// fewer clocks than there are active states or is empty.
std::optional<double> weighted_freq_mhz(std::span<const StateResidency> states,
                                        std::span<const std::uint32_t> table);

// SMC keys and data types are four characters packed big-endian into a 32-bit word.
constexpr std::uint32_t four_cc(std::string_view s) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | static_cast<std::uint8_t>(i < s.size() ? s[i] : ' ');
  }
  return v;
}
std::string four_cc_text(std::uint32_t code);

// The value of an SMC key of type "flt " (a little-endian single-precision float).
std::optional<float> smc_float(std::uint32_t type, std::span<const std::uint8_t> bytes);
// The value of an SMC key of type "ui32" (big-endian).
std::optional<std::uint32_t> smc_u32(std::uint32_t type, std::span<const std::uint8_t> bytes);

enum class SmcSensor { other, cpu, gpu };
// Temperature keys: "Tp…" and "Te…" (performance and efficiency cores) are the CPU's, "Tg…"
// the GPU's.
SmcSensor smc_sensor_kind(std::string_view key);
// Whole-system power in watts.
inline constexpr std::string_view SMC_SYSTEM_POWER_KEY = "PSTR";

struct SmcReading {
  std::string key;
  float value = 0;
};

// Everything one measurement read from the system.
struct AppleReadings {
  double seconds = 0;  // between the two readings
  std::vector<CoreTicks> ticks_before;
  std::vector<CoreTicks> ticks_after;
  std::uint64_t memory_total = 0;  // bytes
  std::optional<VmPageCounts> pages;
  std::uint64_t page_size = 0;
  // The change of the subscribed channels over the interval; nullopt without IOReport.
  std::optional<std::vector<ReportChannel>> report;
  DvfsTables tables;
  std::vector<SmcReading> smc;  // temperature and power keys read at the second reading
  bool gpu_found = false;       // the registry has a GPU
};

// The measurement from one pair of readings. CPU use that cannot be told is NaN; a figure whose
// source is missing or unreadable stays absent. nullopt when the ticks or memory were not read.
std::optional<Measurement> apple_measurement(const AppleReadings& r);

}  // namespace reelkeep
