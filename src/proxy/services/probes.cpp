/*
 * Answers questions about ports, programs, launchd jobs and files. The command-based probes build
 * a shell line and pass it down through px_sh, run_probe_shell and run_probe_child, where the
 * limits are set and a place is taken in one semaphore shared by all callers. px_port_ready
 * connects directly and first_existing checks the disk through run_blocking, so neither uses a
 * place there. Failures come back as empty text, "unknown", false or an absent value.
 */
#include "proxy/services/probes.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "proxy/runtime/async_semaphore.hpp"
#include "proxy/runtime/child_process.hpp"
#include "proxy/runtime/runtime.hpp"
#include "proxy/services/probe_parse.hpp"
#include "proxy/services/text.hpp"

namespace reelkeep {

namespace {

// A probe that hangs would keep its place among the few that run at once: after this long it is
// ended and reads as no output.
constexpr std::chrono::seconds PROBE_TIME_LIMIT{60};

// Child processes of service control running at once: a burst of status requests does not
// flood the machine with probes.
AsyncSemaphore& probe_children() {
  static AsyncSemaphore PROBE_CHILDREN(8);
  return PROBE_CHILDREN;
}

// Probes are background work: they yield the CPU to the gateway's requests.
constexpr int PROBE_NICENESS = 10;

// A zero timeout means the caller set none; any other value is kept. The niceness is overwritten
// whatever the caller gave.
ChildOptions limited(ChildOptions options) {
  if (options.timeout.count() == 0) options.timeout = PROBE_TIME_LIMIT;
  options.niceness = PROBE_NICENESS;
  return options;
}

}  // namespace

asio::awaitable<ChildResult> run_probe_child(std::string program, std::vector<std::string> args,
                                             ChildOptions options) {
  options = limited(std::move(options));
  // A named local, so the permit is held until run_child has finished. The wait comes before the
  // child is started with its timeout, so time spent in the queue does not use up the limit.
  auto permit = co_await probe_children().acquire();
  co_return co_await run_child(std::move(program), std::move(args), std::move(options));
}

asio::awaitable<ChildResult> run_probe_shell(std::string command, ChildOptions options) {
  // The shell itself is found through the probes' search path, like every program it runs.
  co_return co_await run_probe_child("sh", {"-c", std::move(command)}, std::move(options));
}

// `layout` is a reference and must outlive the awaited call, while `command` is taken by value so
// that the coroutine owns it across suspensions.
asio::awaitable<std::string> px_sh(const ServiceLayout& layout, std::string command) {
  ChildOptions options;
  options.search_path = expand_home(layout.search_path, home_dir());
  auto result = co_await run_probe_shell(std::move(command), std::move(options));
  // Only a failed start is checked, not the exit status: a lookup that exits with an error because
  // it found nothing simply reads as empty.
  if (!result.started) co_return std::string();
  co_return std::string(trim_unicode(utf8_lossy(result.out)));
}

asio::awaitable<std::string> px_which(const ServiceLayout& layout, std::string program) {
  // shell_word keeps a name with spaces or shell characters one argument, and dropping standard
  // error keeps messages from being read as a path.
  co_return co_await px_sh(layout, fmt::format("which {} 2>/dev/null", shell_word(program)));
}

asio::awaitable<std::string> px_ver(const ServiceLayout& layout, std::string path,
                                    std::string version_arg) {
  // Standard error is merged in because some programs print their version there. "unknown"
  // therefore means that no text came back, not that the command failed.
  auto line = co_await px_sh(
      layout, fmt::format("{} {} 2>&1 | head -1", shell_word(path), shell_word(version_arg)));
  co_return line.empty() ? std::string("unknown") : line;
}

asio::awaitable<std::string> px_port_listener(const ServiceLayout& layout, std::uint16_t port) {
  // "-t" prints bare process ids and "-sTCP:LISTEN" leaves out mere connections to the port.
  // Several processes may share a listener, so head keeps one.
  co_return co_await px_sh(layout,
                           fmt::format("lsof -ti :{} -sTCP:LISTEN 2>/dev/null | head -1", port));
}

asio::awaitable<std::optional<std::int64_t>> px_port_owner(const ServiceLayout& layout,
                                                           std::uint16_t port) {
  co_return parse_pid(co_await px_port_listener(layout, port));
}

asio::awaitable<bool> px_listen(const ServiceLayout& layout, std::uint16_t port) {
  // Tests the unparsed text, so this does not depend on the id being a valid number.
  co_return !(co_await px_port_listener(layout, port)).empty();
}

asio::awaitable<bool> px_port_ready(std::uint16_t port) {
  if (port == 0) co_return true;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // redirect_error puts a refused connection in ec, where it would otherwise be thrown. Only IPv4
  // loopback is tried, so a service listening on ::1 alone reads as not ready.
  co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  socket.close(ec);
  co_return true;
}

asio::awaitable<std::optional<std::int64_t>> px_launchd_pid_of(const ServiceLayout& layout,
                                                               std::string label) {
  co_return launchd_pid_in(co_await px_sh(layout, "launchctl list 2>/dev/null"), label);
}

asio::awaitable<std::optional<std::string>> px_launchd_label_of(const ServiceLayout& layout,
                                                                std::int64_t pid) {
  // The listing is a temporary that lasts until the end of this statement; the label returned is a
  // string of its own.
  co_return launchd_label_in(co_await px_sh(layout, "launchctl list 2>/dev/null"), pid);
}

asio::awaitable<std::optional<std::string>> first_existing(std::vector<std::string> candidates) {
  const auto home = home_dir();
  // Expands the coroutine's own copy in place, so the path returned is ready to use. The lambda
  // below may refer to it because the coroutine stays suspended, with its frame alive, until the
  // check is done.
  for (auto& c : candidates) c = expand_home(c, home);
  co_return co_await run_blocking([&candidates]() -> std::optional<std::string> {
    for (const auto& c : candidates) {
      std::error_code ec;
      // With the error code form, a path that cannot be examined counts as missing and the next
      // candidate is tried.
      if (std::filesystem::exists(c, ec)) return c;
    }
    return std::nullopt;
  });
}

}  // namespace reelkeep
