// Starts the real gateway executable for tests of start-up, flags and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace reelkeep::test {

class ChildProcess {
 public:
  // Runs `path` with `args` and exactly the environment `env`; stdout and stderr are captured.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard error, or nullopt when none arrives in time.
  std::optional<std::string> stderr_line(std::chrono::milliseconds timeout);
  // Everything written to standard output until the process closes it.
  std::string read_stdout();
  // Closes the test's end of the standard error pipe: the process's writes to it fail from now
  // on (EPIPE, or SIGPIPE where not ignored).
  void close_stderr();
  void signal(int signo);
  pid_t pid() const { return pid_; }
  // The exit status, or nullopt when the process is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string err_buffer_;
  std::optional<int> status_;
};

}  // namespace reelkeep::test
