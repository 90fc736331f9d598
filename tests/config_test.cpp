#include "config/config.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/log_capture.h"

// Every pwrite in this test binary passes here, so that a test can see
// the file between two writes of a save: where a crash could leave it,
// whenever it landed. Set only inside one test's child process.
std::function<void()> afterEachWrite;  // NOLINT: the seam's one global

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  auto written = static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buf, n, offset));
  if (afterEachWrite) afterEachWrite();
  return written;
}

namespace {

using config::Config;
using testing_support::LoggedBy;
namespace fs = std::filesystem;

constexpr char kLoadFallback[] =
    "No config file found, using defaults. Consider setting up a Site Name at the very least!";
constexpr char kSaveFailed[] = "An error occured while trying to save configuration data.";

const std::vector<std::string> kNothing;

using Field = std::string Config::*;

// The defaults with some fields replaced. (g++ 12 warns about designated
// initializers that leave fields out, even ones with default values.)
Config With(std::initializer_list<std::pair<Field, std::string>> changes) {
  Config c;
  for (const auto& [field, value] : changes) c.*field = value;
  return c;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A failed save logs the fixed message, then why.
void ExpectSaveFailure(const std::vector<std::string>& logged, const std::string& why) {
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], kSaveFailed);
  EXPECT_NE(logged[1].find(why), std::string::npos) << logged[1];
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs `body` in a forked child and reports its failures here. The child
// may first go into a mount namespace of its own (`privateMounts`, where
// `mounts` then runs), then become the unprivileged user nobody (`drop`:
// root would pass every permission check, and CI runs as root), which
// `handOver` is given to first. Returns false when the child could not be
// set up (no mount namespace here, say) and the test should skip.
bool InChild(bool privateMounts, const std::function<bool()>& mounts, bool drop,
             const std::string& handOver, const std::function<void()>& body) {
  if (drop && ::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(handOver))
      EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNogroup), 0) << entry.path();
    EXPECT_EQ(::lchown(handOver.c_str(), kNobody, kNogroup), 0);
  }
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (privateMounts &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mounts()))
      ::_exit(77);
    if (drop && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0))
      ::_exit(78);
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child failed (its failures are above), status " << status;
  return true;
}

// As nobody where the test runs as root, else as this user.
void AsUnprivileged(const std::string& dir, const std::function<void()>& body) {
  InChild(false, nullptr, true, dir, body);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wrenfold-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/wrenfold.toml";
  }

  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);  // in case a test made it read-only
    fs::remove_all(dir_);
  }

  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Names in the test directory, sorted; shows stray temporary files.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string path_;
};

// ---- Load -----------------------------------------------------------------

TEST_F(ConfigTest, LoadFileContents) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    Config want;
    // What is logged: nothing for nullptr; "" the fallback message alone;
    // otherwise the fallback message, then the reason, which starts with
    // the path and this.
    const char* reason;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, Config{}, ""},
      {"only site_name", "site_name = \"My Files\"\n", With({{&Config::SiteName, "My Files"}}), nullptr},
      {"values kept verbatim", "site_name = \"\"\nport = \" :80 \"\n",
       With({{&Config::SiteName, ""}, {&Config::Port, " :80 "}}), nullptr},
      {"keys in other letter cases",
       "SITE_NAME = \"a\"\nPort = \"b\"\nData_Dir = \"c\"\nADMIN_user = \"d\"\n"
       "Admin_Password_Hash = \"e\"\n",
       Config{"a", "b", "c", "d", "e"}, nullptr},
      {"exact key beats folded ones, which are then not checked",
       "SITE_NAME = \"folded\"\nsite_name = \"exact\"\nPORT = 1\nport = \"9000\"\n",
       With({{&Config::SiteName, "exact"}, {&Config::Port, "9000"}}), nullptr},
      // toml++ sorts keys ("SITE_NAME" < "site_Name"), so both orders are
      // needed to tell file order from table order.
      {"first folded key in the file wins", "site_Name = \"first\"\nSITE_NAME = \"second\"\n",
       With({{&Config::SiteName, "first"}}), nullptr},
      {"first folded key in the file wins, reversed", "SITE_NAME = \"first\"\nsite_Name = \"second\"\n",
       With({{&Config::SiteName, "first"}}), nullptr},
      {"unknown keys and everything under them ignored",
       "site_name = \"x\"\nextra = 5\nlist = [1, { port = \"2\" }]\n[other]\nport = \"1\"\n"
       "[other.deep]\ndata_dir = \"nope\"\n",
       With({{&Config::SiteName, "x"}}), nullptr},
      {"port as integer discards the whole file", "site_name = \"mine\"\nport = 8080\n", Config{},
       ":2:8: the value of port is not a string"},
      {"non-string in a folded key", "site_name = \"mine\"\nPORT = 8080\n", Config{},
       ":2:8: the value of PORT is not a string"},
      {"table under a matched key", "site_name = \"mine\"\n[Admin_User]\nname = \"x\"\n", Config{},
       ":2:1: the value of Admin_User is not a string"},
      // The description after the position is toml++'s own.
      {"invalid TOML", "site_name = \"mine\"\nport = \"8080\n", Config{}, ":2:13: "},
      // What a save in place leaves until it is done.
      {"a save in place cut short", "=ite_name = \"new\"\nport = \"1\"\nnd old\"\n", Config{},
       ":1:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.file) WriteFile(path_, *c.file);
    Config got;
    auto logged = LoggedBy([&] { got = config::Load(path_); });
    EXPECT_EQ(got, c.want);
    if (c.reason == nullptr) {
      EXPECT_EQ(logged, kNothing);
    } else if (*c.reason == '\0') {
      EXPECT_EQ(logged, std::vector<std::string>{kLoadFallback});
    } else {
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_EQ(logged[0], kLoadFallback);
      EXPECT_EQ(logged[1].rfind(path_ + c.reason, 0), 0u) << logged[1];
    }
  }
}

