// The local user store's database file, its connections, schema and default user.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace reelkeep {

inline constexpr std::string_view DB_FILE_NAME = "demo.sqlite";
// Holds the generated password of the default user, readable by its owner only.
inline constexpr std::string_view DEFAULT_PASSWORD_FILE_NAME = "default_password.txt";
inline constexpr std::string_view DEFAULT_USER_ID = "demo";
inline constexpr std::string_view DEFAULT_USERNAME = "demo";
inline constexpr std::string_view DEFAULT_DISPLAY_NAME = "Demo User";

// Argon2id parameters of hashes made by the gateway.
inline constexpr unsigned ARGON2_MEMORY_KIB = 19456;
inline constexpr unsigned ARGON2_TIME_COST = 2;
inline constexpr unsigned ARGON2_PARALLELISM = 1;
inline constexpr unsigned ARGON2_OUTPUT_LEN = 32;
inline constexpr unsigned ARGON2_SALT_LEN = 16;

// Where the data directory is, without creating it: REELKEEP_DATA_DIR, else
// "{home}/reelkeep_studio/data/users". An empty REELKEEP_DATA_DIR counts as unset (it would
// otherwise put the database into the working directory). Fails only without a home directory.
DbResult<std::filesystem::path> resolve_data_dir();
// The data directory, created (with its parents) owner-only (0700) when missing; failures to
// create it are ignored here (opening the file then fails).
DbResult<std::filesystem::path> data_dir();
// The database file inside the data directory.
DbResult<std::filesystem::path> db_path();

// A new connection to the database file (created owner-only, 0600, when missing), WAL
// journal, busy timeout 5000 ms. The caller owns it.
DbResult<Connection> get_conn();

// Takes group and other permissions away from the data directory, the database file and its
// -wal and -shm files, creates the schema (idempotent), upgrades old user tables, creates the
// default user when it has no password, and keeps the connection open for the life of the
// process. Blocking; run once at start-up.
DbStatus init_db();

// Argon2id hash of `password` with the parameters above and a fresh random salt, as a PHC
// string.
DbResult<std::string> hash_password(std::string_view password);

// Runs a query with `params` bound to ?1, ?2, ... and maps every row with `map`; rows that do
// not read cleanly (wrong types, invalid text) are left out.
template <class T, class Map, class... Params>
DbResult<std::vector<T>> read_rows(std::string_view sql, Map map, const Params&... params) {
  using Result = DbResult<std::vector<T>>;
  auto conn = get_conn();
  if (!conn) return Result::failure(conn.error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return Result::failure(fmt::format("Prepare error: {}", stmt.error()));
  int index = 0;
  if (!(stmt->bind(++index, params) && ...)) {
    return Result::failure(fmt::format("Query error: {}", stmt->error_text()));
  }
  std::vector<T> out;
  for (;;) {
    const auto step = stmt->step();
    if (step == Statement::Step::done) break;
    if (step == Statement::Step::error) {
      return Result::failure(fmt::format("Query error: {}", stmt->error_text()));
    }
    ColumnReader row{*stmt};
    T item = map(row);
    if (row.ok) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace reelkeep
