// An answer's header lines: what a backend's or a handler's answer carries to the client.
#pragma once

#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace reelkeep {

// Header lines in the order they were added; a name may repeat, and names compare without
// regard to case. The lines live in a flat list over a few blocks of text, so an answer's head
// costs two allocations however many lines it has (a backend's answer passes through here on
// every forwarded request). Views of a name or value stay valid until the object goes, through
// moves, later additions and erasures included.
class HeaderFields {
  struct Entry {
    boost::beast::http::field id;
    std::uint32_t name_size;
    std::uint32_t value_size;
    const char* name;
    const char* value;
  };

 public:
  // One line, as iteration and find() show it: valid until the list changes (the name and
  // value it gives stay valid longer, as above).
  class Field {
   public:
    Field() = default;
    explicit Field(const Entry& e) : e_(&e) {}
    boost::beast::http::field name() const { return e_->id; }
    std::string_view name_string() const { return {e_->name, e_->name_size}; }
    std::string_view value() const { return {e_->value, e_->value_size}; }

   private:
    const Entry* e_ = nullptr;
  };

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = Field;

    const_iterator() = default;
    Field operator*() const { return Field(*it_); }
    // The line through "->": a view kept beside the iterator.
    const Field* operator->() const {
      view_ = Field(*it_);
      return &view_;
    }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++it_;
      return old;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }

   private:
    friend class HeaderFields;
    explicit const_iterator(std::vector<Entry>::const_iterator it) : it_(it) {}
    std::vector<Entry>::const_iterator it_;
    mutable Field view_;
  };
  using iterator = const_iterator;

  HeaderFields() = default;
  HeaderFields(HeaderFields&&) noexcept = default;
  HeaderFields& operator=(HeaderFields&&) noexcept = default;
  HeaderFields(const HeaderFields& other);
  HeaderFields& operator=(const HeaderFields& other);
  ~HeaderFields() = default;

  // Room for `lines` lines holding `bytes` of names and values in all, ahead of adding them.
  void reserve(std::size_t lines, std::size_t bytes);

  // Adds a line at the end. A known name is given as the field or its text (then looked up).
  void insert(boost::beast::http::field id, std::string_view value);
  void insert(std::string_view name, std::string_view value);
  void insert(boost::beast::http::field id, std::string_view name, std::string_view value);
  // A copy of `text`, kept for as long as the lines: lines whose name and value lie in it are
  // then added with insert_kept, without a copy each (a whole head is kept in one piece).
  std::string_view keep_text(std::string_view text);
  void insert_kept(boost::beast::http::field id, std::string_view name, std::string_view value);
  // Replaces every line of that name with one line at the end.
  void set(boost::beast::http::field id, std::string_view value);
  void set(std::string_view name, std::string_view value);

  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The first line of that name, or end().
  const_iterator find(boost::beast::http::field id) const;
  const_iterator find(std::string_view name) const;
  std::size_t count(boost::beast::http::field id) const;
  std::size_t count(std::string_view name) const;
  // The first value of that name, or an empty text.
  std::string_view operator[](boost::beast::http::field id) const;
  std::string_view operator[](std::string_view name) const;

  // Removes one line; gives the line after it.
  const_iterator erase(const_iterator pos);
  // Removes every line of that name; gives how many there were.
  std::size_t erase(boost::beast::http::field id);
  std::size_t erase(std::string_view name);
  void clear();

 private:
  const char* keep(std::string_view text);
  void add_block(std::size_t size);
  template <class Match>
  std::size_t erase_if(Match match);

  std::vector<Entry> entries_;
  std::unique_ptr<char[]> first_block_;          // most lists need no other
  std::vector<std::unique_ptr<char[]>> blocks_;  // any further ones
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace reelkeep
