// The general transport's strand side: the multi handle, the sockets and timer curl asks the
// loop to watch, and the transfers it runs (started, paused, resumed, ended).
#include "proxy/upstream/curl_core.hpp"

namespace reelkeep::curl {

namespace {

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

}  // namespace

Transfer::~Transfer() {
  if (header_list) curl_slist_free_all(header_list);
  if (easy) core->release_easy(easy);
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

}  // namespace reelkeep::curl
