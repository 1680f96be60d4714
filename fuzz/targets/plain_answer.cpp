// A backend's answer head read by the plain reader: whatever it accepts, the general parser
// reads the same way (status, lines, keep-alive, body length).
#include "proxy/upstream/plain_answer.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_target.hpp"

REELKEEP_FUZZ_TARGET(plain_answer) {
  using namespace reelkeep;
  namespace http = boost::beast::http;

  // The first byte says whether the answer is to HEAD; the rest is the head.
  if (input.empty()) return;
  const bool head_method = (input[0] & 1) != 0;
  const auto head = input.substr(1);
  const auto plain = read_plain_answer(head, head_method);
  if (!plain) return;

  http::response_parser<http::empty_body> general;
  general.skip(head_method);
  general.header_limit(100 * 1024);
  general.body_limit(boost::none);  // as the client sets it
  boost::system::error_code ec;
  const auto used = general.put(boost::asio::buffer(head.data(), head.size()), ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(general.is_header_done());
  FUZZ_CHECK(used == head.size());
  FUZZ_CHECK(plain->head.status == general.get().result_int());
  std::vector<std::pair<std::string_view, std::string_view>> expected, got;
  for (const auto& f : general.get()) expected.emplace_back(f.name_string(), f.value());
  for (const auto& f : plain->head.headers) {
    got.emplace_back(f.name_string(), f.value());
    FUZZ_CHECK(f.name() == http::string_to_field(f.name_string()));
  }
  // The same lines, and lines of one name in the same order (the general parser's list keeps
  // same-named lines together; the plain one keeps the order they came in).
  auto by_name = [](auto& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(
          a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
          [](char x, char y) { return std::tolower(x) < std::tolower(y); });
    });
  };
  by_name(got);
  by_name(expected);
  FUZZ_CHECK(got == expected);
  FUZZ_CHECK(plain->keep_alive == general.keep_alive());
  FUZZ_CHECK(plain->length == (head_method ? 0 : general.content_length().value_or(0)));
}