TEST_F(ConfigTest, StringWithoutClosingQuoteSaysSo) {
  // toml++ words a string that runs to the end of its line as a control
  // character there; the second line adds the likely cause beside that,
  // and only where the string does run on.
  const std::string kHint = "; is a closing quote missing?";
  struct Case {
    const char* name;
    const char* text;
    bool hinted;
  };
  const Case cases[] = {
      {"basic string at the end of a line", "site_name = \"Owner\nport = \":8080\"\n", true},
      {"after a multi-byte character, CRLF", "port = \":8080\"\r\nsite_name = \"caf\xc3\xa9\r\n", true},
      {"literal string at the end of the file", "site_name = 'Owner", true},
      {"multi-line string at the end of the file", "site_name = \"\"\"Owner\n", true},
      {"a control character inside a closed string", "site_name = \"a\x01b\"\n", false},
      {"a stray quote after the string", "site_name = \"Owner's \"site\"\n", false},
      {"a value without quotes", "site_name = Owner\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.text);
    auto logged = LoggedBy([&] { (void)config::Load(path_); });
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], kLoadFallback);
    const std::string& why = logged[1];
    bool hinted = why.size() > kHint.size() && why.compare(why.size() - kHint.size(), kHint.size(), kHint) == 0;
    EXPECT_EQ(hinted, c.hinted) << why;
    // The decoder's own words stay, before the hint.
    EXPECT_NE(why.find(": Error while parsing "), std::string::npos) << why;
  }
}

TEST_F(ConfigTest, ReadTellsWhyWithoutLoggingOrKeepingTheFile) {
  // The checker reads what the server will load; unlike Load it must not
  // log, nor make this process refuse to save over the file.
  WriteFile(path_, "site_name = Newcomer Downloads\n");
  base::Result<Config> got;
  auto logged = LoggedBy([&] { got = config::Read(path_); });
  EXPECT_EQ(logged, kNothing);
  EXPECT_EQ(got.error.text().rfind(path_ + ":1:13: ", 0), 0u) << got.error.text();
  EXPECT_EQ(got.value, Config{});
  EXPECT_TRUE(config::Save(path_, With({{&Config::SiteName, "mended"}})).ok());
  got = config::Read(path_);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(got.value.SiteName, "mended");
  fs::remove(path_);
  got = config::Read(path_);
  EXPECT_TRUE(got.error.ok());
  EXPECT_EQ(got.value, Config{});
}

TEST_F(ConfigTest, LoadOfUnreadablePathFallsBack) {
  Config got = With({{&Config::SiteName, "stale"}});
  auto logged = LoggedBy([&] { got = config::Load(dir_); });  // a directory opens but can't be read
  EXPECT_EQ(got, Config{});
  EXPECT_EQ(logged, (std::vector<std::string>{kLoadFallback, dir_ + ": not a regular file"}));
}

