// The addresses and ports read from outside: PROXY_BIND_ADDR, the Host header of the
// DNS-rebinding check and of the health probe.
#include <arpa/inet.h>

#include <boost/beast/core/string.hpp>
#include <string>
#include <variant>

#include "fuzz_target.hpp"
#include "proxy/runtime/config.hpp"
#include "proxy/http/message.hpp"
#include "proxy/app/middleware.hpp"
#include "proxy/forwarding/health.hpp"

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// What a Host header accepted as loopback must name, worked out independently.
bool names_loopback(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    return close != std::string_view::npos && name.substr(1, close - 1) == "::1";
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (reelkeep::ascii_iequals(name, "localhost")) return true;
  in_addr addr{};
  return inet_pton(AF_INET, std::string(name).c_str(), &addr) == 1 &&
         (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

REELKEEP_FUZZ_TARGET(host_port) {
  using namespace reelkeep;

  const auto bind = parse_bind_address(input);
  if (const auto* parsed = std::get_if<BindAddress>(&bind)) {
    const auto colon = input.rfind(':');
    FUZZ_CHECK(colon != std::string_view::npos);
    FUZZ_CHECK(parsed->host == input.substr(0, colon));
    FUZZ_CHECK(all_digits(input.substr(colon + 1)));
    FUZZ_CHECK(std::stoul(std::string(input.substr(colon + 1))) == parsed->port);
    FUZZ_CHECK(parsed->host.find_first_of(" \t/") == std::string::npos);
  }
  (void)is_loopback_bind(input);

  if (is_loopback_host(input)) FUZZ_CHECK(names_loopback(input));

  // The probe only ever goes to this machine, to a port from 1 to 65535.
  if (const auto url = health_probe_url(input)) {
    constexpr std::string_view base = "http://127.0.0.1:";
    FUZZ_CHECK(url->starts_with(base));
    std::string_view rest = std::string_view(*url).substr(base.size());
    const auto slash = rest.find('/');
    FUZZ_CHECK(slash != std::string_view::npos);
    const auto port = rest.substr(0, slash);
    FUZZ_CHECK(all_digits(port) && port.size() <= 5);
    const auto number = std::stoul(std::string(port));
    FUZZ_CHECK(number >= 1 && number <= 65535);
    // Its port is the Host header's, or the gateway's own when the header is not visible text.
    FUZZ_CHECK((is_visible_ascii(input) ? input : "127.0.0.1:8888").ends_with(port));
    FUZZ_CHECK(rest.substr(slash) == (port == "11438" ? "/status" : "/health"));
  }
}
