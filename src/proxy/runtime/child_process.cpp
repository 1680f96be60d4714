#include "proxy/runtime/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
#include <sys/syscall.h>
#else
// error.hpp first: its inline part needs exit_code.hpp complete.
#include <boost/process/v2/error.hpp>
#include <boost/process/v2/exit_code.hpp>
#include <boost/process/v2/process_handle.hpp>
#endif
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "proxy/runtime/runtime.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>
#define REELKEEP_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define REELKEEP_ENVIRON environ
#endif

namespace reelkeep {

namespace {

#if !defined(__linux__) || defined(REELKEEP_PORTABLE)
namespace bp = boost::process::v2;
#endif
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// How long the output of an exited child is still read while something it started holds the
// pipes open.
constexpr milliseconds AFTER_EXIT_GRACE{500};

constexpr const char* NICE_PROGRAM = "/usr/bin/nice";

std::string error_text(int err) {
  return std::strerror(err);
}

// Kills the child's process group and reaps the child on the blocking pool (after SIGKILL the
// wait is short, but it is still a wait).
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  asio::post(blocking_pool(), [pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

// A started child and the read ends of its output pipes, owned: dropping it before the child has
// been reaped kills and reaps it.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string error;

  Spawned() = default;
  Spawned(Spawned&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        out(std::exchange(o.out, -1)),
        err(std::exchange(o.err, -1)),
        error(std::move(o.error)) {}
  Spawned& operator=(Spawned&& o) noexcept {
    if (this != &o) {
      release();
      pid = std::exchange(o.pid, -1);
      out = std::exchange(o.out, -1);
      err = std::exchange(o.err, -1);
      error = std::move(o.error);
    }
    return *this;
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() { release(); }

  void release() {
    if (out >= 0) ::close(std::exchange(out, -1));
    if (err >= 0) ::close(std::exchange(err, -1));
    if (pid > 0) kill_and_reap(std::exchange(pid, -1));
  }
};

bool make_pipe(int fds[2]) {
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

std::string gateway_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

// The child's environment: the gateway's, with `overrides` replacing or adding variables.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : overrides) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = REELKEEP_ENVIRON; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && replaced.count(std::string(entry.substr(0, eq)))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// Starts the child (a blocking call: it runs on the blocking pool).
Spawned spawn_child(const std::string& program, const std::vector<std::string>& args,
                    const ChildOptions& options) {
  Spawned child;
  const auto path = find_program(program, options.search_path);
  if (!path) {
    child.error = program + ": " + error_text(ENOENT);
    return child;
  }

  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& [name, value] : options.env) {
    if (!(options.search_path && name == "PATH")) overrides.emplace_back(name, value);
  }
  if (options.search_path) overrides.emplace_back("PATH", *options.search_path);
  const auto env = child_environment(overrides);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // A niceness is set by nice(1), which then replaces itself with the program: set before the
  // program runs, and inherited by every thread it starts.
  std::string exec_path = *path;
  std::vector<std::string> niced;
  if (options.niceness != 0 && ::access(NICE_PROGRAM, X_OK) == 0) {
    niced = {"nice", "-n", std::to_string(options.niceness), *path};
    exec_path = NICE_PROGRAM;
  }
  std::vector<char*> argv;
  for (auto& a : niced) argv.push_back(a.data());
  if (niced.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (!make_pipe(out_pipe)) {
    child.error = error_text(errno);
    return child;
  }
  if (!make_pipe(err_pipe)) {
    child.error = error_text(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return child;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets and files the gateway opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors named above reach the child
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals the gateway ignores (SIGPIPE) would stay ignored in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                  SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    child.error = program + ": " + error_text(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return child;
  }
  child.pid = pid;
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// One running child: its two output readers, the wait for its exit and its time limit, run
// together on one strand.
class Supervision {
 public:
  Supervision(asio::any_io_executor ex, Spawned& child, const ChildOptions& options,
              ChildResult& result)
      : child_(child),
        result_(result),
        cap_(options.output_cap),
        timeout_(options.timeout),
        out_(ex, std::exchange(child.out, -1)),
        err_(ex, std::exchange(child.err, -1)),
#if !defined(__linux__) || defined(REELKEEP_PORTABLE)
        handle_(ex, child.pid),
#endif
        deadline_(ex),
        grace_(ex) {
  }

  asio::awaitable<void> run() {
    co_await (read(out_, result_.out) && read(err_, result_.err) && wait_exit() && watch_time());
  }

 private:
  asio::awaitable<void> read(asio::posix::stream_descriptor& pipe, std::string& into) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (n > 0 && into.size() < cap_) into.append(buffer.data(), std::min(n, cap_ - into.size()));
      if (!ec) continue;
      if (ec == asio::error::operation_aborted && !stop_reading_) throw_cancelled();
      break;
    }
    if (--readers_open_ == 0) grace_.cancel();
  }

  asio::awaitable<void> wait_exit() {
    const pid_t pid = child_.pid;
    const int status = co_await exit_status(pid);
    child_.pid = -1;  // reaped
    exited_ = true;
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result_.timed_out) result_.exit_code = -1;
    deadline_.cancel();

    if (readers_open_ > 0) {
      grace_.expires_after(AFTER_EXIT_GRACE);
      auto [gec] = co_await grace_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (readers_open_ > 0) {
        if (gec == asio::error::operation_aborted) throw_cancelled();
        stop_reading_ = true;
        out_.cancel();
        err_.cancel();
      }
    }
  }

  // Reaps the child once it has exited. The wait never blocks the loop: every look at the child
  // is a non-blocking waitpid. On Linux the child's process descriptor says when to look; the
  // loop can report it ready when it is not (a descriptor number reused while an earlier report
  // for that number was still queued), so a report is only a reason to look again.
  asio::awaitable<int> exit_status(pid_t pid) {
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      asio::posix::stream_descriptor exit_fd(co_await asio::this_coro::executor, fd);
      for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) co_return status;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) co_return -1;  // reaped elsewhere: the status is unknown
        auto [ec] = co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw_cancelled();
        if (ec) break;
      }
    }
    co_return co_await poll_exit(pid);
#else
    auto [ec, status] = co_await handle_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_cancelled();
    if (ec) status = co_await poll_exit(pid);
    co_return status;
#endif
  }

  // Without a process descriptor (an old kernel): asks for the exit every 20 ms.
  asio::awaitable<int> poll_exit(pid_t pid) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) co_return status;
      if (r < 0 && errno != EINTR) co_return -1;  // reaped elsewhere: the status is unknown
      tick.expires_after(milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> watch_time() {
    if (timeout_.count() <= 0 || exited_) co_return;
    deadline_.expires_after(timeout_);
    auto [ec] = co_await deadline_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (exited_) co_return;
    if (ec == asio::error::operation_aborted) throw_cancelled();
    result_.timed_out = true;
    ::kill(-child_.pid, SIGKILL);
    ::kill(child_.pid, SIGKILL);
  }

  Spawned& child_;
  ChildResult& result_;
  std::size_t cap_;
  milliseconds timeout_;
  asio::posix::stream_descriptor out_, err_;
#if !defined(__linux__) || defined(REELKEEP_PORTABLE)
  bp::basic_process_handle<asio::any_io_executor> handle_;
#endif
  asio::steady_timer deadline_, grace_;
  int readers_open_ = 2;
  bool exited_ = false;
  bool stop_reading_ = false;
};

asio::awaitable<ChildResult> supervise(Spawned child, ChildOptions options) {
  ChildResult result;
  result.started = true;
  Supervision supervision(co_await asio::this_coro::executor, child, options, result);
  co_await supervision.run();
  co_return result;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<std::string>& search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const std::string path = search_path ? *search_path : gateway_path();
  std::size_t start = 0;
  for (;;) {
    const auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

asio::awaitable<ChildResult> run_child(std::string program, std::vector<std::string> args,
                                       ChildOptions options) {
  // Copies: the pool may still be starting the child when this frame is gone (the child is then
  // killed and reaped as the result is dropped).
  Spawned child = co_await run_blocking(
      [program, args, options] { return spawn_child(program, args, options); });
  if (child.pid <= 0) {
    ChildResult result;
    result.error = std::move(child.error);
    co_return result;
  }
  // The readers, the wait and the timer share state: they run on one strand whatever loop the
  // caller is on. Cancellation of the caller reaches them through co_spawn.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, supervise(std::move(child), std::move(options)),
                                    asio::use_awaitable);
}

asio::awaitable<ChildResult> run_shell(std::string command, ChildOptions options) {
  return run_child("/bin/sh", {"-c", std::move(command)}, std::move(options));
}

}  // namespace reelkeep
