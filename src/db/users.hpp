// The users who may log in, and password verification.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace reelkeep {

// A verified user as the login answer shows it; the password hash never leaves the store.
struct UserInfo {
  std::string id;
  std::string username;
  std::optional<std::string> display_name;
  std::string role;
};

// The user when the name exists and the password matches; nothing when the name is unknown,
// the user cannot log in or the password is wrong (indistinguishable to the caller); an error
// text when the database cannot be used. Blocking (runs Argon2).
DbResult<std::optional<UserInfo>> verify_user(std::string_view username, std::string_view password);

// True when `password` matches the PHC string `phc`, using the Argon2 variant, version,
// costs and salt that the string records. Anything that is not a valid Argon2 PHC string
// never matches.
bool verify_password(const std::string& phc, std::string_view password);

}  // namespace reelkeep
