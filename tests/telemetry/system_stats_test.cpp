/*
 * Checks the system statistics from their raw sources up to the JSON the gateway serves. The
 * lowest tests feed text to the swap parser and a made-up procfs and sysfs to the Linux sampler,
 * whose load and power figures come from the difference between two counter readings. Those in the
 * middle turn SamplerMetrics into the public record and pin its field order, nulls and clamping.
 * The endpoint tests start a gateway with a FakeUpstream as the core API, and take the sampler
 * away by leaving "stat" out of its procfs to reach the fallback. Throughout, an unknown figure
 * has to stay absent or null and not turn into a measured zero.
 */
#include "proxy/telemetry/system_stats.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "proxy/runtime/config.hpp"
#include "proxy/telemetry/linux_sampler.hpp"
#include "proxy/telemetry/sampler.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace reelkeep {
namespace {

using test::FakeResponse;
using test::FakeUpstream;
using test::RecordedRequest;
using test::TempDir;
using test::write_file;

TEST(SwapUsageTest, ReadsTheThirdAndSixthWords) {
  struct Case {
    std::string text;
    std::uint64_t total, used;
  } cases[] = {
      {"total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)\n", 2048, 1024},
      {"total = 0.00M  used = 0.00M  free = 0.00M  (encrypted)", 0, 0},
      {"total = 3072.75M", 3072, 0},  // no used word
      {"total =", 0, 0},              // fewer than three words
      {"", 0, 0},
      {"total = abcM used = 7.9MM free = 1M", 0, 7},  // unreadable total; every trailing M goes
      {"total = -5M used = nanM", 0, 0},
      {"total = +1e3M used = 12", 1000, 12},
      {"total = 12.5G used = 1M", 0, 1},  // another unit is not a number
      {"\ttotal\n=\n64M   used = 32M", 64, 32},
  };
  for (const auto& c : cases) {
    const auto swap = parse_swap_usage(c.text);
    EXPECT_EQ(swap.total_mb, c.total) << c.text;
    EXPECT_EQ(swap.used_mb, c.used) << c.text;
  }
}

TEST(SwapUsageTest, SysctlIsRunAndItsOutputRead) {
  TempDir dir;
  const auto script = dir.path() / "sysctl";
  const auto write_script = [&](const std::string& body) {
    write_file(script, "#!/bin/sh\n" + body);
    // A newly written file has no execute permission, so without this the script could not be
    // started.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  };
  // Arguments as given; exit status and error output are not looked at.
  write_script(
      "[ \"$1 $2\" = \"-n vm.swapusage\" ] || exit 3\n"
      "echo 'total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)'\n"
      "echo oops >&2\nexit 1\n");
  // The directory passed in is where the program is looked up, so the script runs in place of the
  // system's sysctl. It exits with 3 before printing if the arguments differ, which would show up
  // here as zeros.
  auto swap = test::run_coro(read_sysctl_swap(dir.str()));
  EXPECT_EQ(swap.total_mb, 2048u);
  EXPECT_EQ(swap.used_mb, 1024u);

  std::filesystem::remove(script);
  // A program that cannot be found reads as no swap at all, not as an error.
  swap = test::run_coro(read_sysctl_swap(dir.str()));  // not found
  EXPECT_EQ(swap.total_mb, 0u);
  EXPECT_EQ(swap.used_mb, 0u);
}

// Half of the 16 GiB of memory and half of the swap are in use, so both percentages come out as
// exactly 50. The optional figures not set here, such as gpu_power and ecpu_cores, are the ones
// expected as null in the record.
SamplerMetrics sample_metrics() {
  SamplerMetrics m;
  m.chip_name = "Test Chip";
  m.memory_total = 17179869184;
  m.memory_used = 8589934592;
  m.swap_total_mb = 2048;
  m.swap_used_mb = 1024;
  m.cpu_power = 1.1f;
  m.ane_power = 0.0f;
  m.cpu_temp = 45.5f;
  m.pcpu_freq_mhz = 3200;
  m.cpu_usage = 0.25f;
  m.pcpu_cores = 8;
  m.source = "native";
  return m;
}

TEST(SystemStatsRecordTest, SamplerRecordInOrderWithNulls) {
  auto m = sample_metrics();
  // Comparing the dumped text pins the order of the fields as well as their values. The power of
  // 1.1f is widened from float to double, hence 1.100000023841858. An ANE power of 0.0 is still
  // reported as a figure, but leaves ane_available false.
  EXPECT_EQ(to_json(stats_from_metrics(m)).dump(),
            R"({"cpu_used_percent":25.0,"memory_used_percent":50.0,"memory_available_mb":8192,)"
            R"("memory_total_mb":16384,"swap_used_percent":50.0,"swap_available_mb":1024,)"
            R"("swap_total_mb":2048,"gpu_available":false,"gpu_utilization":null,)"
            R"("gpu_memory_used_pct":null,"ane_available":false,"ane_utilization":null,)"
            R"("source":"native","chip_name":"Test Chip","cpu_power":1.100000023841858,)"
            R"("gpu_power":null,"ane_power":0.0,"sys_power":null,"ram_power":null,)"
            R"("cpu_temp":45.5,"gpu_temp":null,"ecpu_freq_mhz":null,"pcpu_freq_mhz":3200,)"
            R"("gpu_freq_mhz":null,"ecpu_cores":null,"pcpu_cores":8,"gpu_cores":null})");
}

// Totals of zero must not lead to a division by zero, and use beyond the total must not wrap the
// unsigned "available" figures around. Any ANE power above zero, here 0.001, is enough to make the
// ANE available.
TEST(SystemStatsRecordTest, GuardsAndAvailability) {
  auto m = sample_metrics();
  m.memory_total = 0;
  m.memory_used = 1 << 20;  // more in use than there is
  m.swap_total_mb = 0;
  m.swap_used_mb = 0;
  m.ane_power = 0.001f;
  m.gpu_present = true;
  m.gpu_usage = 0.5f;
  m.cpu_usage = std::numeric_limits<float>::quiet_NaN();
  m.cpu_temp = std::numeric_limits<float>::infinity();
  auto s = stats_from_metrics(m);
  EXPECT_EQ(s.memory_total_mb, 0u);
  EXPECT_EQ(s.memory_available_mb, 0u);
  EXPECT_EQ(s.memory_used_percent, 0.0);
  EXPECT_EQ(s.swap_total_mb, 0u);
  EXPECT_EQ(s.swap_available_mb, 0u);
  EXPECT_EQ(s.swap_used_percent, 0.0);
  EXPECT_TRUE(s.ane_available);
  EXPECT_TRUE(s.gpu_available);
  EXPECT_EQ(s.gpu_utilization, 50.0);
  auto j = to_json(s);
  // The JSON library keeps a NaN as a number and writes null only when dumping, so is_null() holds
  // here only because to_json() itself replaces figures that are not finite.
  EXPECT_TRUE(j["cpu_used_percent"].is_null());
  EXPECT_TRUE(j["cpu_temp"].is_null());

  // With 150 MB used of 100, the available figure stops at 0 but the percentage is not capped.
  m.swap_total_mb = 100;
  m.swap_used_mb = 150;
  EXPECT_EQ(stats_from_metrics(m).swap_available_mb, 0u);
  EXPECT_EQ(stats_from_metrics(m).swap_used_percent, 150.0);
}

#ifdef __linux__

// A procfs and sysfs of a hybrid machine with every kind of sensor, written by the test.
class FakeMachine {
 public:
  // Starts with 1500 busy ticks (1000 + 500) and 8500 idle ones (8000 + 500 waiting for I/O). The
  // values that follow are chosen so that every figure has one recognisable result, and the
  // entries that must be ignored carry values that would visibly shift it.
  FakeMachine() {
    set_stat(1000, 0, 500, 8000, 500);
    write_file(proc() / "meminfo",
               "MemTotal:       16777216 kB\nMemFree:         1000000 kB\n"
               "MemAvailable:    8388608 kB\nBuffers:           12345 kB\n"
               "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n");
    write_file(proc() / "cpuinfo",
               "processor\t: 0\nmodel name\t: Fake Core i9\n\nprocessor\t: 1\n"
               "model name\t: Fake Core i9\n");
    // These two lists split the processors into 2 performance cores and 3 efficiency cores.
    write_file(sys() / "devices/cpu_core/cpus", "0-1\n");
    write_file(sys() / "devices/cpu_atom/cpus", "2-4\n");
    write_file(sys() / "devices/system/cpu/online", "0-4\n");
    // In kHz. The averages are (3000 + 3400) / 2 = 3200 MHz for the performance cores and (1000 +
    // 1200 + 1400) / 3 = 1200 MHz for the efficiency cores.
    for (auto [cpu, khz] :
         {std::pair{0, 3000000}, {1, 3400000}, {2, 1000000}, {3, 1200000}, {4, 1400000}}) {
      write_file(
          sys() / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "cpufreq/scaling_cur_freq",
          std::to_string(khz) + "\n");
    }
    // Starts 400000 µJ short of the counter's range, so that a later reading can wrap around.
    rapl("intel-rapl:0", "package-0", 262143328850 - 400000);
    rapl("intel-rapl:0:0", "core", 5);  // part of the package: not counted again
    rapl("intel-rapl:0:1", "dram", 1000);
    rapl("intel-rapl:1", "psys", 2000);
    write_file(sys() / "class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
    write_file(sys() / "class/thermal/thermal_zone0/temp", "51000\n");
    // Not a CPU zone: its 99 degrees must not get into the expected 51.
    write_file(sys() / "class/thermal/thermal_zone1/type", "acpitz\n");
    write_file(sys() / "class/thermal/thermal_zone1/temp", "99000\n");
    write_file(sys() / "class/hwmon/hwmon0/name", "coretemp\n");  // zones cover the CPU
    write_file(sys() / "class/hwmon/hwmon0/temp1_input", "10000\n");
    write_file(sys() / "class/hwmon/hwmon1/name", "amdgpu\n");
    // The two GPU sensors average to 65 degrees, and the power below is in microwatts: 25500000 is
    // 25.5 W.
    write_file(sys() / "class/hwmon/hwmon1/temp1_input", "60000\n");
    write_file(sys() / "class/hwmon/hwmon1/temp2_input", "70000\n");
    write_file(sys() / "class/hwmon/hwmon1/power1_average", "25500000\n");
    write_file(sys() / "class/drm/card0/device/gpu_busy_percent", "40\n");
    // The asterisk marks the clock in use, so 1800 is expected and not the first entry.
    write_file(sys() / "class/drm/card0/device/pp_dpm_sclk", "0: 500Mhz\n1: 1800Mhz *\n");
    // A display connector sits beside the card and has no device directory; it must not be taken
    // for a GPU.
    write_file(sys() / "class/drm/card0-DP-1/status", "connected\n");
  }

  std::filesystem::path proc() const { return dir_.path() / "proc"; }
  std::filesystem::path sys() const { return dir_.path() / "sys"; }
  SamplerRoots roots() const { return {proc(), sys()}; }

  // Rewrites only the summary line's figures. The cpu0 line stays the same from one reading to the
  // next, so a load computed from it would show no movement.
  void set_stat(int user, int nice, int system, int idle, int iowait) {
    write_file(proc() / "stat",
               fmt::format("cpu  {} {} {} {} {} 0 0 0 0 0\ncpu0 1 2 3 4 5 0 0 0 0 0\n", user, nice,
                           system, idle, iowait));
  }
  // Writes the complete zone each time, with the same range, so a test can call it again to move
  // only the energy counter.
  void rapl(const std::string& zone, const std::string& name, std::uint64_t energy) {
    write_file(sys() / "class/powercap" / zone / "name", name + "\n");
    write_file(sys() / "class/powercap" / zone / "energy_uj", std::to_string(energy) + "\n");
    write_file(sys() / "class/powercap" / zone / "max_energy_range_uj", "262143328850\n");
  }

 private:
  TempDir dir_;
};

// Both readings placed exactly 100 ms apart.
std::optional<Measurement> measure_between(const LinuxSampler& sampler,
                                           const std::function<void()>& change) {
  auto first = sampler.read_counters();
  change();
  auto second = sampler.read_counters();
  // Replaces the real time of the second reading, so the watts depend on the counters alone and
  // not on how long the file writes took.
  second.at = first.at + std::chrono::milliseconds(100);
  return sampler.finish(first, second);
}

// Covers a full measurement: chip details are read once on opening, then the counters move between
// two readings. The figures that are not counters, such as temperatures and clocks, stay as the
// FakeMachine constructor wrote them.
TEST(LinuxSamplerTest, ReadsEveryFigureOfAFakeMachine) {
  FakeMachine fake;
  auto sampler = LinuxSampler::open(fake.roots());
  ASSERT_TRUE(sampler);
  const auto& chip = sampler->chip();
  EXPECT_EQ(chip.name, "Fake Core i9");
  EXPECT_EQ(chip.pcpu_cores, 2);
  EXPECT_EQ(chip.ecpu_cores, 3);
  EXPECT_EQ(chip.gpu_cores, std::nullopt);

  auto m = measure_between(*sampler, [&] {
    // 400 busy and 400 idle ticks: 50 %.
    fake.set_stat(1200, 50, 650, 8300, 600);
    // The package counter wraps: 400000 to the end of its range and 600000 after, 1 J in all.
    fake.rapl("intel-rapl:0", "package-0", 600000);
    // Grows by about 100 J, which would add some 1000 W to the CPU's power if this part of the
    // package were counted again.
    fake.rapl("intel-rapl:0:0", "core", 99999999);
    // 150000 µJ over 0.1 s is 1.5 W; the 2500000 µJ of the next zone make 25 W.
    fake.rapl("intel-rapl:0:1", "dram", 1000 + 150000);
    fake.rapl("intel-rapl:1", "psys", 2000 + 2500000);
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->memory_total, 17179869184u);
  // Total less available memory: 16777216 - 8388608 = 8388608 kB, which is 8 GiB.
  EXPECT_EQ(m->memory_used, 8589934592u);
  EXPECT_EQ(m->swap_total_mb, 2048u);
  EXPECT_EQ(m->swap_used_mb, 1024u);
  EXPECT_EQ(m->cpu_usage, 0.5f);
  EXPECT_NEAR(*m->cpu_power, 10.0f, 1e-4);
  EXPECT_NEAR(*m->ram_power, 1.5f, 1e-4);
  EXPECT_NEAR(*m->sys_power, 25.0f, 1e-4);
  EXPECT_EQ(m->ane_power, std::nullopt);
  EXPECT_EQ(m->gpu_power, 25.5f);
  EXPECT_EQ(m->cpu_temp, 51.0f);
  EXPECT_EQ(m->gpu_temp, 65.0f);
  EXPECT_EQ(m->pcpu_freq_mhz, 3200u);
  EXPECT_EQ(m->ecpu_freq_mhz, 1200u);
  EXPECT_EQ(m->gpu_freq_mhz, 1800u);
  EXPECT_EQ(m->gpu_usage, 0.4f);
  EXPECT_TRUE(m->gpu_present);
}

// With an empty sysfs and the barest procfs the sampler still opens and reports memory, while
// everything it has no source for stays nullopt. That includes swap, whose lines are missing from
// meminfo: absent is not the same as a total of 0.
TEST(LinuxSamplerTest, WhatAPlainMachineLacksStaysAbsent) {
  TempDir dir;
  write_file(dir.path() / "proc/stat", "cpu  10 0 10 80 0\ncpu0 5 0 5 40 0\ncpu1 5 0 5 40 0\n");
  write_file(dir.path() / "proc/meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
  std::filesystem::create_directories(dir.path() / "sys");
  auto sampler = LinuxSampler::open({dir.path() / "proc", dir.path() / "sys"});
  ASSERT_TRUE(sampler);
  EXPECT_EQ(sampler->chip().name, std::nullopt);
  EXPECT_EQ(sampler->chip().pcpu_cores, 2);  // counted from the per-core lines
  EXPECT_EQ(sampler->chip().ecpu_cores, std::nullopt);

  // No ticks passed: the load is unknown, not 0.
  auto m = measure_between(*sampler, [] {});
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::isnan(m->cpu_usage));
  // 2048 kB in total less 1024 kB free leaves 1024 kB in use.
  EXPECT_EQ(m->memory_used, 1024u * 1024);  // MemFree stands in for MemAvailable
  EXPECT_EQ(m->swap_total_mb, std::nullopt);
  for (const auto& v : {m->cpu_power, m->gpu_power, m->sys_power, m->ram_power, m->cpu_temp,
                        m->gpu_temp, m->gpu_usage}) {
    EXPECT_EQ(v, std::nullopt);
  }
  EXPECT_EQ(m->pcpu_freq_mhz, std::nullopt);
  EXPECT_EQ(m->gpu_freq_mhz, std::nullopt);
  EXPECT_FALSE(m->gpu_present);

  // Counters that went backwards leave the load unknown too.
  m = measure_between(*sampler, [&] { write_file(dir.path() / "proc/stat", "cpu  5 0 5 40 0\n"); });
  // The falling counters cost only the load; the measurement as a whole still succeeds.
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::isnan(m->cpu_usage));
}

// Each machine lacks exactly one of the two files and is otherwise complete, so each file is shown
// to be required by itself.
TEST(LinuxSamplerTest, UnavailableWithoutStatOrMeminfo) {
  FakeMachine fake;
  std::filesystem::remove(fake.proc() / "meminfo");
  EXPECT_FALSE(LinuxSampler::open(fake.roots()));
  FakeMachine other;
  std::filesystem::remove(other.proc() / "stat");
  EXPECT_FALSE(LinuxSampler::open(other.roots()));
  EXPECT_FALSE(LinuxSampler::open({"/nonexistent-procfs", "/nonexistent-sysfs"}));
}

// Ranges include both ends, and a trailing newline is accepted as sysfs writes one. One bad
// element rejects the whole list instead of yielding the part that could be read: a reversed or
// open range, a letter, a sign or an empty item.
TEST(LinuxSamplerTest, CpuLists) {
  EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(parse_cpu_list("5"), (std::vector<int>{5}));
  for (const char* bad : {"3-1", "a", "1-", "-1", "1,,2"}) {
    EXPECT_EQ(parse_cpu_list(bad), std::nullopt) << bad;
  }
}

// This machine's own /proc: the figures must be plausible and memory exactly MemTotal.
TEST(LinuxSamplerTest, RealProcIsPlausible) {
  // Sets no REELKEEP_PROCFS or REELKEEP_SYSFS, so the sampler reads the real machine.
  ScopedEnv env({});
  auto metrics = test::run_coro(get_metrics());
  ASSERT_TRUE(metrics);
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  std::uint64_t kb = 0;
  while (meminfo >> name >> kb && name != "MemTotal:") meminfo.ignore(256, '\n');
  // The loop also ends when reading fails, so this makes sure it stopped at the wanted line and kb
  // is its value.
  ASSERT_EQ(name, "MemTotal:");

  const auto s = stats_from_metrics(*metrics);
  EXPECT_EQ(metrics->memory_total, kb * 1024);
  EXPECT_EQ(s.memory_total_mb, kb / 1024);
  EXPECT_GT(metrics->memory_used, 0u);
  for (double pct : {s.cpu_used_percent, s.memory_used_percent, s.swap_used_percent}) {
    // A NaN fails this comparison too, so the load has to be known, which takes at least one tick
    // between the two readings.
    EXPECT_GE(pct, 0.0);
    EXPECT_LE(pct, 100.0);
  }
  EXPECT_EQ(s.source, "native");
  EXPECT_GE(s.pcpu_cores.value_or(0), 1);
  // The two kinds of core add up to the machine's logical processors, with 255 as the upper limit.
  EXPECT_EQ(s.pcpu_cores.value_or(0) + s.ecpu_cores.value_or(0),
            std::min(255u, std::thread::hardware_concurrency()));
}

// The 100 ms wait is a timer: many measurements on one loop thread overlap.
TEST(LinuxSamplerTest, MeasurementsOverlapOnOneThread) {
  FakeMachine fake;
  ScopedEnv env(
      {{"REELKEEP_PROCFS", fake.proc().string()}, {"REELKEEP_SYSFS", fake.sys().string()}});
  asio::io_context ioc;
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    // The handlers run on the one thread that drives the loop, so done needs no lock or atomic.
    asio::co_spawn(ioc, get_metrics(), [&](std::exception_ptr e, std::optional<SamplerMetrics> m) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(m);
      ++done;
    });
  }
  // Without the guard, run_one() would stop the context as soon as it found no outstanding work,
  // and then return at once each time while the loop below kept spinning.
  auto guard = asio::make_work_guard(ioc);
  while (done < 50) ioc.run_one();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // No measurement can be shorter than its own interval, so less than 100 ms would mean that the
  // wait was skipped.
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  // One after another they would take 50 × 100 ms at the least; the bound leaves the sanitizer
  // builds on a loaded machine their slowness without letting that through.
  EXPECT_LT(elapsed, std::chrono::milliseconds(50 * 100));
}

#endif

// The endpoints through the gateway, with a stand-in for the core API.
class SystemStatsEndpointTest : public ::testing::Test {
 protected:
  // Call this before creating the gateway, which takes its own copy of backends. The caller has to
  // hold on to the returned server for as long as it should answer.
  std::unique_ptr<FakeUpstream> bind_core() {
    auto core = std::make_unique<FakeUpstream>();
    backends.core_api = "http://127.0.0.1:" + std::to_string(core->port());
    return core;
  }
  // A procfs root without "stat": the sampler is unavailable.
  std::map<std::string, std::string> no_sampler() {
    // With meminfo in place, the missing "stat" is the one thing that keeps the sampler from
    // opening. The API key is a recognisable text, so tests can look for it in the forwarded
    // request and in error bodies.
    write_file(dir.path() / "proc/meminfo", "MemTotal: 1024 kB\n");
    return {{"REELKEEP_PROCFS", (dir.path() / "proc").string()},
            {"REELKEEP_SYSFS", (dir.path() / "sys").string()},
            {"REELKEEP_API_KEY", "stats-key"}};
  }
  TempDir dir;
  BackendUrls backends = test::unreachable_backends();  // the core API is set by bind_core()
};

#ifdef __linux__
// With a working sampler both paths give the same native record. The core API is up and could
// answer, so its empty request log at the end shows that it was not consulted.
TEST_F(SystemStatsEndpointTest, BothEndpointsMeasureTheSamplersMachine) {
  FakeMachine fake;
  auto core = bind_core();
  ASSERT_TRUE(core);
  test::TestGateway gw(
      {{"REELKEEP_PROCFS", fake.proc().string()}, {"REELKEEP_SYSFS", fake.sys().string()}},
      backends);
  for (const char* path : {"/api/v1/system-stats", "/api/v1/system-stats/validate"}) {
    auto r = gw.get(path);
    ASSERT_EQ(r.status, 200u) << path << " " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto j = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(j["source"], "native");
    EXPECT_EQ(j["memory_total_mb"], 16384);
    EXPECT_EQ(j["memory_available_mb"], 8192);
    EXPECT_EQ(j["memory_used_percent"], 50.0);
    EXPECT_EQ(j["swap_total_mb"], 2048);
    EXPECT_EQ(j["swap_available_mb"], 1024);
    EXPECT_EQ(j["swap_used_percent"], 50.0);
    EXPECT_TRUE(j["cpu_used_percent"].is_null());  // the fake counters stand still
    EXPECT_EQ(j["gpu_available"], true);
    EXPECT_EQ(j["ane_available"], false);
    EXPECT_EQ(j["chip_name"], "Fake Core i9");
    // The full record has 27 fields; those without a value are present as null and not left out.
    EXPECT_EQ(j.size(), 27u);
  }
  EXPECT_TRUE(core->requests().empty());
}
#endif

// This path tests the sampler itself, so a missing one is reported as a 500 even though a fallback
// source is listening.
TEST_F(SystemStatsEndpointTest, ValidateNeverAsksTheCoreApi) {
  auto core = bind_core();
  ASSERT_TRUE(core);
  test::TestGateway gw(no_sampler(), backends);
  auto r = gw.get("/api/v1/system-stats/validate");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "Metrics sampler is not available");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(core->requests().empty());
}

