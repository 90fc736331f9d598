// One connection's life: one asynchronous task on its loop, serving its
// requests one after another (keep-alive and pipelining, answered in
// order), in one state at a time, with one close.
//
//   - a head must arrive whole within headTimeout of its first byte and a
//     body within bodyTimeout of its head; a write must progress within
//     ioTimeout; an idle keep-alive connection closes after idleTimeout;
//   - a head over headLimit gets 431 (414 if its request line is), a body
//     over bodyLimit 413, bad framing 400 (see web/parser.h); each then
//     closes the connection;
//   - what it holds beyond its inbox is charged to its loop's share
//     (web/share.h). Past the inbox a request is read in pieces no larger
//     than what it holds already, so what is read behind it (read-ahead)
//     is never more than the request itself; and a request whose route
//     may send it to the worker pool is read no further than its own end
//     once its head gives the body's length. Any body whose length the
//     head gives is read only once it has its room, all of it, and then
//     in pieces of up to 16 KiB straight to the parser;
//   - between requests a connection holds nothing but itself (about 0.5
//     KiB) and its place in its loop's deadlines (web/deadlines.h): it
//     waits for its socket to become readable and then reads into its
//     loop's buffer, and only bytes a read leaves unparsed move to an
//     inbox of its own; a request's record, parser and answer are
//     allocated when its first bytes arrive and freed when it is done;
//   - a worker-pool job the pool can't take in time, one that lost its
//     place to another client's, or one that waited too long all the same
//     (see web/worker_pool.h) is answered 503 with Retry-After: 1, and the
//     same client's next request on the connection is answered only when
//     that second is up (another client's, behind a proxy, at once; see
//     web/client.h for who the client is);
//   - an exception escaping a handler ends that connection only.
//
// The peer watch. While a connection's job waits for or runs on the worker
// pool, the connection watches its socket for an error alone. A reset (RST)
// means the client is gone: the connection closes and the job is dropped
// before the slow part if it has not begun. A FIN is not a departure: a
// client may half-close after sending its request (nc -N, scripts, some
// proxies) and still read the answer, so such a submission costs its
// bcrypt, bounded by the pool's queue and its staleness limit. Pipelined
// bytes that arrive meanwhile don't end the watch either; they are read
// after the answer, and a reset still ends the connection. A FIN before a
// request is complete, like any read error, closes the connection.
//
// A connection's life. Each is one session in one state at a time:
//
//   Idle -> Head -> Body -> (Paused: the client's first after a 503)
//        -> (answered inline | Working) -> Writing -> Idle ...;
//   Writing -> Lingering
//   any state -> Closed
//
// Every way out (a limit, a shed, a reset, a read or write error, a
// refusal, the end of keep-alive) goes through one close, from whatever
// state: it closes the socket, which ends the pending read, write or
// watch, leaves the loop's deadlines, frees the buffers and the budget
// share, and gives back the connection's slot. Pending operations, its
// place in the deadlines and a job on the worker pool are the only
// references to a session, so it is freed once their handlers have run. A job still queued at the close is taken back
// and its request freed then; one a worker has begun frees its request
// when it reports back to the loop.
//
// The class is split over two files: session.cpp has the states, the
// deadlines, reading and the close; session_answer.cpp answering, the worker
// pool with its peer watch, and writing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "web/answer.h"
#include "web/client.h"
#include "web/deadlines.h"
#include "web/loop.h"
#include "web/parser.h"
#include "web/request.h"
#include "web/router.h"
#include "web/share.h"
#include "web/worker_pool.h"

