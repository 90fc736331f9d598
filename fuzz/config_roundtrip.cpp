// An arbitrary record through config::Save and back through config::Load.
// When every value Save writes is storable the record must reload equal;
// otherwise Save must refuse, leave the old file as it was and leave no
// temporary file behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "config/config.h"
#include "fuzz/fuzz_util.h"

namespace {

std::string dir;

std::string readFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (dir.empty()) dir = fuzz::MakeTempDir();
  const std::string path = dir + "/config.toml";
  FuzzedDataProvider in(data, size);
  config::Config record;
  record.SiteName = in.ConsumeRandomLengthString(256);
  record.Port = in.ConsumeRandomLengthString(64);
  record.DataDir = in.ConsumeRandomLengthString(256);
  record.AdminUser = in.ConsumeRandomLengthString(128);
  record.AdminPasswordHash = in.ConsumeRemainingBytesAsString();

  // A known previous file, so a refused save can be seen to leave it.
  config::Config previous;
  previous.SiteName = "previous";
  FUZZ_CHECK(config::Save(path, previous).ok());
  const std::string before = readFile(path);

  bool storable = config::Storable(record.SiteName) && config::Storable(record.Port) &&
                  config::Storable(record.DataDir);
  if (!record.AdminUser.empty())
    storable = storable && config::Storable(record.AdminUser) &&
               config::Storable(record.AdminPasswordHash);

  base::Error error = config::Save(path, record);
  if (storable) {
    FUZZ_CHECK(error.ok());
    config::Config expected = record;
    if (expected.AdminUser.empty()) expected.AdminPasswordHash.clear();
    FUZZ_CHECK(config::Load(path) == expected);
    FUZZ_CHECK(readFile(path) == config::FileText(record));
  } else {
    FUZZ_CHECK(!error.ok());
    FUZZ_CHECK(readFile(path) == before);
  }
  FUZZ_CHECK(fuzz::ListDir(dir).size() == 1);
  return 0;
}
