/*
 * Fills buffers from the operating system's random source and builds random texts of letters and
 * digits from such bytes.
 */
#include "db/secure_random.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace reelkeep {

void secure_random_bytes(void* out, std::size_t size) {
#if defined(__APPLE__)
  arc4random_buf(out, size);
#else
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may deliver fewer bytes than asked for, so the loop moves on by n until nothing is
  // left; a call interrupted by a signal is repeated.
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
#endif
}

std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Rejection sampling keeps every character equally likely: 62 * 4 = 248 byte values map
  // evenly, the rest are drawn again.
  constexpr unsigned limit = 248;
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    secure_random_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      // For example, 247 gives 247 % 62 = 61, the last character '9', while 248 would start again
      // at 'A' and favour it.
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace reelkeep
