// The backend services the gateway can inspect, start, stop and tail: key, port, launchd label.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace reelkeep {

struct ServiceDef {
  std::string_view key;                   // canonical key; callers report and branch on it
  std::uint16_t port = 0;                 // on 127.0.0.1; 0: the service has no port
  std::optional<std::string_view> label;  // the launchd job label
};

// The entry a client's name stands for: the name is lower-cased (full Unicode) and stripped of
// every space (U+0020 only), then matched exactly against the accepted names of each service.
std::optional<ServiceDef> svc_def(std::string_view name);

}  // namespace reelkeep
