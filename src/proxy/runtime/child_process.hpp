// Running other programs: started with separate arguments, awaited on the loop without holding a
// thread, their output captured up to a cap, and never left behind (killed and reaped when the
// awaiting request goes away or a time limit passes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reelkeep {

namespace asio = boost::asio;

struct ChildOptions {
  // PATH used to find the program and given to the child; nullopt: the gateway's own PATH.
  std::optional<std::string> search_path;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
  std::size_t output_cap =
      4 << 20;  // bytes kept of stdout and of stderr; the rest is read and dropped
  std::chrono::milliseconds timeout{0};  // 0: none; when it passes the child is killed and reaped
  // Added to the child's niceness (through /usr/bin/nice, so it holds from the first
  // instruction): above 0, background work that yields the CPU to the gateway's requests.
  int niceness = 0;
};

struct ChildResult {
  bool started = false;  // false: the program could not be started; `error` says why
  std::string error;
  int exit_code = -1;  // -1 when killed by a signal or timed out
  bool timed_out = false;
  std::string out, err;
};

// Starts `program` with separate arguments (no shell), standard input empty, and awaits it on
// the loop without holding a thread. Cancelling the awaiting coroutine kills and reaps the child.
//
// A program name without "/" is looked up in the search path. The child runs in a process group
// of its own: a time limit or a cancellation kills the whole group (a shell's pipeline too). Once
// the child has exited, its output is read until the pipes close, or for at most half a second
// when something it left running still holds them.
asio::awaitable<ChildResult> run_child(std::string program, std::vector<std::string> args,
                                       ChildOptions options = {});

// `sh -c command`, for the probe command lines built only from fixed values.
asio::awaitable<ChildResult> run_shell(std::string command, ChildOptions options = {});

// The full path of `program` as run_child would run it, or nullopt when the search path has no
// executable file of that name. A name containing "/" is returned as it is.
std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<std::string>& search_path);

}  // namespace reelkeep
