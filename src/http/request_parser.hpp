// Reads one request from the bytes of a connection: the head straight into a
// Request, the body into whatever buffer the handler's read offers. Holds no
// bytes of its own; the connection's input buffer does.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "http/http.hpp"

namespace kivo::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  Request& request() { return req_; }
  unsigned version() const { return version_; }
  bool hasHost() const { return hosts_ > 0; }
  bool expectContinue() const { return expectContinue_; }
  // A head that parses but must not be served, with the status that says
  // why (0: none): framing a proxy could read otherwise (400, or 501 for a
  // transfer coding this server does not implement), two Host fields (400),
  // an expectation other than 100-continue (417).
  unsigned refusal() const { return refusal_; }
  // Checks the raw bytes of a whole head: an obsolete folded line (a field
  // continued on a line that starts with a blank) is refused, since proxies
  // join it differently.
  void checkHeadBytes(std::string_view head);

  // Where the next body bytes go; taken() says how many went there.
  void bodyTarget(std::span<char> out) {
    out_ = out;
    taken_ = 0;
  }
  std::size_t taken() const { return taken_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}
  void refuse(unsigned status);

  Request req_;
  unsigned version_ = 11;
  std::size_t fields_ = 0;
  unsigned hosts_ = 0;
  unsigned refusal_ = 0;
  bool transferEncoding_ = false;
  bool expectContinue_ = false;
  std::span<char> out_;
  std::size_t taken_ = 0;
};

// A connection's input bytes: one contiguous buffer that grows on demand up
// to a ceiling and is given back when empty.
class InputBuffer {
 public:
  boost::beast::string_view data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for a read of about `want` bytes after the data, growing (never
  // past `ceiling` in all); empty when the buffer is full at the ceiling.
  std::span<char> space(std::size_t want, std::size_t ceiling);
  void commit(std::size_t n) { end_ += n; }
  std::size_t capacity() const { return capacity_; }
  // Gives the memory back when nothing is buffered.
  void release() {
    if (empty()) {
      bytes_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace kivo::http
