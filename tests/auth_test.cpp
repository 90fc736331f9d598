/*
 * Checks password hashing, password checking, decoy hashes and the setup question in auth against
 * a known bcrypt vector and edge-case inputs. Tests that need a fixed salt go through hashed(),
 * which passes an explicit setting; tests of fresh salts call HashPassword. The resulting text is
 * then fed to CheckPassword, with the right password and with near misses. The tests share only
 * constants, so they can run in any order.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// Openwall's bcrypt test vector; cost 05 keeps checks against it quick.
const std::string kVectorSetting = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.";
// Offsets used below: 0 to 6 hold version and cost ("$2a$05$"), 7 to 28 the 22 salt characters, 29
// to 59 the 31 digest characters, 60 in all.
const std::string kVectorHash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

// '$' is not in the set, so callers must cut off the "$2a$10$" prefix first. An empty string
// passes.
bool allBcryptChars(std::string_view s) {
  return s.find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
         std::string_view::npos;
}

// HashWithSetting's hash; a failure fails the test and gives "".
std::string hashed(std::string_view password, std::string_view setting) {
  auto [hash, err] = auth::HashWithSetting(password, setting);
  // ASSERT_EQ can't be used in a function that returns a value, so execution goes on after a
  // failure. Callers that build on the hash assert its size of 60 themselves.
  EXPECT_EQ(err.text(), "");
  return hash;
}

struct HashCase {
  const char* label;
  // A std::string rather than a char pointer, so that passwords with a NUL keep their full length.
  std::string password;
  bool ok;
};

TEST(AuthHashPassword, AcceptsOrRefusesByLengthAndContent) {
  const HashCase cases[] = {
      {"empty", "", true},
      {"72 bytes", std::string(72, 'p'), true},
      {"73 bytes", std::string(73, 'p'), false},
      {"leading NUL", "\0secret"s, false},
      {"inner NUL", "sec\0ret"s, false},
      {"UTF-8", "pässwörd-密码-🔑", true},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto [hash, err] = auth::HashPassword(c.password);
    if (!c.ok) {
      EXPECT_TRUE(hash.empty());
      EXPECT_FALSE(err.ok());
      continue;
    }
    EXPECT_EQ(err.text(), "");
    // Must stop the test here: substr(7) below throws on a text shorter than 7 characters.
    ASSERT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(allBcryptChars(std::string_view(hash).substr(7)));
    EXPECT_TRUE(auth::CheckPassword(hash, c.password));
  }
}

TEST(AuthHashPassword, FreshSaltEachTime) {
  auto [a, errA] = auth::HashPassword("correct horse");
  auto [b, errB] = auth::HashPassword("correct horse");
  ASSERT_EQ(errA.text(), "");
  ASSERT_EQ(errB.text(), "");
  // The first 7 characters are the same for both, so a difference within 29 has to come from the
  // salt.
  EXPECT_NE(a.substr(0, 29), b.substr(0, 29));  // the salt part
  EXPECT_TRUE(auth::CheckPassword(a, "correct horse"));
  EXPECT_TRUE(auth::CheckPassword(b, "correct horse"));
  EXPECT_FALSE(auth::CheckPassword(a, "correct horsf"));
}

TEST(AuthHashWithSetting, KnownVector) {
  EXPECT_EQ(hashed("U*U", kVectorSetting), kVectorHash);
  EXPECT_TRUE(auth::CheckPassword(kVectorHash, "U*U"));
  // Settings libxcrypt refuses are failures, not its "*0" token.
  for (const char* refused : {"$2a$03$CCCCCCCCCCCCCCCCCCCCC.", "$2a$05$CC"}) {
    auto [hash, err] = auth::HashWithSetting("U*U", refused);
    EXPECT_FALSE(err.ok()) << refused;
    EXPECT_EQ(hash, "") << refused;
  }
}

TEST(AuthCheckPassword, AnyChangedByteFails) {
  EXPECT_FALSE(auth::CheckPassword(kVectorHash, "U*V"));
  EXPECT_FALSE(auth::CheckPassword(kVectorHash, "U*U "));
  EXPECT_FALSE(auth::CheckPassword(kVectorHash, ""));
  // A change at either end of the hash text, still well-formed.
  std::string first = kVectorHash;
  first[29] = first[29] == 'E' ? 'F' : 'E';
  EXPECT_FALSE(auth::CheckPassword(first, "U*U"));
  std::string last = kVectorHash;
  // 31 characters carry 186 bits for a 184-bit digest, so the last one has two spare bits. W to X
  // changes just one of these: comparing decoded bytes would miss it, comparing the text does not.
  last[59] = last[59] == 'W' ? 'X' : 'W';
  EXPECT_FALSE(auth::CheckPassword(last, "U*U"));
}

// HashPassword refuses 73 bytes, while CheckPassword cuts a longer password to 72 and compares
// that.
TEST(AuthCheckPassword, OnlyFirst72BytesCount) {
  const std::string pw72(72, 'k');
  std::string hash = hashed(pw72, kVectorSetting);
  ASSERT_EQ(hash.size(), 60u);
  EXPECT_TRUE(auth::CheckPassword(hash, pw72));
  EXPECT_TRUE(auth::CheckPassword(hash, pw72 + "anything after"));
  // Well past libxcrypt's own passphrase limit: still truncated, not refused.
  EXPECT_TRUE(auth::CheckPassword(hash, pw72 + std::string(1000, 'x')));
  // A NUL is refused only where bcrypt would read it.
  EXPECT_TRUE(auth::CheckPassword(hash, pw72 + "\0after"s));
  // Here the NUL is at index 71, the last byte that counts; in the line before it was at index 72.
  EXPECT_FALSE(auth::CheckPassword(hash, pw72.substr(0, 71) + "\0"s));
  std::string changed = pw72;
  changed[71] = 'j';
  EXPECT_FALSE(auth::CheckPassword(hash, changed));
}

TEST(AuthCheckPassword, NulInPasswordFails) {
  // The hash of "U*U" must not match a password that merely starts with it.
  EXPECT_FALSE(auth::CheckPassword(kVectorHash, "U*U\0extra"s));
  // Read as a C string, "\0secret" would look empty and match this hash.
  std::string emptyHash = hashed("", kVectorSetting);
  ASSERT_EQ(emptyHash.size(), 60u);
  EXPECT_TRUE(auth::CheckPassword(emptyHash, ""));
  EXPECT_FALSE(auth::CheckPassword(emptyHash, "\0secret"s));
}

TEST(AuthCheckPassword, AcceptsEveryAllowedVersionAndLowestCost) {
  // 2a, 2b and 2y agree for short passwords, so the vector's body serves all.
  const std::string body = kVectorHash.substr(7);
  EXPECT_TRUE(auth::CheckPassword("$2b$05$" + body, "U*U"));
  EXPECT_TRUE(auth::CheckPassword("$2y$05$" + body, "U*U"));
  std::string cost04 = hashed("U*U", "$2a$04$CCCCCCCCCCCCCCCCCCCCC.");
  ASSERT_EQ(cost04.size(), 60u);
  EXPECT_TRUE(auth::CheckPassword(cost04, "U*U"));
}

TEST(AuthCheckPassword, MalformedHashesFail) {
  // Changes one character of a copy, so the length stays 60 and only the content is at fault. pos
  // must be below 60, as it is not checked.
  auto with = [](size_t pos, char c) {
    std::string h = kVectorHash;
    h[pos] = c;
    return h;
  };
  const struct {
    const char* label;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      {"truncated", kVectorHash.substr(0, 59)},
      {"prefix only", "$2a$05$"},
      {"61 chars", kVectorHash + "e"},
      {"version 2x", with(2, 'x')},
      {"version 3a", with(1, '3')},
      {"missing dollar", with(3, '_')},
      {"cost 03", "$2a$03$" + kVectorHash.substr(7)},
      {"cost 32", "$2a$32$" + kVectorHash.substr(7)},
      {"cost not digits", "$2a$0x$" + kVectorHash.substr(7)},
      {"bad alphabet char", with(40, '+')},
      {"NUL inside", with(40, '\0')},
      {"md5crypt", "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(auth::CheckPassword(c.hash, "U*U"));
  }
}

// The decoy takes the stored hash's cost (10 when that is malformed), is
// well formed, so checking it costs a real hash, and matches nothing.
TEST(AuthDecoyHash, HasTheStoredCostAndMatchesNothing) {
  auto [stored, err] = auth::HashWithSetting("pw", "$2a$05$abcdefghijklmnopqrstuu");
  ASSERT_EQ(err.text(), "");
  struct Case {
    std::string stored;
    const char* prefix;
  } cases[] = {{stored, "$2a$05$"}, {"", "$2a$10$"}, {"$2a$99$garbage", "$2a$10$"}};
  for (const Case& c : cases) {
    std::string decoy = auth::DecoyHash(c.stored);
    SCOPED_TRACE(decoy);
    EXPECT_EQ(decoy.size(), 60u);
    EXPECT_EQ(decoy.substr(0, 7), c.prefix);
    // The decoy's first 29 characters act as the setting.
    auto [computed, hashErr] = auth::HashWithSetting("pw", decoy);  // crypt takes it whole
    ASSERT_EQ(hashErr.text(), "");
    // An unchanged prefix and salt mean that the inequality below lies in the digest.
    EXPECT_EQ(computed.substr(0, 29), decoy.substr(0, 29));
    EXPECT_NE(computed, decoy);
    for (const char* password : {"pw", "", "decoy", "........"})
      EXPECT_FALSE(auth::CheckPassword(decoy, password));
  }
}

TEST(AuthNeedsSetup, OnlyEmptyUserNeedsSetup) {
  EXPECT_TRUE(auth::NeedsSetup(""));
  // A blank is a user name like any other: it is not trimmed to empty.
  EXPECT_FALSE(auth::NeedsSetup(" "));
  EXPECT_FALSE(auth::NeedsSetup("admin"));
}

}  // namespace
