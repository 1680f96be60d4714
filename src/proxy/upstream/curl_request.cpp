// The general transport's request: the easy handle built for it on the caller's thread.
#include "proxy/upstream/curl_core.hpp"

namespace reelkeep::curl {

namespace {

// curl's receive buffer when a large body is expected. curl allocates it for every transfer, so
// small answers keep the default 16 KiB (a large buffer costs them about a third of their CPU),
// while video reads in big pieces (twice the throughput of 16 KiB).
constexpr long LARGE_BODY_RECEIVE_BUFFER = 512 * 1024;

}  // namespace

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

}  // namespace reelkeep::curl
