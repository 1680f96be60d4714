// The settings table against README.md and the sources, and the checks start-up runs before it
// creates anything.
#include "proxy/app/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "proxy/app/startup.hpp"
#include "proxy/runtime/config.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep::test {
namespace {

namespace fs = std::filesystem;

// Checks the settings table against the two places that can drift from it, the README and the
// source text, and then checks the warnings and messages that users get for bad settings. The
// first two tests read files under REELKEEP_SOURCE_DIR, so they need the source tree at run time.
// The others put variables in the environment through ScopedEnv, read the configuration and
// compare the resulting lines word for word. The ScopedEnv has to be alive before the
// configuration is read, because that is where the variables are looked up.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string trimmed(std::string_view s) {
  // Only spaces are trimmed, not tabs or carriage returns. For " a b " first is 1 and the last
  // non-space is 3, so 3 - 1 + 1 = 3 characters, "a b", are kept.
  const auto first = s.find_first_not_of(' ');
  // An empty or all-space cell has no first character to count from and gives an empty string.
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

// The rows of the first table under "## Configuration" in README.md, each cell without its
// `code` marks.
std::vector<std::vector<std::string>> readme_configuration_table() {
  std::istringstream readme(read_text(fs::path(REELKEEP_SOURCE_DIR) / "README.md"));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool in_section = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) {
      // The next second-level heading closes the section. A "### " heading does not match the
      // prefix, so subsections still belong to it.
      if (in_section) break;
      // The whole line must match. If the heading is renamed, no rows are collected and the row
      // count comparison in the test fails.
      in_section = line == "## Configuration";
      continue;
    }
    if (!in_section) continue;
    if (!line.starts_with("|")) {
      if (!rows.empty()) break;  // the table has ended
      continue;
    }
    std::vector<std::string> cells;
    std::string_view rest(line);
    // Drops the leading bar so that each later bar closes a cell: "| `A` | b | c |" gives "A", "b"
    // and "c". Text after the last bar is not kept, so a row needs its closing bar, and a bar
    // inside a cell would split it in two.
    rest.remove_prefix(1);
    for (auto bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
      std::string cell = trimmed(rest.substr(0, bar));
      std::erase(cell, '`');
      cells.push_back(std::move(cell));
      rest.remove_prefix(bar + 1);
    }
    rows.push_back(std::move(cells));
  }
  // The header row and the line under it.
  if (rows.size() >= 2) rows.erase(rows.begin(), rows.begin() + 2);
  return rows;
}

TEST(Settings, ReadmeTableIsTheSettingsTable) {
  const auto readme = readme_configuration_table();
  const auto table = settings_table();
  // Stops the test here on a mismatch, since the loop below indexes the README rows by the table's
  // size. Rows are compared by position, so the order must agree as well.
  ASSERT_EQ(readme.size(), table.size()) << "README.md's configuration table has other rows";
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Guards the three cell accesses that follow: name, meaning and fallback.
    ASSERT_EQ(readme[i].size(), 3u) << "row " << i;
    EXPECT_EQ(readme[i][0], table[i].name) << "row " << i;
    EXPECT_EQ(readme[i][1], table[i].meaning) << table[i].name;
    EXPECT_EQ(readme[i][2], table[i].fallback) << table[i].name;
  }
}

// Every variable the sources look up by name is in the table, so that `--help` and the README
// cannot leave one out.
TEST(Settings, EveryVariableTheSourcesReadIsListed) {
  std::set<std::string> listed;
  for (const auto& s : settings_table()) listed.emplace(s.name);
  // The name must be a string literal directly after the parenthesis; it is captured as group 1.
  // `env_var("SERVE_STATIC")` yields SERVE_STATIC, while a name passed through a variable is not
  // seen.
  const std::regex lookup(R"re((?:env_var|env_flag|beside_executable|getenv)\("([A-Za-z_]+)")re");
  std::set<std::string> found;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(REELKEEP_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    // Kept in a named variable because the regex iterator and its matches point into this string
    // during the loop.
    const auto text = read_text(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it) {
      found.insert((*it)[1]);
      EXPECT_TRUE(listed.contains((*it)[1])) << (*it)[1] << " in " << entry.path();
    }
  }
  EXPECT_TRUE(found.contains("REELKEEP_FFMPEG_JOBS"));  // the scan sees the lookups
  EXPECT_TRUE(found.contains("REELKEEP_API_KEY_FILE"));
}

