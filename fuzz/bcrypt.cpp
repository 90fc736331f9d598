// auth::CheckPassword on arbitrary hash text and passwords: never crashes,
// false for anything that is not a well-formed bcrypt hash, and true for
// a hash freshly made from the same password and setting.
//
// Well-formed hashes with a cost above 06 are skipped: each check would
// take milliseconds to seconds and teach the fuzzer nothing new.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "auth/auth.h"
#include "fuzz/fuzz_util.h"

namespace {

bool b64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// Written apart from auth.cpp's check on purpose: two readings of the
// format have to agree.
bool wellFormed(std::string_view h) {
  if (h.size() != 60 || h.substr(0, 2) != "$2" || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : h.substr(7))
    if (!b64(c)) return false;
  return true;
}

bool expensive(std::string_view h) {
  return h.size() >= 6 && h[4] >= '0' && h[4] <= '9' && h[5] >= '0' && h[5] <= '9' &&
         (h[4] - '0') * 10 + (h[5] - '0') > 6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string hash = in.ConsumeRandomLengthString(80);
  std::string password = in.ConsumeRemainingBytesAsString();
  if (expensive(hash)) return 0;

  bool ok = auth::CheckPassword(hash, password);
  if (!wellFormed(hash)) FUZZ_CHECK(!ok);
  // Only the 72 bytes bcrypt reads count, NUL bytes included.
  const std::string counted = password.substr(0, 72);
  const bool hasNul = counted.find('\0') != std::string::npos;
  if (hasNul) FUZZ_CHECK(!ok);

  // A hash made from the setting part of a well-formed text checks true
  // for its password (bcrypt reads 72 bytes at most).
  if (wellFormed(hash) && !hasNul) {
    auto [made, err] = auth::HashWithSetting(counted, hash.substr(0, 29));
    if (err.ok()) {
      FUZZ_CHECK(wellFormed(made));
      FUZZ_CHECK(auth::CheckPassword(made, password));
      FUZZ_CHECK(made.substr(0, 7) == hash.substr(0, 7));
    }
  }
  return 0;
}
