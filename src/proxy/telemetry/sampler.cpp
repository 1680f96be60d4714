/*
 * Provides one complete sampling cycle per call: get_metrics creates the platform's sampler,
 * measures once, and copies the measurement and chip facts into a flat record. The platform is
 * chosen at compile time, and elsewhere no sampler exists. On macOS, swap figures that the sampler
 * did not supply come from the output of a sysctl child process, parsed as plain words.
 */
#include "proxy/telemetry/sampler.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "proxy/runtime/child_process.hpp"
#include "proxy/runtime/decimal.hpp"

#ifdef __linux__
#include "proxy/telemetry/linux_sampler.hpp"
#endif
#ifdef __APPLE__
#include "proxy/telemetry/apple_sampler.hpp"
#endif

namespace reelkeep {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "2048.00M" gives 2048 and "1024.50M" gives 1024, since the final cast drops the fraction.
std::uint64_t swap_word_mb(std::string_view word) {
  while (!word.empty() && word.back() == 'M') word.remove_suffix(1);
  // Drops one leading plus sign, but not when another sign follows, so "+-5" does not turn into a
  // plain "-5".
  if (word.size() > 1 && word.front() == '+' && word[1] != '+' && word[1] != '-') {
    word.remove_prefix(1);
  }
  double value = 0;
  auto [end, ec] = read_decimal(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return 0;
  if (std::isnan(value) || value <= 0) return 0;
  // The limit is 2^64. Casting a double that large, or infinity, to an unsigned 64-bit integer is
  // undefined, so it is clamped first.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

SwapUsage parse_swap_usage(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  SwapUsage swap;
  // In "total = 2048.00M used = 1024.50M" the figures are words 2 and 5 counted from zero. With
  // three to five words the total is still taken and the used size stays 0.
  if (words.size() < 3) return swap;
  swap.total_mb = swap_word_mb(words[2]);
  if (words.size() >= 6) swap.used_mb = swap_word_mb(words[5]);
  return swap;
}

asio::awaitable<SwapUsage> read_sysctl_swap(std::optional<std::string> search_path) {
  ChildOptions options;
  options.search_path = std::move(search_path);
  // 64 KiB, far more than the one expected line.
  options.output_cap = 64 << 10;
  options.timeout = std::chrono::seconds(5);
  auto result = co_await run_child("sysctl", {"-n", "vm.swapusage"}, std::move(options));
  // Its exit status and error output are not looked at.
  if (!result.started || result.timed_out) co_return SwapUsage{};
  co_return parse_swap_usage(result.out);
}

asio::awaitable<std::unique_ptr<MetricsSampler>> create_sampler() {
#ifdef __linux__
  co_return co_await create_linux_sampler(linux_sampler_roots());
#elif defined(__APPLE__)
  co_return co_await create_apple_sampler();
#else
  co_return nullptr;
#endif
}

asio::awaitable<std::optional<SamplerMetrics>> get_metrics() {
  auto sampler = co_await create_sampler();
  if (!sampler) co_return std::nullopt;
  auto measured = co_await sampler->measure(SAMPLE_INTERVAL);
  if (!measured) co_return std::nullopt;
  const Measurement& m = *measured;
  // A reference into the sampler, which must therefore stay alive until the copies below are done.
  const ChipInfo& chip = sampler->chip();

  SamplerMetrics out;
  out.chip_name = chip.name;
  out.memory_total = m.memory_total;
  out.memory_used = m.memory_used;
  // The record has no absent state for swap, so unknown becomes 0 here.
  out.swap_total_mb = m.swap_total_mb.value_or(0);
  out.swap_used_mb = m.swap_used_mb.value_or(0);
#ifdef __APPLE__
  // macOS tells the swap area's use through sysctl.
  if (!m.swap_total_mb) {
    const auto swap = co_await read_sysctl_swap();
    out.swap_total_mb = swap.total_mb;
    out.swap_used_mb = swap.used_mb;
  }
#endif
  out.cpu_power = m.cpu_power;
  out.gpu_power = m.gpu_power;
  out.ane_power = m.ane_power;
  out.sys_power = m.sys_power;
  out.ram_power = m.ram_power;
  out.cpu_temp = m.cpu_temp;
  out.gpu_temp = m.gpu_temp;
  out.ecpu_freq_mhz = m.ecpu_freq_mhz;
  out.pcpu_freq_mhz = m.pcpu_freq_mhz;
  out.gpu_freq_mhz = m.gpu_freq_mhz;
  out.cpu_usage = m.cpu_usage;
  out.gpu_usage = m.gpu_usage;
  out.ecpu_cores = chip.ecpu_cores;
  out.pcpu_cores = chip.pcpu_cores;
  out.gpu_cores = chip.gpu_cores;
  out.gpu_present = m.gpu_present;
  out.source = std::string(sampler->source());
  co_return out;
}

}  // namespace reelkeep
