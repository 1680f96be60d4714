// Probes of the machine's processes: shell command lines, port owners and listeners, TCP
// readiness, executables, version lines and launchd's job list. None of them fails: a command
// that cannot run reads as empty output, and every question has a nothing-found answer. Each is
// awaited; the child processes never hold a loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "proxy/runtime/child_process.hpp"
#include "proxy/services/layout.hpp"

namespace reelkeep {

namespace asio = boost::asio;

// The probes' child processes (everything of service control but launchctl's own actions) go
// through these two: at most a few run at once, the others wait their turn (in arrival order),
// at a lower priority than the gateway, and none runs longer than a minute.
asio::awaitable<ChildResult> run_probe_child(std::string program, std::vector<std::string> args,
                                             ChildOptions options = {});
// `sh -c command`, the shell found like any program (through options.search_path when set).
asio::awaitable<ChildResult> run_probe_shell(std::string command, ChildOptions options = {});

// Runs `command` with "sh -c", PATH set to the layout's search path (where `sh` itself is
// found, so an installation, or a test, may give its own); its standard output,
// decoded (invalid UTF-8 replaced) and trimmed; empty when the shell cannot start. Command
// lines are built only from ports, process ids, labels and layout paths (quoted).
asio::awaitable<std::string> px_sh(const ServiceLayout& layout, std::string command);
// The path `which` prints for `program`, or empty.
asio::awaitable<std::string> px_which(const ServiceLayout& layout, std::string program);
// The first line `path version_arg` prints (standard error included), or "unknown".
asio::awaitable<std::string> px_ver(const ServiceLayout& layout, std::string path,
                                    std::string version_arg);
// The first process `lsof` reports listening on the TCP port, unparsed (empty: none).
asio::awaitable<std::string> px_port_listener(const ServiceLayout& layout, std::uint16_t port);
// That process id, when it parses.
asio::awaitable<std::optional<std::int64_t>> px_port_owner(const ServiceLayout& layout,
                                                           std::uint16_t port);
// True when some process listens on the port.
asio::awaitable<bool> px_listen(const ServiceLayout& layout, std::uint16_t port);
// True when a TCP connection to 127.0.0.1 on the port succeeds (closed at once); port 0 is
// ready without any connection.
asio::awaitable<bool> px_port_ready(std::uint16_t port);
// The process id launchd shows for the job `label`.
asio::awaitable<std::optional<std::int64_t>> px_launchd_pid_of(const ServiceLayout& layout,
                                                               std::string label);
// The label of the launchd job whose process id is `pid`.
asio::awaitable<std::optional<std::string>> px_launchd_label_of(const ServiceLayout& layout,
                                                                std::int64_t pid);

// The first of `candidates` (after "{home}" expansion) that exists on disk (a file, directory
// or symbolic link to one), checked off the loop.
asio::awaitable<std::optional<std::string>> first_existing(std::vector<std::string> candidates);

}  // namespace reelkeep
