/*
 * Checks the URL handling around a request to a backend. parse_target turns a URL into an
 * endpoint, a host text and a resource, or returns nothing when the direct transport cannot take
 * it or a configured proxy should. The redirect tests cover which statuses are followed, where a
 * Location leads and whether that is still the same backend. The last test removes a named query
 * parameter from a location.
 */
#include "proxy/upstream/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace reelkeep {
namespace {

TEST(TargetTest, ReadsAddressPortAndResourceAsWritten) {
  struct Case {
    const char* url;
    const char* address;  // null: the direct transport does not take it
    unsigned short port;
    const char* host;
    const char* resource;
  };
  // The resource stays as written: dot segments and percent escapes are not normalized, only the
  // fragment is cut, and a missing path becomes "/", so "?q" gives "/?q". Refused are a broken
  // escape, a raw blank or line break, which would split the request line, as well as user info,
  // host names and ports outside 1 to 65535.
  const Case cases[] = {
      {"http://127.0.0.1:3002/api/v1/x?a=b", "127.0.0.1", 3002, "127.0.0.1:3002", "/api/v1/x?a=b"},
      {"http://127.0.0.1", "127.0.0.1", 80, "127.0.0.1", "/"},
      {"http://127.0.0.1:8080?q", "127.0.0.1", 8080, "127.0.0.1:8080", "/?q"},
      {"http://127.0.0.1/p?", "127.0.0.1", 80, "127.0.0.1", "/p?"},
      {"http://[::1]:8080/p", "::1", 8080, "[::1]:8080", "/p"},
      {"http://127.0.0.1/a/../b/./c", "127.0.0.1", 80, "127.0.0.1", "/a/../b/./c"},
      {"http://127.0.0.1/p#frag", "127.0.0.1", 80, "127.0.0.1", "/p"},
      {"http://127.0.0.1/%41%2f?x=%20", "127.0.0.1", 80, "127.0.0.1", "/%41%2f?x=%20"},
      {"HTTP://127.0.0.1:3002/x", "127.0.0.1", 3002, "127.0.0.1:3002", "/x"},
      {"http://127.0.0.1/%4", nullptr, 0, "", ""},
      {"http://127.0.0.1/a b", nullptr, 0, "", ""},
      {"http://127.0.0.1/a\r\nX: y", nullptr, 0, "", ""},
      {"https://127.0.0.1/", nullptr, 0, "", ""},
      {"http://localhost:3002/", nullptr, 0, "", ""},
      {"http://user@127.0.0.1/", nullptr, 0, "", ""},
      {"http://127.0.0.1:0/", nullptr, 0, "", ""},
      {"http://127.0.0.1:65536/", nullptr, 0, "", ""},
      {"http://127.0.0.1:80x/", nullptr, 0, "", ""},
      {"http:///path", nullptr, 0, "", ""},
      {"not a url", nullptr, 0, "", ""},
  };
  for (const auto& c : cases) {
    // An empty proxy environment, so that a refusal in this table comes from the URL alone.
    const auto t = parse_target(c.url, ProxyEnv{});
    if (!c.address) {
      EXPECT_FALSE(t) << c.url;
      continue;
    }
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->endpoint.address().to_string(), c.address) << c.url;
    EXPECT_EQ(t->endpoint.port(), c.port) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->resource, c.resource) << c.url;
  }
}

TEST(TargetTest, AProxyFromTheEnvironmentTakesTheRequestUnlessExempt) {
  struct Case {
    bool configured;
    const char* no_proxy;
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {false, "", "http://127.0.0.1/", true},
      {true, "", "http://127.0.0.1/", false},
      {true, "*", "http://127.0.0.1/", true},
      {true, "example.com, 127.0.0.1 ", "http://127.0.0.1:9/", true},
      {true, "127.0.0.2", "http://127.0.0.1/", false},
      {true, "[::1]", "http://[::1]:9/", true},
      {true, "::1", "http://[::1]:9/", true},
  };
  for (const auto& c : cases) {
    const auto proxy = ProxyEnv::parse(c.configured, c.no_proxy);
    // No target means that the request is left to the proxy, so has_value is the same as going
    // direct.
    EXPECT_EQ(parse_target(c.url, proxy).has_value(), c.direct) << c.no_proxy << " " << c.url;
  }
}

TEST(TargetTest, FollowsEvery3xxBut304) {
  for (unsigned s : {300u, 301u, 302u, 303u, 305u, 307u, 308u, 399u}) {
    EXPECT_TRUE(is_followed_redirect(s)) << s;
  }
  // 299 and 400 sit just outside the range. 304 lies inside it but answers a conditional request
  // and points to no other place.
  for (unsigned s : {200u, 204u, 299u, 304u, 400u, 100u})
    EXPECT_FALSE(is_followed_redirect(s)) << s;
}

