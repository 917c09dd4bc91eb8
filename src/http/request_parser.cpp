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
  if (name == http::field::host) hasHost_ = true;
  if (name == http::field::expect)
    expectContinue_ =
        util::equalsIgnoreCase(std::string_view(value.data(), value.size()), "100-continue");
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
