// Captures what code under test logs: the process's standard error is
// pointed at a scratch file while `fn` runs.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Runs `fn` with fd 2 pointed at a scratch file and returns the messages
// logged meanwhile, one per line, with the "YYYY/MM/DD HH:MM:SS " prefix
// removed.
template <class Fn>
std::vector<std::string> LoggedBy(Fn&& fn) {
  std::string name =
      (std::filesystem::temp_directory_path() / "wrenfold-stderr-XXXXXX").string();
  int capture = ::mkstemp(name.data());
  if (capture < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  ::unlink(name.c_str());
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(capture, STDERR_FILENO);
  fn();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string text;
  ::lseek(capture, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(capture, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(capture);

  std::vector<std::string> messages;
  std::istringstream lines(text);
  constexpr size_t kStampLength = 20;
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
  }
  return messages;
}

}  // namespace testing_support
