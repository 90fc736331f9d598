// Saves two settings records in turn, forever, so that a test can kill the
// process at any moment of a save and look at what is left on disk.
//
//   save_loop PATH A1 A2 A3 A4 A5 B1 B2 B3 B4 B5
//
// The five values of each record are site_name, port, data_dir,
// admin_user and admin_password_hash.
#include <cstdio>
#include <string>

#include "config/config.h"

namespace {

config::Config record(char** v) {
  config::Config c;
  c.SiteName = v[0];
  c.Port = v[1];
  c.DataDir = v[2];
  c.AdminUser = v[3];
  c.AdminPasswordHash = v[4];
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 12) {
    std::fputs("usage: save_loop PATH A1..A5 B1..B5\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const config::Config records[2] = {record(argv + 2), record(argv + 7)};
  for (unsigned long i = 0;; ++i) {
    if (!config::Save(path, records[i % 2]).ok()) return 1;
  }
}
