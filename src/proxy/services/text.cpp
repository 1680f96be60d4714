/*
 * Decodes, checks and transforms UTF-8 text for service control. `next_char` is the single
 * decoder: `utf8_lossy`, `trim_unicode` and, through `decode`, `unicode_lower` all step through
 * their input with it, so they agree on where a character ends and what is invalid. `append_utf8`
 * is the way back from code points to bytes. `split_lines` and `shell_word` look at single bytes,
 * which works because no byte of a multi-byte UTF-8 character has an ASCII value.
 */
#include "proxy/services/text.hpp"

#include <algorithm>
#include <cstdint>

#include "proxy/services/unicode_tables.hpp"

namespace reelkeep {

namespace {

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// The lead byte carries the high bits and each further byte six more. U+00E9 takes the two-byte
// branch: 0xC0 | 3 is 0xC3, then 0x80 | 0x29 is 0xA9. The code point is not checked, so callers
// must pass a valid one.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the character at `i`, advancing past it. An invalid sequence yields U+FFFD and
// advances past its maximal valid prefix (at least one byte), as lossy decoders do.
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  std::uint32_t cp = 0;
  // Four lead bytes narrow the range of the second byte: 0xE0 and 0xF0 would otherwise admit
  // overlong forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, so they end in the last branch together with
  // stray continuation bytes and 0xF5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return REPLACEMENT;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return REPLACEMENT;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not consumed, since it may start the next character: E2 82 41 yields
      // one U+FFFD and then "A".
      i = j;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

std::vector<std::uint32_t> decode(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
  return out;
}

bool in_ranges(const unicode_tables::CodeRange* ranges, std::size_t count, std::uint32_t cp) {
  const auto* end = ranges + count;
  // The search finds the first range that starts after `cp`, so only the range before it can
  // contain `cp`. With ranges 10-20 and 30-40, 25 finds the second and then fails against 20.
  const auto* it = std::upper_bound(
      ranges, end, cp,
      [](std::uint32_t c, const unicode_tables::CodeRange& r) { return c < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(std::uint32_t cp) {
  return in_ranges(unicode_tables::CASED, unicode_tables::CASED_COUNT, cp);
}
bool is_case_ignorable(std::uint32_t cp) {
  return in_ranges(unicode_tables::CASE_IGNORABLE, unicode_tables::CASE_IGNORABLE_COUNT, cp);
}

// A capital sigma is final when a cased letter comes before it and none after it, skipping
// case-ignorable characters on both sides.
bool is_final_sigma(const std::vector<std::uint32_t>& chars, std::size_t at) {
  bool before = false;
  // The test comes before the decrement, so the scan starts just before `at` and ends after index
  // 0 without wrapping the unsigned index.
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(chars[i])) continue;
    before = is_cased(chars[i]);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + 1; i < chars.size(); ++i) {
    if (is_case_ignorable(chars[i])) continue;
    return !is_cased(chars[i]);
  }
  return true;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const auto cp = next_char(bytes, i);
    if (cp == REPLACEMENT && !(i - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, REPLACEMENT);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Tries ASCII, sigma, the one-to-one table and the special table in that order; a character found
// in none of them is kept. The text is decoded up front because the sigma rule looks at neighbours
// on both sides.
std::string unicode_lower(std::string_view text) {
  const auto chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const auto cp = chars[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (cp == 0x03A3) {
      // In "ΑΣ" a cased letter precedes the sigma and none follows, so it becomes U+03C2; a sigma
      // standing alone becomes U+03C3.
      append_utf8(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
      continue;
    }
    const auto* end = unicode_tables::LOWER + unicode_tables::LOWER_COUNT;
    const auto* it = std::lower_bound(
        unicode_tables::LOWER, end, cp,
        [](const unicode_tables::CaseMapping& m, std::uint32_t c) { return m.from < c; });
    if (it != end && it->from == cp) {
      append_utf8(out, it->to);
      continue;
    }
    bool special = false;
    for (std::size_t k = 0; k < unicode_tables::LOWER_SPECIAL_COUNT; ++k) {
      const auto& m = unicode_tables::LOWER_SPECIAL[k];
      if (m.from != cp) continue;
      for (std::uint32_t n = 0; n < m.length; ++n) append_utf8(out, m.to[n]);
      special = true;
      break;
    }
    if (!special) append_utf8(out, cp);
  }
  return out;
}

// The result is a view into `text` and is valid only as long as the caller's buffer.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_char(text, i))) break;
    begin = i;
  }
  std::size_t end = begin;
  // `next_char` only reads forwards, so the end is found by scanning the rest and moving `end`
  // past each character that is not white space: for "a b " it stops at 3. Text of nothing but
  // white space leaves `end` at `begin`, giving an empty view.
  for (std::size_t i = begin; i < text.size();) {
    if (!is_white_space(next_char(text, i))) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    // "a\r\nb\r" gives "a" and "b\r": the last carriage return has no line feed after it and
    // stays.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string shell_word(std::string_view word) {
  // An empty word must be quoted, or it would vanish from the command line instead of being an
  // empty argument.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '%';
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace reelkeep
