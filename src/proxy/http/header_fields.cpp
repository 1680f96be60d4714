/*
 * Stores header lines as small entries that point at names and values held in blocks of characters
 * the list owns. insert() passes text through keep(), which packs it into the current block and
 * opens another when it does not fit, while insert_kept() takes pointers as given. A block is
 * never resized or moved in memory, so those pointers hold while entries shift about. Erasing
 * touches the entries alone.
 */
#include "proxy/http/header_fields.hpp"

#include <algorithm>
#include <cstring>

#include "proxy/http/message.hpp"

namespace reelkeep {

namespace {

// The first block of text; later ones are as large as what they must hold, or twice this.
constexpr std::size_t FIRST_BLOCK = 256;

}  // namespace

// Sums the text first so that one block of the exact size takes it all: lines of 10 and 20 bytes
// get a 30-byte block, and keep() opens no other. Text added by insert_kept() is copied too, so
// the copy does not lean on `other`.
HeaderFields::HeaderFields(const HeaderFields& other) {
  std::size_t bytes = 0;
  for (const auto& e : other.entries_) bytes += e.name_size + e.value_size;
  reserve(other.entries_.size(), bytes);
  for (const auto& e : other.entries_) {
    insert(e.id, {e.name, e.name_size}, {e.value, e.value_size});
  }
}

HeaderFields& HeaderFields::operator=(const HeaderFields& other) {
  // Moving the temporary in frees the old blocks, which ends views of the former lines.
  if (this != &other) *this = HeaderFields(other);
  return *this;
}

void HeaderFields::reserve(std::size_t lines, std::size_t bytes) {
  entries_.reserve(lines);
  if (bytes > left_) add_block(bytes);
}

// Room left in the previous block is given up, since a text is never split across two.
void HeaderFields::add_block(std::size_t size) {
  auto block = std::make_unique_for_overwrite<char[]>(size);
  free_ = block.get();
  left_ = size;
  if (!first_block_) {
    first_block_ = std::move(block);
  } else {
    blocks_.push_back(std::move(block));
  }
}

const char* HeaderFields::keep(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() > left_) {
    // A first text of 300 bytes gets a block of 300; a next one of 10 finds nothing left and opens
    // one of 512.
    add_block(std::max(text.size(), first_block_ ? 2 * FIRST_BLOCK : FIRST_BLOCK));
  }
  char* at = free_;
  std::memcpy(at, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  return at;
}

void HeaderFields::insert(boost::beast::http::field id, std::string_view name,
                          std::string_view value) {
  const char* n = keep(name);
  const char* v = keep(value);
  entries_.push_back({id, static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size()), n, v});
}

void HeaderFields::insert(boost::beast::http::field id, std::string_view value) {
  insert(id, boost::beast::http::to_string(id), value);
}

void HeaderFields::insert(std::string_view name, std::string_view value) {
  insert(boost::beast::http::string_to_field(name), name, value);
}

std::string_view HeaderFields::keep_text(std::string_view text) {
  return {keep(text), text.size()};
}

// Both texts must lie in what keep_text() returned, or otherwise outlive the list.
void HeaderFields::insert_kept(boost::beast::http::field id, std::string_view name,
                               std::string_view value) {
  entries_.push_back({id, static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size()), name.data(), value.data()});
}

void HeaderFields::set(boost::beast::http::field id, std::string_view value) {
  // `value` may be a view of the line being replaced, as erasing leaves its text in place.
  erase(id);
  insert(id, value);
}

void HeaderFields::set(std::string_view name, std::string_view value) {
  erase(name);
  insert(name, value);
}

HeaderFields::const_iterator HeaderFields::find(boost::beast::http::field id) const {
  // Names Beast does not know share this id, so a match could be an unrelated line; look those up
  // by text.
  if (id == boost::beast::http::field::unknown) return end();
  return const_iterator(
      std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; }));
}

HeaderFields::const_iterator HeaderFields::find(std::string_view name) const {
  return const_iterator(std::find_if(entries_.begin(), entries_.end(), [name](const Entry& e) {
    return ascii_iequals({e.name, e.name_size}, name);
  }));
}

std::size_t HeaderFields::count(boost::beast::http::field id) const {
  if (id == boost::beast::http::field::unknown) return 0;
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; }));
}

std::size_t HeaderFields::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [name](const Entry& e) {
        return ascii_iequals({e.name, e.name_size}, name);
      }));
}

std::string_view HeaderFields::operator[](boost::beast::http::field id) const {
  auto it = find(id);
  return it == end() ? std::string_view() : (*it).value();
}

std::string_view HeaderFields::operator[](std::string_view name) const {
  auto it = find(name);
  return it == end() ? std::string_view() : (*it).value();
}

// `pos` must not be end(). Iterators from `pos` onwards become invalid, so a loop goes on from the
// result.
HeaderFields::const_iterator HeaderFields::erase(const_iterator pos) {
  return const_iterator(entries_.erase(pos.it_));
}

template <class Match>
std::size_t HeaderFields::erase_if(Match match) {
  const auto before = entries_.size();
  std::erase_if(entries_, match);
  return before - entries_.size();
}

std::size_t HeaderFields::erase(boost::beast::http::field id) {
  // Matching on this id would remove every line whose name Beast does not know.
  if (id == boost::beast::http::field::unknown) return 0;
  return erase_if([id](const Entry& e) { return e.id == id; });
}

std::size_t HeaderFields::erase(std::string_view name) {
  return erase_if([name](const Entry& e) { return ascii_iequals({e.name, e.name_size}, name); });
}

// The blocks stay, so earlier views still hold, but the space already used is not reclaimed.
void HeaderFields::clear() {
  entries_.clear();
}

}  // namespace reelkeep
