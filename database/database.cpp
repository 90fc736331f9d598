#include "database/database.h"

#include <sqlite3.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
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
std::string createTables(sqlite3* db) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return "Failed to create tables:" + error;
  }
  logging::Log("Database tables ready");
  return {};
}

// The three start-up steps; returns the handle or sets `error`.
sqlite3* openSteps(const std::string& path, std::string& error) {
  // Preparing the handle: the library itself and a path SQLite can be given
  // as a C string. None of this touches the file.
  if (path.find('\0') != std::string::npos) {
    error = "failed to open database:path contains a NUL byte";
    return nullptr;
  }
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    error = std::string("failed to open database:") + sqlite3_errstr(rc);
    return nullptr;
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (raw == nullptr) {
    // SQLite could not even allocate the connection object.
    error = std::string("failed to open database:") + sqlite3_errstr(rc);
    return nullptr;
  }
  // Closed on every way out, including an exception, until handed over.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    error = std::string("Failed to connect to database:") + sqlite3_errmsg(db.get());
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), 5000);

  // Opening is lazy, so a file that is not a database first shows up here.
  error = createTables(db.get());
  if (!error.empty()) return nullptr;
  return db.release();
}

}  // namespace

sqlite3* TryOpen(const std::string& path, std::string* error) {
  std::string message;
  sqlite3* db = nullptr;
  try {
    db = openSteps(path, message);
  } catch (const std::exception& e) {
    // Only string building can throw here, and only for lack of memory.
    message = std::string("failed to open database:") + e.what();
    db = nullptr;
  }
  if (error != nullptr) *error = std::move(message);
  return db;
}

sqlite3* Open(const std::string& path) {
  std::string error;
  sqlite3* db = TryOpen(path, &error);
  if (db == nullptr) {
    logging::Log(error);
    // Start-up runs on one thread; nothing else can be calling exit.
    std::exit(1);  // NOLINT(concurrency-mt-unsafe)
  }
  return db;
}

}  // namespace database
