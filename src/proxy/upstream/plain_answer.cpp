#include "proxy/upstream/plain_answer.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <cstring>
#include <string>

#include "proxy/http/message.hpp"
#include "proxy/upstream/header_rules.hpp"

namespace reelkeep {

namespace {

namespace http = boost::beast::http;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A Content-Length of 1 to 19 digits (no overflow).
bool read_length(std::string_view v, std::uint64_t& out) {
  if (v.empty() || v.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (!is_digit(c)) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return true;
}

// A Connection value of tokens separated by commas (empty elements allowed); clears
// `keep_alive` on "close". False for anything else.
bool read_connection(std::string_view v, bool& keep_alive) {
  while (true) {
    const auto comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty() && !is_http_token(item)) return false;
    if (ascii_iequals(item, "close")) keep_alive = false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// The field of the name on line `line`, or nullopt when the name is not a token: a backend
// sends the same names in the same order answer after answer, so each thread keeps the last
// names it looked up by line, and a name equal to the one kept is known to be a token (a slot
// never filled holds an empty name, which is not).
std::optional<http::field> field_of(std::size_t line, std::string_view name) {
  struct Known {
    std::string name;
    http::field id = http::field::unknown;
  };
  thread_local std::array<Known, 32> known;
  if (line < known.size() && !name.empty() && known[line].name == name) return known[line].id;
  if (!is_http_token(name)) return std::nullopt;
  const auto id = http::string_to_field(name);
  if (line < known.size()) {
    known[line].name.assign(name);
    known[line].id = id;
  }
  return id;
}

// The control characters in `text` other than tabs, CR and LF included. Counted in blocks of
// 255 bytes with a byte-wide count, a loop the compiler turns into wide compares.
std::size_t count_controls(std::string_view text) {
  std::size_t total = 0;
  while (!text.empty()) {
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    std::uint8_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      count += static_cast<std::uint8_t>(((c < 32) & (c != '\t')) | (c == 127));
    }
    total += count;
    text.remove_prefix(n);
  }
  return total;
}

}  // namespace

std::optional<PlainAnswer> read_plain_answer(std::string_view head, bool head_method) {
  constexpr std::string_view version = "HTTP/1.1 ";
  if (!head.starts_with(version)) return std::nullopt;
  const char* p = head.data() + version.size();
  const char* const end = head.data() + head.size();
  if (end - p < 4 || !is_digit(p[0]) || !is_digit(p[1]) || !is_digit(p[2]) || p[3] != ' ') {
    return std::nullopt;
  }
  const auto status = static_cast<unsigned>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  p += 4;
  // Control characters are counted once over the whole head: when the only ones are the CR LF
  // pairs that end its lines, no line holds one.
  const std::size_t controls = count_controls(head);
  std::size_t line_ends = 0;
  auto line_end = [&](const char* from) -> const char* {
    const auto* cr =
        static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
    if (cr == nullptr || end - cr < 2 || cr[1] != '\n') return nullptr;
    ++line_ends;
    return cr;
  };
  p = line_end(p);  // the reason phrase
  if (p == nullptr) return std::nullopt;
  p += 2;

  PlainAnswer out;
  out.head.status = status;
  // The lines point into one copy of the head, with room left for the few the gateway adds.
  out.head.headers.reserve(16, head.size() + 256);
  const std::string_view kept = out.head.headers.keep_text(head);
  auto in_kept = [&](std::string_view piece) {
    return kept.substr(static_cast<std::size_t>(piece.data() - head.data()), piece.size());
  };
  bool have_length = false;
  for (std::size_t line = 0;; ++line) {
    if (end - p < 2) return std::nullopt;
    if (p[0] == '\r') {
      if (p[1] != '\n' || p + 2 != end) return std::nullopt;
      ++line_ends;
      break;
    }
    const char* const name = p;
    p = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return std::nullopt;
    const std::string_view n(name, static_cast<std::size_t>(p - name));
    const auto id = field_of(line, n);
    if (!id) return std::nullopt;
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    p = line_end(p);
    if (p == nullptr) return std::nullopt;
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view v(value, static_cast<std::size_t>(value_end - value));
    p += 2;
    if (n.size() > MAX_HEADER_FIELD_BYTES || v.size() > MAX_HEADER_FIELD_BYTES) {
      return std::nullopt;
    }
    switch (*id) {
      case http::field::content_length:
        if (have_length || !read_length(v, out.length)) return std::nullopt;
        have_length = true;
        break;
      case http::field::transfer_encoding:
        return std::nullopt;
      case http::field::connection:
        if (!read_connection(v, out.keep_alive)) return std::nullopt;
        break;
      default:
        break;
    }
    out.head.headers.insert_kept(*id, in_kept(n), in_kept(v));
  }
  if (controls != 2 * line_ends) return std::nullopt;
  if (!have_length) return std::nullopt;
  if (head_method) out.length = 0;
  out.head.lines_checked = true;
  return out;
}

}  // namespace reelkeep
