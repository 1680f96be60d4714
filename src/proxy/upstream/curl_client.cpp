// The shared upstream client: one libcurl multi handle whose sockets and timer are watched by
// the Asio loop. Every curl call runs on one strand; callers on any thread hop onto it to start
// a transfer and are resumed on their own executor when it has something for them.
#include "proxy/upstream/curl_client.hpp"

#include "proxy/upstream/curl_core.hpp"

namespace reelkeep {

namespace curl {

namespace {

// A redirect's own body is read (and the connection kept) only when it is this small.
constexpr std::uint64_t REDIRECT_DRAIN_LIMIT = 64 * 1024;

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

}  // namespace curl

std::shared_ptr<UpstreamClient> make_curl_client(asio::any_io_executor executor,
                                                 UpstreamClientOptions options) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) throw std::runtime_error("libcurl could not be initialised");
  auto core = std::make_shared<curl::CurlCore>(executor, options);
  if (!core->init()) throw std::runtime_error("libcurl could not create a multi handle");
  return std::make_shared<curl::CurlClient>(std::move(core));
}

}  // namespace reelkeep
