/*
 * Checks verify_user against stored rows of many shapes: which ones let a password in, how much
 * processor time a refusal takes, and which fields come back. The fixture initialises a store with
 * a known password for the default user, then inserts rows whose usernames tell what is odd about
 * them. The tests share those names, so changing a row in SetUp changes what they prove.
 */
#include "db/users.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "db/database.hpp"
#include "db/temp_store.hpp"

namespace reelkeep {
namespace {

using test::RawDb;
using test::TempStore;

// A cheap hash with other parameters than the gateway's own: verification must follow the
// parameters that the string records.
std::string cheap_hash(std::string_view password, argon2_type type) {
  // Fifteen characters and the terminating NUL fill the 16 bytes exactly.
  const unsigned char salt[16] = "0123456789abcde";
  char encoded[256];
  // One pass over 64 KiB in one lane. The raw hash output is null because only the encoded string
  // is wanted. ASSERT cannot be used here, as it needs a function returning void.
  EXPECT_EQ(argon2_hash(1, 64, 1, password.data(), password.size(), salt, sizeof salt, nullptr, 32,
                        encoded, sizeof encoded, type, ARGON2_VERSION_13),
            ARGON2_OK);
  return encoded;
}

class VerifyUser : public test::StoreTest {
 protected:
  // Replaces the base SetUp instead of calling it, so it repeats the initialisation, which must
  // come before the inserts because they need the app_users table.
  void SetUp() override {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init_db().ok());
    testing::internal::GetCapturedStderr();
    const auto good = cheap_hash("pw", Argon2_id);
    // The encoded hashes contain no quote characters, so they can be joined into the SQL as they
    // are. Cutting five characters for 'truncated' shortens the hash at the end of the string and
    // leaves its parameters readable.
    RawDb(store_.db_file())
        .exec(
            "INSERT INTO app_users (id, username, password_hash, display_name, role) VALUES "
            "('u1', 'nullhash', NULL, 'N', 'user'),"
            "('u2', 'emptyhash', '', 'N', 'user'),"
            "('u3', 'badhash', 'not a phc string', 'N', 'user'),"
            "('u4', 'nullrole', '" +
            good +
            "', 'N', NULL),"
            "('u5', 'bcrypt', '$2b$04$abcdefghijklmnopqrstuu5x9Ne2BhZ2gS2Ra/KBG9pcBQnK6B7C', 'N', "
            "'user'),"
            "('u6', 'nodisplay', '" +
            good +
            "', NULL, 'user'),"
            "('u7', 'argon2i', '" +
            cheap_hash("pw", Argon2_i) +
            "', 'I', 'user'),"
            "('u8', 'blobrole', '" +
            good +
            "', 'N', x'75736572'),"
            "('u9', 'truncated', '" +
            good.substr(0, good.size() - 5) + "', 'N', 'user')");
  }

  // Runs before SetUp, so the password is already in the environment when init_db runs.
  VerifyUser() : StoreTest("demo-pass") {}
};

TEST_F(VerifyUser, OutcomesForEachKindOfRow) {
  struct Case {
    const char* username;
    const char* password;
    bool match;
  };
  // Names are case-sensitive and a trailing space in a password counts. An empty password matches
  // neither a NULL nor an empty hash. A role that is NULL or a blob refuses even the right
  // password, whereas a missing display name does not.
  const Case cases[] = {
      {"demo", "demo-pass", true},    {"demo", "wrong", false},   {"Demo", "demo-pass", false},
      {"nobody", "demo-pass", false}, {"nullhash", "", false},    {"emptyhash", "", false},
      {"badhash", "pw", false},       {"nullrole", "pw", false},  {"bcrypt", "pw", false},
      {"nodisplay", "pw", true},      {"argon2i", "pw", true},    {"argon2i", "pw ", false},
      {"blobrole", "pw", false},      {"truncated", "pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.username) + " / " + c.password);
    auto result = verify_user(c.username, c.password);
    // A refusal is not an error: the result is ok and holds an empty optional.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->has_value(), c.match);
  }
}

TEST_F(VerifyUser, UnknownNamesCostTheSameArgon2WorkAsKnownOnes) {
  // Processor time of the process, not wall time, so that a busy machine does not blur the
  // difference (about 30 ms of hashing against well under 1 ms without it); the fastest of a
  // few tries.
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto cost = [&](const char* username) {
    auto best = std::chrono::nanoseconds::max();
    for (int i = 0; i < 3; ++i) {
      const auto start = cpu_now();
      EXPECT_FALSE(verify_user(username, "wrong")->has_value());
      best =
          std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(cpu_now() - start));
    }
    return best;
  };
  // Half leaves room for noise: if the known user costs 30 ms, the others must exceed 15 ms, far
  // above a refusal that skips hashing. 'truncated' records the cheap parameters, so work at those
  // alone would fall short too.
  const auto known = cost("demo");
  for (const char* name : {"nobody", "nullhash", "badhash", "truncated"}) {
    EXPECT_GT(cost(name), known / 2) << name;
  }
}

TEST_F(VerifyUser, ReturnsTheRowWithoutTheHash) {
  auto demo = verify_user("demo", "demo-pass");
  ASSERT_TRUE(demo.ok() && demo->has_value());
  EXPECT_EQ((*demo)->id, "demo");
  EXPECT_EQ((*demo)->username, "demo");
  EXPECT_EQ((*demo)->display_name, "Demo User");
  EXPECT_EQ((*demo)->role, "admin");

  // A NULL display name must arrive as an empty optional, not as an empty string.
  auto nodisplay = verify_user("nodisplay", "pw");
  ASSERT_TRUE(nodisplay.ok() && nodisplay->has_value());
  EXPECT_EQ((*nodisplay)->id, "u6");
  EXPECT_FALSE((*nodisplay)->display_name.has_value());
}

}  // namespace
}  // namespace reelkeep
