#include "proxy/upstream/direct_client.hpp"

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

namespace reelkeep {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Parses an answer: its head into an UpstreamHead (one flat list of lines, no per-line
// allocation), its body into whatever buffer the reader points `body_data` at, as Beast's
// buffer body does (need_buffer once that is full).
class Parser final : public http::basic_parser<false> {
 public:
  UpstreamHead head;
  char* body_data = nullptr;
  std::size_t body_size = 0;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    head.status = static_cast<unsigned>(code);
    head.headers.reserve(16, 512);
  }
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > MAX_HEADER_FIELD_BYTES || value.size() > MAX_HEADER_FIELD_BYTES) {
      ec = make_error_code(UpstreamErrc::header_too_large);
      return;
    }
    head.headers.insert(name, name_string, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), body_size);
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
};

constexpr std::size_t HEADER_LIMIT = 100 * 1024;
// What one read takes while waiting for an answer's head. An answer expected to be large
// (video, ranges) is read in small pieces: what follows its head can then go from socket to
// socket in the kernel (where the server can do that) instead of being copied through here.
constexpr std::size_t HEAD_READ_BYTES = 16 * 1024;
constexpr std::size_t LARGE_HEAD_READ_BYTES = 4 * 1024;
// Largest piece handed to a reader at once; video reads in bigger pieces.
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t LARGE_CHUNK = 256 * 1024;
// A redirect's own body is read (and the connection kept) only when it is this small.
constexpr std::uint64_t DRAIN_LIMIT = 64 * 1024;
// How often the deadlines of requests in flight are looked at (only while there are any).
constexpr auto WATCH_TICK = std::chrono::milliseconds(100);
// How long an idle connection beyond the per-host cap is kept before it is closed.
constexpr auto SURPLUS_GRACE = std::chrono::seconds(1);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and headers, ready to send.
std::string request_head(const UpstreamRequest& req, const Target& t, bool send_body) {
  std::size_t size = req.method.size() + t.resource.size() + t.host.size() + 64;
  for (const auto& [name, value] : req.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += req.method;
  out += ' ';
  out += t.resource;
  out += " HTTP/1.1\r\n";
  const bool own_host = std::any_of(req.headers.begin(), req.headers.end(),
                                    [](const auto& h) { return ascii_iequals(h.first, "host"); });
  if (!own_host) {
    out += "Host: ";
    out += t.host;
    out += "\r\n";
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_sendable_header(name, value)) continue;
    out += name;
    out += ':';
    if (!value.empty()) {
      out += ' ';
      out += value;
    }
    out += "\r\n";
  }
  if (send_body) {
    out += "Content-Length: ";
    out += std::to_string(req.body->size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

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
bool quiet(Conn& c) {
  char byte;
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The io_context an executor (or the strand it is) runs on; null for other kinds of loop.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = ex.target<Plain>()) return &plain->context();
  if (const auto* strand = ex.target<asio::strand<Plain>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

// True for an io_context made for one thread (concurrency hint 1, as every loop of the gateway
// is): only that thread ever touches what belongs to it.
bool one_thread_loop(asio::io_context* ioc) {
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

// What a failed read of the answer was, in the words of the client.
std::string describe_read_error(const error_code& ec, bool got_some) {
  if (ec == http::error::end_of_stream) {
    return got_some ? "Connection closed in the middle of the answer" : "Empty reply from server";
  }
  if (ec == http::error::partial_message) return "Connection closed in the middle of the answer";
  if (ec == http::error::header_limit) return "Answer headers too large";
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "Invalid answer from the upstream: " + ec.message();
  }
  return "Recv failure: " + ec.message();
}

// An answer's head that the strict parser refused because of a header line holding control
// characters: drops such lines (their values would be left out of any answer anyway) and keeps
// everything else in place. False when there was nothing to drop.
bool drop_unparsable_header_lines(beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const auto first = data.find("\r\n");
  std::string head(data.substr(0, first + 2));
  bool dropped = false;
  for (std::size_t pos = first + 2; pos < end + 2;) {
    const auto eol = data.find("\r\n", pos);
    const auto line = data.substr(pos, eol + 2 - pos);
    const bool bad = std::any_of(line.begin(), line.end() - 2, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 32 && c != '\t') || u == 127;
    });
    if (bad) {
      dropped = true;
    } else {
      head.append(line);
    }
    pos = eol + 2;
  }
  if (!dropped) return false;
  head.append(data.substr(end + 2));
  buffer.consume(buffer.size());
  auto space = buffer.prepare(head.size());
  std::memcpy(space.data(), head.data(), head.size());
  buffer.commit(head.size());
  return true;
}

bool is_dead_connection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

// A sent request with its answer's head read, or why there is none.
struct Exchange {
  std::unique_ptr<Conn> conn;
  // The answer as read: a plain one directly, any other through the parser (which then reads
  // its body too).
  std::optional<PlainAnswer> plain;
  std::unique_ptr<Parser> parser;
  error_code code;
  std::string error;
};

// Sends the request and reads the final answer's head (1xx answers are skipped). A reused
// connection found closed while the request was written (so the upstream never had all of it)
// is replaced by a fresh one, once; so is one closed after the request went out but before any
// byte of the answer arrived, when the request is `idempotent` (the upstream may have acted on
// it before the connection died). An `isolated` request always takes a fresh connection.
asio::awaitable<Exchange> exchange(LoopPool& pool, Watch& watch, const Target& target,
                                   const std::string& head, const std::string* body,
                                   bool head_method, bool idempotent, bool isolated,
                                   std::chrono::milliseconds connect_timeout,
                                   std::size_t read_bytes) {
  Exchange x;
  const auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = attempt == 0 && !isolated ? pool.take(target.endpoint) : nullptr;
    const bool reused = conn != nullptr;
    error_code ec;
    auto fail = [&](error_code code, std::string text) {
      pool.attach(watch, -1, std::nullopt);
      const bool cut = watch.cut != Watch::none;
      x.code = cut ? watch.cut_code() : code;
      x.error = cut ? watch.cut_text() : std::move(text);
      return std::move(x);
    };
    if (reused) {
      pool.attach(watch, conn->socket.native_handle(), std::nullopt);
    } else {
      conn = std::make_unique<Conn>(ex);
      conn->endpoint = target.endpoint;
      conn->socket.open(target.endpoint.protocol(), ec);
      if (ec) co_return fail(ec, "Could not open a socket: " + ec.message());
      conn->socket.set_option(tcp::no_delay(true), ec);
      conn->socket.non_blocking(true, ec);  // a request is written at once when it fits
      enable_draining_reads(conn->socket);
      pool.attach(watch, conn->socket.native_handle(), connect_timeout);
      co_await conn->socket.async_connect(target.endpoint,
                                          asio::redirect_error(asio::use_awaitable, ec));
      pool.connected(watch);
      if (ec) {
        co_return fail(ec, fmt::format("Failed to connect to {} port {}: {}",
                                       target.endpoint.address().to_string(),
                                       target.endpoint.port(), ec.message()));
      }
    }

    WriteBuffers out{asio::buffer(head), body ? asio::buffer(*body) : asio::const_buffer()};
    if (!write_now(conn->socket, out, ec) && !ec) {
      co_await asio::async_write(conn->socket, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (reused && watch.cut == Watch::none && is_dead_connection(ec)) {
        pool.attach(watch, -1, std::nullopt);
        continue;
      }
      co_return fail(ec, "Send failure: " + ec.message());
    }

    bool first = true;
    for (;;) {
      // The whole head first, then the parser over it: a head the parser refuses is still in
      // the buffer, so lines it cannot take can be dropped and the rest parsed again.
      bool got_some = conn->buffer.size() > 0;
      std::size_t head_end = std::string_view::npos;
      for (;;) {
        const std::string_view data(static_cast<const char*>(conn->buffer.data().data()),
                                    conn->buffer.size());
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string_view::npos) break;
        if (data.size() >= HEADER_LIMIT) {
          co_return fail(UpstreamErrc::header_too_large, "Answer headers too large");
        }
        const std::size_t n =
            co_await conn->socket.async_read_some(DrainingRead(conn->buffer.prepare(read_bytes)),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        conn->buffer.commit(n);
        if (n > 0) got_some = true;
        if (!ec) continue;
        if (ec == asio::error::operation_aborted && watch.cut == Watch::none) {
          co_return fail(ec, ec.message());  // cancelled: nobody waits for the answer
        }
        if (reused && idempotent && first && !got_some && watch.cut == Watch::none &&
            is_dead_connection(ec)) {
          break;
        }
        if (ec == asio::error::eof)
          ec = got_some || !first ? http::error::partial_message : http::error::end_of_stream;
        co_return fail(ec, describe_read_error(ec, got_some || !first));
      }
      if (!got_some) {
        pool.attach(watch, -1, std::nullopt);
        break;  // a dead pooled connection: try once more on a fresh one
      }
      const std::string_view data(static_cast<const char*>(conn->buffer.data().data()),
                                  conn->buffer.size());
      const std::size_t head_size = head_end + 4;
      if (auto plain = read_plain_answer(data.substr(0, head_size), head_method)) {
        conn->buffer.consume(head_size);
        x.conn = std::move(conn);
        x.plain = std::move(plain);
        co_return x;
      }
      std::unique_ptr<Parser> parser;
      for (int pass = 0; pass < 2; ++pass) {
        parser = std::make_unique<Parser>();
        parser->header_limit(HEADER_LIMIT);
        parser->body_limit(boost::none);
        if (head_method) parser->skip(true);
        ec = {};
        const std::size_t used = parser->put(conn->buffer.data(), ec);
        if (ec == UpstreamErrc::header_too_large) {
          // A header name or value longer than an answer may carry.
          co_return fail(ec, "Answer header field too large");
        }
        if (!ec) {
          conn->buffer.consume(used);
          break;
        }
        if (pass > 0 || (ec != http::error::bad_value && ec != http::error::bad_field) ||
            !drop_unparsable_header_lines(conn->buffer)) {
          break;
        }
      }
      if (ec) co_return fail(ec, describe_read_error(ec, true));
      first = false;
      const unsigned status = parser->head.status;
      if (status >= 100 && status < 200 && status != 101) continue;
      x.conn = std::move(conn);
      x.parser = std::move(parser);
      co_return x;
    }
  }
  x.code = http::error::end_of_stream;
  x.error = "Connection closed by the upstream before it answered";
  pool.attach(watch, -1, std::nullopt);
  co_return x;
}

class DirectStream final : public UpstreamStream {
 public:
  // An `isolated` stream's connection is closed at the end, never pooled.
  DirectStream(std::shared_ptr<Watched> watched, Exchange x, std::size_t chunk, bool head_method,
               bool isolated)
      : watched_(std::move(watched)),
        conn_(std::move(x.conn)),
        parser_(std::move(x.parser)),
        chunk_(chunk) {
    if (x.plain) {
      head_ = std::move(x.plain->head);
      keep_alive_ = !isolated && x.plain->keep_alive;
      remaining_ = x.plain->length;
      by_length_ = true;
    } else {
      start_parsed(head_method, isolated);
    }
    if (by_length_ && remaining_ == 0) finish(true);
  }

  ~DirectStream() override { finish(false); }

  const UpstreamHead& head() const override { return head_; }

 private:
  // Takes the head the parser read, and the framing it found.
  void start_parsed(bool head_method, bool isolated) {
    head_ = std::move(parser_->head);  // the parser needs only its own state from here
    keep_alive_ = !isolated && parser_->keep_alive();
    if (head_method || parser_->is_done()) {
      remaining_ = 0;
      by_length_ = true;
    } else if (!parser_->chunked() && parser_->content_length()) {
      remaining_ = *parser_->content_length();
      by_length_ = true;
    }
  }

 public:
  std::string_view peek_ready(bool& last) override {
    last = false;
    if (!conn_ || !by_length_ || remaining_ == 0 || failed()) return {};
    const auto& buffered = conn_->buffer;
    const std::size_t n = std::min<std::size_t>(buffered.size(), next_piece());
    last = n > 0 && n == remaining_;
    return {static_cast<const char*>(buffered.data().data()), n};
  }
  void drop_ready(std::size_t bytes) override {
    if (!conn_ || bytes == 0) return;
    conn_->buffer.consume(bytes);
    consumed(bytes);
  }

  int splice_fd() const override {
    const bool at_socket = conn_ && by_length_ && remaining_ > 0 && conn_->buffer.size() == 0;
    return at_socket && !failed() ? conn_->socket.native_handle() : -1;
  }
  std::uint64_t splice_left() const override { return by_length_ ? remaining_ : 0; }
  bool at_end() const override { return by_length_ && remaining_ == 0 && !failed(); }
  asio::awaitable<bool> splice_wait() override {
    if (!conn_) co_return false;
    error_code ec;
    co_await conn_->socket.async_wait(tcp::socket::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && watched_->watch.cut == Watch::none;
  }
  void spliced(std::uint64_t bytes) override { consumed(bytes); }

  std::optional<std::uint64_t> length() const override {
    if (by_length_) return remaining_;
    return std::nullopt;
  }

  asio::awaitable<bool> next(std::string& chunk, error_code& ec) override {
    ec = {};
    if (failed()) co_return fail_again(ec);
    if (!conn_) {  // released: at the end, or after a failure (recorded)
      if (by_length_ ? remaining_ == 0 : parser_->is_done()) co_return false;
      co_return fail(ec, UpstreamErrc::failed, "Transfer aborted");
    }
    if (by_length_) {  // remaining_ > 0 here: the connection is released when it reaches 0
      const std::size_t want = next_piece();
      if (!take_buffered(chunk, want)) {
        chunk.resize(want);
        const std::size_t n = co_await conn_->socket.async_read_some(
            DrainingRead(chunk.data(), want), asio::redirect_error(asio::use_awaitable, ec));
        chunk.resize(n);
        if (ec) co_return read_failed(ec);
      }
      consumed(chunk.size());
      co_return true;
    }
    for (;;) {
      if (parser_->is_done()) {
        finish(true);
        co_return false;
      }
      chunk.resize(chunk_);
      parser_->body_data = chunk.data();
      parser_->body_size = chunk.size();
      co_await http::async_read_some(conn_->socket, conn_->buffer, *parser_,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      chunk.resize(chunk_ - parser_->body_size);
      if (ec) co_return read_failed(ec);
      if (parser_->is_done()) finish(true);
      if (!chunk.empty()) co_return true;
    }
  }

 private:
  // Ends the transfer after a failed read (a cancelled one included: the connection's state is
  // then unknown) and reports why through `ec`.
  bool read_failed(error_code& ec) {
    const auto& watch = watched_->watch;
    finish(false);
    if (watch.cut != Watch::none) return fail(ec, watch.cut_code(), watch.cut_text());
    if (ec == asio::error::operation_aborted) return fail(ec, ec, ec.message());
    if (by_length_ && (ec == asio::error::eof || ec == http::error::end_of_stream ||
                       ec == http::error::partial_message)) {
      return fail(ec, http::error::partial_message,
                  fmt::format("transfer closed with {} bytes remaining to read", remaining_));
    }
    return fail(ec, ec, describe_read_error(ec, true));
  }

  // The most a reader is handed at once of a body of known length.
  std::size_t next_piece() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_));
  }

  // Counts body bytes handed on; the connection is free for the next request once all are.
  void consumed(std::uint64_t bytes) {
    remaining_ -= std::min(bytes, remaining_);
    if (remaining_ == 0) finish(true);
  }

  // Moves up to `want` body bytes that arrived with the head (or an earlier read) into `chunk`.
  bool take_buffered(std::string& chunk, std::size_t want) {
    auto& buffered = conn_->buffer;
    if (buffered.size() == 0) return false;
    const std::size_t n = std::min(buffered.size(), want);
    chunk.assign(static_cast<const char*>(buffered.data().data()), n);
    buffered.consume(n);
    return true;
  }

  // Ends the request: a connection whose answer was read completely goes back to the pool.
  void finish(bool complete) {
    if (!conn_) return;
    auto& watch = watched_->watch;
    watched_->pool->attach(watch, -1, std::nullopt);
    // Bytes beyond the answer's end mean the connection is out of step: it is not reused.
    if (complete && keep_alive_ && watch.cut == Watch::none && conn_->buffer.size() == 0) {
      watched_->pool->give(std::move(conn_));
    } else {
      conn_.reset();
    }
  }

  std::shared_ptr<Watched> watched_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  std::size_t chunk_;
  UpstreamHead head_;
  bool keep_alive_ = false;
  bool by_length_ = false;
  std::uint64_t remaining_ = 0;
};

using Opened = UpstreamResult<std::unique_ptr<UpstreamStream>>;

asio::awaitable<Opened> direct_open(std::shared_ptr<DirectCore> core, UpstreamRequest req,
                                    Target target) {
  auto pool = core->pool_for(co_await asio::this_coro::executor);
  if (!pool) co_return Opened::failure(UpstreamErrc::client_closed, "Client closed");
  auto watched = std::make_shared<Watched>(std::move(pool), req.total_timeout);
  if (!watched->watch.registered) {
    co_return Opened::failure(UpstreamErrc::client_closed, "Client closed");
  }
  Watch* watch = &watched->watch;
  const std::size_t chunk = req.large_body ? LARGE_CHUNK : CHUNK;

  for (int hops = 0;; ++hops) {
    const bool head_method = req.method == "HEAD";
    const bool send_body = req.body && !head_method;
    const std::string head = request_head(req, target, send_body);
    auto x = co_await exchange(*watched->pool, *watch, target, head,
                               send_body ? &*req.body : nullptr, head_method,
                               is_idempotent_method(req.method), req.isolated, req.connect_timeout,
                               req.large_body ? LARGE_HEAD_READ_BYTES : HEAD_READ_BYTES);
    if (!x.conn) co_return Opened::failure(x.code, std::move(x.error));
    auto stream =
        std::make_unique<DirectStream>(watched, std::move(x), chunk, head_method, req.isolated);

    const unsigned status = stream->head().status;
    const bool redirect = req.follow_redirects && is_followed_redirect(status);
    auto location = redirect ? stream->head().header("location") : std::nullopt;
    if (!location || trim(*location).empty()) {
      Opened out;
      out.value.emplace(std::move(stream));
      co_return out;
    }
    // Only a redirect to the same backend is followed; any other is the answer.
    auto hop = redirect_hop(req.url, req.method, status, *location);
    if (!hop || !hop->same_backend) {
      Opened out;
      out.value.emplace(std::move(stream));
      co_return out;
    }
    if (hops >= req.max_redirects) {
      co_return Opened::failure(UpstreamErrc::too_many_redirects,
                                fmt::format("Maximum ({}) redirects followed", req.max_redirects));
    }

    // The next hop's URL, method and body, as the general client would build them.
    if (hop->becomes_get) {
      req.method = "GET";
      req.body.reset();
    }
    // A small body is read so the connection can be reused; a large one closes it.
    if (auto left = stream->length(); left && *left <= DRAIN_LIMIT) {
      std::string ignored;
      error_code ec;
      while (co_await stream->next(ignored, ec)) {
      }
      if (ec == asio::error::operation_aborted) co_return Opened::failure(ec, ec.message());
    }
    stream.reset();

    req.url = std::move(hop->url);
    auto next_target = core->target_for(req);
    if (!next_target) {
      auto general = core->general();
      if (!general) co_return Opened::failure(UpstreamErrc::client_closed, "Client closed");
      req.max_redirects -= hops + 1;
      co_return co_await general->open(std::move(req));
    }
    target = std::move(*next_target);
  }
}

class DirectClient final : public UpstreamClient {
 public:
  DirectClient(std::shared_ptr<DirectCore> core, std::shared_ptr<UpstreamClient> general)
      : core_(std::move(core)), general_(std::move(general)) {}
  ~DirectClient() override { core_->shutdown(); }

  // Not a coroutine itself: it hands the caller the coroutine that does the work (one frame
  // less per request). Both take what they need by value.
  asio::awaitable<UpstreamResult<std::unique_ptr<UpstreamStream>>> open(
      UpstreamRequest request) override {
    auto target = core_->target_for(request);
    if (!target) return general_->open(std::move(request));
    return direct_open(core_, std::move(request), std::move(*target));
  }

 private:
  std::shared_ptr<DirectCore> core_;
  std::shared_ptr<UpstreamClient> general_;
};

}  // namespace

std::shared_ptr<UpstreamClient> make_direct_client(asio::any_io_executor executor,
                                                   UpstreamClientOptions options,
                                                   std::shared_ptr<UpstreamClient> general) {
  (void)executor;  // every request runs on its caller's loop
  auto core = std::make_shared<DirectCore>(options, ProxyEnv::read());
  core->set_general(general);
  return std::make_shared<DirectClient>(std::move(core), std::move(general));
}

}  // namespace reelkeep
