// The real executable: flags, start-up lines, bind failure and the graceful stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "forwarding/forwarding_fixture.hpp"
#include "proxy/app/settings.hpp"
#include "support/child_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/plain_socket.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep::test {
namespace {

using namespace std::chrono_literals;

unsigned short free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class Executable : public ::testing::Test {
 protected:
  TempDir home;
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.str()},
            {"REELKEEP_DATA_DIR", home.str()},
            {"REELKEEP_DEFAULT_PASSWORD", "test-password"},
            {"PATH", "/usr/bin:/bin"}};
  }
  // Starts the gateway and returns once its listening line has appeared.
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> env,
                                      std::string* listening = nullptr) {
    auto child =
        std::make_unique<ChildProcess>(REELKEEP_PROXY_BINARY, std::vector<std::string>{}, env);
    for (int i = 0; i < 20; ++i) {
      auto line = child->stderr_line(10s);
      if (!line) break;
      if (line->find("server listening on") != std::string::npos) {
        if (listening) *listening = *line;
        return child;
      }
    }
    ADD_FAILURE() << "no listening line";
    return child;
  }
};

TEST_F(Executable, HelpVersionAndUnknownArguments) {
  ChildProcess help(REELKEEP_PROXY_BINARY, {"--help"}, env());
  auto usage = help.read_stdout();
  EXPECT_EQ(help.wait(10s), 0);
  // Every setting of the table, each at the start of its own line.
  for (const auto& setting : settings_table()) {
    const auto at = usage.find(fmt::format("\n  {}", setting.name));
    EXPECT_TRUE(at != std::string::npos &&
                std::isspace(static_cast<unsigned char>(usage[at + 3 + setting.name.size()])))
        << setting.name << "\n"
        << usage;
  }
  ChildProcess version(REELKEEP_PROXY_BINARY, {"--version"}, env());
  EXPECT_TRUE(version.read_stdout().starts_with("reelkeep-proxy "));
  EXPECT_EQ(version.wait(10s), 0);

  ChildProcess bad(REELKEEP_PROXY_BINARY, {"--bogus"}, env());
  EXPECT_EQ(bad.wait(10s), 2);
  auto line = bad.stderr_line(1s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("--bogus"), std::string::npos);
}

TEST_F(Executable, ListeningLineAndGracefulStopWithARequestInFlight) {
  FakeUpstream slow;
  slow.respond([](const RecordedRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/plain"}};
    r.chunks = {"al", "ive"};
    r.chunk_delay = 1500ms;
    return r;
  });
  const auto port = free_port();
  auto e = env();
  e["PROXY_BIND_ADDR"] = fmt::format("127.0.0.1:{}", port);
  e["SERVE_STATIC"] = "";
  std::string listening;
  auto child = start(e, &listening);
  EXPECT_EQ(listening, fmt::format("[proxy] desktop server listening on http://127.0.0.1:{} "
                                   "(serve_static=true, web_server=false)",
                                   port));
  // A probe through the gateway to the slow service is in flight when SIGTERM arrives.
  auto in_flight = std::async(std::launch::async, [&] {
    return http_request(port, "GET", "/api/v1/health",
                        {{"Host", fmt::format("localhost:{}", slow.port())}});
  });
  std::this_thread::sleep_for(500ms);
  child->signal(SIGTERM);
  auto answer = in_flight.get();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "alive");
  EXPECT_EQ(child->wait(10s), 0);
}

