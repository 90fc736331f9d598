// Helpers for tests that run the HTTP server in-process on a loopback
// port and talk to it through plain sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "web/server.h"

namespace testing_server {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts a server on a free port; Serve never returns, so its thread is
// left to end with the process. The thread keeps its own copy of the
// routes and a share of the pool: a test's statics are destroyed at exit
// while the loops may still be answering.
inline int StartServer(web::ServerOptions options, web::Router router,
                       std::shared_ptr<web::WorkerPool> workers) {
  int port = FreePort();
  options.address = "127.0.0.1:" + std::to_string(port);
  std::thread([options, router = std::move(router), workers = std::move(workers)] {
    (void)web::Serve(options, router, *workers);
  }).detach();
  return port;
}

// A connection to the server on `port`, waiting for it to listen; -1 on failure.
inline int Connect(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "server did not listen";
  return -1;
}

inline void SendAll(int fd, const std::string& data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads until `want` has arrived, the peer closes, or `limit` passes.
// Returns what was read. It looks at least once, so that a limit of 0
// still sees a close that has arrived.
inline std::string ReadUntil(int fd, const std::string& want, std::chrono::milliseconds limit,
                             bool* closed = nullptr) {
  std::string got;
  auto end = Clock::now() + limit;
  if (closed) *closed = false;
  while (got.find(want) == std::string::npos || want.empty()) {
    auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace testing_server