// Runs the start-up checks with exactly `env`.
SettingsCheck checked(std::map<std::string, std::string> env) {
  // Stays alive until the return expression has been evaluated, so both the reading and the
  // checking happen under `env`.
  ScopedEnv scoped(std::move(env));
  return check_settings(read_startup_config());
}

// Ends every line with a newline, so no warnings give "" and an exact comparison also proves how
// many lines there were.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(Settings, FlagsWrittenAsOffCountAsSetWithOneWarning) {
  TempDir home;
  // Each value with whether it should warn. "No" and "OFF" show that case does not matter,
  // "offline" that the whole word counts and not its beginning, and the empty value is a plain way
  // to switch a flag on.
  const std::pair<std::string, bool> cases[] = {
      {"0", true},  {"false", true}, {"No", true},   {"OFF", true},
      {"1", false}, {"", false},     {"yes", false}, {"offline", false},
  };
  for (const auto& [value, warns] : cases) {
    for (const std::string& flag :
         std::vector<std::string>{"SERVE_STATIC", "REELKEEP_WEB_SERVER", "PROXY_TO_VITE"}) {
      ScopedEnv scoped({{flag, value},
                        {"HOME", home.str()},
                        {"TAURI_DIST_DIR", home.str()},
                        {"REELKEEP_DATA_DIR", home.str()}});
      const auto config = read_startup_config();
      // Present means on, whatever the value.
      if (flag == "REELKEEP_WEB_SERVER") EXPECT_TRUE(config.state.web_server);
      if (flag == "PROXY_TO_VITE") EXPECT_TRUE(config.state.proxy_to_vite);
      // REELKEEP_WEB_SERVER turns on static serving too, so only PROXY_TO_VITE is exempt from this
      // check.
      EXPECT_TRUE(config.state.serve_static || flag == "PROXY_TO_VITE");
      const auto warnings = check_settings(config).warnings;
      const auto text = joined(warnings);
      if (!warns) {
        EXPECT_EQ(text.find("counts as set"), std::string::npos) << flag << "=" << value;
        continue;
      }
      // Counts only the matching lines: the dist directory here is an empty home without
      // index.html, which can bring a warning of its own.
      ASSERT_EQ(std::count_if(warnings.begin(), warnings.end(),
                              [](const auto& l) { return l.find("counts as set") != l.npos; }),
                1)
          << text;
      EXPECT_NE(text.find(fmt::format("[proxy] {}={} counts as set", flag, value)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(fmt::format("Unset {} to turn it off.", flag)), std::string::npos)
          << text;
    }
  }
}

