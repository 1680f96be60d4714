/*
 * Probes procfs and sysfs once for usable sensor files, then turns two timed readings of running
 * counters into one measurement. LinuxSampler::open fills the path lists; measure calls
 * read_counters, waits on a timer, and passes that reading with a second one to finish, which also
 * reads the figures that need no interval. The lists stay unchanged after open, and energy
 * readings are matched to their domains by index, so both must keep the same order. An unreadable
 * "stat" or "meminfo" ends the measurement, while a missing sensor file just leaves its figure
 * absent.
 */
#ifdef __linux__

#include "proxy/telemetry/linux_sampler.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "proxy/runtime/config.hpp"
#include "proxy/runtime/runtime.hpp"

namespace reelkeep {

namespace fs = std::filesystem;

namespace {

// Copies the stream buffer to its end instead of asking for a size first, because procfs files
// report a size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// NUL counts as blank because device tree strings end in one; without that the byte would stay in
// the chip name.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be the number: "42\n" gives 42, while "42 kB", an empty string or a
// value too large for T gives nullopt. A minus sign fails for unsigned types.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  s = trim(s);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A missing file and one with malformed content look the same to the caller: both give nullopt.
template <class T>
std::optional<T> read_number(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return parse_number<T>(*text);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Entries of a directory whose names start with `prefix`, sorted by name.
std::vector<fs::path> entries(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing; the list then simply comes
  // back empty, which callers treat as no such hardware.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the result repeatable. The order is textual:
  // "card10" comes before "card2".
  std::sort(out.begin(), out.end());
  return out;
}

// False for an empty string, which is how open skips the summary "cpu" line when it looks for
// per-core ones.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Out-of-range counts become absent instead of wrapping: 256 cast to eight bits would read as 0
// cores.
std::optional<std::uint8_t> core_count(std::size_t n) {
  if (n == 0 || n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// The "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal (guest time is
// already part of user time).
bool parse_cpu_line(std::string_view stat, std::uint64_t& total, std::uint64_t& idle) {
  // The trailing space selects the summary line; "cpu0" and its siblings do not match. The summary
  // must be the first line of the text.
  if (!stat.starts_with("cpu ")) return false;
  stat = stat.substr(0, stat.find('\n')).substr(4);
  // Zeroed so that a line with just four fields still works: iowait then counts as 0 in the idle
  // sum below.
  std::uint64_t fields[8] = {};
  std::size_t n = 0;
  while (n < 8) {
    // Trimmed on each round because the summary line has more than one space after "cpu"; an
    // untrimmed start would give an empty field and fail.
    stat = trim(stat);
    if (stat.empty()) break;
    const auto end = std::min(stat.find(' '), stat.size());
    auto value = parse_number<std::uint64_t>(stat.substr(0, end));
    if (!value) return false;
    fields[n++] = *value;
    stat.remove_prefix(end);
  }
  if (n < 4) return false;
  total = 0;
  for (std::size_t i = 0; i < n; ++i) total += fields[i];
  // Waiting for I/O counts as idle. "cpu  100 0 50 800 50 0 0 0" gives a total of 1000 and an idle
  // time of 850.
  idle = fields[3] + fields[4];
  return true;
}

// "MemTotal:  16384 kB" lines, in kB.
std::map<std::string, std::uint64_t, std::less<>> parse_meminfo(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> out;
  while (!text.empty()) {
    const auto eol = std::min(text.find('\n'), text.size());
    const auto line = text.substr(0, eol);
    // The last line may lack a newline; eol then equals the size, and the clamp keeps
    // remove_prefix within the text.
    text.remove_prefix(std::min(eol + 1, text.size()));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = trim(line.substr(colon + 1));
    if (value.ends_with("kB")) value = trim(value.substr(0, value.size() - 2));
    // Lines without a unit are stored as plain counts, unparsable ones are skipped, and emplace
    // keeps the first value if a name repeats.
    if (auto n = parse_number<std::uint64_t>(value)) out.emplace(line.substr(0, colon), *n);
  }
  return out;
}

// Tries the processor's "model name" first and takes the first one that is not empty, then falls
// back to the board's model. The key is trimmed because cpuinfo pads it with a tab before the
// colon.
std::optional<std::string> chip_name(const SamplerRoots& roots) {
  if (auto info = read_text(roots.procfs / "cpuinfo")) {
    std::string_view text = *info;
    while (!text.empty()) {
      const auto eol = std::min(text.find('\n'), text.size());
      const auto line = text.substr(0, eol);
      text.remove_prefix(std::min(eol + 1, text.size()));
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name") continue;
      const auto name = trim(line.substr(colon + 1));
      if (!name.empty()) return std::string(name);
    }
  }
  // ARM boards name the machine in the device tree.
  for (const auto& path : {roots.procfs / "device-tree" / "model",
                           roots.sysfs / "firmware" / "devicetree" / "base" / "model"}) {
    if (auto model = read_text(path)) {
      const auto name = trim(*model);
      if (!name.empty()) return std::string(name);
    }
  }
  return std::nullopt;
}

// "gpu" matches anywhere, so "amdgpu" counts; the other two names must match in full.
bool names_gpu(std::string_view name) {
  const auto n = lower(name);
  return n.find("gpu") != std::string::npos || n == "radeon" || n == "nouveau";
}

// Both callers test names_gpu first, so a name that fits both is taken as a GPU. The prefix test
// covers zone types such as "x86_pkg_temp".
bool names_cpu(std::string_view name) {
  const auto n = lower(name);
  return n.find("cpu") != std::string::npos || n.starts_with("x86_pkg") || n == "coretemp" ||
         n == "k10temp" || n == "zenpower";
}

// The starred line of a DPM clock table: "1: 1350Mhz *".
std::optional<std::uint32_t> starred_mhz(std::string_view table) {
  while (!table.empty()) {
    const auto eol = std::min(table.find('\n'), table.size());
    const auto line = trim(table.substr(0, eol));
    table.remove_prefix(std::min(eol + 1, table.size()));
    if (!line.ends_with("*")) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = trim(line.substr(colon + 1));
    // Lowering keeps the length, so the offset found in the copy is valid in `value`. For "1350Mhz
    // *" it is 4, and the first four characters parse to 1350.
    const auto unit = lower(value).find("mhz");
    if (unit == std::string::npos) continue;
    return parse_number<std::uint32_t>(value.substr(0, unit));
  }
  return std::nullopt;
}

// An empty list gives nullopt, so a figure without readings stays absent instead of becoming 0/0.
// The sum is kept in double and narrowed at the end.
std::optional<float> average(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  return static_cast<float>(sum / static_cast<double>(values.size()));
}

}  // namespace

// "0-3,8" gives 0, 1, 2, 3, 8. Empty text gives an empty list, not nullopt, so callers that need
// cores must check for both. Repeated numbers are kept.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text) {
  text = trim(text);
  std::vector<int> cpus;
  while (!text.empty()) {
    const auto comma = std::min(text.find(','), text.size());
    const auto part = text.substr(0, comma);
    text.remove_prefix(std::min(comma + 1, text.size()));
    const auto dash = part.find('-');
    auto first = parse_number<int>(part.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parse_number<int>(part.substr(dash + 1));
    // The order of the tests matters: once first is known to be at least 0 and last not below it,
    // the subtraction cannot overflow. The limit bounds how many entries one range can add.
    if (!first || !last || *first < 0 || *last < *first || *last - *first > 65535) {
      return std::nullopt;
    }
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

SamplerRoots linux_sampler_roots() {
  SamplerRoots roots;
  // An override that is set but empty counts as unset, so the default root stays.
  if (auto procfs = env_var("REELKEEP_PROCFS"); procfs && !procfs->empty()) roots.procfs = *procfs;
  if (auto sysfs = env_var("REELKEEP_SYSFS"); sysfs && !sysfs->empty()) roots.sysfs = *sysfs;
  return roots;
}

std::unique_ptr<LinuxSampler> LinuxSampler::open(SamplerRoots roots) {
  const auto stat = read_text(roots.procfs / "stat");
  std::uint64_t total = 0, idle = 0;
  // The parsed ticks are thrown away here; the call just proves that finish will find a format it
  // can read.
  if (!stat || !parse_cpu_line(*stat, total, idle)) return nullptr;
  if (!read_text(roots.procfs / "meminfo")) return nullptr;

  // The constructor is private, so std::make_unique could not call it. `roots` is moved from here
  // on, which is why later lines use s->roots_.
  std::unique_ptr<LinuxSampler> s(new LinuxSampler(std::move(roots)));
  const fs::path& sys = s->roots_.sysfs;
  s->chip_.name = chip_name(s->roots_);

  // Cores: hybrid processors list their two kinds apart; elsewhere every core counts as a
  // performance core.
  auto core_list = [&](const fs::path& file) -> std::optional<std::vector<int>> {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    auto list = parse_cpu_list(*text);
    // An empty list counts as missing, so the search goes on to the next source of core numbers.
    if (!list || list->empty()) return std::nullopt;
    return list;
  };
  auto big = core_list(sys / "devices" / "cpu_core" / "cpus");
  auto little = core_list(sys / "devices" / "cpu_atom" / "cpus");
  // Both lists are needed for a hybrid split; with just one, the online list is used and ecpus_
  // stays empty.
  if (big && little) {
    s->pcpus_ = std::move(*big);
    s->ecpus_ = std::move(*little);
    s->chip_.ecpu_cores = core_count(s->ecpus_.size());
  } else if (auto online = core_list(sys / "devices" / "system" / "cpu" / "online")) {
    s->pcpus_ = std::move(*online);
  } else {
    // Last resort: collect the numbers of the "cpu0", "cpu1" lines from the stat text read at the
    // start.
    std::string_view text = *stat;
    while (!text.empty()) {
      const auto eol = std::min(text.find('\n'), text.size());
      const auto line = text.substr(0, eol);
      text.remove_prefix(std::min(eol + 1, text.size()));
      if (!line.starts_with("cpu")) continue;
      const auto id = line.substr(3, line.find(' ') - 3);
      if (all_digits(id)) s->pcpus_.push_back(*parse_number<int>(id));
    }
  }
  s->chip_.pcpu_cores = core_count(s->pcpus_.size());

  // Energy counters (RAPL): packages are the CPU, "psys" the whole platform, "dram" memory.
  for (const auto& zone : entries(sys / "class" / "powercap", "intel-rapl:")) {
    auto name = read_text(zone / "name");
    if (!name) continue;
    const auto n = trim(*name);
    std::optional<Kind> kind;
    if (n.starts_with("package")) kind = Kind::cpu;
    if (n == "psys") kind = Kind::sys;
    if (n == "dram") kind = Kind::ram;
    // Zones such as "core" are skipped on purpose: their energy is already part of the package, so
    // adding them would count it twice.
    if (!kind) continue;
    // The range is read once here because finish needs it to bridge a counter that wrapped; it may
    // be absent.
    s->energy_.push_back(
        {zone / "energy_uj", *kind, read_number<std::uint64_t>(zone / "max_energy_range_uj")});
  }

  // Temperatures: thermal zones that name a CPU or GPU; hwmon sensors for a kind no zone has.
  bool zone_kind[2] = {false, false};
  // zone_kind[0] stands for CPU and zone_kind[1] for GPU. This loop alone sets the flags, so
  // several hwmon devices of one kind can all add sensors below.
  for (const auto& zone : entries(sys / "class" / "thermal", "thermal_zone")) {
    auto type = read_text(zone / "type");
    if (!type) continue;
    const auto t = trim(*type);
    if (names_gpu(t)) {
      s->temps_.push_back({zone / "temp", Kind::gpu});
      zone_kind[1] = true;
    } else if (names_cpu(t)) {
      s->temps_.push_back({zone / "temp", Kind::cpu});
      zone_kind[0] = true;
    }
  }
  for (const auto& mon : entries(sys / "class" / "hwmon", "hwmon")) {
    auto name = read_text(mon / "name");
    if (!name) continue;
    const auto n = trim(*name);
    const bool gpu = names_gpu(n);
    if (!gpu && !names_cpu(n)) continue;
    if (!zone_kind[gpu ? 1 : 0]) {
      for (const auto& input : entries(mon, "temp")) {
        // The "temp" prefix also matches labels and limits such as "temp1_label" and "temp1_crit";
        // the suffix keeps just the readings.
        if (input.filename().string().ends_with("_input")) {
          s->temps_.push_back({input, gpu ? Kind::gpu : Kind::cpu});
        }
      }
    }
    if (gpu) {
      // The first file found wins, so a device that has both is not counted twice in the summed
      // GPU power. This does not depend on the thermal zones.
      for (const char* file : {"power1_average", "power1_input"}) {
        if (fs::exists(mon / file)) {
          s->gpu_power_.push_back({mon / file, Kind::gpu});
          break;
        }
      }
    }
  }

  // GPUs: DRM cards that report their load or clock.
  for (const auto& card : entries(sys / "class" / "drm", "card")) {
    // Leaves out connector entries such as "card0-DP-1". The prefix filter guarantees at least
    // four characters, so substr cannot throw.
    if (!all_digits(card.filename().string().substr(4))) continue;
    GpuCard gpu;
    if (fs::exists(card / "device" / "gpu_busy_percent")) {
      gpu.busy_percent = card / "device" / "gpu_busy_percent";
    }
    if (fs::exists(card / "gt_cur_freq_mhz")) gpu.freq_mhz = card / "gt_cur_freq_mhz";
    if (fs::exists(card / "device" / "pp_dpm_sclk")) gpu.dpm_sclk = card / "device" / "pp_dpm_sclk";
    // A card without a load or clock file is dropped, so it does not make gpu_present true in
    // finish.
    if (gpu.busy_percent || gpu.freq_mhz || gpu.dpm_sclk) s->gpus_.push_back(std::move(gpu));
  }
  return s;
}

LinuxSampler::Counters LinuxSampler::read_counters() const {
  Counters c;
  if (auto stat = read_text(roots_.procfs / "stat")) {
    c.cpu_ok = parse_cpu_line(*stat, c.cpu_total, c.cpu_idle);
  }
  c.energy_uj.reserve(energy_.size());
  // A failed read still stores nullopt: skipping it would shift later readings onto the wrong
  // domain.
  for (const auto& domain : energy_)
    c.energy_uj.push_back(read_number<std::uint64_t>(domain.counter));
  // Taken at the same point in both readings, after the files, so the time spent reading largely
  // cancels out in the difference.
  c.at = std::chrono::steady_clock::now();
  return c;
}

// Cores without a readable frequency file are left out of the mean instead of counting as 0. The
// files hold kHz: 2400000 and 3600000 average to 3000000, which gives 3000 MHz.
std::optional<std::uint32_t> LinuxSampler::average_freq_mhz(const std::vector<int>& cpus) const {
  std::vector<double> khz;
  for (int cpu : cpus) {
    const auto file = roots_.sysfs / "devices" / "system" / "cpu" / ("cpu" + std::to_string(cpu)) /
                      "cpufreq" / "scaling_cur_freq";
    if (auto value = read_number<std::uint64_t>(file)) khz.push_back(static_cast<double>(*value));
  }
  auto avg = average(khz);
  if (!avg) return std::nullopt;
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(*avg) / 1000.0));
}

std::optional<Measurement> LinuxSampler::finish(const Counters& first,
                                                const Counters& second) const {
  if (!first.cpu_ok || !second.cpu_ok) return std::nullopt;
  auto text = read_text(roots_.procfs / "meminfo");
  if (!text) return std::nullopt;
  const auto mem = parse_meminfo(*text);
  const auto field = [&](std::string_view name) -> std::optional<std::uint64_t> {
    auto it = mem.find(name);
    if (it == mem.end()) return std::nullopt;
    return it->second;
  };
  const auto total_kb = field("MemTotal");
  if (!total_kb) return std::nullopt;
  auto available_kb = field("MemAvailable");
  // Kernels that do not report MemAvailable get an estimate from free memory, buffers and page
  // cache, with a missing part counted as 0.
  if (!available_kb) {
    available_kb =
        field("MemFree").value_or(0) + field("Buffers").value_or(0) + field("Cached").value_or(0);
  }

  Measurement m;
  m.memory_total = *total_kb * 1024;
  // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge value.
  m.memory_used = *total_kb > *available_kb ? (*total_kb - *available_kb) * 1024 : 0;
  const auto swap_total = field("SwapTotal");
  const auto swap_free = field("SwapFree");
  if (swap_total) {
    m.swap_total_mb = *swap_total / 1024;
    // A free figure that is missing or not below the total counts as no swap used.
    m.swap_used_mb = swap_free && *swap_free < *swap_total ? (*swap_total - *swap_free) / 1024 : 0;
  }

  // CPU use over the interval; counters that went backwards leave it unknown (NaN, written
  // as null).
  if (second.cpu_total > first.cpu_total && second.cpu_idle >= first.cpu_idle &&
      second.cpu_idle - first.cpu_idle <= second.cpu_total - first.cpu_total) {
    // The checks above rule out division by zero and keep the result within 0..1. If the total
    // grew by 1000 ticks and idle by 850, use is 150 / 1000 = 0.15.
    const double all = static_cast<double>(second.cpu_total - first.cpu_total);
    const double idle = static_cast<double>(second.cpu_idle - first.cpu_idle);
    m.cpu_usage = static_cast<float>((all - idle) / all);
  } else {
    m.cpu_usage = std::numeric_limits<float>::quiet_NaN();
  }

  // Power: energy used over the interval; a counter that wrapped went round its range once.
  const double seconds = std::chrono::duration<double>(second.at - first.at).count();
  // Domains of one kind are added up, so two packages give one CPU figure. A kind without a usable
  // domain gets no entry and stays absent instead of 0 W.
  std::map<Kind, double> watts;
  for (std::size_t i = 0; i < energy_.size(); ++i) {
    if (seconds <= 0 || i >= first.energy_uj.size() || i >= second.energy_uj.size()) break;
    const auto& a = first.energy_uj[i];
    const auto& b = second.energy_uj[i];
    if (!a || !b) continue;
    std::uint64_t used = 0;
    if (*b >= *a) {
      used = *b - *a;
    } else if (energy_[i].max_range_uj && *a <= *energy_[i].max_range_uj) {
      // With a range of 1000, a counter going from 900 to 50 has used 1000 - 900 + 50 = 150.
      used = *energy_[i].max_range_uj - *a + *b;
    } else {
      // Without a usable range the amount is unknown, so just this domain is dropped.
      continue;
    }
    // Microjoules to joules, then per second: 1500000 over 0.1 s is 15 W.
    watts[energy_[i].kind] += static_cast<double>(used) / 1e6 / seconds;
  }
  const auto power = [&](Kind kind) -> std::optional<float> {
    auto it = watts.find(kind);
    if (it == watts.end()) return std::nullopt;
    return static_cast<float>(it->second);
  };
  m.cpu_power = power(Kind::cpu);
  m.sys_power = power(Kind::sys);
  m.ram_power = power(Kind::ram);

  std::vector<double> gpu_watts;
  // Power is summed over the GPU sensors, whereas temperature, load and clock below are averaged.
  for (const auto& sensor : gpu_power_) {
    if (auto uw = read_number<std::uint64_t>(sensor.file)) gpu_watts.push_back(*uw / 1e6);
  }
  if (!gpu_watts.empty()) {
    double sum = 0;
    for (double w : gpu_watts) sum += w;
    m.gpu_power = static_cast<float>(sum);
  }

  std::vector<double> cpu_temps, gpu_temps;
  for (const auto& sensor : temps_) {
    // Read as signed because a temperature may be below zero; 45500 becomes 45.5 degrees.
    if (auto milli = read_number<std::int64_t>(sensor.file)) {
      (sensor.kind == Kind::gpu ? gpu_temps : cpu_temps).push_back(*milli / 1000.0);
    }
  }
  m.cpu_temp = average(cpu_temps);
  m.gpu_temp = average(gpu_temps);

  m.pcpu_freq_mhz = average_freq_mhz(pcpus_);
  if (!ecpus_.empty()) m.ecpu_freq_mhz = average_freq_mhz(ecpus_);

  std::vector<double> busy, gpu_mhz;
  for (const auto& gpu : gpus_) {
    if (gpu.busy_percent) {
      // A load above 100 is discarded, so it cannot push gpu_usage past 1.
      if (auto pct = read_number<std::uint32_t>(*gpu.busy_percent); pct && *pct <= 100) {
        busy.push_back(*pct);
      }
    }
    std::optional<std::uint32_t> mhz;
    if (gpu.freq_mhz) mhz = read_number<std::uint32_t>(*gpu.freq_mhz);
    // The clock table is also tried when the frequency file exists but could not be read. Either
    // way a card adds at most one clock to the mean.
    if (!mhz && gpu.dpm_sclk) {
      if (auto table = read_text(*gpu.dpm_sclk)) mhz = starred_mhz(*table);
    }
    if (mhz) gpu_mhz.push_back(*mhz);
  }
  // Follows what open found, not whether a reading succeeded just now, so a GPU stays present even
  // when its files cannot be read this time.
  m.gpu_present = !gpus_.empty() || !gpu_power_.empty();
  if (auto pct = average(busy)) m.gpu_usage = *pct / 100.0f;
  if (auto mhz = average(gpu_mhz)) m.gpu_freq_mhz = static_cast<std::uint32_t>(std::lround(*mhz));
  return m;
}

// Both blocking jobs capture `this`, so the sampler must outlive the awaited measurement. Power is
// divided by the time between the two stamps, not by `interval`, so a late timer does not distort
// it.
asio::awaitable<std::optional<Measurement>> LinuxSampler::measure(
    std::chrono::milliseconds interval) {
  auto first = co_await run_blocking([this] { return read_counters(); });
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
  // read_counters runs as an argument, before the body of finish, so the second reading is taken
  // before the slower sensor reads.
  co_return co_await run_blocking(
      [this, first = std::move(first)] { return finish(first, read_counters()); });
}

asio::awaitable<std::unique_ptr<MetricsSampler>> create_linux_sampler(SamplerRoots roots) {
  // The return type is spelled out so that the LinuxSampler pointer converts to the interface
  // pointer; a nullptr from open passes through.
  co_return co_await run_blocking([roots = std::move(roots)]() -> std::unique_ptr<MetricsSampler> {
    return LinuxSampler::open(roots);
  });
}

}  // namespace reelkeep

#endif
