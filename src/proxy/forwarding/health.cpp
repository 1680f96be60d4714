#include "proxy/forwarding/health.hpp"

#include <fmt/format.h>

namespace reelkeep {

std::optional<std::string> health_probe_url(std::optional<std::string_view> host) {
  std::string_view value = "127.0.0.1:8888";
  if (host && is_visible_ascii(*host)) value = *host;
  // Without a colon the whole value counts as the port: "8080" passes, "localhost" is refused at
  // its first letter.
  const auto colon = value.rfind(':');
  const auto port = colon == std::string_view::npos ? value : value.substr(colon + 1);
  // Five digits at most keep the number below 100000, so it cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number < 1 || number > 65535) return std::nullopt;
  if (port == "11438") return std::string("http://127.0.0.1:11438/status");
  return fmt::format("http://127.0.0.1:{}/health", port);
}

asio::awaitable<Response> health_handler(Request&, const ProxyState&) {
  co_return text_response(200, "ok");
}

asio::awaitable<Response> health_proxy_handler(Request& req, const ProxyState& state) {
  auto url = health_probe_url(req.header("Host"));
  if (!url) co_return text_response(503, std::string(OFFLINE_BODY));

  UpstreamRequest probe;
  probe.url = std::move(*url);
  probe.connect_timeout = std::chrono::milliseconds(3000);
  probe.total_timeout = std::chrono::milliseconds(3000);
  probe.isolated = true;
  auto result = co_await state.client->fetch(std::move(probe));
  if (!result.ok()) co_return text_response(503, std::string(OFFLINE_BODY));

  auto& answer = *result.value;
  Response res;
  res.status = answer.head.status >= 100 && answer.head.status <= 999 ? answer.head.status : 500;
  res.headers.set(http::field::content_type, "application/json");
  res.body = std::move(answer.body);
  co_return res;
}

}  // namespace reelkeep