TEST_F(ConfigTest, FileThatFailedToLoadIsNeverReplaced) {
  // One stray quote: the owner's whole file, account included, would be
  // lost to the defaults by the next save.
  const std::string typo =
      "site_name = \"Owner's \"site\"\nadmin_user = \"owner\"\nadmin_password_hash = \"x\"\n";
  WriteFile(path_, typo);
  std::vector<std::string> logged = LoggedBy([&] {
    Config loaded = config::Load(path_);
    loaded.AdminUser = "stranger";
    loaded.AdminPasswordHash = "y";
    EXPECT_NE(config::Save(path_, loaded).text(), "");
    EXPECT_NE(config::Save(path_, loaded).text(), "");  // and not the time after either
  });
  ASSERT_EQ(logged.size(), 6u);
  for (size_t i : {2u, 4u}) {
    SCOPED_TRACE(i);
    ExpectSaveFailure({logged[i], logged[i + 1]}, "could not be decoded when it was loaded");
  }
  EXPECT_EQ(ReadFile(path_), typo);
  EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});

  // A file that was missing is no one's settings: Save creates it.
  const std::string fresh = dir_ + "/fresh.toml";
  logged = LoggedBy([&] {
    Config loaded = config::Load(fresh);
    EXPECT_EQ(config::Save(fresh, loaded).text(), "");
  });
  EXPECT_EQ(logged, std::vector<std::string>{kLoadFallback});
  EXPECT_EQ(config::Load(fresh), Config{});
}

// ---- Save: output -----------------------------------------------------------

TEST_F(ConfigTest, SaveWithoutAdminWritesThreeLines) {
  // The hash is left out along with the user it belongs to.
  Config c{"Files", "127.0.0.1:9000", "/srv/data", "", "$2b$orphan"};
  ASSERT_EQ(config::Save(path_, c).text(), "");
  EXPECT_EQ(ReadFile(path_),
            "site_name = \"Files\"\n"
            "port = \"127.0.0.1:9000\"\n"
            "data_dir = \"/srv/data\"\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});
}

TEST_F(ConfigTest, SaveWithAdminWritesTenLinesWithEscapes) {
  Config c{.SiteName = "a \"q\" \\ b\tc\nd\x7f\x01\b",
           .Port = "8080",
           .DataDir = "data",
           .AdminUser = "root",
           .AdminPasswordHash = "$2b$12$abc"};
  ASSERT_EQ(config::Save(path_, c).text(), "");
  EXPECT_EQ(ReadFile(path_),
            "site_name = \"a \\\"q\\\" \\\\ b\tc\\nd\\u007F\\u0001\\b\"\n"
            "port = \"8080\"\n"
            "data_dir = \"data\"\n"
            "admin_user = \"root\"\n"
            "admin_password_hash = \"$2b$12$abc\"\n"
            "# This admin_password_hash above is a hashed password, not your actual\n"
            "# written password. You can't change your admin password here.\n"
            "# If you've lost your password, delete admin_user and admin_hash\n"
            "# from this file and restart the app to create a new account.\n"
            "# Your uploaded content will stay intact.\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});
}

TEST_F(ConfigTest, SavedValuesReloadUnchanged) {
  std::string every_control;
  for (int ch = 0; ch < 0x20; ++ch) every_control.push_back(static_cast<char>(ch));
  every_control.push_back('\x7f');
  const std::string values[] = {
      "say \"hi\" \\ C:\\path\\",
      "line1\nline2\r\nline3\r",
      std::string("nul\0inside\0", 11),
      every_control,
      "Zo\xc3\xab \xe2\x98\x83 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "\xef\xbf\xbf \xf4\x8f\xbf\xbf",  // U+FFFF and U+10FFFF: valid, if unusual
      "\"\"\"triple''' and \\u0041 is not an escape",
      "# not a comment = [table]",
      "",
      "  padded\t",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(testing::PrintToString(v));
    Config c{.SiteName = v, .Port = v, .DataDir = v, .AdminUser = "admin" + v, .AdminPasswordHash = v};
    Config got;
    auto logged = LoggedBy([&] {
      EXPECT_EQ(config::Save(path_, c).text(), "");
      got = config::Load(path_);
    });
    EXPECT_EQ(got, c);
    EXPECT_EQ(logged, kNothing);
  }
}

TEST_F(ConfigTest, SaveWithoutDirectoryComponentUsesWorkingDirectory) {
  fs::path previous = fs::current_path();
  fs::current_path(dir_);
  Config c = With({{&Config::SiteName, "here"}});
  std::string err = config::Save("wrenfold.toml", c).text();
  Config got = config::Load("wrenfold.toml");
  fs::current_path(previous);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, c);
  EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});
}

