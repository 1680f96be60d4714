// The local user store's database file, its connections, schema and default user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// The data directory: REELKEEP_DATA_DIR, else "{home}/reelkeep_studio/data/users". Creates it
// (and its parents) when missing, ignoring failures. Fails only without a home directory.
DbResult<std::filesystem::path> data_dir();
// The database file inside the data directory.
DbResult<std::filesystem::path> db_path();

// A new connection to the database file (created when missing), WAL journal, busy timeout
// 5000 ms. The caller owns it.
DbResult<Connection> get_conn();

// Creates the schema (idempotent), upgrades old user tables, creates the default user when it
// has no password, and keeps the connection open for the life of the process. Blocking; run
// once at start-up.
DbStatus init_db();

// Argon2id hash of `password` with the parameters above and a fresh random salt, as a PHC
// string.
DbResult<std::string> hash_password(std::string_view password);

}  // namespace reelkeep
