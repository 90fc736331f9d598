/*
 * Checks the text of a log line by formatting fixed times under two time zones set through TZ.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(Log, LineIsLocalDateTimeSpaceMessage) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; below, `old` only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(logging::FormatLine("Database tables ready", 0), "1970/01/01 00:00:00 Database tables ready\n");
  // 2026-03-05 07:08:09 UTC: every field zero-padded.
  EXPECT_EQ(logging::FormatLine("x", 1772694489), "2026/03/05 07:08:09 x\n");
  setenv("TZ", "Asia/Kolkata", 1);  // local time, not UTC
  tzset();
  EXPECT_EQ(logging::FormatLine("x", 0), "1970/01/01 05:30:00 x\n");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