TEST_F(SystemStatsEndpointTest, FallbackReadsTheCoreApiReport) {
  auto core = bind_core();
  ASSERT_TRUE(core);
  std::string answer;
  // The handler reads answer by reference when a request arrives, so one server can serve every
  // case: the loop below sets the text and only then sends its request.
  core->respond([&](const RecordedRequest&) {
    return FakeResponse{200, {{"Content-Type", "application/json"}}, answer, {}, {}};
  });
  test::TestGateway gw(no_sampler(), backends);
  const std::string zeros =
      R"({"cpu_used_percent":0.0,"memory_used_percent":0.0,"memory_available_mb":0,)"
      R"("memory_total_mb":0,"swap_used_percent":0.0,"swap_available_mb":0,"swap_total_mb":0,)"
      R"("gpu_available":false,"gpu_utilization":null,"gpu_memory_used_pct":null,)"
      R"("ane_available":false,"ane_utilization":null,"source":"fallback","chip_name":null,)"
      R"("cpu_power":null,"gpu_power":null,"ane_power":null,"sys_power":null,"ram_power":null,)"
      R"("cpu_temp":null,"gpu_temp":null,"ecpu_freq_mhz":null,"pcpu_freq_mhz":null,)"
      R"("gpu_freq_mhz":null,"ecpu_cores":null,"pcpu_cores":null,"gpu_cores":null})";
  // A resources value of null or an empty object counts as present and gives the zero record,
  // while a missing key or a top-level array is an error. Fields of the wrong type fall back to
  // their defaults one by one: 16384.0 is not an integer, -5 is not unsigned, 1 and "true" are not
  // booleans, and "12" is not a number. The other way round, an integer is fine for a percentage,
  // so 12 comes out as 12.0.
  struct Case {
    std::string core_body;
    unsigned status;
    std::string body;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {R"({"resources":null})", 200, zeros},
      {R"({"resources":{},"status":"degraded"})", 200, zeros},
      {R"({"resources":{"memory_total_mb":16384.0,"memory_available_mb":-5,)"
       R"("gpu_available":1,"ane_available":"true","cpu_used_percent":"12"}})",
       200, zeros},
      {R"({"resources":{"cpu_used_percent":12,"memory_used_percent":40.5,)"
       R"("memory_available_mb":4096,"memory_total_mb":16384,"gpu_available":true,)"
       R"("gpu_utilization":7.25,"gpu_memory_used_pct":3,"ane_available":true,)"
       R"("ane_utilization":0.0}})",
       200,
       R"({"cpu_used_percent":12.0,"memory_used_percent":40.5,"memory_available_mb":4096,)"
       R"("memory_total_mb":16384,"swap_used_percent":0.0,"swap_available_mb":0,)"
       R"("swap_total_mb":0,"gpu_available":true,"gpu_utilization":7.25,)"
       R"("gpu_memory_used_pct":3.0,"ane_available":true,"ane_utilization":0.0,)"
       R"("source":"fallback","chip_name":null,"cpu_power":null,"gpu_power":null,)"
       R"("ane_power":null,"sys_power":null,"ram_power":null,"cpu_temp":null,)"
       R"("gpu_temp":null,"ecpu_freq_mhz":null,"pcpu_freq_mhz":null,"gpu_freq_mhz":null,)"
       R"("ecpu_cores":null,"pcpu_cores":null,"gpu_cores":null})"},
      {R"({"status":"ok"})", 500, "No resources in response"},
      {R"([{"resources":{}}])", 500, "No resources in response"},
      {"<html>busy</html>", 500, "Parse failed: ..."},
      {"", 500, "Parse failed: ..."},
  };
  for (const auto& c : cases) {
    answer = c.core_body;
    auto r = gw.get("/api/v1/system-stats");
    EXPECT_EQ(r.status, c.status) << c.core_body;
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.core_body;
    }
  }
  const auto requests = core->requests();
  // One upstream request per case: answers are not cached, and a failed parse is not retried.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/health/detailed");
  EXPECT_EQ(requests[0].header("api_key"), "stats-key");
  EXPECT_TRUE(requests[0].body.empty());
}

