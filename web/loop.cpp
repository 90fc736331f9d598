/*
 * Drives an event loop on the calling thread, logging what its handlers throw.
 */
#include "web/loop.h"

#include <exception>

#include "logging/log.h"

namespace web {

void RunLoop(boost::asio::io_context& loop) {
  for (;;) {
    try {
      // After an exception run() can resume without restart().
      loop.run();
    } catch (const std::exception& e) {
      logging::LogError("Dropped a connection after an unexpected error:", e.what());
    } catch (...) {
      logging::Log("Dropped a connection after an unexpected error");
    }
  }
}

}  // namespace web
