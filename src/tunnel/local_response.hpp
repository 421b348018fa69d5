// Reading the local service's response: bounded, lenient where a value is merely unsafe to pass on,
// and never throwing, whatever the service sends.
#pragma once

#include "common/use_tuple.hpp"
#include "tunnel/settings.hpp"
#include "wire/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvex::tunnel {

/// Parses one response: keeps the head's fields in arrival order with lower-cased names, reads the
/// fields of a chunked body's trailer without keeping them, and collects the body into a caller's
/// buffer. Limits are the parser's own (head size, body size); nothing here throws.
class ResponseReader final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ResponseReader(wire::Bytes& body) : body_(body) {}

  unsigned status() const { return status_; }
  /// The body is taken out piece by piece as it arrives: its declared length reserves nothing.
  void stream_body() { streaming_ = true; }
  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code& ec) override;
  void on_response_impl(int code, string_view, int, error_code&) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view piece, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code& ec) override;
  void on_finish_impl(error_code&) override;

  wire::Bytes& body_;
  unsigned status_ = 0;
  bool head_done_ = false;
  bool streaming_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// Blanks (with spaces, which the parser trims) every header value in `head` that holds a control
/// byte, so that such a pair is kept with an empty value instead of failing the whole response.
/// `head` runs from the status line to the blank line that ends it; the status line is left alone.
void blank_unsafe_values(char* head, std::size_t size);

/// Length of "HTTP/1.1 200", a status line without its reason.
inline constexpr std::size_t kStatusLineLength = 12;

/// Whether `head` starts with a status line that ends right after its three-digit code, with no space.
inline bool lacks_reason_space(std::string_view head) {
  auto digit = [&](std::size_t i) { return head[i] >= '0' && head[i] <= '9'; };
  return head.size() >= kStatusLineLength + 2 && head.starts_with("HTTP/") && digit(5) && head[6] == '.' && digit(7) &&
         head[8] == ' ' && digit(9) && digit(10) && digit(11) && head.substr(kStatusLineLength, 2) == "\r\n";
}

/// Fills `out.status` and `out.headers` from the reader's head: one pair per value, grouped by name in
/// the order of first appearance; a value with bytes other than TAB and visible ASCII becomes empty.
void take_head(ResponseReader& reader, wire::HttpResponseData& out);

/// How reading a response ended: `ec` is empty on success; `in_body` tells a failure while reading the
/// body (or a declared body over the limit) from one before the head was whole.
struct ResponseRead {
  boost::system::error_code ec;
  bool in_body = false;
};

/// Reads into `buffer` up to the blank line that ends a response head (what follows may be read too) and
/// blanks the unsafe values in that head; `head_size` is its length with the blank line. Fails with
/// `header_limit` when the buffer's bound comes first, `end_of_stream` when nothing came, else
/// `partial_message` or the read's error.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_head_bytes(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                  std::size_t& head_size) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  std::size_t searched = 0;
  for (;;) {
    auto d = buffer.data();
    std::string_view seen(static_cast<const char*>(d.data()), d.size());
    if (auto at = seen.find("\r\n\r\n", searched > 3 ? searched - 3 : 0); at != std::string_view::npos) {
      head_size = at + 4;
      break;
    }
    searched = seen.size();
    if (seen.size() >= buffer.max_size()) co_return http::error::header_limit;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(buffer.max_size() - seen.size()), use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) ec = buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
    if (ec) co_return ec;
  }
  blank_unsafe_values(static_cast<char*>(buffer.data().data()), head_size);
  co_return boost::system::error_code();
}

/// Reads one response from `stream` into `out` (status, headers, body; `out.request_id` untouched).
/// Interim (1xx) answers are skipped. The head and a chunked body's trailer must each fit in
/// `settings.header_limit`; the body in `settings.body_limit`. On failure `out` holds a partial result.
template <class Stream>
boost::asio::awaitable<ResponseRead> read_local_response(Stream& stream, bool is_head, const TunnelSettings& settings,
                                                         wire::HttpResponseData& out) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;

  // The head, and later a chunked body's trailer, must fit in this buffer: it bounds both.
  boost::beast::flat_buffer buffer(settings.header_limit);
  out.body.clear();
  std::optional<ResponseReader> reader;
  for (;;) {
    // Read up to the blank line that ends the head, then hand the head to the parser.
    std::size_t head_size = 0;
    if (auto ec = co_await read_head_bytes(stream, buffer, head_size)) co_return ResponseRead{ec};
    // "HTTP/1.1 200" with nothing after the code is read as "HTTP/1.1 200 " (an empty reason), as other
    // clients do; the parser wants the space.
    std::string spaced;
    asio::const_buffer head(buffer.data().data(), head_size);
    if (lacks_reason_space(std::string_view(static_cast<const char*>(head.data()), head_size))) {
      spaced.assign(static_cast<const char*>(head.data()), head_size);
      spaced.insert(kStatusLineLength, 1, ' ');
      head = asio::buffer(spaced);
    }
    reader.emplace(out.body);
    reader->eager(false);
    reader->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.header_limit, UINT32_MAX)));
    reader->body_limit(settings.body_limit);
    if (is_head) reader->skip(true);
    boost::system::error_code ec;
    std::size_t used = reader->put(head, ec);
    if (!spaced.empty() && used > 0) --used;  // the space was never in the buffer
    if (!ec && !reader->is_header_done()) ec = http::error::partial_message;
    // A content-length over the limit is noticed with the head, but it is the body that cannot be read.
    if (ec) co_return ResponseRead{ec, ec == http::error::body_limit};
    buffer.consume(used);
    const unsigned status = reader->status();
    if (status < 100 || status >= 200 || status == 101) break;  // interim answers are skipped
  }
  if (!reader->is_done()) {
    if (auto [ec, n] = co_await http::async_read(stream, buffer, *reader, use_tuple); ec)
      co_return ResponseRead{ec, true};
  }
  take_head(*reader, out);
  co_return ResponseRead{};
}

}  // namespace tulvex::tunnel