TEST_F(ConfigTest, SaveReplacesTheFileInsteadOfWritingIntoIt) {
  // A second name for the old file still shows the old text only if Save
  // wrote a new file and renamed it into place. Works as root too.
  const std::string old = "site_name = \"old\"\n";
  WriteFile(path_, old);
  ASSERT_EQ(::link(path_.c_str(), (dir_ + "/second-name").c_str()), 0);
  ASSERT_EQ(config::Save(path_, With({{&Config::SiteName, "new"}})).text(), "");
  EXPECT_EQ(ReadFile(dir_ + "/second-name"), old);
  EXPECT_EQ(config::Load(path_).SiteName, "new");
}

// ---- Save: permissions --------------------------------------------------------

TEST_F(ConfigTest, NewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  // A new file will hold the password hash: 0600 whatever the usual 022
  // would allow, less a stricter umask.
  for (auto [mask, want] : {std::pair<mode_t, mode_t>{022, 0600}, {002, 0600}, {077, 0600},
                            {0277, 0400}}) {
    SCOPED_TRACE(mask);
    fs::remove(path_);
    ScopedUmask scoped(mask);
    ASSERT_EQ(config::Save(path_, Config{}).text(), "");
    EXPECT_EQ(ModeOf(path_), want);
  }

  // The owner's own choice stands, wider or narrower, whatever the umask.
  for (mode_t own : {0644, 0640, 0600}) {
    SCOPED_TRACE(own);
    ScopedUmask scoped(077);
    ASSERT_EQ(::chmod(path_.c_str(), own), 0);
    ASSERT_EQ(config::Save(path_, With({{&Config::SiteName, "new"}})).text(), "");
    EXPECT_EQ(ModeOf(path_), own);
    EXPECT_EQ(config::Load(path_).SiteName, "new");
  }
}

TEST_F(ConfigTest, SaveThroughSymlinksReplacesTheTargetAndKeepsTheLinks) {
  // config.toml -> hop -> real/settings.toml, each link relative to its
  // own directory (not to the working directory).
  fs::create_directory(dir_ + "/real");
  const std::string target = dir_ + "/real/settings.toml";
  WriteFile(target, "site_name = \"old\"\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink("real/settings.toml", dir_ + "/hop");
  fs::create_symlink("hop", path_);

  const Config record = With({{&Config::SiteName, "new"}});
  ASSERT_EQ(config::Save(path_, record).text(), "");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), "hop");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/hop"));
  EXPECT_EQ(ReadFile(target), config::FileText(record));
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"hop", "real", "wrenfold.toml"}));
  EXPECT_EQ(fs::directory_iterator(dir_ + "/real")->path().filename(), "settings.toml");

  // A link whose target is missing: the target is created, the link stays.
  fs::remove(target);
  ASSERT_EQ(config::Save(path_, record).text(), "");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadFile(target), config::FileText(record));
}

// ---- Save: failures -----------------------------------------------------------

TEST_F(ConfigTest, SaveIntoMissingDirectoryFails) {
  std::string err;
  auto logged =
      LoggedBy([&] { err = config::Save(dir_ + "/absent/wrenfold.toml", Config{}).text(); });
  EXPECT_NE(err, "");
  ExpectSaveFailure(logged, "No such file or directory");
  EXPECT_EQ(Entries(), kNothing);
}

TEST_F(ConfigTest, ReadOnlyFileIsNotReplaced) {
  // In a writable directory, and in a read-only one (which a writable
  // file there would not stop).
  const std::string old = "site_name = \"old\"\n";
  for (mode_t dirMode : {0700, 0500}) {
    SCOPED_TRACE(dirMode);
    ::chmod(dir_.c_str(), 0700);
    fs::remove(path_);
    WriteFile(path_, old);
    ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
    AsUnprivileged(dir_, [&] {
      ASSERT_EQ(::chmod(dir_.c_str(), dirMode), 0);
      std::string err;
      auto logged =
          LoggedBy([&] { err = config::Save(path_, With({{&Config::SiteName, "new"}})).text(); });
      EXPECT_NE(err, "");
      ExpectSaveFailure(logged, "opening " + path_ + " for writing: Permission denied");
    });
    EXPECT_EQ(ReadFile(path_), old);
    EXPECT_EQ(ModeOf(path_), 0444u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});
  }
}

