// Pieces shared by the media endpoints: query access, number texts, Base64, still-image types
// and file reads made on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/http/message.hpp"
#include "proxy/http/query.hpp"

namespace reelkeep {

// The request's decoded query, or nullopt when it cannot be decoded (answer invalid_query()).
std::optional<QueryMap> request_query(const Request& req);
Response invalid_query();

// The shortest decimal text that reads back as the same double, never with an exponent and
// without a decimal point for whole values: 1.25, 2, 0.041666666666666664, -0.5, 1e21 as
// "1000000000000000000000"; "NaN", "inf" and "-inf" for the special values.
std::string shortest_decimal(double value);

// A double in general decimal notation: optional sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number (any case). The whole text must parse.
std::optional<double> parse_double(std::string_view text);

// Standard Base64 (RFC 4648) with padding, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);

// 200 with a data URL as plain text, as the picture endpoints answer.
Response data_url_response(std::string data_url);

// The extension of a path: the text after its last "." (the whole path without one),
// lower-cased.
std::string path_extension(std::string_view path);
// The content type of a still image ("image/jpeg" for jpg and jpeg, "image/png", "image/gif",
// "image/webp"), or nullopt for any other extension.
std::optional<std::string_view> still_image_type(std::string_view path);

// Outcome of looking at and reading a file on the blocking pool.
struct FileRead {
  enum class Status { missing, failed, ok };
  Status status = Status::missing;
  std::string data;   // the bytes when ok
  std::string error;  // the system's error text when failed
};

// What a path names, by its metadata: enough to tell one version of a file from another.
struct FileIdentity {
  bool regular = false;  // a regular file (not a directory or a device)
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
};
// The path's identity, or nullopt when it does not exist (a directory does; a path holding a NUL
// byte does not). Read on the loop where the kernel resolves the path from its lookup cache at
// once (Linux), else on the blocking pool.
asio::awaitable<std::optional<FileIdentity>> file_identity(std::string path);
// Reads the whole file; `missing` when it does not exist, `failed` when it cannot be read (a
// directory, no permission) or, with `utf8`, is not valid UTF-8.
asio::awaitable<FileRead> read_whole_file(std::string path, bool utf8 = false);

}  // namespace reelkeep
