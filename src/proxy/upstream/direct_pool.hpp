// Private to the direct transport: the pool of keep-alive connections each loop keeps, the
// watchdog of the requests in flight on it, and the client's register of its loops' pools.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "proxy/runtime/socket_read.hpp"
#include "proxy/runtime/socket_write.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/plain_answer.hpp"
#include "proxy/upstream/target.hpp"

namespace reelkeep::direct {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// How often the deadlines of requests in flight are looked at (only while there are any).
inline constexpr auto WATCH_TICK = std::chrono::milliseconds(100);
// How long an idle connection beyond the per-host cap is kept before it is closed.
inline constexpr auto SURPLUS_GRACE = std::chrono::seconds(1);

// One pooled connection.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  tcp::endpoint endpoint;
  Clock::time_point idle_since{};
};

// A request in flight as its loop's watchdog sees it. `cut` says why the watchdog (or the
// client's shutdown) ended the connection.
struct Watch {
  enum Cut : int { none, connect_timeout, timeout, closed };
  Clock::time_point started = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point connect_deadline = Clock::time_point::max();
  int fd = -1;
  std::atomic<int> cut{none};
  // The pool's list of registered requests.
  bool registered = false;
  Watch* prev = nullptr;
  Watch* next = nullptr;

  std::string cut_text() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    switch (cut.load()) {
      case connect_timeout:
        return fmt::format("Connection timed out after {} milliseconds", ms.count());
      case timeout:
        return fmt::format("Operation timed out after {} milliseconds", ms.count());
      case closed:
        return "Client closed";
      default:
        return {};
    }
  }
  error_code cut_code() const {
    return cut.load() == closed ? make_error_code(UpstreamErrc::client_closed)
                                : error_code(asio::error::timed_out);
  }
};

