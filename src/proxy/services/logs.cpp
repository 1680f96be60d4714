/*
 * Answers a request for the end of a service's log with a JSON object of path, exists and lines.
 * The name is resolved through the catalogue, its key selects the layout's candidates, and the
 * first existing file is read by a "tail" child process whose output is decoded, split and
 * filtered. A bad query or unknown service gets status 400, while a service without a log file is
 * a normal 200 answer.
 */
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "proxy/http/query.hpp"
#include "proxy/runtime/child_process.hpp"
#include "proxy/services/actions.hpp"
#include "proxy/services/catalogue.hpp"
#include "proxy/services/endpoints.hpp"
#include "proxy/services/probes.hpp"
#include "proxy/services/text.hpp"

namespace reelkeep {

// Text that is no number, or does not fit 32 bits, gives the fallback, while a number out of range
// is clamped: "0" gives 1, "9000" gives 5000, "-3" and "99999999999" give 200.
std::uint32_t log_tail_lines(const std::string* tail) {
  constexpr std::uint32_t fallback = 200;
  if (tail == nullptr) return fallback;
  std::string_view digits = *tail;
  // std::from_chars does not accept a plus sign, so one is removed here; "++5" still fails and
  // gives 200.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return std::clamp<std::uint32_t>(n, 1, 5000);
}

asio::awaitable<Response> service_log_handler(Request& req, const ProxyState& state) {
  const auto query = decode_query(req.query());
  if (!query) co_return text_response(400, "Invalid query string");
  const auto name = query_param(*query, "name").value_or("");
  const auto def = svc_def(name);
  if (!def) co_return text_response(400, fmt::format("Unknown service: {}", name));
  const auto& candidates = layout_of(state).log_candidates(def->key);

  nlohmann::ordered_json out;
  const auto path = co_await first_existing(candidates);
  if (!path) {
    // Names the place where the log would be looked for first.
    out["path"] = candidates.empty() ? std::string() : expand_home(candidates.front(), home_dir());
    out["exists"] = false;
    out["lines"] = nlohmann::ordered_json::array();
    co_return json_response(200, out);
  }

  const auto tail = query_param(*query, "tail");
  const auto count = log_tail_lines(tail ? &*tail : nullptr);
  ChildOptions options;
  // The number of lines is bounded but their length is not, so the output gets its own cap of 64 ×
  // 1,048,576 = 67,108,864.
  options.output_cap = 64u << 20;
  auto run =
      co_await run_probe_child("tail", {"-n", std::to_string(count), *path}, std::move(options));
  const auto text = run.started ? utf8_lossy(run.out) : std::string();

  // Both sides are lowercased, so case does not matter. The filter sees only the lines tail
  // returned: fewer than `count` may remain, and older matches are not searched for.
  const auto filter = unicode_lower(query_param(*query, "filter").value_or(""));
  auto lines = nlohmann::ordered_json::array();
  for (auto& line : split_lines(text)) {
    if (filter.empty() || unicode_lower(line).find(filter) != std::string::npos)
      lines.push_back(std::move(line));
  }
  out["path"] = *path;
  out["exists"] = true;
  out["lines"] = std::move(lines);
  co_return json_response(200, out);
}

}  // namespace reelkeep
