/*
 * Checks the header list that forwarding relies on: lines keep their order, names match in any
 * letter case, and the views handed out stay valid while the list changes. Expected contents are
 * compared as plain name and value pairs.
 */
#include "proxy/http/header_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace reelkeep {
namespace {

namespace http = boost::beast::http;

// Copies the names as written, so the comparison also covers their spelling.
std::vector<std::pair<std::string, std::string>> lines(const HeaderFields& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : f) out.emplace_back(line.name_string(), line.value());
  return out;
}

TEST(HeaderFields, KeepsOrderAndReplacesOrErasesEveryLineOfAName) {
  HeaderFields f;
  f.insert("Vary", "origin");
  f.insert(http::field::content_type, "text/plain");
  f.insert("X-Custom", "1");
  f.insert("vary", "accept");
  EXPECT_EQ(f.count(http::field::vary), 2u);
  EXPECT_EQ(f.count("VARY"), 2u);
  EXPECT_EQ(f["x-custom"], "1");
  EXPECT_EQ(f[http::field::etag], "");

  // set() removes the old lines and appends one at the end, so both Vary lines become one, after
  // X-Custom.
  f.set("content-type", "application/json");
  f.set(http::field::vary, "*");
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(lines(f),
            (Lines{{"X-Custom", "1"}, {"content-type", "application/json"}, {"Vary", "*"}}));
  EXPECT_EQ(f.find("Content-Type")->name(), http::field::content_type);

  // erase() returns the next line, so the loop never steps from an erased one. Only X-Custom is
  // unknown to Beast.
  for (auto it = f.begin(); it != f.end();)
    it = it->name() == http::field::unknown ? f.erase(it) : std::next(it);
  EXPECT_EQ(lines(f), (Lines{{"content-type", "application/json"}, {"Vary", "*"}}));
  EXPECT_EQ(f.erase("vary"), 1u);
  EXPECT_EQ(f.size(), 1u);
}

// Forwarding reads values, then erases lines and moves the list on: what it read must stay.
TEST(HeaderFields, ViewsOutliveLaterLinesErasuresAndMoves) {
  HeaderFields f;
  f.insert("Short", "a");
  const std::string_view first = f["short"];
  // Many insertions make the list grow while the view is held.
  for (int i = 0; i < 100; ++i) f.insert("X-Line-" + std::to_string(i), std::string(40, 'v'));
  f.erase("short");
  HeaderFields moved = std::move(f);
  EXPECT_EQ(first, "a");

  const HeaderFields copy = moved;
  moved.clear();
  EXPECT_EQ(copy.size(), 100u);
  EXPECT_EQ(copy["x-line-99"], std::string(40, 'v'));
}

}  // namespace
}  // namespace reelkeep
