// One HTTP request of a streams tunnel, relayed to the local service: checked as the buffered relay
// checks it, sent on a kept-alive local connection when it may be sent again, else on a fresh one; the
// answer's head passed back as an HTTP/2 head, then its body piece by piece as the peer's window takes
// it, or raw bytes both ways once an upgrade was taken.
#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "tunnel/local_connect.hpp"
#include "tunnel/local_response.hpp"
#include "tunnel/public_name.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/stream_flow.hpp"
#include "tunnel/stream_state.hpp"
#include "tunnel/text.hpp"
#include "tunnel/visitor_text.hpp"
#include "wire/stream_protocol.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cctype>

namespace tulvex::tunnel::streams {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

/// The tokens that a `connection` field names: those fields are the connection's own.
std::vector<std::string> connection_named(const wire::HeaderList& fields) {
  std::vector<std::string> named;
  for (const auto& [name, value] : fields) {
    if (name != "connection") continue;
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      std::string token(value.substr(at, comma - at));
      std::erase_if(token, [](char c) { return c == ' ' || c == '\t'; });
      for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!token.empty()) named.push_back(std::move(token));
      at = comma + 1;
    }
  }
  return named;
}

/// The response head as an HTTP/2 answer: `:status`, then the fields but the connection-specific ones.
wire::HeaderList answer_head(unsigned status, wire::HeaderList& fields, std::string_view upgrade) {
  const std::vector<std::string> named = connection_named(fields);
  wire::HeaderList head;
  head.reserve(fields.size() + 2);
  head.emplace_back(":status", std::to_string(upgrade.empty() ? status : 200));
  if (!upgrade.empty()) head.emplace_back(wire::kUpgradeField, std::string(upgrade));
  for (auto& [name, value] : fields) {
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
        name == "upgrade" || name == "te" || std::find(named.begin(), named.end(), name) != named.end())
      continue;
    if (!upgrade.empty() && name == "content-length") continue;
    head.emplace_back(std::move(name), std::move(value));
  }
  return head;
}

/// A 502 (or `status`) answer with a text body, before any head went out.
void answer_failure(StreamTunnel& s, LocalStream& st, std::string text, unsigned status = 502) {
  st.response.status = status;
  st.response.headers = {{"content-type", "text/plain"}};
  st.response.body.assign(text.begin(), text.end());
  st.bytes_out = text.size();
  wire::HeaderList head{{":status", std::to_string(status)},
                        {"content-type", "text/plain"},
                        {"content-length", std::to_string(text.size())}};
  if (s.mux.answer(st.id, head, false)) {
    s.mux.write(st.id, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    s.mux.finish(st.id);
  }
  s.kick();
}

/// Reads the head of the local service's answer, interim answers skipped, into `reader` (whose body goes
/// to `body`); leaves what follows the head in `buffer`.
asio::awaitable<ResponseRead> read_head(tcp::socket& socket, beast::flat_buffer& buffer, bool is_head,
                                        const TunnelSettings& settings, std::optional<ResponseReader>& reader,
                                        wire::Bytes& body) {
  for (;;) {
    std::size_t head_size = 0;
    if (auto ec = co_await read_head_bytes(socket, buffer, head_size)) co_return ResponseRead{ec};
    reader.emplace(body);
    reader->stream_body();
    reader->eager(true);
    reader->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.header_limit, UINT32_MAX)));
    reader->body_limit(boost::none);
    if (is_head) reader->skip(true);
    error_code ec;
    const std::size_t used = reader->put(asio::buffer(buffer.data().data(), head_size), ec);
    if (!ec && !reader->is_header_done()) ec = http::error::partial_message;
    if (ec) co_return ResponseRead{ec};
    buffer.consume(used);
    const unsigned status = reader->status();
    if (status < 100 || status >= 200 || status == 101) co_return ResponseRead{};
  }
}

/// The local request's head: request line, the relayed fields but the connection-specific ones, our own
/// Host, and the framing the body needs.
std::string local_head(const wire::HttpRequestData& r, std::uint16_t port, const TunnelSettings& settings,
                       std::string_view upgrade, bool chunked, bool empty_body) {
  std::string head;
  head.append(r.method).append(" ").append(r.path).append(" HTTP/1.1\r\n");
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    if (lowercases_to(name, "host") || lowercases_to(name, "transfer-encoding") || lowercases_to(name, "connection") ||
        lowercases_to(name, "upgrade"))
      continue;
    if (lowercases_to(name, "content-length")) has_length = true;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("Host: ").append(local_host_field(port, settings)).append("\r\n");
  if (!upgrade.empty()) head.append("Connection: Upgrade\r\nUpgrade: ").append(upgrade).append("\r\n");
  if (chunked)
    head.append("Transfer-Encoding: chunked\r\n");
  else if (!has_length && empty_body && (r.method == "POST" || r.method == "PUT" || r.method == "PATCH"))
    head.append("Content-Length: 0\r\n");
  head.append("\r\n");
  return head;
}

/// Methods whose request may be sent twice with the effect of once.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE" ||
         method == "TRACE";
}

