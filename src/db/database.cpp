/*
 * Sets up the SQLite user store at start-up and opens connections to it afterwards. init_db finds
 * and creates the directory, tightens permissions, opens the file, applies the schema and makes
 * sure the default user has a password, then parks its connection in DB_CONN. get_conn repeats
 * just the path lookup and the opening, so the tables exist for its callers only once init_db has
 * run. Failures, including exceptions from the random source, come back as DbStatus or DbResult
 * texts.
 */
#include "db/database.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "db/secure_random.hpp"
#include "proxy/runtime/config.hpp"

namespace reelkeep {

namespace {

// Runs at every start, so each statement must tolerate an existing object. IF NOT EXISTS skips a
// table that is already there, whatever its columns: a column added here reaches older databases
// only through an ALTER TABLE in init_db, as password_hash does.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS search_history (
    id TEXT PRIMARY KEY,
    query TEXT NOT NULL,
    title TEXT NOT NULL,
    chat_state TEXT,
    mode TEXT DEFAULT 'keyword',
    pinned INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS bookmarks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    history_id TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS video_marks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_uuid TEXT NOT NULL,
    tag TEXT NOT NULL,
    start_frame INTEGER NOT NULL,
    end_frame INTEGER,
    note TEXT,
    created_at TEXT DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS app_users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    display_name TEXT,
    role TEXT DEFAULT 'user',
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_search_history_sort ON search_history(pinned DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_bookmarks_created ON bookmarks(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_video_marks_file ON video_marks(file_uuid);
)sql";

// Keeps the start-up connection open for the life of the process.
struct DbConnSlot {
  // With WAL, SQLite checkpoints and removes the -wal file when the last connection closes.
  // Holding this one open spares the short-lived connections of get_conn that work.
  std::mutex mutex;
  Connection conn;
};
DbConnSlot DB_CONN;

// An empty HOME counts as unset, and the user database is asked instead.
std::optional<std::string> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into buf, hence the copy into a string before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

// The store holds password hashes: its directory and files are its owner's alone.
constexpr mode_t PRIVATE_DIR_MODE = S_IRWXU;             // 0700
constexpr mode_t PRIVATE_FILE_MODE = S_IRUSR | S_IWUSR;  // 0600

// Creates `dir` and every missing parent, owner-only; failures are left to whoever opens a file
// there.
void create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Walks upwards until something exists. For /a/b/c with only /a present it collects /a/b/c and
  // then /a/b; a relative path ends at the empty parent.
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end if even the root could
    // not be examined.
    if (p == p.parent_path()) break;
  }
  // Parents were collected last and must be made first, hence the reverse order.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    (void)::mkdir(it->c_str(), PRIVATE_DIR_MODE);
  }
}

// Takes every permission of group and others away from `path`, when it exists and has any.
void make_owner_only(const std::filesystem::path& path) {
  struct stat st {};
  // A mode of 0755 becomes 0700 and 0644 becomes 0600: the owner's bits stay as they were and none
  // are added.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  (void)::chmod(path.c_str(), st.st_mode & S_IRWXU);
}

// O_EXCL makes the creating open fail on an existing file, which is then left as it is; any other
// failure there shows up when SQLite opens the file.
DbResult<Connection> open_at(const std::filesystem::path& file) {
  // SQLite would create a missing file readable by everyone, and gives its -wal and -shm files
  // the database file's mode: a missing file is created owner-only first (an empty file is an
  // empty database).
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE);
      fd >= 0) {
    ::close(fd);
  }
  auto conn = Connection::open(file.string());
  if (!conn)
    return DbResult<Connection>::failure(fmt::format("Failed to open db: {}", conn.error()));
  // A connection that meets another one's lock waits up to five seconds before it reports the
  // database as busy.
  conn->set_busy_timeout(std::chrono::milliseconds(5000));
  if (auto wal = conn->exec("PRAGMA journal_mode=WAL;"); !wal) {
    return DbResult<Connection>::failure(fmt::format("WAL mode error: {}", wal.error()));
  }
  return conn;
}

