// The local relay over Asio and Beast's HTTP parser: one fresh TCP connection per request, whole
// bodies in memory, every read bounded.
#include "tunnel/relay.hpp"

#include "common/use_tuple.hpp"

#include "tunnel/local_connect.hpp"
#include "tunnel/local_response.hpp"
#include "tunnel/local_slots.hpp"
#include "tunnel/public_name.hpp"
#include "tunnel/text.hpp"
#include "tunnel/visitor_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <charconv>
#include <optional>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Overwrites the whole record, so headers or body bytes left in `out` by a partly read answer do
// not mix with the error text.
void error_response(wire::HttpResponseData& out, const wire::Uuid& id, std::string text) {
  out.request_id = id;
  out.status = 502;
  out.headers.clear();
  out.headers.emplace_back("content-type", "text/plain");
  out.body.assign(text.begin(), text.end());
}

/// Request header values may carry obs-text (bytes of 0x80 and more) but no control character but TAB.
bool is_safe_request_value(std::string_view v) {
  for (char ch : v)
    if (is_control(static_cast<unsigned char>(ch))) return false;
  return true;
}

// Accepts digits alone: `from_chars` takes no sign or space here, the `end` comparison refuses
// "12a", and a value beyond 64 bits sets `ec`.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Uses the largest unit that divides the size exactly, so no limit is rounded: 2097152 gives "2
// MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

