// The two upstream transports side by side, on loopback:
//   upstream_bench [REQUESTS] [ROUNDS]
// For each kind of request the gateway sends (a pooled keep-alive GET as forwarding does, an
// isolated GET as the health probes and the engine's health relay do, an isolated POST of a
// small JSON body as the engine completion relay does), it runs REQUESTS requests, four at a
// time, through the lean path and through libcurl, alternating, ROUNDS times. It prints the
// medians of requests per second and of the loop's CPU time per request (the loop's own thread:
// the stand-in upstream runs on threads of its own), and libcurl's figures against the lean
// path's. Build in release mode: cmake --build build --target upstream_bench.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxy/upstream/client.hpp"
#include "support/plain_socket.hpp"

namespace {

namespace asio = boost::asio;
using reelkeep::UpstreamClient;
using reelkeep::UpstreamClientOptions;
using reelkeep::UpstreamRequest;

constexpr int CONCURRENCY = 4;

// A keep-alive HTTP/1.1 server on 127.0.0.1, one thread per connection, answering every
// request with a small JSON body.
class Upstream {
 public:
  Upstream() {
    fd_ = reelkeep::test::tcp_socket();
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 512) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void accept_loop() {
    for (;;) {
      const int c = reelkeep::test::tcp_accept(fd_);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
      std::thread([c] { serve(c); }).detach();
    }
  }

  static void serve(int c) {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
        "{\"status\":\"ok\"}";
    std::string in;
    char buf[16384];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return close_quietly(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      std::string head = in.substr(0, end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto pos = head.find("\r\ncontent-length:"); pos != std::string::npos) {
        length = std::strtoul(head.c_str() + pos + 17, nullptr, 10);
      }
      while (in.size() < end + 4 + length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return close_quietly(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4 + length);
      if (reelkeep::test::tcp_send(c, answer.data(), answer.size()) < 0) return close_quietly(c);
    }
  }

  static void close_quietly(int c) { ::close(c); }

  int fd_ = -1;
  unsigned short port_ = 0;
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  double per_second = 0;
  double cpu_us = 0;  // loop CPU per request
  int failed = 0;
};

struct Case {
  const char* name;
  bool isolated;
  bool post;
};

Figures run_case(const std::string& url, const Case& c, bool direct, int requests) {
  asio::io_context ioc(1);
  UpstreamClientOptions options;
  options.direct = direct;
  auto client = UpstreamClient::create(ioc.get_executor(), options);
  std::atomic<int> failed{0};
  const std::string body(2048, 'x');
  auto worker = [&](int count) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      UpstreamRequest r;
      r.url = url + (c.post ? "/completion" : "/health");
      if (c.post) {
        r.method = "POST";
        r.headers.emplace_back("content-type", "application/json");
        r.body = body;
      }
      r.isolated = c.isolated;
      auto result = co_await client->fetch(std::move(r));
      if (!result.ok() || result.value->head.status != 200) ++failed;
    }
  };
  for (int w = 0; w < CONCURRENCY; ++w) {
    asio::co_spawn(ioc, worker(requests / CONCURRENCY), asio::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  ioc.run();
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client.reset();
  ioc.restart();
  ioc.run();
  const int done = requests / CONCURRENCY * CONCURRENCY;
  return Figures{done / wall, cpu / done * 1e6, failed.load()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  Upstream upstream;
  const Case cases[] = {{"pooled GET", false, false},
                        {"isolated GET", true, false},
                        {"isolated POST 2 KiB", true, true}};
  fmt::print("{} requests, {} at a time, {} rounds; medians\n", requests, CONCURRENCY, rounds);
  fmt::print("{:<22}{:>12}{:>12}{:>12}{:>12}{:>10}{:>10}\n", "case", "lean req/s", "curl req/s",
             "lean us", "curl us", "curl/lean", "cpu x");
  for (const auto& c : cases) {
    std::vector<double> lean_rate, curl_rate, lean_cpu, curl_cpu;
    int failed = 0;
    for (int r = 0; r < rounds; ++r) {
      auto lean = run_case(upstream.url(), c, true, requests);
      auto curl = run_case(upstream.url(), c, false, requests);
      lean_rate.push_back(lean.per_second);
      lean_cpu.push_back(lean.cpu_us);
      curl_rate.push_back(curl.per_second);
      curl_cpu.push_back(curl.cpu_us);
      failed += lean.failed + curl.failed;
    }
    const double lr = median(lean_rate), cr = median(curl_rate);
    const double lc = median(lean_cpu), cc = median(curl_cpu);
    fmt::print("{:<22}{:>12.0f}{:>12.0f}{:>12.1f}{:>12.1f}{:>10.2f}{:>10.2f}{}\n", c.name, lr, cr,
               lc, cc, cr / lr, cc / lc, failed ? fmt::format("  ({} failed)", failed) : "");
  }
  return 0;
}
