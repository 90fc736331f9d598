// Reading a whole file.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The content of the regular file at `path` (a symlink is followed).
// Anything else there, a directory, a device or a FIFO, is an error, as is
// a failure to open or read; the text names the path.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