// Whether an idle connection is still as it was left: one the upstream has closed, or on which
// it sent something unasked (a timeout answer, more than its answer's length, a second answer),
// is not: those bytes would be read as the next request's answer. One non-blocking peek.
inline bool quiet(Conn& c) {
  char byte;
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The io_context an executor (or the strand it is) runs on; null for other kinds of loop.
inline asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = ex.target<Plain>()) return &plain->context();
  if (const auto* strand = ex.target<asio::strand<Plain>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

// True for an io_context made for one thread (concurrency hint 1, as every loop of the gateway
// is): only that thread ever touches what belongs to it.
inline bool one_thread_loop(asio::io_context* ioc) {
  return ioc && asio::use_service<asio::detail::scheduler>(*ioc).concurrency_hint() == 1;
}

// One client's connections and requests on one loop: the idle connections per upstream, the
// requests in flight and the watchdog that enforces their deadlines. Only the loop's own
// requests touch it, so on a loop run by one thread it takes no lock at all; a loop that
// several threads run (tests) guards it with a mutex of its own.
class LoopPool : public std::enable_shared_from_this<LoopPool> {
 public:
  LoopPool(asio::execution_context& loop, asio::any_io_executor ex, bool locked,
           const UpstreamClientOptions& options)
      : loop_(&loop), executor_(std::move(ex)), locked_(locked), options_(options) {
    timer_.emplace(executor_);
  }

  const asio::execution_context* loop() const { return loop_; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool locked() const { return locked_; }
  // Closed, or about to be: no new request starts here.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void mark_closed() { closed_.store(true, std::memory_order_release); }

  // An idle connection to `endpoint` young enough to reuse and quiet (however briefly it was
  // idle: a backend may send late bytes at once), or null.
  std::unique_ptr<Conn> take(const tcp::endpoint& endpoint) {
    const auto now = Clock::now();
    for (;;) {
      auto c = take_young(endpoint, now);
      if (!c || quiet(*c)) return c;
    }
  }

  // Returns a connection whose answer was read completely.
  // Connections beyond the idle cap are closed once they have been idle for a moment, not at
  // once: under steady load more connections than the cap are idle between two requests, and
  // closing them would mean a new connection per request.
  void give(std::unique_ptr<Conn> conn) {
    const auto now = Clock::now();
    conn->idle_since = now;
    std::vector<std::unique_ptr<Conn>> surplus;  // closed after the lock
    Lock lock(*this);
    if (closed()) return;
    auto& list = idle_for(conn->endpoint);
    list.push_back(std::move(conn));
    trim(list, now, surplus);
    if (list.size() > options_.max_idle_per_host) ensure_ticking();
  }

  // Registers a request's deadlines; false once the pool is closed.
  bool watch(Watch& w, std::chrono::milliseconds total) {
    if (total.count() > 0) w.deadline = w.started + total;
    Lock lock(*this);
    if (closed()) return false;
    w.next = watches_;
    if (watches_) watches_->prev = &w;
    watches_ = &w;
    w.registered = true;
    ensure_ticking();
    return true;
  }

  void unwatch(Watch& w) {
    Lock lock(*this);
    if (!w.registered) return;
    if (w.prev) w.prev->next = w.next;
    if (w.next) w.next->prev = w.prev;
    if (watches_ == &w) watches_ = w.next;
    w.registered = false;
  }

  // The socket the request uses from now on (-1: none); `connect_timeout` applies until
  // `connected` is called.
  void attach(Watch& w, int fd, std::optional<std::chrono::milliseconds> connect_timeout) {
    Lock lock(*this);
    w.fd = fd;
    w.connect_deadline =
        connect_timeout ? Clock::now() + *connect_timeout : Clock::time_point::max();
    if (closed() && fd >= 0) {
      w.cut = Watch::closed;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  void connected(Watch& w) {
    Lock lock(*this);
    w.connect_deadline = Clock::time_point::max();
  }

  // Fails every request in flight, closes every idle connection and lets the timer go. Runs on
  // the loop (or with no thread running it, when the loop ends): the sockets and the timer
  // belong to it and must not outlive it.
  void close() {
    std::vector<std::pair<tcp::endpoint, std::vector<std::unique_ptr<Conn>>>> idle;
    Lock lock(*this);
    mark_closed();
    for (Watch* w = watches_; w; w = w->next) {
      if (w->cut == Watch::none) w->cut = Watch::closed;
      if (w->fd >= 0) ::shutdown(w->fd, SHUT_RDWR);
    }
    idle.swap(idle_);
    timer_.reset();  // a pending wait ends with operation_aborted
    ticking_ = false;
  }

 private:
  // The pool's lock: a real one only on a loop that several threads run.
  class Lock {
   public:
    explicit Lock(LoopPool& pool) : mutex_(pool.locked_ ? &pool.mutex_ : nullptr) {
      if (mutex_) mutex_->lock();
    }
    ~Lock() {
      if (mutex_) mutex_->unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::mutex* mutex_;
  };

  std::vector<std::unique_ptr<Conn>>& idle_for(const tcp::endpoint& endpoint) {
    for (auto& [key, list] : idle_) {
      if (key == endpoint) return list;
    }
    return idle_.emplace_back(endpoint, std::vector<std::unique_ptr<Conn>>{}).second;
  }

  std::unique_ptr<Conn> take_young(const tcp::endpoint& endpoint, Clock::time_point now) {
    std::vector<std::unique_ptr<Conn>> stale;  // closed after the lock
    Lock lock(*this);
    for (auto& [key, list] : idle_) {
      if (key != endpoint) continue;
      const auto oldest = now - options_.idle_lifetime;
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (c->idle_since >= oldest) return c;
        stale.push_back(std::move(c));
      }
      break;
    }
    return nullptr;
  }

  // Closes (through `out`, after the lock) the least recently used connections beyond the cap
  // that have been idle longer than the grace period.
  void trim(std::vector<std::unique_ptr<Conn>>& list, Clock::time_point now,
            std::vector<std::unique_ptr<Conn>>& out) {
    std::size_t drop = 0;
    while (list.size() - drop > options_.max_idle_per_host &&
           now - list[drop]->idle_since >= SURPLUS_GRACE) {
      ++drop;
    }
    if (drop == 0) return;
    for (std::size_t i = 0; i < drop; ++i) out.push_back(std::move(list[i]));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  bool has_surplus() const {
    for (const auto& [key, list] : idle_) {
      if (list.size() > options_.max_idle_per_host) return true;
    }
    return false;
  }

  // Starts the watchdog's tick unless it runs already (under the lock).
  void ensure_ticking() {
    if (ticking_ || !timer_) return;
    ticking_ = true;
    arm_tick();
  }

  void arm_tick() {
    timer_->expires_after(WATCH_TICK);
    timer_->async_wait([self = shared_from_this()](const error_code& ec) { self->on_tick(ec); });
  }

  void on_tick(const error_code& ec) {
    std::vector<std::unique_ptr<Conn>> surplus;
    Lock lock(*this);
    const auto now = Clock::now();
    if (!ec && !closed()) {
      for (auto& [key, list] : idle_) trim(list, now, surplus);
    }
    if (ec || closed() || !timer_ || (!watches_ && !has_surplus())) {
      ticking_ = false;
      return;
    }
    for (Watch* w = watches_; w; w = w->next) {
      if (w->fd < 0 || w->cut != Watch::none) continue;
      if (now >= w->connect_deadline) {
        w->cut = Watch::connect_timeout;
      } else if (now >= w->deadline) {
        w->cut = Watch::timeout;
      } else {
        continue;
      }
      // Wakes whatever waits on the socket; the owner closes it.
      ::shutdown(w->fd, SHUT_RDWR);
    }
    arm_tick();
  }

  const asio::execution_context* loop_;
  asio::any_io_executor executor_;
  const bool locked_;
  UpstreamClientOptions options_;
  std::atomic<bool> closed_{false};

  std::mutex mutex_;  // only when locked_
  std::optional<asio::steady_timer> timer_;
  // Few upstreams (one per backend): a list beats a map.
  std::vector<std::pair<tcp::endpoint, std::vector<std::unique_ptr<Conn>>>> idle_;
  Watch* watches_ = nullptr;  // every registered request, linked through the requests
  bool ticking_ = false;
};

// Ends a loop's pools with the loop: an io_context service, shut down before the loop's
// sockets and timers go away.
class PoolService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit PoolService(asio::execution_context& loop) : service(loop) {}

  void add(const std::shared_ptr<LoopPool>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& p) { return p.expired(); });
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<LoopPool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (auto& weak : pools) {
      if (auto pool = weak.lock()) pool->close();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<LoopPool>> pools_;
};

// What the client's handles share: the environment's proxy settings, the general client for
// what the direct path does not take, and the pool of every loop the client has been used on.
class DirectCore {
 public:
  DirectCore(UpstreamClientOptions options, ProxyEnv proxy)
      : id_(next_id_.fetch_add(1) + 1), options_(options), proxy_(std::move(proxy)) {}

  void set_general(std::weak_ptr<UpstreamClient> general) { general_ = std::move(general); }
  std::shared_ptr<UpstreamClient> general() const { return general_.lock(); }

  std::optional<Target> target_for(const UpstreamRequest& req) const {
    if (!is_http_token(req.method)) return std::nullopt;
    return parse_target(req.url, proxy_);
  }

  // The pool of the loop `ex` belongs to (null once the client is closed). The thread's last
  // answer is kept, so that a loop finds its pool without a lock; a pool is looked up (or made)
  // under the lock only the first time a thread meets it.
  std::shared_ptr<LoopPool> pool_for(const asio::any_io_executor& ex) {
    auto& loop = asio::query(ex, asio::execution::context);
    auto& cached = last_pool_;
    if (cached.core == id_ && cached.loop == &loop && !cached.pool->closed()) {
      return cached.pool->shared_from_this();
    }
    auto pool = find_or_make(loop, ex);
    if (pool) cached = {id_, &loop, pool.get()};
    return pool;
  }

  // Fails every request in flight and closes every idle connection; later requests fail at
  // once. A loop run by one thread closes its pool itself, on its own thread.
  void shutdown() {
    std::vector<std::shared_ptr<LoopPool>> pools;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      pools = pools_;
    }
    for (auto& pool : pools) {
      if (pool->closed()) continue;  // its loop has ended
      pool->mark_closed();
      if (pool->locked()) {
        pool->close();
      } else {
        asio::post(pool->executor(), [pool] { pool->close(); });
      }
    }
  }

 private:
  std::shared_ptr<LoopPool> find_or_make(asio::execution_context& loop,
                                         const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    for (const auto& pool : pools_) {
      if (pool->loop() == &loop && !pool->closed()) return pool;
    }
    // The loop's own executor where there is one (not the caller's strand) runs the timer.
    auto* ioc = io_context_of(ex);
    auto pool =
        std::make_shared<LoopPool>(loop, ioc ? asio::any_io_executor(ioc->get_executor()) : ex,
                                   !one_thread_loop(ioc), options_);
    asio::use_service<PoolService>(loop).add(pool);
    // Pools stay listed until the client goes, closed ones included: a thread's cached
    // pointer may still name one.
    pools_.push_back(pool);
    return pool;
  }

  // The pool a thread used last, by client and loop. Clients are told apart by a number never
  // reused, so a pointer cached for a client that is gone never matches again.
  struct LastPool {
    std::uint64_t core;
    const asio::execution_context* loop;
    LoopPool* pool;
  };
  inline static thread_local LastPool last_pool_{0, nullptr, nullptr};
  inline static std::atomic<std::uint64_t> next_id_{0};

  const std::uint64_t id_;
  UpstreamClientOptions options_;
  ProxyEnv proxy_;
  std::weak_ptr<UpstreamClient> general_;

  std::mutex mutex_;  // guards pools_ and closed_
  std::vector<std::shared_ptr<LoopPool>> pools_;
  bool closed_ = false;
};

// Keeps a request registered with its loop's watchdog while anything still reads from it.
struct Watched {
  Watched(std::shared_ptr<LoopPool> p, std::chrono::milliseconds total) : pool(std::move(p)) {
    pool->watch(watch, total);
  }
  ~Watched() { pool->unwatch(watch); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  std::shared_ptr<LoopPool> pool;
  Watch watch;
};

}  // namespace reelkeep::direct
