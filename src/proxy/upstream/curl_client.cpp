// The shared upstream client: one libcurl multi handle whose sockets and timer are watched by
// the Asio loop. Every curl call runs on one strand; callers on any thread hop onto it to start
// a transfer and are resumed on their own executor when it has something for them.
#include "proxy/upstream/curl_client.hpp"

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

#include "proxy/upstream/header_rules.hpp"
#include "proxy/upstream/target.hpp"

namespace reelkeep {

namespace {

// Body bytes a stream buffers for its reader before the transfer waits for it.
constexpr std::size_t STREAM_BUFFER_LIMIT = 512 * 1024;
// curl's receive buffer when a large body is expected. curl allocates it for every transfer, so
// small answers keep the default 16 KiB (a large buffer costs them about a third of their CPU),
// while video reads in big pieces (twice the throughput of 16 KiB).
constexpr long LARGE_BODY_RECEIVE_BUFFER = 512 * 1024;
constexpr std::size_t EASY_POOL_LIMIT = 64;
// A redirect's own body is read (and the connection kept) only when it is this small.
constexpr std::uint64_t REDIRECT_DRAIN_LIMIT = 64 * 1024;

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
void resume_waiter(Waiter w) {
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "HTTP/1.1 200 OK" -> 200; 0 when there is no number.
unsigned parse_status(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  line.remove_prefix(sp + 1);
  unsigned value = 0;
  std::size_t i = 0;
  for (; i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return i == 0 ? 0 : value;
}

// The kind of failure libcurl reported, as a code: the system's where there is one.
boost::system::error_code error_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return asio::error::timed_out;
    case CURLE_COULDNT_CONNECT:
      return asio::error::connection_refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return asio::error::host_not_found;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return asio::error::connection_reset;
    case CURLE_GOT_NOTHING:
      return asio::error::eof;
    case CURLE_PARTIAL_FILE:
      return boost::beast::http::error::partial_message;
    case CURLE_TOO_MANY_REDIRECTS:
      return UpstreamErrc::too_many_redirects;
    case CURLE_OUT_OF_MEMORY:
      return asio::error::no_memory;
    default:
      return UpstreamErrc::failed;
  }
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

// Records why a callback failed its transfer (curl's own text is used when even that fails).
void note_callback_error(Transfer& t, const char* text) noexcept {
  try {
    t.callback_error = text;
  } catch (...) {
  }
}

void set_waiter(Transfer& t, Waiter w) {
  t.waiter.swap(w);
}

Transfer::~Transfer() {
  if (header_list) curl_slist_free_all(header_list);
  if (easy) core->release_easy(easy);
}

// ---------------------------------------------------------------------------------------------
// Building a transfer (caller's thread)

std::shared_ptr<Transfer> CurlCore::prepare(const UpstreamRequest& req,
                                            std::shared_ptr<const std::string> body,
                                            boost::system::error_code& code, std::string& error) {
  if (!is_http_token(req.method)) {
    code = UpstreamErrc::invalid_request;
    error = "Invalid request method";
    return nullptr;
  }
  auto t = std::make_shared<Transfer>(shared_from_this());
  t->easy = acquire_easy();
  if (!t->easy) {
    code = asio::error::no_memory;
    error = "Out of memory";
    return nullptr;
  }
  t->url = req.url;
  const bool head_method = req.method == "HEAD";
  if (!head_method) t->body = std::move(body);

  // Headers. curl adds Accept, Content-Type (for a body) and Expect of its own unless told not
  // to; an empty value needs "Name;" since "Name:" removes the header.
  bool has_accept = false;
  bool has_content_type = false;
  bool out_of_memory = false;
  auto append = [&](const char* line) {
    if (out_of_memory) return;
    curl_slist* next = curl_slist_append(t->header_list, line);
    if (!next) {
      out_of_memory = true;
      return;
    }
    t->header_list = next;
  };
  std::string line;
  for (const auto& [name, value] : req.headers) {
    if (!is_sendable_header(name, value)) continue;
    if (ascii_iequals(name, "accept")) has_accept = true;
    if (ascii_iequals(name, "content-type")) has_content_type = true;
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    append(line.c_str());
  }
  if (!has_accept) append("Accept:");
  if (t->body) {
    append("Expect:");
    if (!has_content_type) append("Content-Type:");
  }
  if (out_of_memory) {
    code = asio::error::no_memory;
    error = "Out of memory";
    return nullptr;
  }

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  // Redirects are followed by the caller, one hop at a time (only those to the same backend).
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_lifetime.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The path goes out as given, dot segments and all: the one the gateway decided on.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlCore::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlCore::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlCore::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlCore::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (!is_idempotent_method(req.method)) {
    // curl sends a request again when a reused connection dies before the answer; one that
    // must not go out twice takes a connection of its own instead.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (req.isolated) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.large_body) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, LARGE_BODY_RECEIVE_BUFFER);

  if (head_method) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return t;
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

// ---------------------------------------------------------------------------------------------
// Strand side

void CurlCore::add(const std::shared_ptr<Transfer>& t) {
  t->self = t;
  if (!multi_) {
    complete(*t, UpstreamErrc::client_closed, "Client closed");
    flush_wakes();
    return;
  }
  if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
    complete(*t, UpstreamErrc::failed, curl_multi_strerror(rc));
    flush_wakes();
    return;
  }
  t->in_multi = true;
  t->next = running_;
  if (running_) running_->prev = t.get();
  running_ = t.get();
  after_curl_call();
}

void CurlCore::do_resume(Transfer& t) {
  {
    std::lock_guard lock(t.mutex);
    t.resume_queued = false;
    if (!t.paused || t.finished) return;
    t.paused = false;
  }
  if (!t.in_multi || !multi_) return;
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  after_curl_call();
}

void CurlCore::do_abandon(Transfer& t) {
  if (!t.in_multi) return;
  auto keep = t.self;
  complete(t, asio::error::operation_aborted, "Transfer abandoned");
  after_curl_call();
}

void CurlCore::complete(Transfer& t, boost::system::error_code code, std::string error) {
  const bool ok = !code;
  if (t.in_multi) {
    curl_multi_remove_handle(multi_, t.easy);
    t.in_multi = false;
    if (t.prev) t.prev->next = t.next;
    if (t.next) t.next->prev = t.prev;
    if (running_ == &t) running_ = t.next;
    t.prev = t.next = nullptr;
  }
  t.head_final = true;
  {
    std::lock_guard lock(t.mutex);
    t.finished = true;
    t.failed = !ok;
    t.code = code;
    t.error = std::move(error);
    t.paused = false;
    if (ok) t.head_ready = true;
  }
  queue_wake(t);
  t.self.reset();
}

void CurlCore::publish_head(Transfer& t) {
  t.head_final = true;
  std::lock_guard lock(t.mutex);
  for (const auto& [name, value] : t.raw_headers) t.head.headers.insert(name, value);
  t.raw_headers.clear();
  t.head_ready = true;
}

void CurlCore::queue_wake(Transfer& t) {
  if (t.wake_queued || !t.self) return;
  t.wake_queued = true;
  wakes_.push_back(t.self);
}

void CurlCore::flush_wakes() {
  // Taken out first, so that nothing queued meanwhile is lost or iterated twice.
  std::vector<std::shared_ptr<Transfer>> pending;
  pending.swap(wakes_);
  for (auto& t : pending) {
    t->wake_queued = false;
    Waiter w;
    {
      std::lock_guard lock(t->mutex);
      w.swap(t->waiter);
    }
    resume_waiter(std::move(w));
  }
  pending.clear();
  if (wakes_.empty()) wakes_.swap(pending);  // keeps the capacity
}

void CurlCore::after_curl_call() {
  while (multi_) {
    if (kick_) {
      kick_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* t = reinterpret_cast<Transfer*>(priv);
      if (rc == CURLE_OK) {
        complete(*t, {}, {});
      } else if (!t->callback_error.empty()) {
        complete(*t, t->callback_code, t->callback_error);
      } else {
        complete(*t, error_of(rc), describe(rc, *t));
      }
    }
    if (!kick_) break;
  }
  flush_wakes();
}

std::string CurlCore::describe(CURLcode rc, const Transfer& t) {
  std::string_view text = t.errbuf[0] ? std::string_view(t.errbuf) : curl_easy_strerror(rc);
  text = trim(text);
  if (text.empty()) text = curl_easy_strerror(rc);
  // curl's texts name hosts and ports, not URLs; make sure neither the URL nor its query (which
  // may carry the API key) ever leaks through.
  std::string_view url = t.url;
  auto q = url.find('?');
  const bool leaks = (!url.empty() && text.find(url) != std::string_view::npos) ||
                     (q != std::string_view::npos && q + 1 < url.size() &&
                      text.find(url.substr(q + 1)) != std::string_view::npos);
  if (leaks) text = curl_easy_strerror(rc);
  return std::string(text);
}

void CurlCore::shutdown() {
  if (!multi_) return;
  while (running_) complete(*running_, UpstreamErrc::client_closed, "Client closed");
  curl_multi_cleanup(multi_);  // closes the pooled connections through on_close_socket
  multi_ = nullptr;
  for (auto& s : socks_) {
    if (s) {
      s->closed = true;
      s->desc.release();
    }
  }
  socks_.clear();
  ++timer_gen_;
  timer_armed_ = false;
  timer_.cancel();
  flush_wakes();
}

std::shared_ptr<Sock> CurlCore::sock_for(int fd, bool connection) {
  if (fd < 0) return nullptr;
  if (static_cast<std::size_t>(fd) >= socks_.size()) socks_.resize(fd + 1);
  auto& slot = socks_[fd];
  if (slot && connection) forget(fd);  // a stale entry for a number the kernel reused
  if (!slot) {
    try {
      slot = std::make_shared<Sock>(strand_, fd);
    } catch (const std::exception&) {
      return nullptr;
    }
    slot->connection = connection;
  }
  return slot;
}

void CurlCore::forget(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= socks_.size()) return;
  auto s = std::move(socks_[fd]);
  if (!s) return;
  s->closed = true;
  s->desc.release();  // cancels its waits; the fd itself belongs to curl
}

void CurlCore::arm(const std::shared_ptr<Sock>& s, int dir) {
  s->waiting[dir] = true;
  s->desc.async_wait(
      dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
      [self = shared_from_this(), s, dir](const boost::system::error_code& ec) {
        self->on_ready(s, dir, ec);
      });
}

void CurlCore::on_ready(const std::shared_ptr<Sock>& s, int dir,
                        const boost::system::error_code& ec) {
  s->waiting[dir] = false;
  if (s->closed || !multi_) return;
  const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(s->want & bit)) return;  // curl stopped caring; leave the socket unwatched
  const int event = ec ? CURL_CSELECT_ERR : (dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  int running = 0;
  curl_multi_socket_action(multi_, s->fd, event, &running);
  if (!s->closed && (s->want & bit) && !s->waiting[dir]) arm(s, dir);
  after_curl_call();
}

void CurlCore::arm_timer(std::chrono::steady_clock::time_point due) {
  timer_armed_ = true;
  armed_for_ = due;
  const unsigned gen = ++timer_gen_;
  timer_.expires_at(due);
  timer_.async_wait(
      [self = shared_from_this(), gen](const boost::system::error_code&) { self->on_timer(gen); });
}

void CurlCore::on_timer(unsigned gen) {
  if (gen != timer_gen_) return;  // replaced or cancelled
  timer_armed_ = false;
  if (!multi_ || !due_) return;
  if (std::chrono::steady_clock::now() < *due_) {
    arm_timer(*due_);
    return;
  }
  due_.reset();
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  after_curl_call();
}

int CurlCore::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept try {
  auto* self = static_cast<CurlCore*>(userp);
  if (what == CURL_POLL_REMOVE) {
    if (static_cast<std::size_t>(fd) < self->socks_.size()) {
      if (auto& s = self->socks_[fd]) {
        s->want = 0;
        // Connection sockets keep their registration for the next transfer; others (a
        // resolver's) may be closed by curl without telling us.
        if (!s->connection) self->forget(fd);
      }
    }
    return 0;
  }
  auto s = self->sock_for(fd, false);
  if (!s) return -1;
  s->want = what;
  if ((what & CURL_POLL_IN) && !s->waiting[0]) self->arm(s, 0);
  if ((what & CURL_POLL_OUT) && !s->waiting[1]) self->arm(s, 1);
  return 0;
} catch (...) {
  return -1;
}

int CurlCore::on_timer_change(CURLM*, long timeout_ms, void* userp) noexcept try {
  auto* self = static_cast<CurlCore*>(userp);
  if (timeout_ms < 0) {
    // An armed wait stays: it does nothing when it fires, and keeping it spares two timer
    // syscalls per request when the loop goes idle between requests.
    self->due_.reset();
  } else if (timeout_ms == 0) {
    self->due_.reset();
    self->kick_ = true;  // run right after the current curl call returns
  } else {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->due_ = due;
    // A later deadline keeps the armed wait (it re-arms when it fires early).
    if (!self->timer_armed_ || self->armed_for_ > due) self->arm_timer(due);
  }
  return 0;
} catch (...) {
  return -1;
}

curl_socket_t CurlCore::on_open_socket(void* clientp, curlsocktype purpose,
                                       curl_sockaddr* addr) noexcept {
  auto* self = static_cast<CurlCore*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
#else
  // No flag for it at creation: set right after (children are started with every descriptor
  // but their own closed, so the moment between does not leak it).
  int fd = ::socket(addr->family, addr->socktype, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  bool watched = false;
  try {
    watched = self->sock_for(fd, true) != nullptr;
  } catch (...) {
  }
  if (!watched) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlCore::on_close_socket(void* clientp, curl_socket_t fd) noexcept {
  try {
    static_cast<CurlCore*>(clientp)->forget(fd);
  } catch (...) {
  }
  return ::close(fd);
}

size_t CurlCore::on_header(char* ptr, size_t, size_t n, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  try {
    return t.core->take_header_line(t, std::string_view(ptr, n));
  } catch (const std::exception& e) {
    note_callback_error(t, e.what());
  } catch (...) {
    note_callback_error(t, "Answer headers could not be read");
  }
  return 0;  // fails the transfer
}

size_t CurlCore::take_header_line(Transfer& t, std::string_view line) {
  const size_t n = line.size();
  if (t.head_final) return n;       // trailers
  if (line.starts_with("HTTP/")) {  // a new answer: 1xx, redirect or final
    t.raw_headers.clear();
    t.head.status = parse_status(line);
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {  // end of one answer's headers
    const unsigned s = t.head.status;
    if (s >= 100 && s < 200) return n;
    publish_head(t);
    queue_wake(t);
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!t.raw_headers.empty()) {
      auto& value = t.raw_headers.back().second;
      auto more = trim(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      if (value.size() > MAX_HEADER_FIELD_BYTES) {
        t.callback_code = UpstreamErrc::header_too_large;
        t.callback_error = "Answer header field too large";
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const auto name = line.substr(0, colon);
  const auto value = trim(line.substr(colon + 1));
  if (name.size() > MAX_HEADER_FIELD_BYTES || value.size() > MAX_HEADER_FIELD_BYTES) {
    t.callback_code = UpstreamErrc::header_too_large;
    t.callback_error = "Answer header field too large";
    return 0;
  }
  t.raw_headers.emplace_back(std::string(name), std::string(value));
  return n;
}

size_t CurlCore::on_write(char* ptr, size_t, size_t n, void* userp) noexcept {
  auto& t = *static_cast<Transfer*>(userp);
  try {
    return t.core->take_body(t, ptr, n);
  } catch (const std::exception& e) {
    note_callback_error(t, e.what());
  } catch (...) {
    note_callback_error(t, "Answer body could not be stored");
  }
  return CURL_WRITEFUNC_ERROR;
}

size_t CurlCore::take_body(Transfer& t, char* ptr, size_t n) {
  if (!t.head_final) publish_head(t);
  {
    std::lock_guard lock(t.mutex);
    if (t.abandoned) return 0;  // ends the transfer
    if (t.data.size() >= STREAM_BUFFER_LIMIT) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.data.append(ptr, n);
  }
  queue_wake(t);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Public face

class CurlStream final : public UpstreamStream {
 public:
  CurlStream(std::shared_ptr<CurlCore> core, std::shared_ptr<Transfer> t)
      : core_(std::move(core)), t_(std::move(t)) {}
  ~CurlStream() override { core_->abandon(t_); }

  const UpstreamHead& head() const override { return t_->head; }

  asio::awaitable<bool> next(std::string& chunk, boost::system::error_code& ec) override {
    ec = {};
    if (failed()) co_return fail_again(ec);
    for (;;) {
      bool got = false, resume = false;
      {
        std::lock_guard lock(t_->mutex);
        if (t_->cancelled) {
          const boost::system::error_code aborted = asio::error::operation_aborted;
          co_return fail(ec, aborted, aborted.message());
        }
        if (!t_->data.empty()) {
          chunk.clear();
          chunk.swap(t_->data);
          got = true;
          if (t_->paused && !t_->resume_queued) {
            t_->resume_queued = true;
            resume = true;
          }
        } else if (t_->finished) {
          if (t_->failed) co_return fail(ec, t_->code, t_->error);
          co_return false;
        }
      }
      if (got) {
        if (resume) core_->resume(t_);
        co_return true;
      }
      co_await core_->wait(
          t_, [](const Transfer& t) { return !t.data.empty() || t.finished; }, true);
    }
  }

 private:
  std::shared_ptr<CurlCore> core_;
  std::shared_ptr<Transfer> t_;
};

// Ends the transfer when the awaiting coroutine is destroyed before it finished.
struct AbandonGuard {
  CurlCore& core;
  std::shared_ptr<Transfer>& t;
  ~AbandonGuard() {
    if (t) core.abandon(t);
  }
};

class CurlClient final : public UpstreamClient {
 public:
  explicit CurlClient(std::shared_ptr<CurlCore> core) : core_(std::move(core)) {}
  ~CurlClient() override {
    asio::dispatch(core_->strand(), [core = core_] { core->shutdown(); });
  }

  asio::awaitable<UpstreamResult<std::unique_ptr<UpstreamStream>>> open(
      UpstreamRequest request) override {
    auto core = core_;
    std::shared_ptr<const std::string> body;
    if (request.body) body = std::make_shared<const std::string>(std::move(*request.body));
    request.body.reset();
    for (int hops = 0;; ++hops) {
      auto out = co_await open_one(core, request, body);
      if (!out.ok() || !request.follow_redirects) co_return out;
      auto& stream = *out.value;
      const unsigned status = stream->head().status;
      auto location =
          is_followed_redirect(status) ? stream->head().header("location") : std::nullopt;
      if (!location || trim(*location).empty()) co_return out;
      // Only a redirect to the same backend is followed; any other is the answer.
      auto hop = redirect_hop(request.url, request.method, status, *location);
      if (!hop || !hop->same_backend) co_return out;
      if (hops >= request.max_redirects) {
        co_return UpstreamResult<std::unique_ptr<UpstreamStream>>::failure(
            UpstreamErrc::too_many_redirects,
            fmt::format("Maximum ({}) redirects followed", request.max_redirects));
      }
      if (hop->becomes_get) {
        request.method = "GET";
        body.reset();
      }
      // A small body is read so that curl can keep the connection; a larger one closes it.
      auto length = stream->head().header("content-length");
      std::uint64_t size = 0;
      if (length &&
          std::from_chars(length->data(), length->data() + length->size(), size).ec ==
              std::errc() &&
          size <= REDIRECT_DRAIN_LIMIT) {
        std::string ignored;
        boost::system::error_code ec;
        while (co_await stream->next(ignored, ec)) {
        }
        if (ec == asio::error::operation_aborted) {
          co_return UpstreamResult<std::unique_ptr<UpstreamStream>>::failure(ec, ec.message());
        }
      }
      out.value.reset();
      request.url = std::move(hop->url);
    }
  }

 private:
  // One request, no redirect followed.
  static asio::awaitable<UpstreamResult<std::unique_ptr<UpstreamStream>>> open_one(
      std::shared_ptr<CurlCore> core, const UpstreamRequest& request,
      std::shared_ptr<const std::string> body) {
    UpstreamResult<std::unique_ptr<UpstreamStream>> out;
    auto t = core->prepare(request, std::move(body), out.code, out.error);
    if (!t) co_return out;
    AbandonGuard guard{*core, t};
    co_await core->start(t, [](const Transfer& x) { return x.head_ready || x.finished; });
    bool has_head = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->cancelled) {
        out.code = asio::error::operation_aborted;
        out.error = out.code.message();
        co_return out;  // the guard ends the transfer
      }
      has_head = t->head_ready;
      if (!has_head) {
        out.code = t->code;
        out.error = t->error;
      }
    }
    if (has_head) out.value.emplace(std::make_unique<CurlStream>(core, std::move(t)));
    co_return out;
  }

 private:
  std::shared_ptr<CurlCore> core_;
};

}  // namespace

std::shared_ptr<UpstreamClient> make_curl_client(asio::any_io_executor executor,
                                                 UpstreamClientOptions options) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) throw std::runtime_error("libcurl could not be initialised");
  auto core = std::make_shared<CurlCore>(executor, options);
  if (!core->init()) throw std::runtime_error("libcurl could not create a multi handle");
  return std::make_shared<CurlClient>(std::move(core));
}

}  // namespace reelkeep
