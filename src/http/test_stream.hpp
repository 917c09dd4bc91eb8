// A stream that stands in for a connection's socket, so the connection's
// loop can be driven without one: input arrives in the pieces a script
// chooses, the Nth read or write can be made to fail, and what was sent is
// kept for the test to look at. A peer that answers what it is sent (a TLS
// client) can take the other end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::http {

// Asio's stream requirements name the members below as they are.
// NOLINTBEGIN(readability-identifier-naming)
class TestStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  // The other end, when it answers what the connection sends: what it sends
  // back comes after the input so far, each piece read on its own.
  class Peer {
   public:
    virtual ~Peer() = default;
    virtual std::vector<std::string> answer(std::string_view sent) = 0;
  };

  struct Script {
    std::vector<std::string> input;  // each read takes at most one piece
    std::shared_ptr<Peer> peer;      // none: the input is all there is
    // After the last piece: the peer has finished (reads see the end), or
    // it stays connected and reads wait until closePeer().
    bool endAfterInput = true;
    std::size_t failRead = 0;    // the Nth read (from 1) fails; 0: none
    std::size_t failWrite = 0;   // the Nth write fails; 0: none
    std::size_t writeLimit = 0;  // most bytes one write takes; 0: all
  };

  // What the test looks at once the connection has ended. Touched only on
  // the stream's executor while it runs.
  struct Record {
    std::string output;  // every byte the connection sent
    std::size_t reads = 0;
    std::size_t writes = 0;
    bool sendShut = false;   // the connection closed its sending side
    bool destroyed = false;  // the stream (the connection's socket) is gone
  };

  TestStream(executor_type ex, Script script);
  TestStream(TestStream&&) noexcept;
  TestStream& operator=(TestStream&&) = delete;
  TestStream(const TestStream&) = delete;
  ~TestStream();

  std::shared_ptr<Record> record() const;
  // What makes the peer go away (callable from any thread, also once the
  // stream has moved into a connection): waiting and later reads see the
  // end of the stream.
  std::function<void()> closer() const;

  executor_type get_executor() const { return ex_; }
  void cancel(error_code& ec);
  void shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec);

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start(intoOp(buffers, false), std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_receive(const Buffers& buffers, boost::asio::socket_base::message_flags flags,
                     Token&& token) {
    return start(intoOp(buffers, (flags & boost::asio::socket_base::message_peek) != 0),
                 std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    Op op;
    op.write = true;
    op.from.resize(boost::asio::buffer_size(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(op.from), buffers);
    return start(std::move(op), std::forward<Token>(token));
  }
  // A write that does not wait, counted and failed like the others (the
  // script's writeLimit is what the stream takes at once).
  void non_blocking(bool /*mode*/, error_code& ec) { ec = {}; }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::string from(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(from), buffers);
    return writeNow(from, ec);
  }

 private:
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void complete(error_code ec, std::size_t n) = 0;
  };
  template <class Handler>
  struct WaitingFor final : Waiting {
    WaitingFor(Handler h, const executor_type& ex)
        : handler(std::move(h)),
          work(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}
    void complete(error_code ec, std::size_t n) override {
      const auto hex = boost::asio::get_associated_executor(handler, work);
      boost::asio::post(hex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
    }
    Handler handler;
    executor_type work;  // a waiting operation keeps its context running
  };

  // An operation's buffers, copied into or out of a flat view.
  struct Op {
    std::vector<boost::asio::mutable_buffer> into;
    std::string from;
    bool peek = false;
    bool write = false;
  };

  struct Shared;

  template <class Buffers>
  static Op intoOp(const Buffers& buffers, bool peek) {
    Op op;
    op.peek = peek;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
      op.into.emplace_back(*it);
    return op;
  }
  template <class Token>
  auto start(Op op, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, auto&& o) {
          using H = decltype(handler);
          submit(std::make_unique<WaitingFor<H>>(std::move(handler), ex_),
                 Op(std::forward<decltype(o)>(o)));
        },
        token, std::move(op));
  }
  void submit(std::unique_ptr<Waiting> w, Op op);
  std::size_t writeNow(std::string_view from, error_code& ec);

  executor_type ex_;
  std::shared_ptr<Shared> shared_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace kivo::http
