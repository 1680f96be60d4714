#include "proxy/upstream/plain_answer.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <cstring>
#include <string>

#include "proxy/http/message.hpp"

namespace reelkeep {

namespace {

namespace http = boost::beast::http;

template <class Pred>
constexpr std::array<bool, 256> byte_table(Pred pred) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = pred(c);
  return t;
}

// A header name's characters (RFC 9110's tchar).
constexpr auto TOKEN = byte_table([](int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
});

// A value's or a reason phrase's characters: visible ASCII, space, tab and bytes above 127.
constexpr auto TEXT = byte_table([](int c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });

bool is(const std::array<bool, 256>& table, char c) {
  return table[static_cast<unsigned char>(c)];
}

// Whether every byte of [from, to) is TEXT. No early exit: the loop vectorises.
bool all_text(const char* from, const char* to) {
  bool bad = false;
  for (; from < to; ++from) {
    const auto c = static_cast<unsigned char>(*from);
    bad |= (c < 0x20 && c != '\t') | (c == 0x7f);
  }
  return !bad;
}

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
    for (char c : item) {
      if (!is(TOKEN, c)) return false;
    }
    if (ascii_iequals(item, "close")) keep_alive = false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// The field of the name on line `line`: a backend sends the same names in the same order
// answer after answer, so each thread keeps the last names it looked up by line and compares
// bytes before it looks a name up again.
http::field field_of(std::size_t line, std::string_view name) {
  struct Known {
    std::string name;
    http::field id = http::field::unknown;
  };
  thread_local std::array<Known, 32> known;
  if (line >= known.size()) return http::string_to_field(name);
  auto& k = known[line];
  if (k.name != name) {
    k.name.assign(name);
    k.id = http::string_to_field(name);
  }
  return k.id;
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
  while (p < end && is(TEXT, *p)) ++p;
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return std::nullopt;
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
      break;
    }
    const char* const name = p;
    while (p < end && is(TOKEN, *p)) ++p;
    if (p == name || p == end || *p != ':') return std::nullopt;
    const std::string_view n(name, static_cast<std::size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    if (p == nullptr || end - p < 2 || p[1] != '\n' || !all_text(value, p)) return std::nullopt;
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string_view v(value, static_cast<std::size_t>(value_end - value));
    p += 2;
    if (n.size() > MAX_HEADER_FIELD_BYTES || v.size() > MAX_HEADER_FIELD_BYTES) {
      return std::nullopt;
    }
    const auto id = field_of(line, n);
    switch (id) {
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
    out.head.headers.insert_kept(id, in_kept(n), in_kept(v));
  }
  if (!have_length) return std::nullopt;
  if (head_method) out.length = 0;
  out.head.lines_checked = true;
  return out;
}

}  // namespace reelkeep
