// A main for a fuzz target without libFuzzer: runs LLVMFuzzerTestOneInput
// once on each file named on the command line, or on each file in a named
// folder (a seed corpus). Built with any compiler for any architecture, it
// replays the seeds where libFuzzer's runtime isn't at hand, such as on
// arm64, where char is unsigned. A broken property aborts, as under
// libFuzzer.
//   replay_TARGET PATH...
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Only some targets have one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  // It may rewrite the arguments (the http target makes them absolute
  // before it moves to a scratch folder), so they are read after it.
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!isDirectory(arg)) {
      inputs.push_back(arg);
      continue;
    }
    for (const std::string& name : fuzz::ListDir(arg)) {
      std::string path = arg;
      path += '/';
      path += name;
      inputs.push_back(std::move(path));
    }
  }
  if (inputs.empty()) {
    (void)std::fprintf(stderr, "usage: %s FILE-OR-FOLDER...: no inputs\n", argv[0]);
    return 2;
  }
  for (const std::string& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      (void)std::fprintf(stderr, "can't read %s\n", path.c_str());
      return 2;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
