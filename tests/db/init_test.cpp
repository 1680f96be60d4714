/*
 * Checks what init_db leaves behind on a first start, on a repeated start and on stores in an
 * older or altered state. Each test points the program at a temporary directory, runs init_db with
 * standard error captured, and inspects the database, the password file and the file modes from
 * outside. The banner, the password file and the stored hash belong together: when the default
 * user is created all must agree, and otherwise none may change. The last tests cover how the
 * database path is chosen and what happens when it cannot be used.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "db/database.hpp"
#include "db/temp_store.hpp"
#include "db/users.hpp"

namespace reelkeep {
namespace {

using test::RawDb;
using test::TempStore;

// A file that cannot be opened reads as an empty string, which generated_password then reports as
// a failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs init_db and returns what it wrote to standard error.
std::string init_capturing_stderr() {
  // Capturing covers only the init_db call. An empty result means that no default user was
  // announced, which the tests use as the sign of an unchanged store.
  testing::internal::CaptureStderr();
  auto result = init_db();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.ok()) << result.error();
  return err;
}

// Reads the row over a connection of its own, so the check does not go through the code being
// tested.
std::string stored_hash(const TempStore& store) {
  return RawDb(store.db_file()).value("SELECT password_hash FROM app_users WHERE id = 'demo'");
}

// The file holds the password and one closing newline, which is not part of the password and must
// be cut off before verifying.
std::string generated_password(const TempStore& store) {
  auto text = read_file(store.data_dir() / DEFAULT_PASSWORD_FILE_NAME);
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  return text.substr(0, text.size() - 1);
}

TEST(InitDb, FreshFileGetsSchemaWalAndDefaultUser) {
  TempStore store;
  const std::string banner = init_capturing_stderr();

  RawDb db(store.db_file());
  EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
  // Sorting by rowid lists the objects in the order they were created. SQLite's own objects are
  // left out by their name prefix.
  EXPECT_EQ(
      db.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      (std::vector<std::string>{"search_history", "bookmarks", "video_marks", "app_users",
                                "idx_search_history_sort", "idx_bookmarks_created",
                                "idx_video_marks_file"}));
  // Column name, declared type, NOT NULL, default and primary key of every table.
  auto columns = [&db](const std::string& table) {
    // One string describes one column: "id TEXT 0 - 1" is a nullable TEXT column without a default
    // that is the first primary key column. notnull is quoted because it is also an SQL keyword,
    // and coalesce is needed because a NULL default would turn the whole string into NULL.
    return db.column(
        "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
        "coalesce(dflt_value, '-') || ' ' || pk FROM pragma_table_info('" +
        table + "')");
  };
  EXPECT_EQ(columns("search_history"),
            (std::vector<std::string>{"id TEXT 0 - 1", "query TEXT 1 - 0", "title TEXT 1 - 0",
                                      "chat_state TEXT 0 - 0", "mode TEXT 0 'keyword' 0",
                                      "pinned INTEGER 0 0 0", "created_at TEXT 0 datetime('now') 0",
                                      "updated_at TEXT 0 datetime('now') 0"}));
  EXPECT_EQ(
      columns("bookmarks"),
      (std::vector<std::string>{"id INTEGER 0 - 1", "label TEXT 1 - 0", "history_id TEXT 0 - 0",
                                "created_at TEXT 0 datetime('now') 0"}));
  EXPECT_EQ(columns("video_marks"),
            (std::vector<std::string>{"id INTEGER 0 - 1", "file_uuid TEXT 1 - 0", "tag TEXT 1 - 0",
                                      "start_frame INTEGER 1 - 0", "end_frame INTEGER 0 - 0",
                                      "note TEXT 0 - 0", "created_at TEXT 0 datetime('now') 0"}));
  EXPECT_EQ(columns("app_users"),
            (std::vector<std::string>{"id TEXT 0 - 1", "username TEXT 1 - 0",
                                      "password_hash TEXT 0 - 0", "display_name TEXT 0 - 0",
                                      "role TEXT 0 'user' 0", "created_at TEXT 0 datetime('now') 0",
                                      "updated_at TEXT 0 datetime('now') 0"}));
  // SQLite creates sqlite_sequence only once a table uses AUTOINCREMENT, so its presence shows
  // that deleted integer ids are not handed out again.
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
  EXPECT_EQ(db.value("SELECT username || '|' || display_name || '|' || role FROM app_users"),
            "demo|Demo User|admin");

  // The generated password lives only in an owner-only file that the banner names.
  const auto password_file = store.data_dir() / DEFAULT_PASSWORD_FILE_NAME;
  struct stat st {};
  ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string password = generated_password(store);
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{16,}")));
  // The whole banner is compared, so any added or changed line fails here.
  EXPECT_EQ(banner, fmt::format("========================================\n"
                                "Default user created:\n"
                                "  Username: demo\n"
                                "  Password: written to {} (readable by its owner only)\n"
                                "========================================\n",
                                password_file.string()));
  EXPECT_EQ(banner.find(password), std::string::npos);

  // Argon2id, version 19, the fixed costs, a 16-byte salt and a 32-byte hash (unpadded Base64).
  EXPECT_TRUE(std::regex_match(
      stored_hash(store),
      std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")));

  // The result has two layers: the outer one fails when the store cannot be read, the inner one is
  // empty when the name or password does not match.
  auto user = verify_user("demo", password);
  ASSERT_TRUE(user.ok()) << user.error();
  ASSERT_TRUE(user->has_value());
  EXPECT_EQ((*user)->id, "demo");
  EXPECT_EQ((*user)->display_name, "Demo User");
  EXPECT_EQ((*user)->role, "admin");
}

// Hashes are salted, so even hashing the same password again would change the stored text. An
// equal hash therefore shows that the user was left alone.
TEST(InitDb, SecondStartChangesNothing) {
  TempStore store;
  init_capturing_stderr();
  RawDb(store.db_file()).exec("INSERT INTO bookmarks (label) VALUES ('kept')");
  const auto hash = stored_hash(store);
  const auto password = generated_password(store);

  EXPECT_EQ(init_capturing_stderr(), "");
  EXPECT_EQ(stored_hash(store), hash);
  EXPECT_EQ(generated_password(store), password);
  EXPECT_EQ(RawDb(store.db_file()).value("SELECT label FROM bookmarks"), "kept");
}

// The old table has no password_hash column and its demo user has the role 'user'. init_db adds
// the column, finds the demo user without a hash, and creates it anew with a generated password
// and the role 'admin'.
TEST(InitDb, OldUsersTableGainsPasswordColumn) {
  TempStore store;
  std::filesystem::create_directories(store.data_dir());
  RawDb(store.db_file())
      .exec(
          "CREATE TABLE app_users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, "
          "display_name TEXT, role TEXT DEFAULT 'user', created_at TEXT, updated_at TEXT);"
          "INSERT INTO app_users (id, username, role) VALUES ('demo', 'demo', 'user');");

  EXPECT_NE(init_capturing_stderr(), "");
  auto user = verify_user("demo", generated_password(store));
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_EQ((*user)->role, "admin");
}

TEST(InitDb, ClearedHashRecreatesUserWithNewPassword) {
  // NULL and the empty string both count as having no password, so clearing the hash either way
  // makes the next start generate a new one.
  for (const char* cleared : {"NULL", "''"}) {
    SCOPED_TRACE(cleared);
    TempStore store;
    init_capturing_stderr();
    const auto old_password = generated_password(store);
    RawDb(store.db_file()).exec(std::string("UPDATE app_users SET password_hash = ") + cleared);

    EXPECT_NE(init_capturing_stderr().find("Default user created:"), std::string::npos);
    const auto new_password = generated_password(store);
    EXPECT_NE(new_password, old_password);
    EXPECT_TRUE(verify_user("demo", new_password)->has_value());
    // The outer result is still a success here: the old password is simply refused.
    EXPECT_FALSE(verify_user("demo", old_password)->has_value());
  }
}

TEST(InitDb, PasswordFromEnvironmentIsNeverShown) {
  TempStore store{{{"REELKEEP_DEFAULT_PASSWORD", "correct horse"}}};
  // A file left from an earlier generated password must not outlive it.
  std::filesystem::create_directories(store.data_dir());
  std::ofstream(store.data_dir() / DEFAULT_PASSWORD_FILE_NAME) << "stale\n";

  const auto banner = init_capturing_stderr();
  // The banner names the variable as the source, so the password is neither printed nor written to
  // a file.
  EXPECT_NE(banner.find("  Password: taken from REELKEEP_DEFAULT_PASSWORD\n"), std::string::npos);
  EXPECT_EQ(banner.find("correct horse"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(store.data_dir() / DEFAULT_PASSWORD_FILE_NAME));
  EXPECT_TRUE(verify_user("demo", "correct horse")->has_value());
}

TEST(InitDb, EmptyEnvironmentPasswordMeansGenerated) {
  TempStore store{{{"REELKEEP_DEFAULT_PASSWORD", ""}}};
  // An empty variable is treated as unset: the banner points to the password file, and the
  // password found there verifies.
  EXPECT_NE(init_capturing_stderr().find("  Password: written to "), std::string::npos);
  EXPECT_TRUE(verify_user("demo", generated_password(store))->has_value());
}

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. If stat fails, the
// zeroed struct gives 0, which matches none of the modes expected here.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sets the process's file creation mask for one test.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one, so a single call both applies and saves it.
  // The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would restore the saved mask a second time, possibly after another scope has set its
  // own.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The store holds password hashes: nobody but its owner may read it, however it came to be.
TEST(InitDb, StoreIsItsOwnersAlone) {
  // Under mask 022 new directories usually get 0755 and new files 0644, so the 0700 and 0600 below
  // must come from the store code and not from a strict environment.
  ScopedUmask usual(022);
  {
    TempStore store;
    init_capturing_stderr();  // keeps its connection open: the -wal and -shm files exist
    EXPECT_EQ(mode_of(store.data_dir()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(store.db_file().string() + suffix), 0600u) << suffix;
    }
  }
  {
    // A store left open to everyone by an earlier start is tightened.
    TempStore store;
    std::filesystem::create_directories(store.data_dir());
    ::chmod(store.data_dir().c_str(), 0755);
    // This connection stays open through the init_db call. SQLite removes the -wal and -shm files
    // when the last connection closes, and there would be nothing left to tighten.
    RawDb raw(store.db_file());
    raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      // ASSERT here also proves that all three files exist before init_db runs.
      ASSERT_EQ(::chmod((store.db_file().string() + suffix).c_str(), 0644), 0) << suffix;
    }
    init_capturing_stderr();
    EXPECT_EQ(mode_of(store.data_dir()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(store.db_file().string() + suffix), 0600u) << suffix;
    }
  }
}

TEST(DbPath, DefaultsUnderHomeAndCreatesDirectories) {
  ScopedUmask usual(022);
  TempStore base;
  {
    ScopedEnv env({{"HOME", (base.root() / "home").string()}});
    // db_path does more than compute a name: it creates the missing directories, parents included,
    // so the path can be opened right away.
    auto path = db_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, base.root() / "home/reelkeep_studio/data/users/demo.sqlite");
    EXPECT_TRUE(std::filesystem::is_directory(path->parent_path()));
    // Every directory made for the store is its owner's alone.
    for (const char* dir : {"home", "home/reelkeep_studio", "home/reelkeep_studio/data",
                            "home/reelkeep_studio/data/users"}) {
      // Parents made along the way count too: with mask 022 they would otherwise come out as 0755.
      EXPECT_EQ(mode_of(base.root() / dir), 0700u) << dir;
    }
  }
  {
    ScopedEnv env({{"REELKEEP_DATA_DIR", (base.root() / "a/b/c").string()}});
    auto path = db_path();
    ASSERT_TRUE(path.ok());
    // REELKEEP_DATA_DIR is the directory itself: demo.sqlite goes straight into it, without the
    // reelkeep_studio/data/users part used under HOME.
    EXPECT_EQ(*path, base.root() / "a/b/c/demo.sqlite");
    EXPECT_TRUE(std::filesystem::is_directory(base.root() / "a/b/c"));
  }
  {
    // Empty counts as unset: the database never lands in the working directory.
    ScopedEnv env({{"REELKEEP_DATA_DIR", ""}, {"HOME", (base.root() / "home2").string()}});
    auto path = db_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, base.root() / "home2/reelkeep_studio/data/users/demo.sqlite");
  }
}

TEST(InitDb, UnusableDataDirectoryFailsToOpen) {
  TempStore base;
  // A regular file stands where a parent directory is needed, so creating the data directory must
  // fail.
  std::ofstream(base.root() / "plain-file") << "x";
  ScopedEnv env({{"REELKEEP_DATA_DIR", (base.root() / "plain-file/data").string()}});

  auto init = init_db();
  ASSERT_FALSE(init.ok());
  EXPECT_TRUE(init.error().starts_with("Failed to open db: ")) << init.error();
  auto user = verify_user("demo", "x");
  // verify_user reports an error here rather than an empty user, so a store that cannot be opened
  // is not mistaken for a wrong password. The login handler relies on this difference to answer
  // 500 instead of 401.
  ASSERT_FALSE(user.ok());
  EXPECT_TRUE(user.error().starts_with("Failed to open db: ")) << user.error();
}

}  // namespace
}  // namespace reelkeep
