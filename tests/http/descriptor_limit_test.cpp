// The real executable at its descriptor limit: connections held open until accept() fails
// with EMFILE. The accept loop must back off instead of spinning, keep the gateway alive, and
// take connections again once descriptors are released.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Seconds of CPU the process has used so far (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the process wrote to standard error and has not been read yet, for failure messages.
std::string rest_of_stderr(ChildProcess& child) {
  std::string out;
  while (auto line = child.stderr_line(200ms)) out += *line + "\n";
  return out;
}

TEST(DescriptorLimit, AcceptBacksOffAndRecovers) {
#ifndef __linux__
  GTEST_SKIP() << "reads the process's CPU time from procfs";
#endif
  TempDir home;
  constexpr unsigned short port = 18891;
  // 64 descriptors: enough to start, far fewer than the connections below.
  ChildProcess child("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\"", REELKEEP_PROXY_BINARY},
                     {{"HOME", home.str()},
                      {"REELKEEP_DATA_DIR", home.str()},
                      {"REELKEEP_DEFAULT_PASSWORD", "test-password"},
                      {"PROXY_BIND_ADDR", fmt::format("127.0.0.1:{}", port)},
                      {"PATH", "/usr/bin:/bin"}});
  bool listening = false;
  for (int i = 0; i < 20 && !listening; ++i) {
    auto line = child.stderr_line(10s);
    if (!line) break;
    listening = line->find("server listening on") != std::string::npos;
  }
  ASSERT_TRUE(listening);

  // Held connections: the first ones take the gateway's remaining descriptors, the rest wait
  // in the listen queue while every accept() fails.
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 150; ++i) {
    held.emplace_back(ioc).connect({asio::ip::make_address("127.0.0.1"), port});
  }
  std::this_thread::sleep_for(500ms);
  const double before = cpu_seconds(child.pid());
  std::this_thread::sleep_for(2s);
  const double used = cpu_seconds(child.pid()) - before;
  // A loop retrying accept() at once uses a whole core (0.8 s and more here even on a loaded
  // machine); with the back-off the gateway stays near 0.
  EXPECT_LT(used, 0.25) << "CPU seconds used in 2 s at the limit";
  ASSERT_FALSE(child.wait(0ms).has_value()) << "the gateway ended at the limit:\n"
                                            << rest_of_stderr(child);

  // Released descriptors are taken up again: the queued connections are accepted (and end),
  // and a new request is answered.
  for (auto& s : held) s.close();
  HttpResult answer;
  for (int i = 0; i < 50 && answer.status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    try {
      answer = http_request(port, "GET", "/health");
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "ok");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15s), 0) << rest_of_stderr(child);
}

}  // namespace
}  // namespace reelkeep::test
