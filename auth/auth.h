// Password hashing for the administrator account: bcrypt through libxcrypt.
//
// A hash is bcrypt's 60-character text form, "$2a$10$" followed by 22
// characters of salt and 31 of hash in bcrypt's base-64 alphabet.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

// Hashes `password` with bcrypt, version 2a, cost 10 and a fresh 16-byte
// salt from the kernel's random source. Refuses a password longer than 72
// bytes or holding a NUL byte (crypt(3) would silently cut it there).
base::Result<std::string> HashPassword(std::string_view password);

// True only when `hash` is a well-formed bcrypt hash (2a, 2b or 2y, cost
// 04-31) that `password` matches. Anything malformed gives false. Only the
// first 72 bytes of the password count; a NUL byte among them gives false. The final
// comparison takes the same time whichever byte differs.
bool CheckPassword(std::string_view hash, std::string_view password);

// A well-formed hash, at the cost of `storedHash` (10 when that one is
// malformed), that no password matches: its last character has bits set
// that bcrypt always leaves clear. Checking a sign-in that names another
// user against it costs what checking the owner's password does, so the
// time of an answer doesn't tell whether the name was right.
std::string DecoyHash(std::string_view storedHash);

// About how long one HashPassword takes on this machine now, timed with a
// hash at the lowest cost, which does 1/64 of the work: a millisecond or
// so where the real one takes tens. It errs long, by the fixed part.
std::chrono::nanoseconds HashTime();

// True exactly when no administrator exists (the user name is empty).
bool NeedsSetup(std::string_view adminUser);

// Internal, exposed for tests and fuzzing: bcrypt with an explicit setting
// ("$2a$05$" plus 22 salt characters), so a hash can be made at a low cost
// or matched against a known vector. Fails for a NUL byte in either, or a
// setting libxcrypt refuses.
base::Result<std::string> HashWithSetting(std::string_view password, std::string_view setting);

}  // namespace auth
