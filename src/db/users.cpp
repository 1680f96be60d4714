#include "db/users.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include "db/database.hpp"

namespace reelkeep {

bool verify_password(const std::string& phc, std::string_view password) {
  argon2_type type;
  if (phc.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (phc.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (phc.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  return argon2_verify(phc.c_str(), password.data(), password.size(), type) == ARGON2_OK;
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
  if (!*stored || !verify_password((*stored)->hash, password)) return std::optional<UserInfo>();
  return std::optional<UserInfo>(std::move((*stored)->user));
}

}  // namespace reelkeep
