// Whole requests through the in-process gateway to a stand-in core API that answers with
// fuzzed bytes: the request head checks and framing, the request target as forwarded (URL
// building, dot segments), and the reading of the backend's answer head. Input: the bytes a
// client sends, then a NUL byte and the bytes the backend answers (a plain 200 without one).
//
// Properties: the gateway answers with an HTTP/1.1 status line or closes; what reaches the
// backend is one clean request line and header lines that cannot smuggle another; and the
// gateway still answers /health afterwards.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "support/test_gateway.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Reads from `fd` until `done` says so, the peer closes, or nothing arrives for `quiet`.
template <class Done>
std::string read_until(int fd, std::chrono::milliseconds quiet, Done done) {
  std::string out;
  char buf[16384];
  while (!done(out)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The stand-in core API on a loopback port of its own: records each request head, answers with the
// bytes of the current input and closes.
class Backend {
 public:
  Backend() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
    thread_.detach();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void set_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    heads_.clear();
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) continue;
      const auto head = read_until(socket.native_handle(), 2000ms, [](const std::string& s) {
        return s.find("\r\n\r\n") != std::string::npos || s.size() > 70000;
      });
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
        answer = answer_;
      }
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::string answer_;
  std::vector<std::string> heads_;
};

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One request line "METHOD /target HTTP/1.1", then "name: value" lines without CR, LF or NUL.
void check_forwarded_head(std::string_view head) {
  const auto end = head.find("\r\n");
  const auto line = head.substr(0, end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  FUZZ_CHECK(sp1 != std::string_view::npos && sp2 > sp1);
  for (char c : line.substr(0, sp1)) FUZZ_CHECK(is_token_char(c));
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  FUZZ_CHECK(target.starts_with('/'));
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 32 && u < 127);  // encoded: no space, control or non-ASCII byte
  }
  FUZZ_CHECK(line.substr(sp2 + 1) == "HTTP/1.1");
  if (end == std::string_view::npos) return;
  std::string_view rest = head.substr(end + 2);
  while (!rest.empty()) {
    const auto next = rest.find("\r\n");
    const auto field = rest.substr(0, next);
    const auto colon = field.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    for (char c : field.substr(0, colon)) FUZZ_CHECK(is_token_char(c));
    for (char c : field) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
}

// Sends `bytes`, half-closes, and returns what the gateway answers.
std::string exchange(unsigned short port, std::string_view bytes) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  return read_until(socket.native_handle(), 3000ms, [](const std::string&) { return false; });
}

}  // namespace

static reelkeep::BackendUrls core_api_at(unsigned short port) {
  auto backends = reelkeep::test::unreachable_backends();
  backends.core_api = "http://127.0.0.1:" + std::to_string(port);
  return backends;
}

REELKEEP_FUZZ_TARGET(gateway_http) {
  using namespace reelkeep;
  static fuzz::Scratch scratch(
      [](const std::filesystem::path&) { return std::map<std::string, std::string>{}; });
  // Never destroyed: its thread waits in accept() until the process ends.
  static Backend& backend = *new Backend;
  static test::TestGateway gateway({{"REELKEEP_DATA_DIR", (scratch.root() / "data").string()},
                                    {"HOME", scratch.root().string()},
                                    {"REELKEEP_API_KEY", "k"},
                                    {"REELKEEP_DEFAULT_PASSWORD", "fuzz-password"}},
                                   core_api_at(backend.port()));

  const auto nul = input.find('\0');
  const auto request = input.substr(0, nul);
  backend.set_answer(nul == std::string_view::npos
                         ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                         : std::string(input.substr(nul + 1)));

  const auto answer = exchange(gateway.port(), request);
  if (!answer.empty()) {
    // An HTTP/1.0 client is answered in HTTP/1.0 (keep-alive only when it asks for it).
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "));
    FUZZ_CHECK(answer.size() >= 13 && answer[12] == ' ');
    for (int i = 9; i < 12 && i < static_cast<int>(answer.size()); ++i) {
      FUZZ_CHECK(answer[static_cast<std::size_t>(i)] >= '0' &&
                 answer[static_cast<std::size_t>(i)] <= '9');
    }
  }
  for (const auto& head : backend.heads()) check_forwarded_head(head);

  const auto health = exchange(gateway.port(), "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  FUZZ_CHECK(health.starts_with("HTTP/1.1 200 "));
}
