/*
 * Checks the text helpers behind the service probes, mostly with tables of inputs and expected
 * results. The catalogue tests turn names typed by a user into service keys, ports and labels; the
 * text tests cover lower-casing, decoding, trimming, line splitting and shell quoting. The last
 * two tests read process ids and launchd listings, where malformed input has to give nullopt
 * instead of a wrong number.
 */
#include "proxy/services/text.hpp"

#include <gtest/gtest.h>

#include "proxy/services/catalogue.hpp"
#include "proxy/services/probe_parse.hpp"

namespace reelkeep {
namespace {

TEST(Catalogue, NamesAndAliases) {
  struct Case {
    std::string name;
    // nullopt means that the name must not be found.
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {"Core API", "core"},
      {"core api", "core"},
      {"API", "core"},
      {"  CoreAPI  ", "core"},
      {"emb", "embedding"},
      {"EMBEDDING", "embedding"},
      {"redis", "redis"},
      {"Glyphden Engine", "gde"},
      {"VLM", "gde"},
      {"glyphden-engine", std::nullopt},
      {"PG", "postgres"},
      {"Postgres", "postgres"},
      {"PostgreSQL", "postgres"},
      {"postgre", std::nullopt},
      {"psql", std::nullopt},
      {"gd", "glyphden"},
      {"chat", "llama"},
      {"LLaMA", "llama"},
      {"Proxy", "proxy"},
      {"worker", "worker"},
      {"WOR\u212AER", "worker"},  // KELVIN SIGN lower-cases to k
      {"Qdrant", "qdrant"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"core\t", std::nullopt},
      {"core\u00a0", std::nullopt},  // only U+0020 is removed
      {"cor", std::nullopt},
      {"cores", std::nullopt},
  };
  for (const auto& c : cases) {
    // Outer spaces and letter case do not matter, but the rest must match a whole name: "cor" and
    // "cores" both fail beside "core".
    auto def = svc_def(c.name);
    if (!c.key) {
      EXPECT_FALSE(def) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(def) << c.name;
    EXPECT_EQ(def->key, *c.key) << c.name;
  }
}

TEST(Catalogue, PortsAndLabels) {
  const std::tuple<std::string_view, std::uint16_t, std::string_view> entries[] = {
      {"core", 3002, "com.reelkeep.server"},         {"embedding", 11436, "com.reelkeep.embedding"},
      {"redis", 6379, "com.reelkeep.redis"},         {"gde", 8082, "com.reelkeep.glyphdenengine"},
      {"postgres", 5432, "com.reelkeep.postgresql"}, {"glyphden", 11438, "com.reelkeep.glyphden"},
      {"llama", 8080, "com.reelkeep.chat-llamacpp"}, {"proxy", 8888, "com.reelkeep.proxy"},
      {"worker", 0, "com.reelkeep.worker"},          {"qdrant", 6333, "com.reelkeep.qdrant"},
  };
  for (const auto& [key, port, label] : entries) {
    // Looking entries up by key also proves that each key listed here is accepted as a name.
    auto def = svc_def(key);
    ASSERT_TRUE(def) << key;
    EXPECT_EQ(def->port, port) << key;
    EXPECT_EQ(def->label, label) << key;
  }
}

TEST(Text, UnicodeLowerCasing) {
  // In "ΣΊΣΥΦΟΣ" the first two sigmas become σ and the last one ς. The final input is split into
  // two literals because B is a hex digit and would otherwise be read as part of the \xff escape;
  // the invalid byte becomes U+FFFD and the B after it is still lower-cased.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},    // final sigma at the end of the word only
      {"ΟΔΟΣ ΕΝΑ", "οδος ενα"},  // and before a space
      {"Σ", "σ"},                // alone it is not final
      {"İ", "i\u0307"},          // one character becomes two
      {"ПРИВЕТ Мир", "привет мир"},
      {"ＡＢＣ", "ａｂｃ"},
      {"\u212A", "k"},
      {"日本語", "日本語"},
      {"a\xff"
       "B",
       "a\uFFFDb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

TEST(Text, LossyDecodingTrimmingAndLines) {
  EXPECT_EQ(utf8_lossy("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  // C3 needs a continuation byte and "(" is not one, so C3 alone is replaced and the bracket
  // stays.
  EXPECT_EQ(utf8_lossy("a\xC3(b"), "a\uFFFD(b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");                  // a cut sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid
  EXPECT_EQ(utf8_lossy("\uFFFD"), "\uFFFD");

  EXPECT_EQ(trim_unicode("  1234\n\n"), "1234");
  // No-break space, ideographic space and line separator are trimmed here, unlike in service
  // names; the space inside stays.
  EXPECT_EQ(trim_unicode("\u00a0\u3000x y\u2028"), "x y");
  EXPECT_EQ(trim_unicode(" \t\r\n"), "");

  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\r\nb\nc"), (Lines{"a", "b", "c"}));
  // An empty line in the middle is kept, but the newline at the end does not start another line.
  EXPECT_EQ(split_lines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), Lines{});
  // A carriage return is dropped only as part of CR LF; without the line feed it belongs to the
  // text.
  EXPECT_EQ(split_lines("x\r"), Lines{"x\r"});
}

TEST(Text, ShellWords) {
  EXPECT_EQ(shell_word("/opt/homebrew/bin/redis-cli"), "/opt/homebrew/bin/redis-cli");
  EXPECT_EQ(shell_word("/a b/c"), "'/a b/c'");
  // Inside single quotes the shell expands nothing, so the dollar sign, backquotes and newline
  // pass through unchanged.
  EXPECT_EQ(shell_word("/x;rm -rf $HOME`id`|&\n"), "'/x;rm -rf $HOME`id`|&\n'");
  // A quote cannot stand inside single quotes, so the word is closed, an escaped quote added, and
  // the word opened again.
  EXPECT_EQ(shell_word("/it's"), "'/it'\\''s'");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(shell_word(""), "''");
}

TEST(ProbeParse, ProcessIds) {
  // One sign and then digits up to the end, with no spaces. Both int64 limits are accepted, and
  // one above the maximum gives nullopt instead of wrapping round.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_pid(text), pid) << text;
}

TEST(ProbeParse, LaunchdListing) {
  // Mixes tabs, runs of spaces, CR LF endings, a line with too few columns and a last line without
  // a newline.
  const std::string listing =
      "PID\tStatus\tLabel\r\n"
      "-\t0\tcom.reelkeep.redis\n"
      "512\t0\tcom.reelkeep.redis\n"
      "613\t-9\tcom.reelkeep.server\r\n"
      "short line\n"
      "  700   0   com.reelkeep.qdrant  \n"
      "800\t0\tcom.reelkeep.last";
  // The first redis line has "-" for its pid, so the later line with 512 is not considered.
  EXPECT_EQ(launchd_pid_in(listing, "com.reelkeep.redis"), std::nullopt);  // first line decides
  EXPECT_EQ(launchd_pid_in(listing, "com.reelkeep.server"), 613);
  EXPECT_EQ(launchd_pid_in(listing, "COM.reelkeep.server"), std::nullopt);
  EXPECT_EQ(launchd_pid_in(listing, "com.reelkeep.qdrant"), 700);
  EXPECT_EQ(launchd_pid_in(listing, "com.reelkeep.last"), 800);
  // The heading has "Label" in the label column, but "PID" is not a number.
  EXPECT_EQ(launchd_pid_in(listing, "Label"), std::nullopt);
  EXPECT_EQ(launchd_pid_in("", "com.reelkeep.server"), std::nullopt);

  // Searching by pid passes over the "-" line and finds the second redis line.
  EXPECT_EQ(launchd_label_in(listing, 512), "com.reelkeep.redis");
  EXPECT_EQ(launchd_label_in(listing, 613), "com.reelkeep.server");
  EXPECT_EQ(launchd_label_in(listing, 700), "com.reelkeep.qdrant");
  EXPECT_EQ(launchd_label_in(listing, 1), std::nullopt);
  EXPECT_EQ(launchd_label_in("", 512), std::nullopt);
}

}  // namespace
}  // namespace reelkeep
