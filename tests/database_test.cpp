/*
 * Exercises opening the catalogue database against real SQLite files in a scratch directory. The
 * tests open through database::TryOpen, then look at the result with raw SQL: the schema, the
 * connection settings, rows kept across a reopen, and older tables left as they were. Failures are
 * checked both as returned messages and, for database::Open, as a process exit. Handles opened
 * through the fixture belong to it and are closed before the directory is removed.
 */
#include "database/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Runs `sql` and returns every row, each column as text (nullopt for NULL).
using Row = std::vector<std::optional<std::string>>;
// If the statement does not compile, the failure is recorded, stmt stays null, the loop is skipped
// and the caller gets no rows. Callers that index into the result therefore assert its size first.
std::vector<Row> query(sqlite3* db, const std::string& sql) {
  std::vector<Row> rows;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  // Any result other than a row ends the loop, so an error while stepping looks like the end of
  // the data.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // SQLite converts numbers to text here, which is why expected values are written as "4" or
      // "5000". The pointer belongs to the statement and lasts only until the next step or
      // finalize, so the text is copied into the row.
      const unsigned char* text = sqlite3_column_text(stmt, i);
      if (text == nullptr) {
        row.push_back(std::nullopt);
      } else {
        row.push_back(std::string(reinterpret_cast<const char*>(text)));
      }
    }
    rows.push_back(std::move(row));
  }
  // Finalizing a null statement does nothing, so the failed-prepare path needs no check of its
  // own.
  sqlite3_finalize(stmt);
  return rows;
}

// Returns the SQLite result code instead of failing the test, so that a caller can expect an error
// such as SQLITE_CONSTRAINT. The text may hold several statements separated by semicolons; running
// stops at the first that fails.
int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wrenfold-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only the name is made here. The file does not exist until a test opens it, so a test can
    // start from a first open or prepare the file itself.
    path_ = (dir_ / "catalogue.db").string();
  }
  void TearDown() override {
    // Handles are closed before the directory goes, so that SQLite is done with its files when
    // they are deleted.
    for (sqlite3* db : open_) sqlite3_close(db);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // TryOpen that closes the handle after the test.
  sqlite3* OpenOk(const std::string& path) {
    auto [db, err] = database::TryOpen(path);
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(err.text(), "");
    // A null handle is not recorded. It is still returned after the failed expectation, so callers
    // assert on it before use.
    if (db != nullptr) open_.push_back(db);
    return db;
  }

  void Close(sqlite3* db) {
    // Taken off the list first; otherwise TearDown would close the same handle a second time.
    std::erase(open_, db);
    sqlite3_close(db);
  }

  fs::path dir_;
  std::string path_;
  std::vector<sqlite3*> open_;
};

struct Column {
  std::string name;
  std::string type;
  int notnull;
  std::optional<std::string> dflt;
  int pk;
};

struct ForeignKey {
  std::string from;
  std::string table;
  std::string to;
};

struct ExpectedTable {
  std::string name;
  std::vector<Column> columns;
  std::vector<ForeignKey> foreignKeys;
};

// Order counts at both levels: tables are listed as they are created and columns as they are
// declared, because the test compares them by position. A schema change has to be made here too.
const std::vector<ExpectedTable>& expectedSchema() {
  static const std::vector<ExpectedTable> tables = {
      {"listing",
       {{"id", "INTEGER", 0, std::nullopt, 1},
        {"name", "TEXT", 1, std::nullopt, 0},
        {"slug", "TEXT", 1, std::nullopt, 0},
        {"description", "TEXT", 0, std::nullopt, 0},
        {"repo_url", "TEXT", 0, std::nullopt, 0},
        {"created_at", "DATETIME", 0, "CURRENT_TIMESTAMP", 0},
        {"show_timestamps", "INTEGER", 0, "1", 0}},
       {}},
      {"release",
       {{"id", "INTEGER", 0, std::nullopt, 1},
        {"listing_id", "INTEGER", 1, std::nullopt, 0},
        {"version", "TEXT", 1, std::nullopt, 0},
        {"title", "TEXT", 0, std::nullopt, 0},
        {"changelog", "TEXT", 0, std::nullopt, 0},
        {"is_latest", "INTEGER", 0, "0", 0},
        {"published_at", "DATETIME", 0, "CURRENT_TIMESTAMP", 0}},
       {{"listing_id", "listing", "id"}}},
      {"asset",
       {{"id", "INTEGER", 0, std::nullopt, 1},
        {"release_id", "INTEGER", 1, std::nullopt, 0},
        {"filename", "TEXT", 1, std::nullopt, 0},
        {"filepath", "TEXT", 1, std::nullopt, 0},
        {"os", "TEXT", 0, std::nullopt, 0},
        {"arch", "TEXT", 0, std::nullopt, 0},
        {"size", "INTEGER", 0, std::nullopt, 0},
        {"sha256", "TEXT", 0, std::nullopt, 0},
        {"alt_url", "TEXT", 0, std::nullopt, 0}},
       {{"release_id", "release", "id"}}},
      {"page",
       {{"id", "INTEGER", 0, std::nullopt, 1},
        {"listing_id", "INTEGER", 1, std::nullopt, 0},
        {"slug", "TEXT", 1, std::nullopt, 0},
        {"title", "TEXT", 1, std::nullopt, 0},
        {"body", "TEXT", 0, std::nullopt, 0},
        {"sort_order", "INTEGER", 0, "0", 0}},
       {{"listing_id", "listing", "id"}}},
      {"screenshot",
       {{"id", "INTEGER", 0, std::nullopt, 1},
        {"listing_id", "INTEGER", 1, std::nullopt, 0},
        {"filename", "TEXT", 1, std::nullopt, 0},
        {"caption", "TEXT", 0, std::nullopt, 0},
        {"sort_order", "INTEGER", 0, "0", 0}},
       {{"listing_id", "listing", "id"}}},
  };
  return tables;
}

