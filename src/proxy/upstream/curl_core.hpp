// Private to the general transport: one libcurl multi handle whose sockets and timer the Asio
// loop watches (curl_core.cpp), a transfer as both sides see it, and the caller's waiting.
// Every curl call runs on one strand; callers on any thread hop onto it to start a transfer and
// are resumed on their own executor when it has something for them.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <mutex>
#include <stdexcept>

#include "proxy/upstream/curl_client.hpp"
#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/target.hpp"

namespace reelkeep::curl {

inline constexpr std::size_t EASY_POOL_LIMIT = 64;

// A suspended coroutine: its completion handler and the executor it resumes on.
// (any_completion_handler's move assignment recurses forever in this Boost: only swap it.)
struct Waiter {
  Waiter() = default;
  Waiter(Waiter&&) = default;
  Waiter& operator=(Waiter&&) = delete;
  asio::any_completion_handler<void()> handler;
  asio::any_io_executor executor;
  explicit operator bool() const { return static_cast<bool>(handler); }
  void swap(Waiter& other) {
    handler.swap(other.handler);
    std::swap(executor, other.executor);
  }
};

// Resumes a waiting coroutine on its own executor, never inline: the handler may belong to a
// strand, and running it here would run the caller's code inside the client's strand. As a
// continuation it stays on this thread when the thread runs the same loop (no wake-up of
// another thread).
inline void resume_waiter(Waiter w) {
  if (!w) return;
  auto ex = asio::prefer(asio::require(w.executor, asio::execution::blocking.never),
                         asio::execution::relationship.continuation);
  ex.execute([h = std::move(w.handler)]() mutable { std::move(h)(); });
}

template <class Handler>
Waiter make_waiter(Handler&& handler) {
  Waiter w;
  w.executor = asio::get_associated_executor(handler);
  asio::any_completion_handler<void()> erased(std::forward<Handler>(handler));
  w.handler.swap(erased);
  return w;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

class CurlCore;

// One request in flight. Shared by the strand (while curl owns the easy handle) and the
// coroutine that waits for it (the caller of open, then the stream's reader).
struct Transfer {
  explicit Transfer(std::shared_ptr<CurlCore> c) : core(std::move(c)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Fixed before the transfer starts.
  std::shared_ptr<CurlCore> core;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  // Shared with the caller, which sends it again when a redirect keeps the method.
  std::shared_ptr<const std::string> body;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Why one of our callbacks failed the transfer; reported instead of curl's own text.
  std::string callback_error;
  boost::system::error_code callback_code = make_error_code(UpstreamErrc::failed);

  // Touched on the strand only.
  std::shared_ptr<Transfer> self;  // keeps the transfer alive while curl owns it
  Transfer* prev = nullptr;        // the core's list of running transfers
  Transfer* next = nullptr;
  bool in_multi = false;
  bool head_final = false;  // no more header lines are taken
  bool wake_queued = false;

  // Guarded by `mutex`. `head` is written by the strand until `head_ready` is set, and read by
  // the waiting side only afterwards.
  // The header lines of the answer being received (strand side until the head is published).
  HeaderList raw_headers;

  std::mutex mutex;
  UpstreamHead head;
  std::string data;
  boost::system::error_code code;  // why the transfer failed
  std::string error;
  bool head_ready = false;
  bool finished = false;
  bool failed = false;
  bool paused = false;
  bool resume_queued = false;
  bool abandoned = false;
  bool cancelled = false;
  Waiter waiter;
};

// A socket curl asked us to watch. The descriptor never owns the fd: curl closes it.
struct Sock {
  Sock(const asio::strand<asio::any_io_executor>& ex, int fd_in) : desc(ex, fd_in), fd(fd_in) {}
  ~Sock() {
    if (desc.is_open()) desc.release();
  }
  asio::posix::stream_descriptor desc;
  int fd;
  int want = 0;  // CURL_POLL_* bits curl currently asks for
  bool waiting[2] = {false, false};
  bool connection = false;  // opened through our open-socket hook; closed through the close hook
  bool closed = false;
};

class CurlCore : public std::enable_shared_from_this<CurlCore> {
 public:
  CurlCore(asio::any_io_executor ex, UpstreamClientOptions options)
      : strand_(asio::make_strand(ex)), timer_(strand_), options_(options) {}

  ~CurlCore() {
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& s : socks_) {
      if (s) s->closed = true;
    }
    socks_.clear();
    for (CURL* e : easy_pool_) curl_easy_cleanup(e);
  }

  bool init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlCore::on_timer_change);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_connections);
    return true;
  }

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Builds the easy handle on the caller's thread; nothing here touches the multi handle.
  // `body` stands for the request's own (which is not read).
  std::shared_ptr<Transfer> prepare(const UpstreamRequest& req,
                                    std::shared_ptr<const std::string> body,
                                    boost::system::error_code& code, std::string& error);

  // Starts the transfer and suspends until `ready` holds or the caller is cancelled.
  template <class Ready>
  asio::awaitable<void> start(const std::shared_ptr<Transfer>& t, Ready ready);
  // Suspends until `ready` holds; `cancellable` connects the caller's cancellation slot.
  template <class Ready>
  asio::awaitable<void> wait(const std::shared_ptr<Transfer>& t, Ready ready, bool cancellable);

  // The reader has drained a paused stream: let curl deliver more.
  void resume(const std::shared_ptr<Transfer>& t) {
    asio::dispatch(strand_, [self = shared_from_this(), t] { self->do_resume(*t); });
  }
  // The waiting side is gone: remove the transfer now unless it has already ended.
  void abandon(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(t->mutex);
      t->abandoned = true;
      if (t->finished) return;
    }
    asio::dispatch(strand_, [self = shared_from_this(), t] { self->do_abandon(*t); });
  }
  // Fails every running transfer and closes every connection; later requests fail at once.
  void shutdown();

  CURL* acquire_easy() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!easy_pool_.empty()) {
        CURL* e = easy_pool_.back();
        easy_pool_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  void release_easy(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(pool_mutex_);
      if (easy_pool_.size() < EASY_POOL_LIMIT) {
        easy_pool_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  // --- strand side ---
  void add(const std::shared_ptr<Transfer>& t);
  void do_resume(Transfer& t);
  void do_abandon(Transfer& t);
  // Ends the transfer: a success when `code` is clear.
  void complete(Transfer& t, boost::system::error_code code, std::string error);
  void publish_head(Transfer& t);
  void queue_wake(Transfer& t);
  void after_curl_call();
  void flush_wakes();
  void arm(const std::shared_ptr<Sock>& s, int dir);
  void on_ready(const std::shared_ptr<Sock>& s, int dir, const boost::system::error_code& ec);
  void arm_timer(std::chrono::steady_clock::time_point due);
  void on_timer(unsigned gen);
  std::shared_ptr<Sock> sock_for(int fd, bool connection);
  void forget(int fd);
  static std::string describe(CURLcode rc, const Transfer& t);

  // --- curl callbacks (always inside a curl call on the strand) ---
  // No exception may cross curl's C frames: each callback catches everything and fails the
  // transfer (or the socket operation) instead.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept;
  static int on_timer_change(CURLM*, long timeout_ms, void* userp) noexcept;
  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose,
                                      curl_sockaddr* addr) noexcept;
  static int on_close_socket(void* clientp, curl_socket_t fd) noexcept;
  static size_t on_header(char* ptr, size_t size, size_t n, void* userp) noexcept;
  static size_t on_write(char* ptr, size_t size, size_t n, void* userp) noexcept;
  size_t take_header_line(Transfer& t, std::string_view line);
  size_t take_body(Transfer& t, char* ptr, size_t n);

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  UpstreamClientOptions options_;
  CURLM* multi_ = nullptr;
  std::vector<std::shared_ptr<Sock>> socks_;  // indexed by fd
  Transfer* running_ = nullptr;               // intrusive list of transfers curl owns
  std::vector<std::shared_ptr<Transfer>> wakes_;
  bool kick_ = false;  // curl asked for an immediate timeout run
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::chrono::steady_clock::time_point armed_for_{};
  bool timer_armed_ = false;
  unsigned timer_gen_ = 0;

  std::mutex pool_mutex_;
  std::vector<CURL*> easy_pool_;
};

inline void set_waiter(Transfer& t, Waiter w) {
  t.waiter.swap(w);
}

// ---------------------------------------------------------------------------------------------
// Waiting (caller's side)

// A waiter for `t` whose cancellation (through the caller's cancellation slot, when connected)
// marks the transfer cancelled and resumes the caller at once.
template <class Handler>
Waiter cancellable_waiter(Handler&& handler, const std::shared_ptr<Transfer>& t) {
  // The type-erased handler proxies the caller's cancellation slot to its own.
  Waiter waiter = make_waiter(std::forward<Handler>(handler));
  auto slot = waiter.handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
      auto tr = weak.lock();
      if (!tr) return;
      Waiter w;
      {
        std::lock_guard guard(tr->mutex);
        tr->cancelled = true;
        w.swap(tr->waiter);
      }
      resume_waiter(std::move(w));
    });
  }
  return waiter;
}

template <class Ready>
asio::awaitable<void> CurlCore::start(const std::shared_ptr<Transfer>& t, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this, &t](auto handler) {
        {
          std::lock_guard lock(t->mutex);
          set_waiter(*t, cancellable_waiter(std::move(handler), t));
        }
        asio::dispatch(strand_, [self = shared_from_this(), t] { self->add(t); });
      },
      asio::use_awaitable);
  for (;;) {
    {
      std::lock_guard lock(t->mutex);
      if (ready(*t)) break;
      // The caller gave up (its client went away): the caller's guard abandons the transfer.
      if (t->cancelled) co_return;
    }
    co_await wait(t, ready, true);
  }
}

template <class Ready>
asio::awaitable<void> CurlCore::wait(const std::shared_ptr<Transfer>& t, Ready ready,
                                     bool cancellable) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&t, &ready, cancellable](auto handler) {
        std::unique_lock lock(t->mutex);
        if (ready(*t) || t->cancelled) {
          lock.unlock();
          resume_waiter(make_waiter(std::move(handler)));
          return;
        }
        set_waiter(*t, cancellable ? cancellable_waiter(std::move(handler), t)
                                   : make_waiter(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace reelkeep::curl
