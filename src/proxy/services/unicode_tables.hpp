// Tables of the Unicode character database used by `unicode_lower` (generated).
#pragma once

#include <cstddef>
#include <cstdint>

namespace reelkeep::unicode_tables {

struct CaseMapping {
  std::uint32_t from, to;
};
struct SpecialMapping {
  std::uint32_t from;
  std::uint32_t to[3];
  std::uint32_t length;
};
struct CodeRange {
  std::uint32_t first, last;
};

// Sorted by `from`; characters that lower-case to one character (final sigma excluded).
extern const CaseMapping LOWER[];
extern const std::size_t LOWER_COUNT;
// Characters that lower-case to several characters.
extern const SpecialMapping LOWER_SPECIAL[];
extern const std::size_t LOWER_SPECIAL_COUNT;
// Sorted, disjoint ranges of the Cased and Case_Ignorable properties.
extern const CodeRange CASED[];
extern const std::size_t CASED_COUNT;
extern const CodeRange CASE_IGNORABLE[];
extern const std::size_t CASE_IGNORABLE_COUNT;

}  // namespace reelkeep::unicode_tables
