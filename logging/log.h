// The one process-wide logger. Every line goes to standard error as
//
//   YYYY/MM/DD HH:MM:SS message\n
//
// in local time, written with a single write(2) so that lines logged by
// concurrent threads never interleave. There are no levels.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Logs `message` as one line.
void Log(std::string_view message);

// The line Log would write for `message` at the given time; for tests.
std::string FormatLine(std::string_view message, long long unix_seconds);

}  // namespace logging
