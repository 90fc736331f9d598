#include "auth/auth.h"

#include <crypt.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace auth {

namespace {

// bcrypt only ever reads this many bytes of a password.
constexpr size_t kMaxPasswordBytes = 72;
constexpr size_t kHashLength = 60;
constexpr int kCost = 10;

bool isBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "$2a$", "$2b$" or "$2y$", a cost of 04-31, "$", then 53 characters of
// salt and hash. Checked before crypt sees the text so that libxcrypt never
// picks some other algorithm (or the buggy "$2x$") from a tampered hash.
bool isWellFormedHash(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[3] != '$' || !isDigit(hash[4]) || !isDigit(hash[5]) || hash[6] != '$') return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < kHashLength; ++i) {
    if (!isBcryptChar(hash[i])) return false;
  }
  return true;
}

// The work area holds the password's key schedule afterwards; wipe it
// before giving the memory back.
struct WipeAndDelete {
  void operator()(crypt_data* data) const {
    explicit_bzero(data, sizeof *data);
    delete data;
  }
};

// crypt_rn with a zeroed work area. The area is about 32 KiB, too big for a
// worker thread's stack, so it lives on the heap for the call. `phrase` and
// `setting` must not hold NUL bytes.
base::Result<std::string> runCrypt(const std::string& phrase, const std::string& setting) {
  std::unique_ptr<crypt_data, WipeAndDelete> data(new (std::nothrow) crypt_data());
  if (!data) return {{}, base::Error("out of memory")};
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  // crypt_rn signals failure with null; a leading '*' is the failure token
  // other crypt entry points use, so treat it the same way.
  if (out == nullptr || out[0] == '*') return {{}, base::Error("bcrypt hashing failed")};
  return {std::string(out), {}};
}

// For timing only: what the hash is, or whether it failed, doesn't matter.
void runCryptOrNothing(const char* phrase, const char* setting) {
  try {
    (void)runCrypt(phrase, setting);
  } catch (const std::exception&) {
  }
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return {{}, base::Error("password is longer than 72 bytes")};
  }
  if (password.find('\0') != std::string_view::npos) {
    return {{}, base::Error("password contains a NUL byte")};
  }
  try {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes passed in: libxcrypt reads the salt from the kernel.
    errno = 0;
    if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
      // Hashing runs on the worker threads: strerror's buffer isn't
      // thread-safe, the category's message is.
      int err = errno;
      std::string text = err != 0 ? std::generic_category().message(err) : "";
      return {{}, base::Error(!text.empty() ? text : "could not generate a salt")};
    }
    base::Result<std::string> hashed = runCrypt(std::string(password), setting);
    if (hashed.error.ok() && hashed.value.size() != kHashLength) {
      return {{}, base::Error("bcrypt gave a hash of the wrong length")};
    }
    return hashed;
  } catch (const std::exception&) {
    return {{}, base::Error("out of memory")};
  }
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!isWellFormedHash(hash)) return false;
  // Only the bytes bcrypt reads count, so cut first; within them, crypt
  // reads a C string, where a NUL would silently shorten the password.
  password = password.substr(0, kMaxPasswordBytes);
  if (password.find('\0') != std::string_view::npos) return false;
  try {
    auto [computed, err] = runCrypt(std::string(password), std::string(hash));
    if (err || computed.size() != kHashLength) return false;
    // Visit every byte whatever differs, so timing says nothing about where
    // the first mismatch is.
    unsigned char diff = 0;
    for (size_t i = 0; i < kHashLength; ++i) {
      diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    }
    return diff == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string DecoyHash(std::string_view storedHash) {
  std::string cost = isWellFormedHash(storedHash) ? std::string(storedHash.substr(4, 2))
                                                  : std::to_string(kCost);
  // 22 characters of salt, then 31 of digest ending in '/' (1 in bcrypt's
  // alphabet), where a real digest's last character is a multiple of 4.
  return "$2a$" + cost + "$abcdefghijklmnopqrstuu" + std::string(30, '.') + "/";
}

std::chrono::nanoseconds HashTime() {
  auto began = std::chrono::steady_clock::now();
  runCryptOrNothing("time", "$2a$04$abcdefghijklmnopqrstuu");
  return (std::chrono::steady_clock::now() - began) * (1 << (kCost - 4));
}

bool NeedsSetup(std::string_view adminUser) { return adminUser.empty(); }

base::Result<std::string> HashWithSetting(std::string_view password, std::string_view setting) {
  if (password.find('\0') != std::string_view::npos ||
      setting.find('\0') != std::string_view::npos) {
    return {{}, base::Error("password or setting contains a NUL byte")};
  }
  try {
    return runCrypt(std::string(password), std::string(setting));
  } catch (const std::exception&) {
    return {{}, base::Error("out of memory")};
  }
}

}  // namespace auth