/// One request on its way: what the phases below pass on to each other.
struct HttpExchange {
  std::shared_ptr<StreamTunnel> s;
  std::shared_ptr<LocalStream> st;
  bool ended;                 ///< the public side sent no body
  std::string upgrade;        ///< the protocol asked for (`:protocol`), empty for a plain request
  std::string length;         ///< the announced content-length, if any
  bool chunked = false;       ///< the body goes to the local service in chunks
  beast::flat_buffer buffer;  ///< the answer's bytes read but not yet taken
  std::optional<ResponseReader> reader;
  wire::Bytes body;  ///< answer body bytes parsed but not yet sent

  bool upgraded_request() const { return !upgrade.empty(); }
  bool is_head() const { return st->request.method == "HEAD"; }

  /// Whether the local connection may carry another request once this answer was read to its end: the
  /// answer had a known end (a length, or chunks; a HEAD's answer says which, and nothing came after its
  /// head), neither side asked to close, the request body (if any) went out whole, nothing was upgraded
  /// and no byte beyond the answer arrived.
  bool reusable() const {
    if (upgraded_request() || !st->socket.is_open()) return false;
    if (!ended && (st->uploading || !st->upload_whole)) return false;
    if (!reader->is_done() || !reader->keep_alive() || reader->need_eof() || buffer.size() != 0) return false;
    if (is_head() && !reader->content_length() && !reader->chunked()) return false;
    return true;
  }
};

/// The request as the buffered relay would have it, its pseudo-headers taken out.
void take_request(HttpExchange& x, wire::HeaderList head) {
  wire::HttpRequestData& r = x.st->request;
  for (auto& [name, value] : head) {
    if (name == ":method")
      r.method = std::move(value);
    else if (name == ":path")
      r.path = std::move(value);
    else if (name == ":protocol")
      x.upgrade = std::move(value);
    else if (!name.empty() && name.front() == ':')
      continue;
    else
      r.headers.emplace_back(std::move(name), std::move(value));
  }
  if (r.method == "CONNECT") r.method = "GET";  // an upgrade (RFC 8441) is a GET to the local service
}

/// The buffered relay's checks, but for the body's size, which is not known yet: a content-length is
/// checked for its form here and held to by HTTP/2 itself. False when the request was refused.
bool check_head(HttpExchange& x) {
  const wire::HttpRequestData& r = x.st->request;
  wire::HttpRequestData checked;
  checked.path = r.path;
  for (const auto& [name, value] : r.headers) {
    if (lowercases_to(name, "content-length")) {
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
        answer_failure(*x.s, *x.st,
                       visitor_text::build_request_error("the content-length header (" + value + ") is not a number"));
        return false;
      }
      x.length = value;
      continue;
    }
    checked.headers.push_back({name, value});
  }
  TunnelSettings unbounded = x.s->settings;
  unbounded.body_limit = SIZE_MAX;
  if (auto allowed = check_request(checked, unbounded); !allowed) {
    answer_failure(*x.s, *x.st, visitor_text::build_request_error(allowed.error().text));
    return false;
  }
  x.chunked = !x.ended && x.length.empty() && !x.upgraded_request();
  return true;
}

void cannot_connect(HttpExchange& x, const error_code& ec) {
  answer_failure(*x.s, *x.st, visitor_text::cannot_connect(x.s->port, ec.message()));
}

/// Sends the request and reads the answer's head; false when the stream ended or a failure was answered.
/// A request that can go out again as it is (an idempotent method, no body from the public side, no
/// upgrade) takes a kept-alive connection when there is one; if that connection turns out stale before
/// any byte of the answer, the request is sent once more on a fresh one. Any other request goes on a
/// fresh connection: it is never sent twice, nor lost to a connection the service was just closing.
asio::awaitable<bool> send_and_read_head(HttpExchange& x) {
  StreamTunnel& s = *x.s;
  LocalStream& st = *x.st;
  const bool replayable = x.ended && !x.upgraded_request() && idempotent(st.request.method);
  bool reused = replayable && s.take_idle(st);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), s.port);
  const std::string local = local_head(st.request, s.port, s.settings, x.upgrade, x.chunked, x.ended);
  error_code ignored;
  for (;;) {
    if (!reused) {
      if (!st.slot && !(st.slot = s.take_slot())) {
        answer_failure(s, st, local_refusal(s.port, &s.slots), 503);
        co_return false;
      }
      if (auto ec = co_await connect_within(st.socket, endpoint, s.settings.local_connect_timeout); ec) {
        if (!s.over && !st.closed) cannot_connect(x, ec);
        co_return false;
      }
      if (s.over || st.closed) co_return false;
      st.socket.set_option(tcp::no_delay(true), ignored);
    }
    auto [write_ec, n] = co_await asio::async_write(st.socket, asio::buffer(local), use_tuple);
    if (s.over || st.closed) co_return false;
    if (write_ec && reused) {
      st.socket.close(ignored);  // stale: once more on a fresh connection, in the same slot
      reused = false;
      continue;
    }
    if (write_ec) {
      cannot_connect(x, write_ec);
      co_return false;
    }
    if (!x.ended) {
      st.uploading = true;
      spawn_task(s.executor, upload_to_local(x.s, x.st, x.chunked, x.upgraded_request()), "stream upload");
    }
    const ResponseRead read = co_await read_head(st.socket, x.buffer, x.is_head(), s.settings, x.reader, x.body);
    if (s.over || st.closed) co_return false;
    if (read.ec && reused && !x.reader && x.buffer.size() == 0) {
      st.socket.close(ignored);
      reused = false;
      continue;
    }
    if (read.ec) cannot_connect(x, read.ec);
    co_return !read.ec;
  }
}