// The generated password goes to a file of its own, never to a log: a fresh owner-only file
// is written beside the final one and renamed over it once the user row is in place.
class PasswordFile {
 public:
  explicit PasswordFile(std::filesystem::path final_path) : final_(std::move(final_path)) {}
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  // A non-empty temp_ means a file that was not committed, so every early return in
  // create_default_user also removes the half-finished password file.
  ~PasswordFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  DbStatus write(std::string_view password) {
    // The temporary file sits in the final one's directory because rename is atomic only within
    // one file system. mkstemp replaces the six X characters in place, so pattern then holds the
    // real name.
    std::string pattern = (final_.parent_path() / ("." + final_.filename().string() + ".XXXXXX"));
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return failure(errno);
    // Recorded before anything is written, so the destructor cleans up after a failed write too.
    temp_ = pattern;
    const std::string content = std::string(password) + "\n";
    int error = 0;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) error = errno;
    std::size_t written = 0;
    // write may take only part of the data or be interrupted by a signal; the loop goes on from
    // the bytes already written.
    while (error == 0 && written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
      } else {
        written += static_cast<std::size_t>(n);
      }
    }
    // The content reaches the disk before commit gives it the final name, so a crash cannot leave
    // that name on an empty file.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed on every path, but a close error is reported only if nothing failed
    // earlier.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error == 0 ? DbStatus() : failure(error);
  }

  // Call only after write has succeeded. The rename replaces an older password file in one step,
  // and clearing temp_ leaves the destructor nothing to remove.
  DbStatus commit() {
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return failure(errno);
    temp_.clear();
    return {};
  }

  const std::filesystem::path& path() const { return final_; }

 private:
  static DbStatus failure(int error) {
    return DbStatus::failure(
        fmt::format("Failed to write default password file: {}", std::strerror(error)));
  }

  std::filesystem::path final_;
  std::string temp_;
};

// The deliberately slow hash and the temporary file are finished before the transaction starts,
// which keeps the database's write lock short.
DbStatus create_default_user(Connection& conn, const std::filesystem::path& dir) {
  auto from_env = env_var("REELKEEP_DEFAULT_PASSWORD");
  const bool generated = !from_env || from_env->empty();
  std::string password;
  try {
    password = generated ? random_alphanumeric(24) : *from_env;
  } catch (const std::exception& e) {
    return DbStatus::failure(fmt::format("Failed to generate default password: {}", e.what()));
  }
  auto hash = hash_password(password);
  if (!hash) return DbStatus::failure(hash.error());

  PasswordFile file(dir / DEFAULT_PASSWORD_FILE_NAME);
  if (generated) {
    if (auto written = file.write(password); !written) return written;
  }

  // The text is taken by value before ROLLBACK runs, since that statement would replace the
  // connection's last error message.
  auto insert_failure = [&conn](std::string text) {
    (void)conn.exec("ROLLBACK");
    return DbStatus::failure(fmt::format("Failed to insert default user: {}", text));
  };
  // The row and the password file change together: a user whose password nobody can read is
  // never left behind, and the next start creates it again.
  if (auto begin = conn.exec("BEGIN IMMEDIATE"); !begin) return insert_failure(begin.error());
  // REPLACE deletes any row with the same id or username first, so columns not listed here, such
  // as created_at, start again from their defaults.
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO app_users (id, username, password_hash, display_name, role) "
      "VALUES (?1, ?2, ?3, ?4, 'admin')");
  if (!stmt) return insert_failure(stmt.error());
  if (!stmt->bind(1, DEFAULT_USER_ID) || !stmt->bind(2, DEFAULT_USERNAME) ||
      !stmt->bind(3, std::string_view(*hash)) || !stmt->bind(4, DEFAULT_DISPLAY_NAME) ||
      !stmt->run()) {
    return insert_failure(stmt->error_text());
  }
  *stmt = Statement();
  if (generated) {
    if (auto renamed = file.commit(); !renamed) {
      (void)conn.exec("ROLLBACK");
      return renamed;
    }
  } else {
    // A file left from an earlier generated password no longer holds the valid one.
    std::error_code ignored;
    // The error_code overload does not throw, and a missing file is no error.
    std::filesystem::remove(file.path(), ignored);
  }
  if (auto commit = conn.exec("COMMIT"); !commit) return insert_failure(commit.error());

  // Names only where the password can be found, so the start-up output never contains it.
  const std::string password_line =
      generated ? fmt::format("  Password: written to {} (readable by its owner only)\n",
                              file.path().string())
                : std::string("  Password: taken from REELKEEP_DEFAULT_PASSWORD\n");
  fmt::print(stderr,
             "========================================\n"
             "Default user created:\n"
             "  Username: {}\n"
             "{}"
             "========================================\n",
             DEFAULT_USERNAME, password_line);
  return {};
}

}  // namespace

