/*
 * Plays a scripted socket from memory: reads are served from the script's pieces, and writes are
 * appended to a record. An operation enters through submit, which finishes a write at once and
 * parks a read that has neither input nor an end to report. Parked reads are tried again when a
 * peer's answer adds input or the peer goes, and are ended by a cancel, a receive shutdown or
 * destruction. The state sits in one shared block, so it survives a move of the stream.
 */
#include "http/test_stream.hpp"

#include <algorithm>

namespace kivo::http {

namespace net = boost::asio;
using boost::system::error_code;

struct TestStream::Shared {
  Script script;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::size_t piece = 0;  // the piece the next read takes from
  std::size_t at = 0;     // how much of it was taken
  bool peerGone = false;
  bool readShut = false;
  bool sendShut = false;
  struct Pending {
    std::unique_ptr<Waiting> waiting;
    Op op;
  };
  std::deque<Pending> pending;

  // Also steps over empty pieces, so a read is not completed with 0 bytes and no error because of
  // one. At the end `piece` equals the input's size, where an answer appended later is found.
  void skipTaken() {
    while (piece < script.input.size() && at >= script.input[piece].size()) {
      ++piece;
      at = 0;
    }
  }

  // Completes a read or peek if it can: true when it did.
  bool tryRead(Waiting& w, const Op& op) {
    skipTaken();
    // Comes before the input check: once reading is shut, pieces not yet taken are no longer
    // delivered.
    if (readShut) {
      w.complete(net::error::eof, 0);
      return true;
    }
    if (piece < script.input.size()) {
      const std::string& p = script.input[piece];
      // Copies the smaller of the two sizes: a 5-byte piece read into 3 bytes leaves 2 for the
      // next read.
      const std::size_t n = net::buffer_copy(op.into, net::buffer(p.data() + at, p.size() - at));
      if (!op.peek) at += n;
      w.complete({}, n);
      return true;
    }
    if (script.endAfterInput || peerGone) {
      w.complete(net::error::eof, 0);
      return true;
    }
    return false;
  }

  // Input came, or the peer went: waiting reads try again.
  void retryReads() {
    // The queue is emptied first, so reads that still cannot finish are put back in their old
    // order.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& p : waiting)
      if (!tryRead(*p.waiting, p.op)) pending.push_back(std::move(p));
  }

  void completeAll(const error_code& ec) {
    auto all = std::move(pending);
    pending.clear();
    for (auto& p : all) p.waiting->complete(ec, 0);
  }
};

TestStream::TestStream(executor_type ex, Script script)
    : ex_(std::move(ex)), shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
}

TestStream::TestStream(TestStream&& other) noexcept
    : ex_(std::move(other.ex_)), shared_(std::move(other.shared_)) {}

TestStream::~TestStream() {
  // A moved-from stream has no shared state left to end.
  if (!shared_) return;
  // As with a socket that is closed: what still waits ends as cancelled.
  shared_->completeAll(net::error::operation_aborted);
  shared_->record->destroyed = true;
}

std::shared_ptr<TestStream::Record> TestStream::record() const {
  return shared_->record;
}

std::function<void()> TestStream::closer() const {
  // Holds the shared state itself, not the stream, so it still works after the stream is gone.
  return [ex = ex_, shared = shared_] {
    net::post(ex, [s = shared] {
      s->peerGone = true;
      s->retryReads();
    });
  };
}

void TestStream::cancel(error_code& ec) {
  ec = {};
  shared_->completeAll(net::error::operation_aborted);
}

void TestStream::shutdown(net::socket_base::shutdown_type what, error_code& ec) {
  ec = {};
  if (what != net::socket_base::shutdown_send) {
    shared_->readShut = true;
    shared_->completeAll(net::error::eof);
  }
  if (what != net::socket_base::shutdown_receive) {
    shared_->sendShut = true;
    shared_->record->sendShut = true;
  }
}

std::size_t TestStream::writeNow(std::string_view from, error_code& ec) {
  Shared& s = *shared_;
  Record& r = *s.record;
  ec = {};
  ++r.writes;
  // The count is raised first, so it is at least 1 here and a failWrite of 0 never matches.
  if (r.writes == s.script.failWrite || s.sendShut) {
    ec = net::error::broken_pipe;
    return 0;
  }
  // With a limit of 4, a 10-byte write records 4 bytes, shows the peer those 4 and returns 4; the
  // caller must offer the rest again.
  const std::size_t n =
      s.script.writeLimit ? std::min(s.script.writeLimit, from.size()) : from.size();
  r.output.append(from.substr(0, n));
  if (s.script.peer) {
    for (auto& piece : s.script.peer->answer(from.substr(0, n)))
      s.script.input.push_back(std::move(piece));
    s.retryReads();
  }
  return n;
}

void TestStream::submit(std::unique_ptr<Waiting> w, Op op) {
  if (op.write) {
    error_code ec;
    const std::size_t n = writeNow(op.from, ec);
    w->complete(ec, n);
    return;
  }
  Shared& s = *shared_;
  Record& r = *s.record;
  // Peeks are not counted, and a read that waits is counted once, here, not when it is retried.
  if (!op.peek && ++r.reads == s.script.failRead) {
    w->complete(net::error::connection_reset, 0);
    return;
  }
  if (!s.tryRead(*w, op)) s.pending.push_back({std::move(w), std::move(op)});
}

}  // namespace kivo::http
