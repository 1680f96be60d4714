// Random bytes from the operating system's secure source.
#pragma once

#include <cstddef>
#include <string>

namespace reelkeep {

// Fills `out` with `size` bytes from the OS's cryptographically secure source. Throws
// std::runtime_error when the source cannot be read.
void secure_random_bytes(void* out, std::size_t size);

// A random text of `length` letters and digits, uniformly chosen.
std::string random_alphanumeric(std::size_t length);

}  // namespace reelkeep
