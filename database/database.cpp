#include "database/database.h"

#include <sqlite3.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "logging/log.h"

namespace database {

namespace {

// Foreign keys are declared for documentation and tooling only; enforcement
// is left off (SQLite's default), so nothing here turns it on.
constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS listing ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "slug TEXT NOT NULL UNIQUE, "
    "description TEXT, "
    "repo_url TEXT, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "show_timestamps INTEGER DEFAULT 1"
    ");"
    "CREATE TABLE IF NOT EXISTS release ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "listing_id INTEGER NOT NULL, "
    "version TEXT NOT NULL, "
    "title TEXT, "
    "changelog TEXT, "
    "is_latest INTEGER DEFAULT 0, "
    "published_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (listing_id) REFERENCES listing(id)"
    ");"
    "CREATE TABLE IF NOT EXISTS asset ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "release_id INTEGER NOT NULL, "
    "filename TEXT NOT NULL, "
    "filepath TEXT NOT NULL, "
    "os TEXT, "
    "arch TEXT, "
    "size INTEGER, "
    "sha256 TEXT, "
    "alt_url TEXT, "
    "FOREIGN KEY (release_id) REFERENCES release(id)"
    ");"
    "CREATE TABLE IF NOT EXISTS page ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "listing_id INTEGER NOT NULL, "
    "slug TEXT NOT NULL, "
    "title TEXT NOT NULL, "
    "body TEXT, "
    "sort_order INTEGER DEFAULT 0, "
    "FOREIGN KEY (listing_id) REFERENCES listing(id)"
    ");"
    "CREATE TABLE IF NOT EXISTS screenshot ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "listing_id INTEGER NOT NULL, "
    "filename TEXT NOT NULL, "
    "caption TEXT, "
    "sort_order INTEGER DEFAULT 0, "
    "FOREIGN KEY (listing_id) REFERENCES listing(id)"
    ");";

// One sqlite3_exec for the whole script: IF NOT EXISTS leaves tables that
// are already there (whatever their columns) alone.
// The start of each message Open logs; the reason follows the colon
// directly, with no space. The whole message is the error's text, so
// TryOpen's callers get it as Open would log it.
constexpr std::string_view kCannotOpen = "failed to open database:";
constexpr std::string_view kCannotConnect = "Failed to connect to database:";
constexpr std::string_view kCannotCreate = "Failed to create tables:";

base::Error failure(std::string_view fixed, std::string_view reason) {
  std::string text(fixed);
  text.append(reason);
  return base::Error(std::move(text));
}

base::Error createTables(sqlite3* db) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string reason = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return failure(kCannotCreate, reason);
  }
  logging::Log("Database tables ready");
  return {};
}

// The three start-up steps.
base::Result<sqlite3*> openSteps(const std::string& path) {
  // Preparing the handle: the library itself and a path SQLite can be given
  // as a C string. None of this touches the file.
  if (path.find('\0') != std::string::npos) {
    return {nullptr, failure(kCannotOpen, "path contains a NUL byte")};
  }
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return {nullptr, failure(kCannotOpen, sqlite3_errstr(rc))};
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (raw == nullptr) {
    // SQLite could not even allocate the connection object.
    return {nullptr, failure(kCannotOpen, sqlite3_errstr(rc))};
  }
  // Closed on every way out, including an exception, until handed over.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) return {nullptr, failure(kCannotConnect, sqlite3_errmsg(db.get()))};
  sqlite3_busy_timeout(db.get(), 5000);

  // Opening is lazy, so a file that is not a database first shows up here.
  if (base::Error err = createTables(db.get())) return {nullptr, std::move(err)};
  return {db.release(), {}};
}

}  // namespace

base::Result<sqlite3*> TryOpen(const std::string& path) {
  try {
    return openSteps(path);
  } catch (const std::exception& e) {
    // Only string building can throw here, and only for lack of memory.
    return {nullptr, failure(kCannotOpen, e.what())};
  }
}

sqlite3* Open(const std::string& path) {
  auto [db, err] = TryOpen(path);
  if (err) {
    logging::Log(err.text());
    // Start-up runs on one thread; nothing else can be calling exit.
    std::exit(1);  // NOLINT(concurrency-mt-unsafe)
  }
  return db;
}

}  // namespace database
