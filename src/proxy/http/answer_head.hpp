// Private to the HTTP server's files: the head of an answer and the chunk framing of a body,
// inline since every answer passes here (whole answers and streamed ones alike).
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "proxy/http/message.hpp"

namespace reelkeep {

// How an answer's head frames the body that follows it.
enum class Framing {
  length,       // "Content-Length" with the length of a whole body (any it has is replaced)
  kept_length,  // the answer's own "Content-Length", if any, stands
  chunked,      // "Transfer-Encoding: chunked"
  none,         // no length and no chunks (any "Content-Length" it has is left out)
};

// The head of an answer, written by hand into `out`: cheaper than the general serializer,
// with the same result. The connection's own fields ("Connection", "Transfer-Encoding") are
// this server's to write, never the handler's. `room`: bytes the caller will add after the head
// (a small body joined to it), reserved with it.
inline void answer_head(std::string& out, const Response& r, unsigned version, bool keep_alive,
                        Framing framing, std::uint64_t length, std::size_t room = 0) {
  auto written = [&](const auto& field) {
    const auto name = field.name();
    if (name == http::field::connection || name == http::field::transfer_encoding) return false;
    return name != http::field::content_length || framing == Framing::kept_length;
  };
  char status[24];
  const auto status_end = std::to_chars(status, status + sizeof status, r.status).ptr;
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  char digits[24];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  std::string_view framing_line, connection_line;
  if (framing == Framing::length) {
    framing_line = "Content-Length: ";
  } else if (framing == Framing::chunked) {
    framing_line = "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive && version >= 11) connection_line = "Connection: close\r\n";
  if (keep_alive && version == 10) connection_line = "Connection: keep-alive\r\n";

  // Measured first, then written in place: at most one allocation (none when `out` has room
  // already), no growth checks per piece.
  std::size_t size = 9 + static_cast<std::size_t>(status_end - status) + 1 + reason.size() + 2;
  for (const auto& field : r.headers) {
    if (written(field)) size += field.name_string().size() + 2 + field.value().size() + 2;
  }
  size += framing_line.size() + connection_line.size() + 2;
  if (framing == Framing::length) size += static_cast<std::size_t>(digits_end - digits) + 2;

  out.reserve(size + room);
  out.resize(size);
  char* at = out.data();
  auto put = [&at](std::string_view text) {
    if (text.empty()) return;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  put({status, static_cast<std::size_t>(status_end - status)});
  put(" ");
  put({reason.data(), reason.size()});
  put("\r\n");
  for (const auto& field : r.headers) {
    if (!written(field)) continue;
    put(field.name_string());
    put(": ");
    put(field.value());
    put("\r\n");
  }
  put(framing_line);
  if (framing == Framing::length) {
    put({digits, static_cast<std::size_t>(digits_end - digits)});
    put("\r\n");
  }
  put(connection_line);
  put("\r\n");
}

// The line that opens a chunk of `size` bytes.
struct ChunkStart {
  explicit ChunkStart(std::size_t size) {
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size() - 2, size, 16);
    end[0] = '\r';
    end[1] = '\n';
    length = static_cast<std::size_t>(end + 2 - text.data());
  }
  asio::const_buffer buffer() const { return asio::buffer(text.data(), length); }
  std::array<char, 2 * sizeof(std::size_t) + 2> text{};
  std::size_t length = 0;
};

inline constexpr std::string_view CRLF = "\r\n";
inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

}  // namespace reelkeep
