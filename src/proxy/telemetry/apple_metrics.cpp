/*
 * Turns raw counters, report channels and sensor values into one Measurement, using functions that
 * keep no state and make no system calls. The byte decoders for clock tables and SMC values serve
 * the code that gathers the readings; apple_measurement then takes the gathered readings and calls
 * the arithmetic helpers. A helper that cannot give a figure returns nullopt, which leaves that
 * one field absent, or NaN for CPU use. Missing ticks, page counts or memory sizes reject the
 * whole measurement.
 */
#include "proxy/telemetry/apple_metrics.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace reelkeep {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// An empty list gives nullopt rather than 0/0, so a temperature with no usable sensor stays
// absent.
std::optional<float> average(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  return static_cast<float>(sum / static_cast<double>(values.size()));
}

std::optional<std::uint32_t> average_mhz(const std::vector<double>& clocks) {
  auto avg = average(clocks);
  if (!avg) return std::nullopt;
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(*avg)));
}

// Joules per kind of unit, summed over its channels; absent when no channel was readable.
struct EnergyTotals {
  std::optional<double> cpu, gpu, ane, ram;
};

// The first reading makes the total present, so a channel that used 0 J yields 0 while no readable
// channel leaves it absent.
void add(std::optional<double>& total, double joules) {
  total = total.value_or(0) + joules;
}

}  // namespace

std::optional<float> cpu_busy_fraction(std::span<const CoreTicks> before,
                                       std::span<const CoreTicks> after) {
  // The equal-size check is what allows after[i] to be indexed by the size of before.
  if (before.size() != after.size() || before.empty()) return std::nullopt;
  std::uint64_t busy = 0, all = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Unsigned differences of the 32-bit counters are right across a wrap.
    const std::uint32_t user = after[i].user - before[i].user;
    const std::uint32_t system = after[i].system - before[i].system;
    const std::uint32_t nice = after[i].nice - before[i].nice;
    const std::uint32_t idle = after[i].idle - before[i].idle;
    // Widened before adding, because three 32-bit differences can sum past 2^32. With user 30,
    // system 10, nice 0 and idle 60, busy grows by 40 and all by 100, a share of 0.4.
    const std::uint64_t core_busy = std::uint64_t{user} + system + nice;
    busy += core_busy;
    all += core_busy + idle;
  }
  if (all == 0) return std::nullopt;
  return static_cast<float>(static_cast<double>(busy) / static_cast<double>(all));
}

std::uint64_t memory_used_bytes(const VmPageCounts& pages, std::uint64_t page_size,
                                std::uint64_t total) {
  // Clamped at zero: with more purgeable than internal pages the unsigned subtraction would wrap
  // to a huge count.
  const std::uint64_t app = pages.internal > pages.purgeable ? pages.internal - pages.purgeable : 0;
  const std::uint64_t used_pages = app + pages.wired + pages.compressor;
  // Compared in pages so that the product below cannot overflow once this test has passed. With 8
  // GiB and 16384-byte pages the limit is 524288 pages, and 600000 used pages return total. The
  // zero test guards the division.
  if (page_size != 0 && used_pages > total / page_size) return total;
  return used_pages * page_size;
}

std::optional<double> energy_joules(std::int64_t value, std::string_view unit) {
  double scale = 0;
  if (unit == "mJ") {
    scale = 1e-3;
  } else if (unit == "uJ" || unit == "\xC2\xB5J") {
    // The second spelling is the UTF-8 form of the micro sign U+00B5; the Greek letter mu has
    // other bytes and would not match.
    scale = 1e-6;
  } else if (unit == "nJ") {
    scale = 1e-9;
  } else {
    return std::nullopt;
  }
  return static_cast<double>(value) * scale;
}

std::vector<std::uint32_t> parse_dvfs_table(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> raw;
  // Steps over whole pairs and reads the first word of each: 20 bytes give entries at 0 and 8, and
  // the last 4 bytes are ignored.
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    if (const auto f = le32(bytes.data() + i); f != 0) raw.push_back(f);
  }
  std::uint32_t largest = 0;
  for (auto f : raw) largest = std::max(largest, f);
  // One divisor is chosen for the whole table, so a low clock is not judged by its own size.
  // 3204000000 is divided by 1e6 and 3204000 by 1e3, and both give 3204 MHz.
  const double per_mhz = largest >= 100'000'000 ? 1e6 : 1e3;
  std::vector<std::uint32_t> mhz;
  mhz.reserve(raw.size());
  for (auto f : raw) {
    mhz.push_back(static_cast<std::uint32_t>(std::lround(static_cast<double>(f) / per_mhz)));
  }
  return mhz;
}

bool is_idle_state(std::string_view name) {
  return name == "IDLE" || name == "OFF" || name == "DOWN";
}

std::optional<double> active_fraction(std::span<const StateResidency> states) {
  double active = 0, all = 0;
  for (const auto& s : states) {
    if (s.residency <= 0) continue;
    const auto r = static_cast<double>(s.residency);
    all += r;
    if (!is_idle_state(s.name)) active += r;
  }
  if (all == 0) return std::nullopt;
  return active / all;
}

std::optional<double> weighted_freq_mhz(std::span<const StateResidency> states,
                                        std::span<const std::uint32_t> table) {
  // k counts active states, not all states. With IDLE 50, then active residencies 0, 30 and 10 and
  // the table 600, 1200, 1800, the result is (30*1200 + 10*1800) / 40 = 1350.
  std::size_t k = 0;
  double weighted = 0, active = 0;
  for (const auto& s : states) {
    if (is_idle_state(s.name)) continue;
    if (k >= table.size()) return std::nullopt;
    const std::uint32_t mhz = table[k++];
    // Must follow k++: an active state that was not entered still uses up its clock, or later
    // states would be paired with the wrong one.
    if (s.residency <= 0) continue;
    weighted += static_cast<double>(s.residency) * mhz;
    active += static_cast<double>(s.residency);
  }
  // Still reachable when there was no active state to fail the check in the loop; it protects
  // front() below.
  if (table.empty()) return std::nullopt;
  if (active == 0) return static_cast<double>(table.front());
  return weighted / active;
}