// The body of a 503 is parsed like that of a 200. This one is valid JSON without resources, so the
// error is about the content and not about the upstream status.
TEST_F(SystemStatsEndpointTest, FallbackStatusIsNotLookedAt) {
  auto core = bind_core();
  ASSERT_TRUE(core);
  core->respond([](const RecordedRequest&) {
    return FakeResponse{503, {}, R"({"error":"down"})", {}, {}};
  });
  test::TestGateway gw(no_sampler(), backends);
  auto r = gw.get("/api/v1/system-stats");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "No resources in response");
}

TEST_F(SystemStatsEndpointTest, FallbackBodyCutShortIsAParseFailure) {
  auto core = bind_core();
  ASSERT_TRUE(core);
  core->respond([](const RecordedRequest&) {
    // Announces 100 bytes but sends only the 14 of an unfinished object. Headers did arrive, so
    // this counts as an unreadable answer with 500, and not as an unreachable core API with 502.
    FakeResponse cut{200, {{"Content-Length", "100"}}, "", {R"({"resources":{)"}, {}};
    return cut;
  });
  test::TestGateway gw(no_sampler(), backends);
  auto r = gw.get("/api/v1/system-stats");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with("Parse failed: ")) << r.body;
  // The key went out with the upstream request, so the error text shown to the client must not
  // repeat it.
  EXPECT_EQ(r.body.find("stats-key"), std::string::npos) << r.body;
}

// The discarded return value destroys the server within the same statement, but backends keeps its
// address, so the connection goes to a port that has just been closed. The client gets a general
// message with neither the key nor the internal path in it.
TEST_F(SystemStatsEndpointTest, UnreachableCoreApiIs502WithoutTheKey) {
  bind_core();  // and gone at once: nothing listens there
  test::TestGateway gw(no_sampler(), backends);
  auto r = gw.get("/api/v1/system-stats");
  EXPECT_EQ(r.status, 502u);
  EXPECT_TRUE(r.body.starts_with("Core API error: ")) << r.body;
  EXPECT_EQ(r.body.find("stats-key"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("/health/detailed"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace reelkeep
