#include "proxy/http/json_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace reelkeep {
namespace {

// A JSON array of strings exactly `size` bytes long, or one byte short of valid when `broken`.
std::string json_text(std::size_t size, bool broken = false) {
  std::string text = "[\"" + std::string(size - 4, 'x') + "\"]";
  if (broken) text.back() = ',';
  return text;
}

struct Parsed {
  std::optional<nlohmann::json> value;
  std::string error;
  long loop_turns = 0;  // turns the loop made while the parse was pending
};

// Parses `text` on a one-thread loop while another coroutine counts the loop's turns: a parse
// done on the loop itself finishes before the counter ever runs.
Parsed parse_on_a_loop(const std::string& text) {
  asio::io_context ioc;
  Parsed out;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        try {
          out.value = co_await parse_json(text);
        } catch (const nlohmann::json::parse_error& e) {
          out.error = json_error_text(e);
        }
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (!done) {
          ++out.loop_turns;
          co_await asio::post(ioc, asio::use_awaitable);
        }
      },
      asio::detached);
  ioc.run();
  return out;
}

TEST(ParseJson, SmallTextsOnTheLoopLargerOnesOnTheBlockingPool) {
  struct Case {
    std::size_t size;
    bool broken;
    bool on_loop;
  } cases[] = {
      {JSON_ON_LOOP_LIMIT, false, true},
      {JSON_ON_LOOP_LIMIT, true, true},
      {JSON_ON_LOOP_LIMIT + 1, false, false},
      {JSON_ON_LOOP_LIMIT + 1, true, false},
      {1024 * 1024, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes{}", c.size, c.broken ? ", broken" : ""));
    const auto text = json_text(c.size, c.broken);
    ASSERT_EQ(text.size(), c.size);
    auto parsed = parse_on_a_loop(text);
    EXPECT_EQ(parsed.loop_turns == 0, c.on_loop) << parsed.loop_turns;
    if (c.broken) {
      // The parser's own error, whichever thread parsed.
      EXPECT_FALSE(parsed.value);
      EXPECT_TRUE(parsed.error.starts_with("parse error")) << parsed.error;
    } else {
      ASSERT_TRUE(parsed.value);
      EXPECT_EQ((*parsed.value)[0].get_ref<const std::string&>().size(), c.size - 4);
    }
  }
}

}  // namespace
}  // namespace reelkeep
