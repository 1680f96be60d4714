// A scratch installation for the service-control tests: stand-ins for every program that acts
// (launchctl, kill) or finds processes to act on (lsof, pgrep), a layout file pointing into a
// temporary directory, and stand-in processes for services (listeners) and the worker.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy/services/layout.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

// A process (not this one) listening on 127.0.0.1:`port`: `sleep` holding a listening socket.
class ListenerProcess {
 public:
  explicit ListenerProcess(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fd);
  }
  ~ListenerProcess() { stop(); }
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Waits up to `limit` for the process to end.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (alive() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive();
  }
  void stop() {
    if (alive()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }

 protected:
  ListenerProcess() = default;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A process whose command line holds "reelkeep worker".
class WorkerStandIn : public ListenerProcess {
 public:
  WorkerStandIn() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", "sleep 120; : reelkeep worker", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~WorkerStandIn() {
    ::kill(-pid_, SIGKILL);
    stop();
  }
};

// Where a program of the system is, or empty when it is not installed.
inline std::string system_tool(const char* name) {
  for (const char* d : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const auto real = std::filesystem::path(d) / name;
    if (std::filesystem::exists(real)) return real.string();
  }
  return {};
}

// A scratch installation in which service control reaches nothing of the machine's own: every
// program that acts or finds processes to act on is a stand-in. `launchctl` records its calls and
// answers as the test says; `kill`, `lsof` and `pgrep` record their calls and pass to the real
// tools only what concerns this test program's own processes (its children and theirs), so a
// local PostgreSQL or a service installed on the machine is never found, let alone signalled.
// The probes' shell is the system's own with its `kill` builtin replaced by the stand-in. Both
// search paths (the layout's and the gateway's own PATH) hold the stand-ins and a few real tools
// that only read, nothing else; the gateway's own stop runs the stand-in launchctl.
class ServiceFixture {
 public:
  ServiceFixture() {
    const auto bin = dir_.path() / "fakebin";
    const auto tools = dir_.path() / "tools";
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(dir_.path() / "launchctl");
    std::filesystem::create_directories(dir_.path() / "standins");
    for (const char* tool :
         {"head", "tail", "ps", "curl", "which", "id", "sleep", "cat", "echo", "printf"}) {
      const auto real = system_tool(tool);
      if (!real.empty()) std::filesystem::create_symlink(real, tools / tool);
    }
    write_script(bin / "launchctl",
                 "d='" + dir_.str() + "/launchctl'\n" + R"SH(echo "$*" >> "$d/calls"
verb="$1"
[ -f "$d/$verb.run" ] && . "$d/$verb.run"
[ -f "$d/$verb.out" ] && cat "$d/$verb.out"
[ -f "$d/$verb.err" ] && cat "$d/$verb.err" >&2
[ -f "$d/$verb.code" ] && exit "$(cat "$d/$verb.code")"
exit 0
)SH");
    // What every other stand-in starts with: its call recorded, and whether a process is this
    // test program's own.
    const std::string prelude = "d='" + dir_.str() +
                                "/standins'\ntest_pid=" + std::to_string(::getpid()) + "\nps='" +
                                system_tool("ps") + "'\n" + R"SH(echo "${0##*/} $*" >> "$d/calls"
owned() {
  p=$1
  while [ -n "$p" ] && [ "$p" -gt 1 ] 2>/dev/null; do
    [ "$p" = "$test_pid" ] && return 0
    p=$("$ps" -o ppid= -p "$p" 2>/dev/null)
    p=${p##* }
  done
  return 1
}
)SH";
    for (const char* finder : {"lsof", "pgrep"}) {
      write_script(bin / finder, prelude + "'" + system_tool(finder) + "'" + R"SH( "$@" |
  while read -r pid; do owned "$pid" && echo "$pid"; done
exit 0
)SH");
    }
    write_script(bin / "kill", prelude + R"SH(signal=
case "$1" in -*) signal=$1; shift ;; esac
status=0
for pid in "$@"; do
  if owned "$pid"; then
    kill $signal "$pid" || status=1
  else
    echo "kill $signal $pid" >> "$d/refused"
    status=1
  fi
done
exit $status
)SH");
    write_script(bin / "sh", "sh='" + system_tool("sh") + "'\nkill='" + (bin / "kill").string() +
                                 "'\n" + R"SH(if [ "$1" = "-c" ] && [ $# -ge 2 ]; then
  command=$2
  shift 2
  exec "$sh" -c "kill() { '$kill' \"\$@\"; }; eval \"\$1\"" sh "$command" "$@"
fi
exec "$sh" "$@"
)SH");
    layout_ = {
        {"search_path", bin.string() + ":" + tools.string()},
        {"launch_agents_dir", "{home}/Agents"},
        {"redis_cli", {path("redis-cli").string()}},
        {"pg_isready", {path("pg_isready").string()}},
        {"inventory_pg_isready", path("pg_isready").string()},
        {"worker_path", "{home}/bin/reelkeep"},
        {"self_stop_launchctl", (bin / "launchctl").string()},
    };
    // The gateway's own PATH: the same two directories.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", (bin.string() + ":" + tools.string()).c_str(), 1);
  }
  ~ServiceFixture() { ::setenv("PATH", old_path_.c_str(), 1); }

  std::filesystem::path path(const std::string& relative) const { return dir_.path() / relative; }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  nlohmann::json& layout() { return layout_; }

  // The fake launchctl's answer to `verb`: standard output, standard error, exit status.
  void launchctl(const std::string& verb, const std::string& out, const std::string& err = "",
                 int code = 0) {
    write_file(dir_.path() / "launchctl" / (verb + ".out"), out);
    write_file(dir_.path() / "launchctl" / (verb + ".err"), err);
    write_file(dir_.path() / "launchctl" / (verb + ".code"), std::to_string(code));
  }
  // The calls made so far, one line each.
  std::string launchctl_calls() const { return read_text(dir_.path() / "launchctl" / "calls"); }
  // The calls of the kill, lsof and pgrep stand-ins, one line each ("kill -INT 42").
  std::string standin_calls() const { return read_text(dir_.path() / "standins" / "calls"); }
  // Signals the kill stand-in did not send: the process was not this test program's.
  std::string refused_kills() const { return read_text(dir_.path() / "standins" / "refused"); }
  // Takes the fake launchctl away from both search paths.
  void remove_launchctl() { std::filesystem::remove(dir_.path() / "fakebin" / "launchctl"); }

  ServiceLayout service_layout() {
    auto load = parse_layout(layout_.dump());
    if (load.error) throw std::runtime_error(*load.error);
    return load.layout;
  }
  // Writes the layout file and returns the gateway's environment.
  std::map<std::string, std::string> gateway_env() {
    write_file(path("layout.json"), layout_.dump());
    return {{"REELKEEP_LAYOUT_FILE", path("layout.json").string()}, {"HOME", home().string()}};
  }

  static std::string uid() { return std::to_string(::getuid()); }

 private:
  TempDir dir_;
  nlohmann::json layout_;
  std::string old_path_;
};

}  // namespace reelkeep::test
