// The settings record and the settings file that holds it.
//
// The file is TOML with five string keys. Load reads it through a TOML
// reader; Save writes the small subset of TOML it needs line by line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

struct Config {
  std::string SiteName = "Unnamed Download Listing";  // site_name
  std::string Port = "8080";                          // port: listen address
  std::string DataDir = "data";                       // data_dir
  std::string AdminUser;                              // admin_user; empty: setup open
  std::string AdminPasswordHash;                      // admin_password_hash (bcrypt)

  bool operator==(const Config&) const = default;
};

// Reads the settings file at `path`. Never fails: a missing, unreadable or
// undecodable file logs the load-fallback message and yields the five
// defaults. A key matches its field exactly or, failing that, without
// regard to letter case; keys that match no field are ignored.
//
// A file that exists but can't be read or decoded is the owner's all the
// same: Load logs a second line with the reason ("path:line:column: what"
// for a decoding error, the read error otherwise), and from then on Save
// refuses to replace the file at that `path` (the same text).
Config Load(const std::string& path);

// What Load makes of the file at `path`, without logging or remembering
// anything: the settings (the defaults when there is no file), or why the
// file can't be used, in the words of Load's second line. For checks
// outside the server (wrenfold-check-config).
base::Result<Config> Read(const std::string& path);

// Writes `configData` to `path`, replacing the file atomically (a
// temporary file in the same directory, flushed, then renamed over it),
// so a crash or a full disk never leaves a half-written file. A new file
// is made 0600 less the umask: it will hold the password hash.
//
// Where nothing can be renamed over the file (it is a mount point: a file
// bind-mounted on its own) or no temporary file can be made beside it (a
// writable file in a read-only directory), Save writes the file itself:
// from the start, without truncating first, then cuts it to the new length
// and flushes it. Until that is done the file starts with '=', so a crash
// meanwhile leaves a file that Load can't decode, and keeps.
//
// On failure it logs the save-failure message, then a second line with
// why, and returns why; the old file is then untouched. The file keeps
// what the owner set on it: its mode; its place, when `path` is a
// symbolic link (the link's target is replaced, the link stays); and its
// content, when it is read-only to this process or Load could not decode
// it (either is a failed save).
base::Error Save(const std::string& path, const Config& configData);

// True when `value` can be stored in the settings file: TOML text must be
// valid UTF-8. Save refuses a record with a value that is not.
bool Storable(std::string_view value);

// The exact text Save writes for `configData`.
std::string FileText(const Config& configData);

}  // namespace config