namespace web {

// Each step runs on the session's own loop. Every pending operation (read,
// write, watch) and its place in the deadlines hold a reference, and
// close() ends them all, so the session is freed once its last handler has
// run; nothing else keeps it.
class Session final : private Listed,
                      private Timed,
                      public std::enable_shared_from_this<Session> {
 public:
  // The connection is counted against the cap already
  // (counters.connections); its close gives it back.
  // Bound to the loop's own executor type rather than any_io_executor,
  // which every pending operation would carry a copy of (a wait on an
  // idle connection: 96 bytes, not 216).
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                  boost::asio::io_context::executor_type>;

  Session(Socket&& socket, Shared& shared, Loop& loop);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();

 private:
  using error_code = boost::system::error_code;
  enum class State { Idle, Head, Body, Working, Writing, Paused, Lingering, Closed };

  static constexpr size_t kReadChunk = size_t{16} * 1024;  // the most read at once beyond the inbox
  static constexpr auto kLingerTime = std::chrono::seconds(2);
  static constexpr auto kRetryAfter = std::chrono::seconds(1);  // as the 503 says
  static constexpr auto kDelayedAck = std::chrono::milliseconds(40);  // Linux's shortest delayed-ACK time
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  // What the share may ask (web/share.h).
  void Close() override { close(); }
  bool ShedWhole() override;
  bool WholeMayGo() const override;
  void Wake() override;
  bool ClientOfRequest(ClientKey* client) override;

  // Time limits (session.cpp).
  void setDeadline(Clock::time_point at);
  void setDeadline(Clock::duration limit) { setDeadline(Clock::now() + limit); }
  void OnDue() override;

  // Reading (session.cpp).
  void waitForRequest();
  void readMore();
  void onReadable(error_code ec);
  void keep(std::string_view unparsed);
  size_t restOfRequest() const;
  void keepAckDelayed();
  void onInbox(error_code ec, size_t n);
  void onPending(size_t old, error_code ec, size_t n);
  size_t bufferedSize() const { return pending_.empty() ? inboxUsed_ : pending_.size(); }
  void parseBuffered();
  size_t feed(std::string_view bytes);
  void afterFeed();
  void sendContinue();
  void roomForBody();
  void waitForRoom(size_t bytes);
  void readBuffered();
  void onRoom();

  // The budget (session.cpp).
  void recharge();
  bool makeRoom(size_t bytes) { return loop_.share.MakeRoom(*this, bytes); }
  size_t ExpectedSize() const override;
  size_t bodyLeft() const;
  void freeRequest();

  // Answering (session_answer.cpp).
  void dispatch();
  void answer(const RequestInfo& info);
  void runOnWorkerPool(const Route* route, const RequestInfo& info);
  void watchPeer();
  void onPeerEvent(error_code ec);
  ClientKey clientOf(const Request& req);
  bool peerReset();
  void onJobDone(std::optional<Response> res, bool ran, const RequestInfo& info);
  void answerBusy(const RequestInfo& info);
  void respond(Response&& res, const RequestInfo& info);
  void refuse(unsigned status);
  void write(bool pauseAfter);
  void onWritten(bool pauseAfter, error_code ec, size_t);
  void written(bool pauseAfter, bool atOnce);

  // Closing (session.cpp).
  void lingerClose();
  void drain();
  void freeBuffers();
  void close();

  // What a request needs while it is read and answered; allocated with
  // its first bytes, freed once it is done.
  struct Exchange {
    Request req;
    std::optional<RequestParser> parser;
    std::optional<Outgoing> out;
  };
  Exchange& exchange();

  Socket socket_;
  Shared& shared_;
  Loop& loop_;
  State state_ = State::Idle;
  Clock::time_point deadline_;
  Clock::time_point waitingSince_;  // when the connection last began to wait for a request
  std::unique_ptr<char[]> inbox_;  // kInbox bytes, only while it holds some
  size_t inboxUsed_ = 0;  // bytes at the start of inbox_ not yet parsed
  std::string pending_;   // instead of the inbox once a request outgrows it
  std::unique_ptr<Exchange> ex_;
  bool jobPending_ = false;  // a worker may be reading ex_->req
  Ticket ticket_ = 0;        // the job's, to take it back while it is queued
  std::atomic<bool> begun_{false};  // set by the worker that calls the job
  bool mayQueue_ = false;    // the request's route may send it to the worker pool
  size_t bodyRoom_ = 0;      // the body's length, until it has its room
  bool peerKnown_ = false;
  Peer peer_;
  ClientKey client_;  // of the request on the worker pool, or refused by it
  // After a 503, that client's next request on this connection waits
  // until pauseEnds_. heldInfo_ is the whole request's, while it waits
  // or its job does.
  ClientKey pausedClient_;
  Clock::time_point pauseEnds_;
  RequestInfo heldInfo_;
  std::atomic<bool> peerGone_{false};  // read by the worker thread
};

}  // namespace web