TEST(Settings, DataDirectory) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto default_dir = home / "reelkeep_studio/data/users";
  write_file(dir.path() / "file", "x");

  // Empty counts as unset, and says so.
  auto empty = checked({{"HOME", home.string()}, {"REELKEEP_DATA_DIR", ""}});
  EXPECT_EQ(empty.data_dir, default_dir);
  EXPECT_EQ(joined(empty.warnings),
            fmt::format("[proxy] REELKEEP_DATA_DIR is empty: treated as unset, so the database "
                        "goes to the default data directory {}\n",
                        default_dir.string()));

  // A directory still to be made is fine; checking makes nothing.
  auto fresh = checked({{"HOME", home.string()}});
  EXPECT_EQ(fresh.data_dir, default_dir);
  EXPECT_TRUE(fresh.warnings.empty()) << joined(fresh.warnings);
  EXPECT_FALSE(fs::exists(home));

  // A file in the way: the line names the variable, the path and what it means.
  for (const auto& bad : {dir.path() / "file", dir.path() / "file/sub/dir"}) {
    // Tried with the file itself as the data directory and with a path two levels below it; both
    // must be refused in the same way.
    auto result = checked({{"HOME", home.string()}, {"REELKEEP_DATA_DIR", bad.string()}});
    EXPECT_FALSE(result.data_dir);
    ASSERT_EQ(result.warnings.size(), 1u) << joined(result.warnings);
    const auto& line = result.warnings[0];
    EXPECT_TRUE(line.starts_with(
        fmt::format("[proxy] REELKEEP_DATA_DIR={} cannot hold the database: ", bad.string())))
        << line;
    EXPECT_NE(line.find("not a directory"), std::string::npos) << line;
    EXPECT_NE(line.find("login, search history, bookmarks and video marks will answer 500"),
              std::string::npos)
        << line;
  }
  // Here the obstacle is HOME itself. The message gives the full default path first and then the
  // file that blocks it.
  auto under_file = checked({{"HOME", (dir.path() / "file").string()}});
  ASSERT_EQ(under_file.warnings.size(), 1u);
  EXPECT_TRUE(under_file.warnings[0].starts_with(
      fmt::format("[proxy] The data directory {}/reelkeep_studio/data/users (REELKEEP_DATA_DIR "
                  "unset: the default under HOME) cannot hold the database: {} is not a directory",
                  (dir.path() / "file").string(), (dir.path() / "file").string())))
      << under_file.warnings[0];
}

TEST(Settings, WebInterfaceFilesWhenServed) {
  TempDir dir;
  write_file(dir.path() / "dist/index.html", "<html>");
  fs::create_directories(dir.path() / "empty");
  std::map<std::string, std::string> base = {{"HOME", dir.str()}, {"REELKEEP_DATA_DIR", dir.str()}};
  auto with = [&base](std::map<std::string, std::string> more) {
    // insert leaves existing keys alone, so a value in `more` wins over the same key in `base`.
    more.insert(base.begin(), base.end());
    return joined(checked(std::move(more)).warnings);
  };
  const auto missing = (dir.path() / "missing").string();
  EXPECT_EQ(with({{"SERVE_STATIC", ""}, {"TAURI_DIST_DIR", missing}}),
            fmt::format("[proxy] SERVE_STATIC serves the web interface's files, but there is no "
                        "directory at TAURI_DIST_DIR={}: every page will answer 500 \"Dist "
                        "directory not found\". Build the web interface and set TAURI_DIST_DIR "
                        "to its dist directory.\n",
                        missing));
  // An empty TAURI_DIST_DIR is reported as a set value with nothing after the equals sign, unlike
  // an empty REELKEEP_DATA_DIR, which counts as unset.
  EXPECT_NE(with({{"REELKEEP_WEB_SERVER", ""}, {"TAURI_DIST_DIR", ""}})
                .find("[proxy] REELKEEP_WEB_SERVER serves the web interface's files, but there "
                      "is no directory at TAURI_DIST_DIR="),
            std::string::npos);
  EXPECT_NE(with({{"SERVE_STATIC", ""}, {"TAURI_DIST_DIR", (dir.path() / "empty").string()}})
                .find("holds no index.html: / and every page path will answer 404"),
            std::string::npos);
  // Without the executable's Resources/dist, the default is named with where it comes from.
  EXPECT_NE(with({{"SERVE_STATIC", ""}})
                .find("(TAURI_DIST_DIR unset: Resources/dist three "
                      "levels above the executable)"),
            std::string::npos);
  // Nothing to say: the files are there, not served, or the dev server answers the pages.
  EXPECT_EQ(with({{"SERVE_STATIC", ""}, {"TAURI_DIST_DIR", (dir.path() / "dist").string()}}), "");
  // Neither serving flag is present, so the missing directory does not matter.
  EXPECT_EQ(with({{"TAURI_DIST_DIR", missing}}), "");
  EXPECT_EQ(with({{"SERVE_STATIC", ""}, {"PROXY_TO_VITE", ""}, {"TAURI_DIST_DIR", missing}}), "");
}

