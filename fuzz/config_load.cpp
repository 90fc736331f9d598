// Arbitrary settings-file text through config::Load. Load must never
// throw or crash; what it returns must be the defaults or a record whose
// every value Save can write back, and writing it back must reload equal.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_util.h"

namespace {

std::string dir;

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (dir.empty()) dir = fuzz::MakeTempDir();
  const std::string in = dir + "/in.toml";
  const std::string out = dir + "/out.toml";
  writeFile(in, data, size);

  config::Config loaded = config::Load(in);
  FUZZ_CHECK(config::Load(in) == loaded);
  if (loaded == config::Config{}) return 0;

  // Anything the TOML reader accepted is UTF-8, so Save must take it.
  for (const std::string* v : {&loaded.SiteName, &loaded.Port, &loaded.DataDir,
                               &loaded.AdminUser, &loaded.AdminPasswordHash})
    FUZZ_CHECK(config::Storable(*v));
  FUZZ_CHECK(config::Save(out, loaded).ok());
  // Without a user name the hash is not written.
  config::Config expected = loaded;
  if (expected.AdminUser.empty()) expected.AdminPasswordHash.clear();
  FUZZ_CHECK(config::Load(out) == expected);
  FUZZ_CHECK(fuzz::ListDir(dir).size() == 2);  // no temporary file left behind
  return 0;
}