// Takes the highest byte first, undoing four_cc: 0x50535452 becomes "PSTR".
std::string four_cc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i)
    s[static_cast<std::size_t>(i)] = static_cast<char>(code >> (24 - 8 * i));
  return s;
}

std::optional<float> smc_float(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  if (type != four_cc("flt ") || bytes.size() < 4) return std::nullopt;
  const std::uint32_t bits = le32(bytes.data());
  float value = 0;
  // Copies the bit pattern instead of converting the number: bytes 00 00 80 3F form 0x3F800000,
  // which is 1.0.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::optional<std::uint32_t> smc_u32(std::uint32_t type, std::span<const std::uint8_t> bytes) {
  if (type != four_cc("ui32") || bytes.size() < 4) return std::nullopt;
  // The first byte is the highest, unlike in smc_float: 00 00 07 D0 is 2000.
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

SmcSensor smc_sensor_kind(std::string_view key) {
  if (key.starts_with("Tp") || key.starts_with("Te")) return SmcSensor::cpu;
  if (key.starts_with("Tg")) return SmcSensor::gpu;
  return SmcSensor::other;
}

std::optional<Measurement> apple_measurement(const AppleReadings& r) {
  if (r.ticks_before.empty() || r.ticks_after.empty() || !r.pages || r.memory_total == 0 ||
      r.page_size == 0) {
    return std::nullopt;
  }
  Measurement m;
  m.memory_total = r.memory_total;
  m.memory_used = memory_used_bytes(*r.pages, r.page_size, r.memory_total);
  // Empty ticks were rejected above, so NaN here means that the core counts differ or that no tick
  // passed.
  m.cpu_usage = cpu_busy_fraction(r.ticks_before, r.ticks_after)
                    .value_or(std::numeric_limits<float>::quiet_NaN());
  m.gpu_present = r.gpu_found;

  if (r.report) {
    EnergyTotals energy;
    std::vector<double> ecpu_mhz, pcpu_mhz;
    for (const auto& c : *r.report) {
      if (c.group == REPORT_ENERGY_GROUP) {
        const auto joules = energy_joules(c.value, c.unit);
        if (!joules) continue;
        // These two names must match exactly, while the ANE and DRAM prefixes below let several
        // channels add up.
        if (c.name == "CPU Energy") add(energy.cpu, *joules);
        if (c.name == "GPU Energy") add(energy.gpu, *joules);
        if (c.name.starts_with("ANE")) add(energy.ane, *joules);
        if (c.name.starts_with("DRAM")) add(energy.ram, *joules);
      } else if (c.group == REPORT_CPU_GROUP && c.subgroup == REPORT_CPU_SUBGROUP) {
        // One channel per cluster: "ECPU", "PCPU", "PCPU1", ...
        const bool e = c.name.starts_with("ECPU");
        if (!e && !c.name.starts_with("PCPU")) continue;
        // Each cluster counts equally in the later average, and a resting one contributes its
        // table's first clock: 3000 and 1000 MHz give 2000.
        if (auto mhz = weighted_freq_mhz(c.states, e ? r.tables.ecpu : r.tables.pcpu)) {
          (e ? ecpu_mhz : pcpu_mhz).push_back(*mhz);
        }
      } else if (c.group == REPORT_GPU_GROUP && c.subgroup == REPORT_GPU_SUBGROUP &&
                 c.name == "GPUPH") {
        m.gpu_present = true;
        if (auto busy = active_fraction(c.states)) m.gpu_usage = static_cast<float>(*busy);
        if (auto mhz = weighted_freq_mhz(c.states, r.tables.gpu)) {
          m.gpu_freq_mhz = static_cast<std::uint32_t>(std::lround(*mhz));
        }
      }
    }
    // Average power over the measured interval: 6 J in 0.5 s is 12 W. An interval of zero or less
    // gives no figure.
    const auto watts = [&](const std::optional<double>& joules) -> std::optional<float> {
      if (!joules || r.seconds <= 0) return std::nullopt;
      return static_cast<float>(*joules / r.seconds);
    };
    m.cpu_power = watts(energy.cpu);
    m.gpu_power = watts(energy.gpu);
    m.ane_power = watts(energy.ane);
    m.ram_power = watts(energy.ram);
    m.ecpu_freq_mhz = average_mhz(ecpu_mhz);
    m.pcpu_freq_mhz = average_mhz(pcpu_mhz);
  }

  // Temperatures outside 0..150 °C are sensors that are not fitted.
  std::vector<double> cpu_temps, gpu_temps;
  for (const auto& s : r.smc) {
    if (s.key == SMC_SYSTEM_POWER_KEY) {
      if (std::isfinite(s.value) && s.value >= 0) m.sys_power = s.value;
      continue;
    }
    const auto kind = smc_sensor_kind(s.key);
    // The range test is negated so that NaN, which fails both comparisons, is rejected as well.
    if (kind == SmcSensor::other || !(s.value > 0 && s.value < 150)) continue;
    (kind == SmcSensor::cpu ? cpu_temps : gpu_temps).push_back(s.value);
  }
  m.cpu_temp = average(cpu_temps);
  m.gpu_temp = average(gpu_temps);
  return m;
}

}  // namespace reelkeep