DbResult<std::filesystem::path> resolve_data_dir() {
  if (auto configured = env_var("REELKEEP_DATA_DIR"); configured && !configured->empty()) {
    return std::filesystem::path(*configured);
  }
  if (auto home = home_dir()) {
    return std::filesystem::path(fmt::format("{}/reelkeep_studio/data/users", *home));
  }
  return DbResult<std::filesystem::path>::failure("Failed to get home directory");
}

DbResult<std::filesystem::path> data_dir() {
  auto dir = resolve_data_dir();
  if (!dir) return dir;
  create_private_directories(*dir);
  return dir;
}

DbResult<std::filesystem::path> db_path() {
  auto dir = data_dir();
  if (!dir) return dir;
  return *dir / DB_FILE_NAME;
}

// Reads the environment and opens the file anew on each call; nothing is pooled or shared.
DbResult<Connection> get_conn() {
  auto path = db_path();
  if (!path) return DbResult<Connection>::failure(path.error());
  return open_at(*path);
}

// Each call needs about 19 MiB of memory (19456 KiB) and draws a new salt, so equal passwords give
// different hashes.
DbResult<std::string> hash_password(std::string_view password) {
  unsigned char salt[ARGON2_SALT_LEN];
  try {
    secure_random_bytes(salt, sizeof salt);
  } catch (const std::exception& e) {
    return DbResult<std::string>::failure(fmt::format("Failed to hash password: {}", e.what()));
  }
  // argon2_encodedlen counts the terminating NUL, which is cut off again below to leave just the
  // PHC text.
  std::string encoded(argon2_encodedlen(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_PARALLELISM,
                                        ARGON2_SALT_LEN, ARGON2_OUTPUT_LEN, Argon2_id),
                      '\0');
  const int rc =
      argon2_hash(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_PARALLELISM, password.data(),
                  password.size(), salt, sizeof salt, nullptr, ARGON2_OUTPUT_LEN, encoded.data(),
                  encoded.size(), Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    return DbResult<std::string>::failure(
        fmt::format("Failed to hash password: {}", argon2_error_message(rc)));
  }
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

DbStatus init_db() {
  auto dir = data_dir();
  if (!dir) return DbStatus::failure(dir.error());
  // A store made by an earlier version (or by hand) may be open to others: tightened here.
  const auto file = *dir / DB_FILE_NAME;
  // Done before opening, because SQLite gives new -wal and -shm files the mode of the database
  // file.
  make_owner_only(*dir);
  // The empty suffix stands for the database file itself; files that do not exist are skipped.
  for (const char* suffix : {"", "-wal", "-shm"}) make_owner_only(file.string() + suffix);
  auto conn = open_at(file);
  if (!conn) return DbStatus::failure(conn.error());

  if (auto schema = conn->exec(SCHEMA); !schema) {
    return DbStatus::failure(fmt::format("Failed to create tables: {}", schema.error()));
  }
  // Adds the column to databases made before it existed; fails harmlessly on the others.
  (void)conn->exec("ALTER TABLE app_users ADD COLUMN password_hash TEXT");

  // Stays false when the row is missing or its hash is NULL or empty.
  bool has_password = false;
  if (auto stmt = conn->prepare("SELECT password_hash FROM app_users WHERE id = ?1")) {
    if (stmt->bind(1, DEFAULT_USER_ID) && stmt->step() == Statement::Step::row) {
      auto hash = stmt->column_text(0);
      has_password = hash && !hash->empty();
    }
  }
  // A stored password survives restarts, so changing REELKEEP_DEFAULT_PASSWORD later has no effect
  // on it.
  if (!has_password) {
    if (auto created = create_default_user(*conn, *dir); !created) return created;
  }

  // Reached only when every step succeeded; an earlier return closes the connection instead.
  std::lock_guard lock(DB_CONN.mutex);
  DB_CONN.conn = std::move(*conn);
  return {};
}

}  // namespace reelkeep