// sqlite_sequence is left out of the name query because SQLite makes that table itself once a
// table uses AUTOINCREMENT.
TEST_F(DatabaseTest, FirstOpenCreatesSchema) {
  sqlite3* db = OpenOk(path_);
  ASSERT_NE(db, nullptr);

  // Creation order is the order of rowids in sqlite_master.
  std::vector<Row> created =
      query(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
                "ORDER BY rowid");
  std::vector<Row> wantNames;
  for (const ExpectedTable& t : expectedSchema()) wantNames.push_back({t.name});
  EXPECT_EQ(created, wantNames);

  for (const ExpectedTable& t : expectedSchema()) {
    SCOPED_TRACE(t.name);
    std::vector<Row> info = query(db, "PRAGMA table_info(" + t.name + ")");
    // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(info.size(), t.columns.size());
    for (size_t i = 0; i < info.size(); ++i) {
      const Column& c = t.columns[i];
      SCOPED_TRACE(c.name);
      // cid, name, type, notnull, dflt_value, pk
      EXPECT_EQ(info[i][1], c.name);
      EXPECT_EQ(info[i][2], c.type);
      EXPECT_EQ(info[i][3], std::to_string(c.notnull));
      // Both sides are optional, so a column without a default matches only a NULL, not an empty
      // string.
      EXPECT_EQ(info[i][4], c.dflt);
      EXPECT_EQ(info[i][5], std::to_string(c.pk));
    }

    std::vector<Row> fks = query(db, "PRAGMA foreign_key_list(" + t.name + ")");
    ASSERT_EQ(fks.size(), t.foreignKeys.size());
    // Comparing by position is enough because no table here has more than one foreign key.
    for (size_t i = 0; i < fks.size(); ++i) {
      // id, seq, table, from, to, ...
      EXPECT_EQ(fks[i][2], t.foreignKeys[i].table);
      EXPECT_EQ(fks[i][3], t.foreignKeys[i].from);
      EXPECT_EQ(fks[i][4], t.foreignKeys[i].to);
    }

    // Ids are never reused after a delete.
    std::vector<Row> sql = query(db, "SELECT sql FROM sqlite_master WHERE name = '" + t.name + "'");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_NE(sql[0][0].value_or("").find("AUTOINCREMENT"), std::string::npos);
  }
}

TEST_F(DatabaseTest, ConnectionSettingsAndConstraints) {
  sqlite3* db = OpenOk(path_);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(sqlite3_db_mutex(db), nullptr);  // null unless serialized mode
  EXPECT_EQ(query(db, "PRAGMA busy_timeout"), std::vector<Row>{{"5000"}});
  // This is a setting of the connection, not of the file, so it has to be read through the handle
  // that TryOpen returned.
  EXPECT_EQ(query(db, "PRAGMA foreign_keys"), std::vector<Row>{{"0"}});

  // Enforcement is off: a release may name a listing that does not exist.
  EXPECT_EQ(exec(db, "INSERT INTO release (listing_id, version) VALUES (42, '1.0')"), SQLITE_OK)
      << sqlite3_errmsg(db);
  // Listing slugs are unique; page slugs only need to be unique per listing
  // by convention, so the schema allows repeats.
  EXPECT_EQ(exec(db, "INSERT INTO listing (name, slug) VALUES ('A', 'tool')"), SQLITE_OK);
  // The refused row matters further down: only listing 'A' exists when the listing table is read
  // back.
  EXPECT_EQ(exec(db, "INSERT INTO listing (name, slug) VALUES ('B', 'tool')"), SQLITE_CONSTRAINT);
  EXPECT_EQ(exec(db, "INSERT INTO page (listing_id, slug, title) VALUES (1, 'faq', 'F')"), SQLITE_OK);
  EXPECT_EQ(exec(db, "INSERT INTO page (listing_id, slug, title) VALUES (2, 'faq', 'F')"), SQLITE_OK);
  // The insert named neither column, so this reads the schema's defaults: show_timestamps is 1 and
  // created_at has been filled in.
  EXPECT_EQ(query(db, "SELECT show_timestamps, created_at IS NOT NULL FROM listing"),
            (std::vector<Row>{{"1", "1"}}));
}

