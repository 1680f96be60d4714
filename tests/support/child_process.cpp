/*
 * Runs a program with fork and execve, with its standard output and error on pipes that the test
 * reads. Error lines are taken one at a time through a buffer that keeps what was read beyond the
 * current line. The exit status is stored once the process has been reaped, and the destructor
 * uses it to decide whether there is still something to kill.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace reelkeep::test {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers lead into env_strings, so they are taken after its last push_back; growing the
  // vector could move the strings.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child makes just system calls up to execve. If that fails it leaves with 127, the shell's
  // status for a command not found.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed above; otherwise its reads would not see end
  // of file when the child exits.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that it does not stay behind as a zombie.
    wait(std::chrono::seconds(5));
  }
  ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::optional<std::string> ChildProcess::stderr_line(std::chrono::milliseconds timeout) {
  // One deadline for the whole call, so output arriving in pieces does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = err_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = err_buffer_.substr(0, nl);
      err_buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{err_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    auto n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) {
      if (err_buffer_.empty()) return std::nullopt;
      // At end of file a last line without a newline is still handed out, once.
      return std::exchange(err_buffer_, {});
    }
    err_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::read_stdout() {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void ChildProcess::close_stderr() {
  if (err_fd_ >= 0) ::close(err_fd_);
  err_fd_ = -1;
}

void ChildProcess::signal(int signo) {
  ::kill(pid_, signo);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped process cannot be waited for again, so later calls return the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is given as in a shell: SIGKILL (9) becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace reelkeep::test
