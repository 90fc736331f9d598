// Prints the median wall time, in seconds, of N calls to auth::HashPassword
// (bcrypt, cost 10) on one thread: the unit the sign-in rows of
// bench/run.sh are measured against. Usage: hash_time [N], N defaults to 20.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "auth/auth.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  if (n < 1) n = 1;
  std::vector<double> seconds;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    base::Error err = auth::HashPassword("correct horse battery staple").error;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (err) {
      std::fprintf(stderr, "hash_time: %s\n", err.text().c_str());
      return 1;
    }
    seconds.push_back(took.count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
}
