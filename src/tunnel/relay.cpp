// The local relay over Beast: one fresh TCP connection per request, whole bodies in memory.
#include "tunnel/relay.hpp"

#include "tunnel/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <optional>
#include <unordered_map>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_buffer_capacity = 64 * 1024;

void error_response(HttpResponseData& out, const Uuid& id, std::string text) {
  out.request_id = id;
  out.status = 502;
  out.headers.clear();
  out.headers.emplace_back("content-type", "text/plain");
  out.body.assign(text.begin(), text.end());
}

/// Bytes other than horizontal tab and visible ASCII make a value unsafe to pass on.
bool is_plain_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

/// Request header values may carry obs-text (bytes of 0x80 and more) but no control character but TAB.
bool is_safe_request_value(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::string mib_text(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string local_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string request_build_error(const HttpRequestData& request, const TunnelSettings& settings) {
  const std::string& path = request.path;
  if (path.empty() || path.front() != '/')
    return "invalid URL: the path must begin with \"/\"";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == 127) return "invalid URL: the path holds whitespace or a control character";
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return "invalid header name: a header name must be a token";
    if (!is_safe_request_value(value))
      return "invalid value for header " + name + ": it holds a control character";
    if (lowercases_to(name, "content-length")) {
      auto n = parse_decimal(value);
      if (!n || *n != request.body.size())
        return "the content-length header (" + (n ? std::to_string(*n) : std::string("not a number")) +
               ") does not match the body of " + std::to_string(request.body.size()) + " bytes";
    }
  }
  if (request.body.size() > settings.body_limit)
    return "the request body of " + std::to_string(request.body.size()) + " bytes is over the limit of " +
           mib_text(settings.body_limit);
  return {};
}

asio::awaitable<void> forward_to_local(const HttpRequestData& request, std::uint16_t port,
                                       const TunnelSettings& settings, HttpResponseData& out) {
  if (auto why = request_build_error(request, settings); !why.empty()) {
    error_response(out, request.request_id, "Build request error: " + why);
    co_return;
  }
  auto cannot_connect = [&](const error_code& ec) {
    error_response(out, request.request_id,
                   "Cannot connect to localhost:" + std::to_string(port) + ". Is your service running?\n" +
                       ec.message());
  };

  // The request: the method when it is a token (case kept, unknown names as extension methods),
  // the headers but host and transfer-encoding, then our own host.
  http::request<http::span_body<const std::uint8_t>> req;
  req.version(11);
  req.method_string(is_token(request.method) ? std::string_view(request.method) : std::string_view("GET"));
  req.target(request.path);
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    if (lowercases_to(name, "host") || lowercases_to(name, "transfer-encoding")) continue;
    if (lowercases_to(name, "content-length")) has_length = true;
    req.insert(name, value);
  }
  req.insert(http::field::host, local_address(port));
  req.body() = {request.body.data(), request.body.size()};
  const std::string_view method = req.method_string();
  // Without a relayed content-length the body still needs framing; checked above that a relayed one
  // matches the body, so the local service never reads a byte more or less than was sent.
  if (!has_length && (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    req.content_length(request.body.size());

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(settings.local_connect_timeout);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (auto [ec] = co_await stream.async_connect(endpoint, use_tuple); ec) {
    cannot_connect(ec);
    co_return;
  }
  stream.expires_never();  // a slow local service is waited for
  stream.socket().set_option(asio::ip::tcp::no_delay(true));

  if (auto [ec, n] = co_await http::async_write(stream, req, use_tuple); ec) {
    cannot_connect(ec);
    co_return;
  }

  beast::flat_buffer buffer;
  buffer.reserve(read_buffer_capacity);
  std::optional<http::response_parser<http::vector_body<std::uint8_t>>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.header_limit, UINT32_MAX)));
    parser->body_limit(settings.body_limit);
    if (method == "HEAD") parser->skip(true);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, use_tuple); ec) {
      // A content-length over the limit is noticed with the head, but it is the body that cannot be read.
      if (ec == http::error::body_limit)
        error_response(out, request.request_id, "Read body error: " + ec.message());
      else
        cannot_connect(ec);
      co_return;
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;  // interim answers are skipped
  }
  out.body.clear();
  parser->get().body() = std::move(out.body);  // reuse the caller's capacity
  if (auto [ec, n] = co_await http::async_read(stream, buffer, *parser, use_tuple); ec) {
    out.body = std::move(parser->get().body());
    out.body.clear();
    error_response(out, request.request_id, "Read body error: " + ec.message());
    co_return;
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close();

  auto& res = parser->get();
  out.request_id = request.request_id;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.headers.clear();
  // One pair per value, grouped by lower-cased name in the order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    auto [it, fresh] = index.try_emplace(name, groups.size());
    if (fresh) groups.emplace_back(std::move(name), std::vector<std::string_view>{});
    groups[it->second].second.push_back(field.value());
  }
  for (auto& [name, values] : groups)
    for (auto v : values) out.headers.emplace_back(name, is_plain_value(v) ? std::string(v) : std::string());
  out.body = std::move(res.body());
}

asio::awaitable<HttpResponseData> forward_to_local(const HttpRequestData& request, std::uint16_t port) {
  HttpResponseData out;
  co_await forward_to_local(request, port, tunnel_settings(), out);
  co_return out;
}

}  // namespace tulvex::tunnel
