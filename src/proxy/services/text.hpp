// Text helpers of service control: lossy UTF-8 decoding, Unicode lower-casing and trimming,
// line splitting, and quoting for the shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reelkeep {

// `bytes` as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text (one character may become several, and a capital
// sigma at the end of a word becomes a final sigma). Invalid sequences are decoded lossily.
std::string unicode_lower(std::string_view text);

// `text` without leading and trailing Unicode white space (line breaks included).
std::string_view trim_unicode(std::string_view text);

// Lines split at line feeds; a carriage return before a line feed is dropped, and a final line
// feed does not start an empty last line.
std::vector<std::string> split_lines(std::string_view text);

// `word` as one shell word: unchanged when it holds only characters the shell takes literally,
// otherwise in single quotes.
std::string shell_word(std::string_view word);

}  // namespace reelkeep