/// The answer's body, piece by piece: each piece read leaves only once the peer's window takes it. Not
/// eager: an eager parser asks for the next chunk's header before a read returns, so the chunks of a
/// live answer (Server-Sent Events) would wait for the ones after them, the last for the answer's end.
asio::awaitable<void> relay_body(HttpExchange& x) {
  StreamTunnel& s = *x.s;
  LocalStream& st = *x.st;
  // The head waits in the session for the body's first piece while more of the answer is at hand, so that
  // both leave in one message; before a read that may wait, it goes (a live event stream may send nothing
  // for a while).
  bool head_out = !x.body.empty();
  send_body(s, st, x.body);
  x.body.clear();
  x.reader->eager(false);
  while (!x.reader->is_done()) {
    if (!head_out) {
      error_code unknown;
      if (st.socket.available(unknown) == 0) {
        s.kick();
        head_out = true;
      }
    }
    if (!s.has_room(st)) {
      // A stream held back by a slow public client holds no read buffers while it waits.
      x.body = wire::Bytes();
      if (x.buffer.size() == 0) x.buffer.shrink_to_fit();
    }
    if (!co_await wait_for_room(s, st)) {
      st.end = s.over ? "the tunnel ended" : "reset by the public client";
      co_return;
    }
    // Beast reads what the buffer has room for, at least 512 bytes: a shrunk buffer would read the rest
    // of the body 512 bytes at a time.
    x.buffer.reserve(std::min(wire::kReadPiece, x.buffer.max_size()));
    auto [ec, n] = co_await http::async_read_some(st.socket, x.buffer, *x.reader, use_tuple);
    if (s.over || st.closed) {
      st.end = s.over ? "the tunnel ended" : "reset by the public client";
      co_return;
    }
    if (!x.body.empty()) head_out = true;  // it leaves with this piece
    send_body(s, st, x.body);
    x.body.clear();
    if (ec) {
      st.end = "reset by the local service";
      // The answer broke off in its body: the stream is reset, never ended as if complete.
      s.mux.reset(st.id, wire::StreamError::internal);
      s.kick();
      co_return;
    }
  }
  s.mux.finish(st.id);
  s.kick();
  if (x.reusable()) s.keep(st);
}

}  // namespace

asio::awaitable<void> relay_http_stream(std::shared_ptr<StreamTunnel> s, std::shared_ptr<LocalStream> st,
                                        wire::HeaderList head, bool ended) {
  HttpExchange x{s, st, ended, {}, {}, false, beast::flat_buffer(s->settings.header_limit), {}, {}};
  take_request(x, std::move(head));
  s->follow(*st, lowercases_to(x.upgrade, "websocket") ? StreamKind::websocket : StreamKind::http, st->request);
  if (!check_head(x)) co_return;
  if (!co_await send_and_read_head(x)) co_return;

  take_head(*x.reader, st->response);
  rewrite_locations(st->response.headers, s->port, s->settings);
  const bool switched = x.upgraded_request() && st->response.status == 101;
  if (st->response.status == 101 && !switched) {
    answer_failure(*s, *st, visitor_text::read_body_error(visitor_text::kSwitchedUnasked));
    co_return;
  }
  wire::HeaderList fields = st->response.headers;
  const bool no_body = x.reader->is_done() && !switched;
  if (!s->mux.answer(st->id, answer_head(st->response.status, fields, switched ? x.upgrade : ""), no_body)) {
    st->end = "reset by the public client";
    co_return;
  }
  if (no_body || switched) s->kick();  // an answer with a body goes with its first piece (relay_body)
  if (st->watch) watch_answer(*s, st, switched);
  if (no_body) {
    if (x.reusable()) s->keep(*st);
  } else if (switched) {
    // Raw bytes both ways until either side ends.
    auto rest = x.buffer.data();
    send_body(*s, *st, {static_cast<const std::uint8_t*>(rest.data()), rest.size()});
    x.buffer.consume(x.buffer.size());
    const RawEnd end = co_await pump_raw(*s, *st);
    st->end = end == RawEnd::local_reset ? "reset by the local service"
              : end == RawEnd::over      ? (s->over ? "the tunnel ended" : "reset by the public client")
                                         : "completed";
  } else {
    co_await relay_body(x);
  }
}

}  // namespace tulvex::tunnel::streams