TEST_F(ConfigTest, ReadOnlyDirectoryWithoutTheFileFails) {
  // Nothing to write in place: the file has to be created.
  AsUnprivileged(dir_, [&] {
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    std::string err;
    auto logged = LoggedBy([&] { err = config::Save(path_, Config{}).text(); });
    EXPECT_NE(err, "");
    ExpectSaveFailure(logged, "creating temporary file " + path_ + ".tmp-");
  });
  EXPECT_EQ(Entries(), kNothing);
}

// ---- Save: in place, where no rename can replace the file ---------------------

TEST_F(ConfigTest, WritableFileInReadOnlyDirectoryIsWrittenInPlace) {
  // A longer text and then a shorter one: the file is cut to the new
  // length. A second name for it shows the new text too: the same file.
  WriteFile(path_, "site_name = \"old\"\n# the owner's notes, longer than what follows\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(::link(path_.c_str(), (dir_ + "/second-name").c_str()), 0);
  const Config longer{"Site", "127.0.0.1:9000", "data", "owner", "$2b$10$hash"};
  const Config shorter = With({{&Config::SiteName, "s"}});
  AsUnprivileged(dir_, [&] {
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    for (const Config& record : {longer, shorter}) {
      std::vector<std::string> logged =
          LoggedBy([&] { EXPECT_EQ(config::Save(path_, record).text(), ""); });
      EXPECT_EQ(logged, kNothing);
      EXPECT_EQ(ReadFile(path_), config::FileText(record));
      EXPECT_EQ(ReadFile(dir_ + "/second-name"), config::FileText(record));
    }
  });
  EXPECT_EQ(ModeOf(path_), 0640u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"second-name", "wrenfold.toml"}));
}

TEST_F(ConfigTest, SaveInPlaceNeverLeavesAMixOfOldAndNewText) {
  // Between any two of its writes the file is the old text, the new one,
  // or one that begins with '=' and that Load therefore keeps. The old
  // text is the longer, so a save without that mark would show the new
  // text followed by the old one's end, which might decode.
  const Config record = With({{&Config::AdminUser, "owner"}, {&Config::AdminPasswordHash, "$2b$10$h"}});
  const std::string wanted = config::FileText(record);
  const std::string old =
      config::FileText(Config{}) + "# the owner's notes" + std::string(wanted.size(), '.') + "\n";
  WriteFile(path_, old);
  AsUnprivileged(dir_, [&] {
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    std::vector<std::string> states;
    afterEachWrite = [&] { states.push_back(ReadFile(path_)); };
    EXPECT_EQ(config::Save(path_, record).text(), "");
    afterEachWrite = nullptr;
    ASSERT_FALSE(states.empty()) << "not saved in place";
    for (const std::string& state : states) {
      if (state != old && state != wanted) {
        EXPECT_EQ(state.substr(0, 1), "=") << state;
      }
    }
    EXPECT_EQ(ReadFile(path_), wanted);
  });
}

TEST_F(ConfigTest, FailedWriteInPlacePutsTheOldTextBack) {
  // Writes past the old length fail (EFBIG), as on a full disk. (The
  // limit holds for the captured log too, which stays shorter.) Where the
  // file system checks the limit on fallocate too (tmpfs), the save stops
  // there, before any write; elsewhere a write fails and the old text is
  // put back. Either way the file ends as it was.
  const std::string old = "site_name = \"old\"\n# " + std::string(300, '.') + "\n";
  WriteFile(path_, old);
  AsUnprivileged(dir_, [&] {
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{old.size(), old.size()};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string err;
    auto logged = LoggedBy([&] {
      err = config::Save(path_, With({{&Config::SiteName, std::string(400, 'n')}})).text();
    });
    EXPECT_NE(err, "");
    ExpectSaveFailure(logged, "File too large");
  });
  EXPECT_EQ(ReadFile(path_), old);
}

