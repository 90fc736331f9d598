// Prints web::UsableCpus(): the pool size the server would choose where
// this runs (under taskset, or in a cgroup with a CPU quota).
#include <cstdio>

#include "web/cpus.h"

int main() { std::printf("%zu\n", web::UsableCpus()); }
