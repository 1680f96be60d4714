// Shared pieces of the forwarding tests: an event loop run by several threads (as in the
// gateway) with an upstream client on it, and a bare TCP upstream whose answers each test
// writes byte by byte (interim answers, held-back or endless bodies, the connection's end).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/http/message.hpp"
#include "proxy/runtime/runtime.hpp"
#include "proxy/upstream/client.hpp"
#include "support/plain_socket.hpp"

namespace reelkeep::test {

namespace asio = boost::asio;

// An io_context run by three threads and a client on it. Tear-down drops the client and then
// expects the loop to run out of work on its own: nothing of the client may linger.
class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client = UpstreamClient::create(ioc.get_executor(), options);
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  UpstreamClientOptions options;

  void TearDown() override {
    client.reset();
    guard.reset();
    for (auto& t : threads) t.join();
    // The io_context outlives the pool threads' last wake-up calls on it.
    wait_for_blocking_tasks(std::chrono::seconds(10));
  }

  // Runs a coroutine on the loop and waits for its result (at most a minute).
  template <class T>
  T run(asio::awaitable<T> coro) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(ioc, std::move(coro), [promise](std::exception_ptr e, auto... value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value)...);
      }
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  void run(asio::awaitable<void> coro) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    asio::co_spawn(ioc, std::move(coro), [promise](std::exception_ptr e) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value();
      }
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    future.get();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  std::shared_ptr<UpstreamClient> client;
};

// A streamed body as read to its end or to its failure.
struct BodyOutcome {
  std::string body;
  boost::system::error_code ec;  // why it broke off
  std::string error;             // the client's text for that
};

inline asio::awaitable<BodyOutcome> read_to_end(UpstreamStream& stream) {
  BodyOutcome out;
  std::string chunk;
  while (co_await stream.next(chunk, out.ec)) out.body += chunk;
  out.error = stream.error();
  co_return out;
}

// Reads a streamed body that is expected to arrive whole.
inline asio::awaitable<std::string> read_all(BodySource& source) {
  std::string out, chunk;
  boost::system::error_code ec;
  while (co_await source.next(chunk, ec)) out += chunk;
  EXPECT_FALSE(ec) << "the body broke off: " << ec.message();
  co_return out;
}

// Polls `value` until it has not changed for half a second (at most `limit`), then returns it.
inline std::size_t settled(const std::function<std::size_t()>& value,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t last = value();
  int quiet = 0;
  while (quiet < 25 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = value();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

// A port on 127.0.0.1 where nothing listens.
inline unsigned short closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A bare HTTP/1.1 upstream on 127.0.0.1. Each request's head (its body, by Content-Length, is
// consumed) goes to the script, which writes the raw answer; returning false closes the
// connection. One thread per connection; blocking sockets.
class RawUpstream {
 public:
  class Conn {
   public:
    Conn(int fd, std::atomic<std::size_t>& sent) : fd_(fd), sent_(sent) {}
    // Blocks until written; false once the peer is gone.
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = tcp_send(fd_, bytes.data(), bytes.size());
        if (n <= 0) return false;
        sent_ += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // True once the peer has closed the connection, false if `limit` passes first.
    bool wait_closed(std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
      }
    }

   private:
    int fd_;
    std::atomic<std::size_t>& sent_;
  };
  using Script = std::function<bool(Conn&, const std::string& head)>;

  // Port 0 picks a free one.
  explicit RawUpstream(Script script, unsigned short port = 0) : script_(std::move(script)) {
    listen_fd_ = tcp_socket();
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("raw upstream: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~RawUpstream() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
  }

  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::size_t bytes_sent() const { return sent_; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = tcp_accept(listen_fd_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Conn conn(fd, sent_);
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || stopping_) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      std::size_t length = content_length(head);
      while (buffer.size() < length) {
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || stopping_) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.erase(0, length);
      if (!script_(conn, head)) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower.find("\r\ncontent-length:");
    if (pos == std::string::npos) return 0;
    return std::stoul(lower.substr(pos + 17));
  }

  Script script_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> sent_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

// A one-shot signal between a test and an upstream script.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace reelkeep::test
