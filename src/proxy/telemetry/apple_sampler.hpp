// The sampler on macOS: CPU ticks and memory from the Mach host interface, the chip from sysctl,
// GPU, clocks and power from IOReport and temperatures from the SMC, the last two looked up at
// run time (see apple_metrics.hpp for the arithmetic).
#pragma once

#ifdef __APPLE__

#include <memory>

#include "proxy/telemetry/sampler.hpp"

namespace reelkeep {

// Opens the sampler on the blocking pool; nullptr when the CPU ticks or the memory size cannot
// be read. A figure whose system interface is missing or changed is left absent instead.
asio::awaitable<std::unique_ptr<MetricsSampler>> create_apple_sampler();

}  // namespace reelkeep

#endif
