// The Apple Silicon sampler's arithmetic, fed with figures of the kind an M1 Pro reports.
#include "proxy/telemetry/apple_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>

namespace reelkeep {
namespace {

// Eight cores over 100 ms at 100 ticks a second: 80 ticks, 24 of them busy.
const std::vector<CoreTicks> TICKS_BEFORE = {
    {1523401, 602118, 90231544, 0}, {1211230, 488012, 90657011, 0},  {1001222, 401005, 90897210, 0},
    {902100, 350021, 91047300, 0},  {3012003, 1000100, 88300200, 0}, {2512003, 900100, 88900200, 0},
    {1012003, 300100, 91000200, 0}, {812003, 200100, 91300200, 5},
};
const std::vector<CoreTicks> TICKS_AFTER = {
    {1523404, 602119, 90231550, 0}, {1211232, 488013, 90657018, 0},  {1001223, 401005, 90897219, 0},
    {902100, 350022, 91047309, 0},  {3012010, 1000101, 88300202, 0}, {2512008, 900101, 88900204, 0},
    {1012003, 300100, 91000210, 0}, {812003, 200100, 91300209, 6},
};

// vm_stat of a 16 GiB machine with 16 KiB pages: anonymous 460512, purgeable 12035, wired
// 124512, occupied by the compressor 83211 (free, active, inactive and file-backed pages are
// not part of the sum).
constexpr VmPageCounts PAGES{460512, 12035, 124512, 83211};
constexpr std::uint64_t PAGE = 16384;
constexpr std::uint64_t MEMORY = 17179869184;
constexpr std::uint64_t USED = 10751180800;  // (460512 - 12035 + 124512 + 83211) * 16384

std::vector<std::uint8_t> dvfs_bytes(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<std::uint8_t> out;
  for (auto [freq, volt] : pairs) {
    for (std::uint32_t word : {freq, volt}) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
  }
  return out;
}

TEST(AppleMetricsTest, CpuBusyShareFromTicks) {
  EXPECT_FLOAT_EQ(*cpu_busy_fraction(TICKS_BEFORE, TICKS_AFTER), 0.3f);

  // A counter that wrapped past 2^32 still counts the ticks it moved.
  const std::vector<CoreTicks> before = {{4294967290u, 7, 100, 0}};
  const std::vector<CoreTicks> after = {{4, 7, 100, 0}};
  EXPECT_FLOAT_EQ(*cpu_busy_fraction(before, after), 1.0f);

  EXPECT_EQ(cpu_busy_fraction(TICKS_BEFORE, TICKS_BEFORE), std::nullopt);  // no tick passed
  EXPECT_EQ(cpu_busy_fraction(TICKS_BEFORE, std::span(TICKS_AFTER).first(4)), std::nullopt);
  EXPECT_EQ(cpu_busy_fraction({}, {}), std::nullopt);
}

TEST(AppleMetricsTest, MemoryInUseFromPageCounts) {
  EXPECT_EQ(memory_used_bytes(PAGES, PAGE, MEMORY), USED);
  // More pages than the machine has: all of it; purgeable beyond anonymous: no app memory.
  EXPECT_EQ(memory_used_bytes({2000000, 0, 0, 0}, PAGE, MEMORY), MEMORY);
  EXPECT_EQ(memory_used_bytes({100, 500, 10, 5}, PAGE, MEMORY), 15 * PAGE);
}

TEST(AppleMetricsTest, EnergyUnits) {
  struct Case {
    std::string_view unit;
    std::optional<double> joules;
  } cases[] = {{"mJ", 1.5},         {"uJ", 0.0015},     {"\xC2\xB5J", 0.0015}, {"nJ", 0.0000015},
               {"J", std::nullopt}, {"", std::nullopt}, {"mW", std::nullopt}};
  for (const auto& c : cases) {
    const auto j = energy_joules(1500, c.unit);
    ASSERT_EQ(j.has_value(), c.joules.has_value()) << c.unit;
    if (j) EXPECT_DOUBLE_EQ(*j, *c.joules) << c.unit;
  }
}

TEST(AppleMetricsTest, DvfsTables) {
  // Hz, as M1 to M3 give them; a trailing half pair is ignored.
  auto ecpu = dvfs_bytes({{600000000, 559},
                          {972000000, 568},
                          {1332000000, 664},
                          {1704000000, 817},
                          {2064000000, 1000}});
  ecpu.insert(ecpu.end(), {1, 2, 3, 4});
  EXPECT_EQ(parse_dvfs_table(ecpu), (std::vector<std::uint32_t>{600, 972, 1332, 1704, 2064}));
  // The GPU's table starts with the unit switched off.
  EXPECT_EQ(parse_dvfs_table(dvfs_bytes({{0, 0}, {396000000, 400}, {1278000000, 850}})),
            (std::vector<std::uint32_t>{396, 1278}));
  // kHz on later chips.
  EXPECT_EQ(parse_dvfs_table(dvfs_bytes({{912000, 600}, {4512000, 1100}})),
            (std::vector<std::uint32_t>{912, 4512}));
  EXPECT_TRUE(parse_dvfs_table({}).empty());
}

const std::vector<StateResidency> ECPU_STATES = {{"IDLE", 600}, {"V0P5", 100}, {"V1P4", 0},
                                                 {"V2P3", 200}, {"V3P2", 100}, {"V4P1", 0}};
const std::vector<std::uint32_t> ECPU_TABLE = {600, 972, 1332, 1704, 2064};

TEST(AppleMetricsTest, ResidencyWeightedClocksAndLoad) {
  // (100 * 600 + 200 * 1332 + 100 * 1704) / 400
  EXPECT_DOUBLE_EQ(*weighted_freq_mhz(ECPU_STATES, ECPU_TABLE), 1242.0);
  EXPECT_DOUBLE_EQ(*active_fraction(ECPU_STATES), 0.4);

  const std::vector<StateResidency> resting = {{"OFF", 300}, {"DOWN", 700}, {"V0P5", 0}};
  EXPECT_DOUBLE_EQ(*weighted_freq_mhz(resting, ECPU_TABLE), 600.0);
  EXPECT_DOUBLE_EQ(*active_fraction(resting), 0.0);

  // A table that does not cover the states, or none at all, gives no clock.
  EXPECT_EQ(weighted_freq_mhz(ECPU_STATES, std::span(ECPU_TABLE).first(4)), std::nullopt);
  EXPECT_EQ(weighted_freq_mhz(resting, {}), std::nullopt);
  EXPECT_EQ(active_fraction({}), std::nullopt);
  EXPECT_EQ(active_fraction(std::vector<StateResidency>{{"IDLE", 0}, {"P1", 0}}), std::nullopt);
}

TEST(AppleMetricsTest, SmcValues) {
  EXPECT_EQ(four_cc("flt "), 0x666c7420u);
  EXPECT_EQ(four_cc_text(0x50535452u), "PSTR");
  const std::uint8_t celsius[] = {0x00, 0x00, 0x36, 0x42};  // 45.5f, little-endian
  EXPECT_EQ(smc_float(four_cc("flt "), celsius), 45.5f);
  EXPECT_EQ(smc_float(four_cc("ui32"), celsius), std::nullopt);
  EXPECT_EQ(smc_float(four_cc("flt "), std::span(celsius).first(2)), std::nullopt);
  const std::uint8_t count[] = {0x00, 0x00, 0x08, 0x9c};  // "#KEY": 2204, big-endian
  EXPECT_EQ(smc_u32(four_cc("ui32"), count), 2204u);
  EXPECT_EQ(smc_u32(four_cc("ui16"), count), std::nullopt);

  for (auto [key, kind] : {std::pair{"Tp09", SmcSensor::cpu},
                           {"Te05", SmcSensor::cpu},
                           {"Tg0f", SmcSensor::gpu},
                           {"TB0T", SmcSensor::other},
                           {"PSTR", SmcSensor::other}}) {
    EXPECT_EQ(smc_sensor_kind(key), kind) << key;
  }
}

ReportChannel energy(std::string name, std::string unit, std::int64_t value) {
  return {std::string(REPORT_ENERGY_GROUP), "", std::move(name), std::move(unit), value, {}};
}
ReportChannel cluster(std::string name, std::vector<StateResidency> states) {
  return {std::string(REPORT_CPU_GROUP),
          std::string(REPORT_CPU_SUBGROUP),
          std::move(name),
          "",
          0,
          std::move(states)};
}
ReportChannel gpu(std::vector<StateResidency> states) {
  return {std::string(REPORT_GPU_GROUP),
          std::string(REPORT_GPU_SUBGROUP),
          "GPUPH",
          "",
          0,
          std::move(states)};
}

AppleReadings m1_pro_readings() {
  AppleReadings r;
  r.seconds = 0.125;
  r.ticks_before = TICKS_BEFORE;
  r.ticks_after = TICKS_AFTER;
  r.memory_total = MEMORY;
  r.pages = PAGES;
  r.page_size = PAGE;
  r.report = std::vector<ReportChannel>{
      energy("CPU Energy", "mJ", 500),
      energy("EACC_CPU", "mJ", 100),  // the clusters' share of the CPU's energy
      energy("PACC0_CPU", "mJ", 300),
      energy("GPU Energy", "nJ", 25000000),
      energy("GPU SRAM", "mJ", 7),
      energy("ANE", "mJ", 0),
      energy("DRAM", "uJ", 75000),
      energy("DRAM1", "W", 9),  // not an energy unit
      cluster("ECPU", ECPU_STATES),
      cluster("PCPU", {{"IDLE", 500}, {"V0P4", 0}, {"V1P3", 0}, {"V2P2", 250}, {"V3P1", 250}}),
      cluster("PCPU1", {{"DOWN", 1000}, {"V0P4", 0}, {"V1P3", 0}, {"V2P2", 0}, {"V3P1", 0}}),
      {std::string(REPORT_CPU_GROUP),
       "CPU Core Performance States",
       "ECPU000",
       "",
       0,
       {{"V0P5", 1000}}},
      gpu({{"OFF", 700}, {"IDLE", 100}, {"P1", 100}, {"P2", 0}, {"P3", 100}}),
  };
  r.tables.ecpu = ECPU_TABLE;
  r.tables.pcpu = {600, 1296, 2064, 3228};
  r.tables.gpu =
      parse_dvfs_table(dvfs_bytes({{0, 0}, {396000000, 400}, {720000000, 600}, {1278000000, 850}}));
  r.smc = {{"Tp09", 52},   {"Tp0T", 56},   {"Te05", 48}, {"Tp01", 0},     {"Tp0D", -127},
           {"Tg05", 40.5}, {"Tg0D", 41.5}, {"TB0T", 30}, {"PSTR", 12.75f}};
  return r;
}

TEST(AppleMetricsTest, MeasurementOfAnM1Pro) {
  const auto m = apple_measurement(m1_pro_readings());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->memory_total, MEMORY);
  EXPECT_EQ(m->memory_used, USED);
  EXPECT_FLOAT_EQ(m->cpu_usage, 0.3f);
  EXPECT_EQ(m->swap_total_mb, std::nullopt);  // read through sysctl by get_metrics
  EXPECT_FLOAT_EQ(*m->cpu_power, 4.0f);       // 0.5 J over 0.125 s
  EXPECT_FLOAT_EQ(*m->gpu_power, 0.2f);
  EXPECT_EQ(m->ane_power, 0.0f);
  EXPECT_FLOAT_EQ(*m->ram_power, 0.6f);
  EXPECT_EQ(m->sys_power, 12.75f);
  EXPECT_EQ(m->cpu_temp, 52.0f);  // unfitted sensors (0, -127) left out
  EXPECT_EQ(m->gpu_temp, 41.0f);
  EXPECT_EQ(m->ecpu_freq_mhz, 1242u);
  EXPECT_EQ(m->pcpu_freq_mhz, 1623u);  // clusters at 2646 and at rest (600)
  EXPECT_EQ(m->gpu_freq_mhz, 837u);    // (100 * 396 + 100 * 1278) / 200
  EXPECT_FLOAT_EQ(*m->gpu_usage, 0.2f);
  EXPECT_TRUE(m->gpu_present);
}

TEST(AppleMetricsTest, MissingInterfacesLeaveTheirFiguresOut) {
  // No IOReport and no SMC: CPU and memory only.
  auto r = m1_pro_readings();
  r.report.reset();
  r.smc.clear();
  auto m = apple_measurement(r);
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ(m->cpu_usage, 0.3f);
  EXPECT_EQ(m->memory_used, USED);
  for (const auto& v : {m->cpu_power, m->gpu_power, m->ane_power, m->sys_power, m->ram_power,
                        m->cpu_temp, m->gpu_temp, m->gpu_usage}) {
    EXPECT_EQ(v, std::nullopt);
  }
  EXPECT_EQ(m->ecpu_freq_mhz, std::nullopt);
  EXPECT_EQ(m->pcpu_freq_mhz, std::nullopt);
  EXPECT_EQ(m->gpu_freq_mhz, std::nullopt);
  EXPECT_FALSE(m->gpu_present);
  r.gpu_found = true;  // the registry's GPU entry alone
  EXPECT_TRUE(apple_measurement(r)->gpu_present);

  // No DVFS tables and no time elapsed: loads without clocks or watts.
  r = m1_pro_readings();
  r.tables = {};
  r.seconds = 0;
  m = apple_measurement(r);
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ(*m->gpu_usage, 0.2f);
  EXPECT_EQ(m->gpu_freq_mhz, std::nullopt);
  EXPECT_EQ(m->pcpu_freq_mhz, std::nullopt);
  EXPECT_EQ(m->cpu_power, std::nullopt);

  // Ticks of another number of cores: load unknown; no ticks or memory: no measurement.
  r = m1_pro_readings();
  r.ticks_after.pop_back();
  EXPECT_TRUE(std::isnan(apple_measurement(r)->cpu_usage));
  r.ticks_after.clear();
  EXPECT_EQ(apple_measurement(r), std::nullopt);
  r = m1_pro_readings();
  r.pages.reset();
  EXPECT_EQ(apple_measurement(r), std::nullopt);
}

}  // namespace
}  // namespace reelkeep