TEST_F(ConfigTest, BindMountedFileIsWrittenInPlace) {
  // How a container mounts one file: the path is a mount point, so rename
  // gives EBUSY. The file mounted there takes the text; the temporary
  // file goes.
  fs::create_directory(dir_ + "/host");
  const std::string source = dir_ + "/host/config.toml";
  WriteFile(source, "site_name = \"a long site name, longer than the new one\"\n# notes\n");
  WriteFile(path_, "the mount point's own file, hidden under the mount\n");
  const Config record = With({{&Config::SiteName, "new"}});
  bool ran = InChild(
      true, [&] { return ::mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0; },
      false, dir_, [&] {
        std::vector<std::string> logged =
            LoggedBy([&] { EXPECT_EQ(config::Save(path_, record).text(), ""); });
        EXPECT_EQ(logged, kNothing);
        EXPECT_EQ(config::Load(path_), record);
        EXPECT_EQ(Entries(), (std::vector<std::string>{"host", "wrenfold.toml"}));
      });
  if (!ran) GTEST_SKIP() << "needs root and a private mount namespace to bind-mount a file";
  EXPECT_EQ(ReadFile(source), config::FileText(record));
  EXPECT_EQ(ReadFile(path_), "the mount point's own file, hidden under the mount\n");
}

TEST_F(ConfigTest, FailedRenameRemovesTemporaryFile) {
  // A non-empty directory at the path: the temp file is written, then the
  // rename over it fails. Works as root too.
  fs::create_directory(path_);
  WriteFile(path_ + "/keep", "x");
  std::string err;
  auto logged = LoggedBy([&] { err = config::Save(path_, Config{}).text(); });
  EXPECT_NE(err, "");
  ExpectSaveFailure(logged, "renaming " + path_ + ".tmp-");
  EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(ConfigTest, SaveRemovesTemporaryFilesOfKilledSaves) {
  // What saves killed before their rename leave behind; files that merely
  // look alike stay.
  WriteFile(path_ + ".tmp-aB3xY9", "site_name = \"half");
  WriteFile(path_ + ".tmp-Zz0000", "");
  WriteFile(path_ + ".tmp-longer1", "x");
  WriteFile(dir_ + "/other.toml.tmp-aB3xY9", "x");
  ASSERT_EQ(config::Save(path_, Config{}).text(), "");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"other.toml.tmp-aB3xY9", "wrenfold.toml",
                                                 "wrenfold.toml.tmp-longer1"}));
}

TEST_F(ConfigTest, ConcurrentSavesAllSucceedAndLeaveOneRecord) {
  // Each save sweeps leftover temporary files; one running beside another
  // must not take the other's file away from under it.
  constexpr int kThreads = 8, kSaves = 20;
  std::vector<Config> records(kThreads);
  for (int t = 0; t < kThreads; ++t) records[t].SiteName = "site " + std::to_string(t);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) failures[t] += !config::Save(path_, records[t]).ok();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_NE(std::find(records.begin(), records.end(), config::Load(path_)), records.end());
  EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});
}

TEST_F(ConfigTest, SaveRefusesInvalidUtf8) {
  struct Case {
    const char* name;
    Field field;
    std::string value;
  };
  const Case cases[] = {
      {"stray byte", &Config::SiteName, "bad\xff"},
      {"lone continuation byte", &Config::Port, "80\x80"},
      {"overlong slash", &Config::DataDir, "\xc0\xaf"},
      {"UTF-16 surrogate", &Config::AdminUser, "\xed\xa0\x80"},
      {"truncated sequence", &Config::AdminPasswordHash, "\xe6\x97"},
      {"beyond U+10FFFF", &Config::SiteName, "\xf4\x90\x80\x80"},
  };
  const std::string old = "site_name = \"old\"\n";
  WriteFile(path_, old);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config record = With({{&Config::AdminUser, "admin"}, {&Config::AdminPasswordHash, "hash"}});
    record.*c.field = c.value;
    std::string err;
    auto logged = LoggedBy([&] { err = config::Save(path_, record).text(); });
    EXPECT_NE(err, "");
    ExpectSaveFailure(logged, "is not valid UTF-8");
    EXPECT_EQ(ReadFile(path_), old);
    EXPECT_EQ(Entries(), std::vector<std::string>{"wrenfold.toml"});
  }
}

}  // namespace
