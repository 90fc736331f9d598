// The catalogue: an SQLite database of listings, releases, assets, extra
// pages and screenshots. Opened once at start-up and held to the end.
#pragma once

#include <string>

#include "base/error.h"

struct sqlite3;

namespace database {

// Opens (creating when missing) the database file at `path` read-write in
// serialized threading mode with a 5000 ms busy timeout and makes sure the
// five tables exist. Returns a usable handle or ends the process with a
// log line and exit status 1.
sqlite3* Open(const std::string& path);

// Like Open, but a failure comes back instead of ending the process: its
// text is the message Open would log (for example "Failed to connect to
// database:unable to open database file"), and the handle is null.
base::Result<sqlite3*> TryOpen(const std::string& path);

}  // namespace database
