// The general transport's answer as curl delivers it: its header lines (the final answer's
// head published to the waiting caller) and its body, buffered up to a bound.
#include "proxy/upstream/curl_core.hpp"

namespace reelkeep::curl {

namespace {

// Body bytes a stream buffers for its reader before the transfer waits for it.
constexpr std::size_t STREAM_BUFFER_LIMIT = 512 * 1024;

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

// Records why a callback failed its transfer (curl's own text is used when even that fails).
void note_callback_error(Transfer& t, const char* text) noexcept {
  try {
    t.callback_error = text;
  } catch (...) {
  }
}

}  // namespace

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

}  // namespace reelkeep::curl