TEST(TargetTest, RedirectHops) {
  struct Case {
    const char* url;
    const char* method;
    unsigned status;
    const char* location;
    const char* next;  // null: the location cannot be resolved
    bool becomes_get;
    bool same_backend;  // followed
  };
  // Has a port, a two-part path and a query, so that relative locations show what they replace:
  // "c" gives /a/c and loses the query, while "?y" keeps /a/b and changes only the query.
  const char* base = "http://127.0.0.1:1/a/b?x";
  // The same backend means equal scheme, host and port, compared by meaning and not by spelling:
  // letter case does not matter, ":01" is port 1, and a missing port is the scheme's default. So
  // http to https on one address is a change of backend.
  const Case cases[] = {
      {base, "GET", 302, "c", "http://127.0.0.1:1/a/c", false, true},
      {base, "GET", 301, "?y", "http://127.0.0.1:1/a/b?y", false, true},
      {base, "GET", 307, " /d#frag\t", "http://127.0.0.1:1/d", false, true},
      {base, "GET", 302, "http://127.0.0.1:2/x", "http://127.0.0.1:2/x", false, false},
      {base, "GET", 302, "https://127.0.0.1:1/x", "https://127.0.0.1:1/x", false, false},
      {base, "GET", 302, "//other:1/x", "http://other:1/x", false, false},
      // The same address under a name is another backend as far as the gateway can tell.
      {base, "GET", 302, "http://localhost:1/x", "http://localhost:1/x", false, false},
      {base, "GET", 302, "http://127.0.0.2:1/x", "http://127.0.0.2:1/x", false, false},
      {base, "GET", 302, "http://127.0.0.1/x", "http://127.0.0.1/x", false, false},
      {base, "GET", 302, "HTTP://127.0.0.1:1/x", "HTTP://127.0.0.1:1/x", false, true},
      {base, "GET", 302, "http://127.0.0.1:01/x", "http://127.0.0.1:01/x", false, true},
      // A scheme's default port is the port whether it is written or not.
      {"http://127.0.0.1/a", "GET", 302, "http://127.0.0.1:80/b", "http://127.0.0.1:80/b", false,
       true},
      {"http://Example.test:80/a", "GET", 302, "//example.TEST/b", "http://example.TEST/b", false,
       true},
      {"http://127.0.0.1/a", "GET", 302, "https://127.0.0.1/b", "https://127.0.0.1/b", false,
       false},
      {base, "POST", 301, "/n", "http://127.0.0.1:1/n", true, true},
      {base, "POST", 302, "/n", "http://127.0.0.1:1/n", true, true},
      {base, "POST", 307, "/n", "http://127.0.0.1:1/n", false, true},
      {base, "POST", 308, "/n", "http://127.0.0.1:1/n", false, true},
      {base, "PUT", 303, "/n", "http://127.0.0.1:1/n", true, true},
      {base, "PUT", 302, "/n", "http://127.0.0.1:1/n", false, true},
      {base, "HEAD", 303, "/n", "http://127.0.0.1:1/n", false, true},
      {base, "GET", 302, "http://[bad", nullptr, false, false},
      {"not a url", "GET", 302, "/n", nullptr, false, false},
  };
  for (const auto& c : cases) {
    const auto hop = redirect_hop(c.url, c.method, c.status, c.location);
    // Nothing comes back when the location is malformed, and also when the URL it should be
    // resolved against is not one.
    if (!c.next) {
      EXPECT_FALSE(hop) << c.location;
      continue;
    }
    ASSERT_TRUE(hop) << c.location;
    EXPECT_EQ(hop->url, c.next) << c.location;
    // POST turns into GET on 301 and 302, and PUT does so on 303 but not on 302. 307 and 308 keep
    // the method, HEAD stays HEAD even on 303, and a GET reports false because nothing changes.
    EXPECT_EQ(hop->becomes_get, c.becomes_get) << c.method << " " << c.status;
    EXPECT_EQ(hop->same_backend, c.same_backend) << c.url << " -> " << c.location;
  }
}

TEST(TargetTest, ARedirectLeavesWithoutTheNamedQueryParameter) {
  // Parameter names are compared after percent decoding: "api%5Fkey" is api_key and goes, but
  // "api_key%3D" decodes to "api_key=" and stays. Empty pieces between ampersands are kept, so
  // "a=1&&api_key=k&" loses one piece of four and becomes "a=1&&". When no piece is left the
  // question mark goes too. Path and fragment are not searched.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:5173/x?api_key=k3y&page=2", "http://127.0.0.1:5173/x?page=2"},
      {"/x?page=2&api_key=k3y", "/x?page=2"},
      {"/x?a=1&api_key=k&b=2&api_key=again", "/x?a=1&b=2"},
      {"/x?api_key=k3y", "/x"},
      {"/x?api_key", "/x"},
      {"/x?api_key=k#api_key=shown", "/x#api_key=shown"},
      {"/x?api%5Fkey=k&api_key%3D=k&q=1", "/x?api_key%3D=k&q=1"},
      // Only that name, whole: everything else stays exactly as it was.
      {"/x?my_api_key=k&api_keys=2&API_KEY=3", "/x?my_api_key=k&api_keys=2&API_KEY=3"},
      {"/x?a=1&&b=%zz", "/x?a=1&&b=%zz"},
      {"/x?a=1&&api_key=k&", "/x?a=1&&"},
      {"/api_key=k/y", "/api_key=k/y"},
      {"", ""},
  };
  for (const auto& [location, expected] : cases) {
    EXPECT_EQ(without_query_param(location, "api_key"), expected) << location;
  }
}

}  // namespace
}  // namespace reelkeep
