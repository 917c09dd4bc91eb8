#include "http/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "http/http_limits.hpp"
#include "util/text.hpp"

namespace kivo::http {

namespace http = boost::beast::http;

RequestParser::RequestParser() {
  header_limit(kHeadLimit);
  body_limit(boost::none);  // uploads of any size stream through
  req_.headers.reserve(16);
}

namespace {

// 0 for exactly "chunked"; 501 for a list of codings this server knows but
// does not take in requests, ending in chunked; 400 for anything else (an
// unknown coding, chunked not last, chunked twice).
unsigned transferCodingRefusal(std::string_view value) {
  if (util::equalsIgnoreCase(util::trimBlanks(value), "chunked")) return 0;
  bool known = true, lastChunked = false, sawChunked = false;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view coding = util::trimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    lastChunked = util::equalsIgnoreCase(coding, "chunked");
    if (lastChunked && sawChunked) return 400;
    sawChunked = sawChunked || lastChunked;
    known = known && (lastChunked || util::equalsIgnoreCase(coding, "gzip") ||
                      util::equalsIgnoreCase(coding, "x-gzip") ||
                      util::equalsIgnoreCase(coding, "deflate") ||
                      util::equalsIgnoreCase(coding, "compress") ||
                      util::equalsIgnoreCase(coding, "x-compress"));
  }
  return known && lastChunked ? 501 : 400;
}

}  // namespace

void RequestParser::refuse(unsigned status) {
  // A framing refusal outranks the others: the connection cannot go on.
  if (status != 0 && (refusal_ == 0 || refusal_ == 417)) refusal_ = status;
}

void RequestParser::checkHeadBytes(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') {
      refuse(400);
      return;
    }
  }
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::system::error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::system::error_code& ec) {
  // Trailers count too: each field costs memory whether in the head or after
  // the last chunk.
  if (++fields_ > kFieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  if (is_header_done()) return;  // trailers are not handed to handlers
  const std::string_view text(value.data(), value.size());
  if (name == http::field::host && ++hosts_ > 1) refuse(400);
  if (name == http::field::expect) {
    expectContinue_ = util::equalsIgnoreCase(util::trimBlanks(text), "100-continue");
    if (!expectContinue_) refuse(417);
  }
  if (name == http::field::transfer_encoding) {
    // Only "chunked" alone frames a request body here. A second field, or
    // codings before it, are read otherwise by some proxy.
    if (transferEncoding_) refuse(400);
    transferEncoding_ = true;
    refuse(transferCodingRefusal(text));
  }
  req_.headers.emplace_back(std::string(nameText.data(), nameText.size()),
                            std::string(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body,
                                        boost::system::error_code& ec) {
  const std::size_t n = std::min(body.size(), out_.size() - taken_);
  if (n == 0) {
    ec = http::error::need_buffer;
    return 0;
  }
  std::memcpy(out_.data() + taken_, body.data(), n);
  taken_ += n;
  return n;
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                                         boost::system::error_code& ec) {
  if (extensions.size() > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::system::error_code& ec) {
  return on_body_impl(body, ec);
}

std::span<char> InputBuffer::space(std::size_t want, std::size_t ceiling) {
  const std::size_t held = end_ - begin_;
  if (capacity_ - end_ >= want || (capacity_ >= ceiling && end_ < capacity_))
    return {bytes_.get() + end_, capacity_ - end_};
  if (begin_ > 0 && capacity_ - held >= want) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
    return {bytes_.get() + end_, capacity_ - end_};
  }
  const std::size_t size =
      std::min(ceiling, std::max({held + want, capacity_ * 2, std::size_t{512}}));
  if (size <= held) {
    // Full at the ceiling: only compacting can make room.
    if (begin_ == 0) return {};
    std::memmove(bytes_.get(), bytes_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
    return {bytes_.get() + end_, capacity_ - end_};
  }
  auto grown = std::make_unique_for_overwrite<char[]>(size);
  if (held) std::memcpy(grown.get(), bytes_.get() + begin_, held);
  bytes_ = std::move(grown);
  capacity_ = size;
  begin_ = 0;
  end_ = held;
  return {bytes_.get() + end_, capacity_ - end_};
}

}  // namespace kivo::http