// Answers still open when the grace period ends: a video stream (pooled connection) and an
// engine relay (libcurl), each from a backend that sends part of its answer and then stalls.
TEST_F(Executable, ExitsCleanlyWhenOpenAnswersOutlastTheGracePeriod) {
  auto stall = [](std::string partial) {
    return [partial](RawUpstream::Conn& c, const std::string&) {
      c.write(partial);
      c.wait_closed(60s);
      return false;
    };
  };
  std::unique_ptr<RawUpstream> core, engine;
  for (int attempt = 0; attempt < 100 && !(core && engine); ++attempt) {
    try {
      if (!core) {
        core = std::make_unique<RawUpstream>(
            stall("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000000\r\n\r\n"
                  "first"),
            3002);
      }
      if (!engine) engine = std::make_unique<RawUpstream>(stall(""), 8080);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_TRUE(core && engine) << "the backend ports stayed busy";
  const auto port = free_port();
  auto e = env();
  e["PROXY_BIND_ADDR"] = fmt::format("127.0.0.1:{}", port);
  e["REELKEEP_API_KEY"] = "k";
  auto child = start(e);
  auto video = std::async(std::launch::async, [&] {
    return raw_exchange(port, "GET /api/v1/video/1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 20s);
  });
  auto relay = std::async(std::launch::async, [&] {
    return raw_exchange(port,
                        "POST /api/v1/gde/completion HTTP/1.1\r\nHost: localhost\r\n"
                        "Content-Length: 2\r\n\r\n{}",
                        20s);
  });
  std::this_thread::sleep_for(500ms);
  const auto stop = std::chrono::steady_clock::now();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0);
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(video.get().starts_with("HTTP/1.1 200 OK\r\n"));
  relay.get();
}

// Standard error that does not drain (a paused pager, a parent that stopped reading) or whose
// reader is gone never holds up the stop. The test's pipe takes 64 KiB at most; requests with
// long paths, each logged on the way in and out (the backends are not there), fill it.
void fill_stderr(unsigned short port, int requests) {
  const std::string path = "/api/v2/" + std::string(16 * 1024, 'p');
  for (int i = 0; i < requests; ++i) EXPECT_EQ(http_request(port, "GET", path).status, 502u);
}

// A connection whose request head is still arriving: the stop waits for it.
int start_a_request(unsigned short port) {
  const int fd = tcp_connect_loopback(port);
  EXPECT_GE(fd, 0);
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string_view start = "GET /health HTTP/1.1\r\n";
  EXPECT_EQ(tcp_send(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  std::this_thread::sleep_for(300ms);  // read by the gateway: the connection is no longer idle
  return fd;
}

// True once nothing accepts connections on `port` any more (at most `limit`).
bool stops_listening(unsigned short port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec == boost::asio::error::connection_refused) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(Executable, AStopGoesOnWhileStandardErrorDoesNotDrain) {
  const auto port = free_port();
  auto e = env();
  e["PROXY_BIND_ADDR"] = fmt::format("127.0.0.1:{}", port);
  auto child = start(e);
  // 100 requests log 3.2 MB, far beyond the pipe and what the gateway keeps waiting for it.
  fill_stderr(port, 100);
  const int in_flight = start_a_request(port);
  child->signal(SIGTERM);
  // The stop begins: nothing is accepted any more, the request in flight may still finish.
  EXPECT_TRUE(stops_listening(port, 2s));
  const std::string_view rest = "Host: localhost\r\n\r\n";
  EXPECT_EQ(tcp_send(in_flight, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string answer(200, '\0');
  const auto got = ::read(in_flight, answer.data(), answer.size());
  ::close(in_flight);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

  // Standard error is read again: it gets whole lines and one that says how many it missed (the
  // stop's own among them), and the gateway ends with status 0.
  std::vector<std::string> lines;
  while (auto line = child->stderr_line(10s)) lines.push_back(std::move(*line));
  EXPECT_EQ(child->wait(10s), 0);
  const std::string prefix = "[proxy] Log: ";
  const auto note = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with(prefix); });
  ASSERT_NE(note, lines.end());
  EXPECT_TRUE(note->ends_with(" lines dropped while standard error was blocked")) << *note;
  EXPECT_GT(std::stoul(note->substr(prefix.size())), 0u) << *note;
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[proxy] ")) << line.substr(0, 80);
}

TEST_F(Executable, ASecondSignalEndsTheProcessWhileStandardErrorDoesNotDrain) {
  const auto port = free_port();
  auto e = env();
  e["PROXY_BIND_ADDR"] = fmt::format("127.0.0.1:{}", port);
  auto child = start(e);
  fill_stderr(port, 8);
  const int in_flight = start_a_request(port);
  child->signal(SIGTERM);
  EXPECT_TRUE(stops_listening(port, 2s));
  EXPECT_EQ(child->wait(200ms), std::nullopt) << "the request in flight is waited for";
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(3s), 128 + SIGTERM);
  ::close(in_flight);
}

TEST_F(Executable, AStopExitsWith0WhenStandardErrorsReaderIsGone) {
  const auto port = free_port();
  auto e = env();
  e["PROXY_BIND_ADDR"] = fmt::format("127.0.0.1:{}", port);
  e["REELKEEP_API_KEY"] = "k";
  auto child = start(e);
  child->close_stderr();
  fill_stderr(port, 2);  // logged lines meet the closed pipe
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(Executable, WebServerModeLine) {
  const auto port = free_port();
  auto e = env();
  e["PROXY_BIND_ADDR"] = fmt::format("127.0.0.1:{}", port);
  e["REELKEEP_WEB_SERVER"] = "";
  std::string listening;
  auto child = start(e, &listening);
  EXPECT_EQ(listening, fmt::format("[proxy] web-server server listening on http://127.0.0.1:{} "
                                   "(serve_static=true, web_server=true)",
                                   port));
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(Executable, PortZeroShowsThePortActuallyBound) {
  auto e = env();
  e["PROXY_BIND_ADDR"] = "127.0.0.1:0";
  std::string listening;
  auto child = start(e, &listening);
  const std::string prefix = "[proxy] desktop server listening on http://127.0.0.1:";
  ASSERT_TRUE(listening.starts_with(prefix)) << listening;
  const auto port = std::stoul(listening.substr(prefix.size()));
  ASSERT_GT(port, 0u);
  ASSERT_LE(port, 65535u);
  EXPECT_EQ(http_request(static_cast<unsigned short>(port), "GET", "/health").body, "ok");
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(Executable, BindFailureIsReportedWithExitStatus1) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto addr = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  for (const auto& [bind, text] : std::vector<std::pair<std::string, std::string>>{
           {addr, "Address already in use"},
           {"no-such-host.invalid:8888", "could not resolve to any address"},
           {"127.0.0.1:99999", "port 99999 out of range (0-65535)"},
           {"127.0.0.1", "missing port (expected host:port)"},
           {"127.0.0.1:http", "invalid port 'http'"},
           {"::1:8888", "not a host:port or [IPv6]:port address"}}) {
    auto e = env();
    e["PROXY_BIND_ADDR"] = bind;
    ChildProcess child(REELKEEP_PROXY_BINARY, {}, e);
    EXPECT_EQ(child.wait(20s), 1) << bind;
    std::string all;
    while (auto line = child.stderr_line(1s)) all += *line + "\n";
    EXPECT_NE(all.find(fmt::format("[proxy] Failed to bind {}: {}. Proxy will not be available.",
                                   bind, text)),
              std::string::npos)
        << all;
  }
}

// Settings are checked and the address bound before anything is created: a start that fails
// leaves no data directory, database or password file, and prints no default user.
TEST_F(Executable, FailedStartCreatesNothing) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto in_use = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  for (const auto& bind : std::vector<std::string>{"127.0.0.1:http", in_use}) {
    for (const bool named : {false, true}) {
      TempDir root;
      const auto data = root.path() / "data";
      std::map<std::string, std::string> e = {{"HOME", (root.path() / "home").string()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"PROXY_BIND_ADDR", bind}};
      if (named) e["REELKEEP_DATA_DIR"] = data.string();
      ChildProcess child(REELKEEP_PROXY_BINARY, {}, e);
      EXPECT_EQ(child.wait(20s), 1) << bind;
      std::string all;
      while (auto line = child.stderr_line(1s)) all += *line + "\n";
      EXPECT_NE(all.find("[proxy] Failed to bind " + bind), std::string::npos) << all;
      EXPECT_NE(all.find("PROXY_BIND_ADDR"), std::string::npos) << all;
      EXPECT_EQ(all.find("Default user created"), std::string::npos) << all;
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()),
                              std::filesystem::directory_iterator()),
                0)
          << bind << (named ? " with REELKEEP_DATA_DIR" : " with the default data directory");
    }
  }
}

// A data directory that cannot be made: one line naming the variable and the path, the gateway
// serves without its store, and nothing is created on the way.
TEST_F(Executable, UnusableDataDirectoryIsReportedAndTheGatewayServes) {
  write_file(home.path() / "file", "x");
  const auto bad = home.path() / "file/data";
  auto e = env();
  e["PROXY_BIND_ADDR"] = "127.0.0.1:0";
  e["REELKEEP_DATA_DIR"] = bad.string();
  auto child = std::make_unique<ChildProcess>(REELKEEP_PROXY_BINARY, std::vector<std::string>{}, e);
  std::string all;
  unsigned short port = 0;
  while (auto line = child->stderr_line(10s)) {
    all += *line + "\n";
    const std::string prefix = "[proxy] desktop server listening on http://127.0.0.1:";
    if (line->starts_with(prefix)) {
      port = static_cast<unsigned short>(std::stoul(line->substr(prefix.size())));
      break;
    }
  }
  ASSERT_NE(port, 0) << all;
  EXPECT_NE(all.find(fmt::format("[proxy] REELKEEP_DATA_DIR={} cannot hold the database: {} is "
                                 "not a directory; login, search history, bookmarks and video "
                                 "marks will answer 500.",
                                 bad.string(), (home.path() / "file").string())),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Database unavailable"), std::string::npos) << all;  // said once
  EXPECT_EQ(http_request(port, "GET", "/api/v1/search-history").status, 500u);
  EXPECT_EQ(http_request(port, "GET", "/health").body, "ok");
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "file"));
}

}  // namespace
}  // namespace reelkeep::test