TEST(Settings, FfmpegJobLimitThatIsNotANumber) {
  TempDir dir;
  // Zero, a word, a sign, an empty value and digits with a trailing letter are all refused. The
  // empty value warns too and does not pass as unset.
  for (const std::string& value : std::vector<std::string>{"0", "two", "-1", "", "3x"}) {
    auto text = joined(checked({{"HOME", dir.str()},
                                {"REELKEEP_DATA_DIR", dir.str()},
                                {"REELKEEP_FFMPEG_JOBS", value}})
                           .warnings);
    // Compared as a prefix that ends just before the limit in force, so the test does not depend
    // on that number.
    EXPECT_TRUE(text.starts_with(fmt::format(
        "[proxy] REELKEEP_FFMPEG_JOBS={} is not a whole number above 0: ffmpeg runs are limited "
        "to ",
        value)))
        << text;
  }
  // What the limit itself takes is no warning: leading zeros, more than nine digits.
  for (const std::string& value : std::vector<std::string>{"3", "0000000004", "10000000000"}) {
    EXPECT_TRUE(checked({{"HOME", dir.str()},
                         {"REELKEEP_DATA_DIR", dir.str()},
                         {"REELKEEP_FFMPEG_JOBS", value}})
                    .warnings.empty())
        << value;
  }
}

TEST(Settings, BindFailureSaysWhatToChange) {
  const std::string prefix = "[proxy] Failed to bind ";
  // `address` and `error` are passed to the function, while `env` supplies what it looks up
  // itself. `hint` is the expected text after the fixed sentence, or just its beginning.
  struct Case {
    std::map<std::string, std::string> env;
    std::string address, error, hint;
  };
  const Case cases[] = {
      {{{"PROXY_BIND_ADDR", "127.0.0.1:8888"}},
       "127.0.0.1:8888",
       "Address already in use",
       "Another process holds port 8888 (`lsof -nP -iTCP:8888 -sTCP:LISTEN` names it): stop it, "
       "or pick another port with PROXY_BIND_ADDR, e.g. PROXY_BIND_ADDR=127.0.0.1:8889."},
      {{},
       "127.0.0.1:8888",
       "Address already in use",
       "PROXY_BIND_ADDR is unset, so this is the default address. Another process holds port "
       "8888"},
      {{{"PROXY_BIND_ADDR", "127.0.0.1"}},
       "127.0.0.1",
       "missing port (expected host:port)",
       "Set PROXY_BIND_ADDR to host:port or [IPv6]:port with a port of 0 to 65535, e.g. "
       "127.0.0.1:8888."},
      {{{"PROXY_BIND_ADDR", "0.0.0.0:80"}},
       "0.0.0.0:80",
       "Permission denied",
       "Ports below 1024 need privileges: pick a port of 1024 or above with PROXY_BIND_ADDR, "
       "e.g. PROXY_BIND_ADDR=0.0.0.0:8888."},
      {{{"PROXY_BIND_ADDR", "no-such-host.invalid:8888"}},
       "no-such-host.invalid:8888",
       "could not resolve to any address",
       "The host name no-such-host.invalid does not resolve: set PROXY_BIND_ADDR to an address, "
       "e.g. 127.0.0.1:8888."},
  };
  for (const auto& c : cases) {
    // An empty map gives the case where PROXY_BIND_ADDR is unset; the same address and error then
    // get a different hint.
    ScopedEnv scoped(c.env);
    const auto line = bind_failure_line(c.address, c.error);
    // A prefix match, because the hint of the unset case stops in the middle of a sentence.
    EXPECT_TRUE(line.starts_with(
        fmt::format("[proxy] Failed to bind {}: {}. Proxy will not be available. {}", c.address,
                    c.error, c.hint)))
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace reelkeep::test
