/*
 * Table tests for the rules on single header lines: whether a name and value may be sent at all,
 * which names stop at a hop in requests and in answers, and which further names a Connection
 * header adds. Rows go through related predicates together, so one table also pins how their
 * results relate.
 */
#include "proxy/upstream/header_rules.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <string>

namespace reelkeep {
namespace {

namespace http = boost::beast::http;

TEST(HeaderRulesTest, TokensAndSendableValues) {
  struct Case {
    std::string name;
    std::string value;
    bool token;
    bool sendable;
  };
  // The token column depends on the name alone, while a sendable header also needs a clean value
  // and a name that does not frame the body. A tab in a value passes, but CR, LF and NUL do not.
  const Case cases[] = {
      {"X-Custom", "v", true, true},
      {"a!#$%&'*+-.^_`|~z", "", true, true},
      {"", "v", false, false},
      {"Bad Name", "v", false, false},
      {"Bad:Name", "v", false, false},
      {"X-\xC3\xA9", "v", false, false},
      {"X-Tab", "a\tb", true, true},
      {"X-Cr", "a\rb", true, false},
      {"X-Lf", "a\nb", true, false},
      {"X-Nul", std::string("a\0b", 3), true, false},
      // The client frames the body itself.
      {"Content-Length", "5", true, false},
      {"transfer-encoding", "chunked", true, false},
      {"EXPECT", "100-continue", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_http_token(c.name), c.token) << c.name;
    EXPECT_EQ(is_sendable_header(c.name, c.value), c.sendable) << c.name;
  }
}

TEST(HeaderRulesTest, ControlCharactersButTab) {
  EXPECT_FALSE(has_control_char("plain text\twith a tab"));
  EXPECT_TRUE(has_control_char("a\rb"));
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "a", which has no control character.
  EXPECT_TRUE(has_control_char(std::string("a\0b", 3)));
  // DEL is 0x7f, above the space character, so a check for bytes below 0x20 would miss it. The
  // UTF-8 bytes on the next line are negative where char is signed and must not count as control
  // characters.
  EXPECT_TRUE(has_control_char("a\x7f"));
  EXPECT_FALSE(has_control_char("caf\xC3\xA9"));
}

TEST(HeaderRulesTest, WhatCrossesAHop) {
  struct Case {
    const char* name;
    bool hop_by_hop;
    bool dropped_request;
  };
  // Whatever is hop-by-hop is dropped from requests too. The rows from Host to Accept-Encoding are
  // dropped from requests but pass in answers.
  const Case cases[] = {
      {"Connection", true, true},
      {"keep-alive", true, true},
      {"TE", true, true},
      {"Trailer", true, true},
      {"Transfer-Encoding", true, true},
      {"Upgrade", true, true},
      {"Proxy-Connection", true, true},
      {"Host", false, true},
      {"Origin", false, true},
      {"Referer", false, true},
      {"Content-Length", false, true},
      {"Accept-Encoding", false, true},
      {"Content-Type", false, false},
      {"Content-Encoding", false, false},
      {"Range", false, false},
      {"X-Unknown", false, false},
  };
  for (const auto& c : cases) {
    // X-Unknown maps to the enum's unknown value, so the enum overloads must let that value
    // through.
    const auto f = http::string_to_field(c.name);
    EXPECT_EQ(is_hop_by_hop(c.name), c.hop_by_hop) << c.name;
    EXPECT_EQ(is_hop_by_hop(f), c.hop_by_hop) << c.name;
    EXPECT_EQ(is_dropped_answer_field(f), c.hop_by_hop) << c.name;
    EXPECT_EQ(is_dropped_request_field(f), c.dropped_request) << c.name;
  }
}

TEST(HeaderRulesTest, ConnectionNamesFurtherHeaders) {
  http::fields fields;
  // Split at commas and trimmed, this gives "close", "X-Private", two empty elements, "Keep-Alive"
  // and "x-other". The second Connection line below is added beside this one, not in its place, so
  // tokens have to be gathered from both.
  fields.insert("Connection", " close ,X-Private,,\tKeep-Alive , x-other\t");
  fields.insert("X-Private", "1");
  fields.insert("connection", "X-Second");
  const auto tokens = connection_tokens(fields);
  EXPECT_TRUE(tokens.names("x-private"));
  EXPECT_TRUE(tokens.names("X-OTHER"));
  EXPECT_TRUE(tokens.names("close"));
  EXPECT_TRUE(tokens.names("X-Second"));
  EXPECT_FALSE(tokens.names("keep-alive"));  // dropped anyway
  // Names match whole, so a prefix of X-Private is no match, and the empty list elements must not
  // make the empty name count as listed.
  EXPECT_FALSE(tokens.names("X-Privat"));
  EXPECT_FALSE(tokens.names(""));
}

}  // namespace
}  // namespace reelkeep