/// The request as it goes on the wire: request line, the relayed headers but host and
/// transfer-encoding, our own host, a content-length when the body needs one, the blank line.
/// Built in one pass, so its cost is linear in its size.
std::string request_head(const wire::HttpRequestData& request, std::uint16_t port, const TunnelSettings& settings) {
  // The method is settled here and not in `check_request`: one that is not a token goes out as
  // GET, so its text cannot break the request line.
  const std::string_view method = is_token(request.method) ? std::string_view(request.method) : "GET";
  // An estimate to avoid regrowth: 4 per header is ": " plus CR LF, and 64 is for the fixed text
  // and our own fields. A long `local_host` merely makes the string grow.
  std::size_t size = method.size() + request.path.size() + 64;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append(method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    // Our own Host follows below, and a second one would make the request ambiguous. The body is
    // sent whole and not in chunks, so a relayed transfer-encoding would describe it wrongly.
    if (lowercases_to(name, "host") || lowercases_to(name, "transfer-encoding")) continue;
    if (lowercases_to(name, "content-length")) has_length = true;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("Host: ").append(local_host_field(port, settings)).append("\r\n");
  // Without a relayed content-length the body still needs framing; a relayed one was checked to match
  // the body, so the local service never reads a byte more or less than was sent.
  if (!has_length && (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

// Has to pass before `request_head` runs, because that function copies path, names and values
// unchanged; a CR LF in one of them would start a new line of the request. The first breach found
// decides the error text.
Result<void> check_request(const wire::HttpRequestData& request, const TunnelSettings& settings) {
  const std::string& path = request.path;
  if (path.empty() || path.front() != '/') return fail("invalid URL: the path must begin with \"/\"");
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Covers the control characters, the space and DEL, while bytes of 0x80 and more pass. "/a b"
    // is refused and "/a%20b" is accepted.
    if (c <= 32 || c == 127) return fail("invalid URL: the path holds whitespace or a control character");
  }
  // Pairs dropped by the reader still count, so its cap cannot hide an excess: 100 kept and 20
  // dropped are 120 headers here.
  const std::size_t count = request.headers.size() + request.headers_dropped;
  if (count > settings.request_header_count_limit)
    return fail(std::to_string(count) + " headers, over the limit of " +
                std::to_string(settings.request_header_count_limit));
  std::size_t header_bytes = 0;
  for (const auto& [name, value] : request.headers) {
    // Counts a header as `request_head` writes it, with 4 bytes for ": " and CR LF. Testing the
    // sum inside the loop stops at the first header past the limit; a sum equal to the limit
    // passes.
    header_bytes += name.size() + value.size() + 4;
    if (header_bytes > settings.request_header_bytes_limit)
      return fail("the headers are over the limit of " + size_text(settings.request_header_bytes_limit));
    if (!is_token(name)) return fail("invalid header name: a header name must be a token");
    if (!is_safe_request_value(value))
      return fail("invalid value for header " + name + ": it holds a control character");
    // Runs for every content-length present, so repeated ones must all equal the body size. For a
    // body of 5 bytes "5" and "005" pass, while "5, 5" is not a number.
    if (lowercases_to(name, "content-length")) {
      auto n = parse_decimal(value);
      if (!n || *n != request.body.size())
        return fail("the content-length header (" + (n ? std::to_string(*n) : std::string("not a number")) +
                    ") does not match the body of " + std::to_string(request.body.size()) + " bytes");
    }
  }
  if (request.body.size() > settings.body_limit)
    return fail("the request body of " + std::to_string(request.body.size()) + " bytes is over the limit of " +
                size_text(settings.body_limit));
  return {};
}

asio::awaitable<void> forward_to_local(const wire::HttpRequestData& request, std::uint16_t port,
                                       const TunnelSettings& settings, wire::HttpResponseData& out) {
  if (auto checked = check_request(request, settings); !checked) {
    error_response(out, request.request_id, visitor_text::build_request_error(checked.error().text));
    co_return;
  }
  // Serves every failure before the answer's body: connecting, sending the request and reading the
  // answer's head.
  auto cannot_connect = [&](const error_code& ec) {
    error_response(out, request.request_id, visitor_text::cannot_connect(port, ec.message()));
  };
  auto cannot_read_body = [&](const error_code& ec) {
    out.body.clear();
    error_response(out, request.request_id, visitor_text::read_body_error(ec.message()));
  };
  const std::string head = request_head(request, port, settings);

  // Taken after the checks, so a refused request uses no slot, and before the socket is opened.
  // `slot` stays in scope until the coroutine ends and thus spans the whole exchange.
  const LocalSlot slot = take_local_slot();
  if (!slot) {
    error_response(out, request.request_id, local_refusal(port));
    // Must follow `error_response`, which sets 502.
    out.status = 503;
    co_return;
  }
  asio::ip::tcp::socket stream(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (auto ec = co_await connect_within(stream, endpoint, settings.local_connect_timeout); ec) {
    cannot_connect(ec);
    co_return;
  }
  // Failing to turn off Nagle's algorithm costs at most some delay, so the request goes on
  // regardless.
  error_code ignored;
  stream.set_option(asio::ip::tcp::no_delay(true), ignored);

  // Sends head and body in one gathered write without copying the body. The buffers only point at
  // the bytes, so `head` and `request` must stay alive and unchanged until the write completes.
  const std::array<asio::const_buffer, 2> wire{asio::buffer(head),
                                               asio::buffer(request.body.data(), request.body.size())};
  if (auto [ec, n] = co_await asio::async_write(stream, wire, use_tuple); ec) {
    cannot_connect(ec);
    co_return;
  }

  // An answer to HEAD has no body even when it states a content-length, so the reader has to be
  // told. The test looks at the head as sent, which already includes the fallback to GET.
  const bool is_head = std::string_view(head).starts_with("HEAD ");
  auto read = co_await read_local_response(stream, is_head, settings, out);
  if (read.ec) {
    // `in_body` tells whether the head had already arrived, and so which of the two error texts
    // fits.
    if (read.in_body)
      cannot_read_body(read.ec);
    else
      cannot_connect(read.ec);
    co_return;
  }
  // Reached only with a complete answer; the error answers above carry no location to rewrite.
  rewrite_locations(out.headers, port, settings);
  stream.close();  // no shutdown first: the connection is discarded, and every system call costs
  // The error paths set the id in `error_response`; a successful answer gets it here, and the
  // server needs it to match the answer to its request.
  out.request_id = request.request_id;
}

}  // namespace tulvex::tunnel