TEST_F(DatabaseTest, ReopenKeepsRows) {
  sqlite3* db = OpenOk(path_);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(exec(db, "INSERT INTO listing (name, slug) VALUES ('Tool', 'tool')"), SQLITE_OK);
  // Closing first makes the second open start from the file alone, and run its table creation over
  // tables that already exist.
  Close(db);

  db = OpenOk(path_);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(query(db, "SELECT name, slug FROM listing"), (std::vector<Row>{{"Tool", "tool"}}));
}

TEST_F(DatabaseTest, ExistingTableWithOtherColumnsIsLeftAlone) {
  sqlite3* raw = nullptr;
  // Opened with plain SQLite so that TryOpen does not get to create its own listing table before
  // this one is in place.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(exec(raw, "CREATE TABLE listing (id INTEGER, legacy TEXT);"
                      "INSERT INTO listing VALUES (7, 'old');"),
            SQLITE_OK);
  sqlite3_close(raw);

  sqlite3* db = OpenOk(path_);
  ASSERT_NE(db, nullptr);
  std::vector<Row> info = query(db, "PRAGMA table_info(listing)");
  // Two columns show that the old table was neither replaced nor extended to the current layout.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0][1], "id");
  EXPECT_EQ(info[1][1], "legacy");
  EXPECT_EQ(query(db, "SELECT id, legacy FROM listing"), (std::vector<Row>{{"7", "old"}}));
  // The tables that were missing were still made.
  EXPECT_EQ(query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('release', 'asset', 'page', 'screenshot')"),
            std::vector<Row>{{"4"}});
}

// Each failure gives a null handle and a message whose prefix tells the stage. SQLite does not
// read the header when it opens a file, so the text file opens and is rejected only when the
// tables are created.
TEST_F(DatabaseTest, FailuresComeBackAsMessages) {
  const std::string notDb = (dir_ / "notes.txt").string();
  std::ofstream(notDb) << "These are plain notes, long enough to fill a database header and more "
                          "besides, so SQLite has something to reject.\n";
  // Taken before the attempts, to be compared with the size afterwards.
  const auto notDbSize = fs::file_size(notDb);

  const struct {
    const char* label;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing directory", (dir_ / "nope" / "catalogue.db").string(),
       "Failed to connect to database:unable to open database file"},
      {"not a database", notDb, "Failed to create tables:file is not a database"},
      {"NUL in path", path_ + std::string(1, '\0') + "x",
       "failed to open database:path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [db, err] = database::TryOpen(c.path);
    EXPECT_EQ(db, nullptr);
    // Reached only if an open wrongly succeeded; it keeps that handle from leaking, as the fixture
    // does not know about it.
    if (db != nullptr) sqlite3_close(db);
    EXPECT_EQ(err.text(), c.error);
  }
  // Nothing was created along the way, and the notes were not overwritten.
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
  // Guards the NUL case in particular. Passed on as a C string, that path would end at the NUL and
  // name path_ itself, so the open would have created this file.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(notDb), notDbSize);
}

TEST_F(DatabaseTest, LogsTablesReady) {
  sqlite3* db = nullptr;
  // The handle is assigned through the captured reference, so the database stays open after the
  // log capture has ended and is closed in TearDown.
  auto logged = testing_support::LoggedBy([&] { db = OpenOk(path_); });
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"Database tables ready"});
}

TEST_F(DatabaseTest, OpenFailureLogsAndExits) {
  // In this style the child process runs the test again from its start instead of carrying on from
  // a fork, which suits a program that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bad = (dir_ / "nope" / "catalogue.db").string();
  // The exit code and the text on standard error must both match. The message is the one TryOpen
  // returns for a missing directory.
  EXPECT_EXIT(database::Open(bad), ::testing::ExitedWithCode(1),
              "Failed to connect to database:unable to open database file");
}

}  // namespace
