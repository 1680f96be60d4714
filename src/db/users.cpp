#include "db/users.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include "db/database.hpp"

namespace reelkeep {

namespace {

// argon2_verify's outcome for a PHC string: ARGON2_OK on a match, ARGON2_VERIFY_MISMATCH for a
// wrong password, another code when the string cannot be used.
int check_password(const std::string& phc, std::string_view password) {
  argon2_type type;
  if (phc.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (phc.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (phc.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return ARGON2_DECODING_FAIL;
  }
  return argon2_verify(phc.c_str(), password.data(), password.size(), type);
}

// A fixed hash with the parameters of the gateway's own hashes. A login for a name that does
// not exist (or whose hash cannot be used) is checked against it, so that it costs the same
// Argon2 work as a wrong password for a real user and its timing tells nothing.
const std::string& dummy_hash() {
  static const std::string hash = fmt::format(
      "$argon2id$v=19$m={},t={},p={}$cmVlbGtlZXAtZHVtbXktcw$"
      "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSY",
      ARGON2_MEMORY_KIB, ARGON2_TIME_COST, ARGON2_PARALLELISM);
  return hash;
}

}  // namespace

bool verify_password(const std::string& phc, std::string_view password) {
  return check_password(phc, password) == ARGON2_OK;
}

namespace {

struct StoredUser {
  UserInfo user;
  std::string hash;
};

// The user row with a readable hash, or nothing. The connection is closed before the costly
// verification starts.
DbResult<std::optional<StoredUser>> read_user(std::string_view username) {
  using Result = DbResult<std::optional<StoredUser>>;
  auto conn = get_conn();
  if (!conn) return Result::failure(conn.error());
  auto stmt = conn->prepare(
      "SELECT id, username, password_hash, display_name, role FROM app_users WHERE username = ?1");
  if (!stmt) return Result::failure(fmt::format("Prepare error: {}", stmt.error()));
  if (!stmt->bind(1, username)) {
    return Result::failure(fmt::format("Query error: {}", stmt->error_text()));
  }
  switch (stmt->step()) {
    case Statement::Step::done:
      return std::optional<StoredUser>();
    case Statement::Step::error:
      // A store that cannot be read is a failure, not a wrong password.
      return Result::failure(fmt::format("Query error: {}", stmt->error_text()));
    case Statement::Step::row:
      break;
  }
  ColumnReader row{*stmt};
  StoredUser stored;
  stored.user.id = row.text(0);
  stored.user.username = row.text(1);
  auto hash = row.optional_text(2);
  stored.user.display_name = row.optional_text(3);
  stored.user.role = row.text(4);
  // A damaged row is indistinguishable from a wrong password.
  if (!row.ok || !hash) return std::optional<StoredUser>();
  stored.hash = std::move(*hash);
  return std::optional<StoredUser>(std::move(stored));
}

}  // namespace

DbResult<std::optional<UserInfo>> verify_user(std::string_view username,
                                              std::string_view password) {
  using Result = DbResult<std::optional<UserInfo>>;
  auto stored = read_user(username);
  if (!stored) return Result::failure(stored.error());
  const int outcome =
      *stored ? check_password((*stored)->hash, password) : int{ARGON2_DECODING_FAIL};
  if (outcome == ARGON2_OK) return std::optional<UserInfo>(std::move((*stored)->user));
  if (outcome != ARGON2_VERIFY_MISMATCH) (void)check_password(dummy_hash(), password);
  return std::optional<UserInfo>();
}

}  // namespace reelkeep
