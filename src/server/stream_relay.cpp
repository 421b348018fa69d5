// Public requests through a tunnel's streams. Per request up to three coroutines share one `Relay`: this
// one (the answer, public-bound), the upload (the request body, tunnel-bound) and the reader (watches the
// public client leave, and carries an upgraded connection's bytes). This one waits for the other two
// before it returns, so they may hold references into its frame.
#include "server/stream_relay.hpp"

#include "common/use_tuple.hpp"
#include "server/request_parser.hpp"
#include "server/rules.hpp"
#include "server/tunnel_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cstdio>

namespace tulvex::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using boost::system::error_code;

/// Request bytes queued for the tunnel beyond this wait for its window before more are read.
constexpr std::size_t kRoom = 64u << 10;
/// One read from the public client.
constexpr std::size_t kPiece = 64u << 10;

struct Relay {
  Relay(const asio::any_io_executor& ex, const Hub& hub) : w(ex), done_bell(ex), hub(hub) {}
  StreamWaiter w;
  TunnelStreams* streams = nullptr;  ///< usable while `!w.detached`
  std::int32_t id = 0;
  bool upgrade = false;       ///< the request asked for an upgrade
  bool upgraded = false;      ///< the tunnel accepted it: raw bytes both ways
  bool client_left = false;   ///< the public client's side broke or ended (not after an upgrade)
  bool body_read = false;     ///< the request body was read whole
  bool public_ended = false;  ///< upgraded: the public client ended its side
  bool stop = false;          ///< the helpers leave at their next wake-up
  int helpers = 0;            ///< coroutines still running besides the answer's
  Bell done_bell;             ///< a helper ended
  Watch* idle = nullptr;      ///< re-armed on every byte either way
  Clock::duration idle_bound{};
  std::uint64_t bytes_in = 0;  ///< request (or upgraded) bytes passed into the tunnel
  const Hub& hub;

  /// The streams of every tunnel hold as much as --max-buffered allows: uploads wait.
  bool server_full() const {
    return hub.counters.held_answer_bytes + hub.counters.held_upload_bytes >= hub.options.max_buffered;
  }
  /// The stream is open; `attached`: the tunnel is there (answer bytes passed on are still consumed).
  bool live() const { return !w.detached && !w.closed; }
  bool attached() const { return !w.detached; }
  void progress() { idle->expire_after(idle_bound); }
  void wake() {
    w.answer_bell.ring();
    w.room_bell.ring();
  }
};

std::string status_line(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? "Unknown" : reason) + "\r\n";
}

/// A plain-text failure answer, closing the connection.
std::string failure_text(unsigned status, std::string_view text) {
  std::string out = status_line(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size() + 1) +
         "\r\nConnection: close\r\n\r\n";
  out += text;
  out += '\n';
  return out;
}

template <class Stream>
awaitable<error_code> write_all(Stream& stream, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::array<asio::const_buffer, 3> out{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  auto [ec, n] = co_await asio::async_write(stream, out, use_tuple);
  co_return ec;
}

/// How often an upload held back by the server's bound looks again (other tunnels' windows free it).
constexpr auto kFullRecheck = std::chrono::milliseconds(20);

/// Waits for room in the stream's queue, and under the server's bound; false when the stream is over.
awaitable<bool> wait_room(Relay& r) {
  for (;;) {
    if (!r.live() || r.stop) co_return false;
    if (r.streams->queued(r.id) > kRoom)
      co_await r.w.room_bell.wait();
    else if (r.server_full())
      co_await r.w.room_bell.wait(Clock::now() + kFullRecheck);
    else
      co_return true;
  }
}

/// The public client's bytes after the head: while no upgrade happened, only whether it leaves (bytes of a
/// next request stay in `buffer`, and reading stops); after an upgrade, everything it sends goes into the
/// stream.
template <class Stream>
awaitable<void> read_public(Relay& r, Stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    if (r.stop) break;
    if (r.upgraded) {
      if (buffer.size()) {
        if (!co_await wait_room(r)) break;
        const auto d = buffer.data();
        r.streams->write(r.id, {static_cast<const char*>(d.data()), d.size()});
        r.bytes_in += d.size();
        buffer.consume(d.size());
        r.progress();
      }
      if (!co_await wait_room(r)) break;
    } else if (buffer.size() && !r.upgrade) {
      break;  // the next request's bytes: the client is still there
    } else if (buffer.size() >= kRoom) {
      co_await r.w.room_bell.wait();  // bytes sent ahead of the 101 wait for it
      continue;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kPiece), use_tuple);
    buffer.commit(n);
    if (!ec) {
      if (r.upgraded) r.progress();
      continue;
    }
    if (r.upgraded && r.live() && !r.stop) {
      // The public client ended (or broke) its side of the upgraded connection: so does the stream.
      const auto d = buffer.data();
      if (d.size()) r.streams->write(r.id, {static_cast<const char*>(d.data()), d.size()});
      buffer.consume(d.size());
      if (ec == asio::error::eof)
        r.streams->finish(r.id);
      else
        r.streams->reset(r.id, wire::StreamError::cancel);
      r.public_ended = true;
    } else {
      r.client_left = true;
    }
    break;
  }
  r.wake();
}

/// The request body, piece by piece into the stream as the tunnel's window allows; then the reader.
template <class Stream>
awaitable<void> upload(Relay& r, Stream& stream, beast::flat_buffer& buffer, RequestParser<http::buffer_body>& p,
                       Watch& watch, Clock::duration read_bound, std::uint64_t& counted) {
  std::vector<char> piece;
  while (!p.is_done()) {
    if (r.live() && !r.stop && (r.streams->queued(r.id) > kRoom || r.server_full())) {
      // An upload held back by a window holds no buffers while it waits.
      piece = {};
      if (buffer.size() == 0) buffer.shrink_to_fit();
    }
    if (!co_await wait_room(r)) break;
    piece.resize(kPiece);
    // Beast reads as much as the buffer has room for, at least 512 bytes: the head's buffer alone would
    // carry the body in pieces of its leftover capacity (about 2,000 reads and messages per MB).
    buffer.reserve(kPiece);
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    watch.expire_after(read_bound);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, p, use_tuple);
    watch.clear();
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - p.get().body().size;
    if (got && r.live()) {
      r.streams->write(r.id, {piece.data(), got});
      r.bytes_in += got;
      counted += got;
      r.progress();
    }
    if (ec) {
      r.client_left = true;
      if (r.live()) r.streams->reset(r.id, wire::StreamError::cancel);
      r.wake();
      co_return;
    }
  }
  if (!p.is_done()) co_return;
  r.body_read = true;
  r.w.answer_bell.ring();  // the wait for the answer's head is bounded from here
  if (r.live()) r.streams->finish(r.id);
  co_await read_public(r, stream, buffer);
}

/// Runs `task` beside the answer; the answer waits for it before it returns.
void beside(Relay& r, awaitable<void> task, const asio::any_io_executor& ex) {
  ++r.helpers;
  asio::co_spawn(ex, std::move(task), [&r](std::exception_ptr) {
    --r.helpers;
    r.done_bell.ring();
  });
}

std::string_view header_of(const wire::HeaderList& head, std::string_view name) {
  for (const auto& [n, v] : head)
    if (n == name) return v;
  return {};
}

/// The public request's head as the stream's: pseudo-headers, then what the buffered relay would pass on
/// (hop-by-hop headers, what Connection names, Expect and the client's X-Forwarded-* left out), then ours.
wire::HeaderList stream_head(const http::request_header<>& req, std::string_view path, std::string_view upgrade,
                             std::optional<std::uint64_t> length, const Origin& origin) {
  const std::string host(req[http::field::host]);
  wire::HeaderList head;
  head.emplace_back(":method", upgrade.empty() ? std::string(req.method_string()) : "CONNECT");
  head.emplace_back(":scheme", origin.proto == "https" ? "https" : "http");
  head.emplace_back(":authority", host);
  head.emplace_back(":path", std::string(path));
  if (!upgrade.empty()) head.emplace_back(":protocol", std::string(upgrade));
  const std::vector<std::string> named = connection_named(req);
  for (const auto& f : req) {
    std::string name = lower(f.name_string());
    if (stays_behind(name, named) || name == "host" || name == "content-length") continue;
    head.emplace_back(std::move(name), std::string(f.value()));
  }
  if (length && upgrade.empty()) head.emplace_back("content-length", std::to_string(*length));
  head.emplace_back("x-forwarded-for", origin.peer);
  head.emplace_back("x-forwarded-proto", origin.proto);
  head.emplace_back("x-forwarded-host", origin.host);
  return head;
}

/// The answer's head for the public client; `framing` tells how its body goes.
enum class Framing { none, length, chunked, until_close };

std::string public_head(const wire::HeaderList& answer, unsigned status, bool head_request, bool http10,
                        bool keep_alive, std::optional<std::uint64_t>& length, Framing& framing) {
  std::string out = status_line(status);
  std::vector<std::string> named;
  for (const auto& [name, value] : answer)
    if (name == "connection") connection_tokens(value, named);
  std::string announced;
  for (const auto& [name, value] : answer) {
    if (name.empty() || name.front() == ':') continue;
    const std::string n = lower(name);
    if (n == "content-length") {
      announced = value;
      continue;
    }
    if (is_hop_by_hop(n) || n == "tulvex-upgrade" || n.starts_with("x-tulvex-cluster-") ||
        std::find(named.begin(), named.end(), n) != named.end())
      continue;
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (status == 204 || status == 304 || head_request) {
    framing = Framing::none;
    if (status != 204 && digits(announced)) out.append("Content-Length: ").append(announced).append("\r\n");
  } else if (digits(announced)) {
    framing = Framing::length;
    length = std::stoull(announced);
    out.append("Content-Length: ").append(announced).append("\r\n");
  } else if (!http10) {
    framing = Framing::chunked;
    out.append("Transfer-Encoding: chunked\r\n");
  } else {
    framing = Framing::until_close;
    keep_alive = false;
  }
  if (!keep_alive)
    out.append("Connection: close\r\n");
  else if (http10)
    out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace

Tunnel* streams_tunnel(const Hub& hub, const http::request_header<>& head) {
  if (!hub.options.streams || head.count(http::field::host) != 1 || hub.draining) return nullptr;
  if (head.method() == http::verb::connect) return nullptr;
  const auto sub = subdomain_of_host(head[http::field::host], hub.options.domain);
  Tunnel* t = sub.empty() ? nullptr : hub.find(sub);
  return t && t->streams && !t->is_tcp ? t : nullptr;
}

template <class Stream>
awaitable<bool> relay_stream(Hub& hub, Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                             http::request_parser<GrowingBody>& parser, Tunnel& tunnel, const Origin& origin,
                             bool may_upgrade, Watch& watch, Clock::time_point started) {
  const auto ex = co_await asio::this_coro::executor;
  auto& req = parser.get();
  const std::string method(req.method_string()), target(req.target()), host(req[http::field::host]);
  const bool http10 = req.version() == 10;
  // Read now: a request with a body moves its head into the body's parser below, and `req` is then empty.
  const bool wants_keep_alive = req.keep_alive(), head_request = req.method() == http::verb::head;
  auto refuse = [&](unsigned status, std::string_view text) -> awaitable<bool> {
    const std::string out = failure_text(status, text);
    watch.expire_after(std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout));
    co_await write_all(stream, out);
    watch.clear();
    hub.access(host, method, target, status, text.size() + 1, started);
    co_return false;
  };
  const auto expect = req[http::field::expect];
  if (!expect.empty() && !iequals(expect, "100-continue")) co_return co_await refuse(417, "Expectation not supported");
  // Either refusal keeps this text, as streamed requests have always been answered.
  const auto in_origin_form = origin_form(target, host);
  if (!in_origin_form) co_return co_await refuse(400, "The request target must be a path or an absolute http URL");
  const std::string& path = *in_origin_form;
  std::string upgrade;
  if (const auto u = req[http::field::upgrade];
      may_upgrade && !u.empty() && req.method() == http::verb::get && parser.is_done()) {
    const auto named = connection_named(req);
    if (std::find(named.begin(), named.end(), "upgrade") != named.end()) {
      upgrade = std::string(u.substr(0, u.find_first_of(", \t")));
    }
  }
  const bool no_body = parser.is_done();
  std::optional<std::uint64_t> length;
  if (const auto announced = parser.content_length()) length = *announced;

  Relay r(ex, hub);
  r.upgrade = !upgrade.empty();
  TunnelStreams& streams = *tunnel.streams;
  const wire::HeaderList head = stream_head(req, path, upgrade, length, origin);
  if (!streams.head_fits(head)) co_return co_await refuse(431, "The request's head is larger than the tunnel takes");
  const auto opened = streams.open(head, no_body && !r.upgrade, r.w);
  if (!opened) co_return co_await refuse(503, "Too many open streams for this tunnel");
  r.streams = &streams;
  r.id = *opened;
  ++hub.counters.requests;
  ++hub.counters.streams_opened;
  Watch idle(hub, socket);
  r.idle = &idle;
  r.idle_bound = std::chrono::duration_cast<Clock::duration>(hub.options.stream_idle_timeout);
  r.progress();
  const auto read_bound = std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout);

  std::optional<RequestParser<http::buffer_body>> body;
  if (!no_body) {
    if (iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await write_all(stream, kContinue)) r.client_left = true;
    }
    body.emplace(std::move(parser));
    body->body_limit(boost::none);
    if (!r.client_left) beside(r, upload(r, stream, buffer, *body, watch, read_bound, hub.counters.body_bytes_in), ex);
  } else {
    r.body_read = true;
    beside(r, read_public(r, stream, buffer), ex);
  }

  unsigned status = 0;
  std::uint64_t sent = 0;
  bool broken = false, keep = false, declined_with_bytes = false;
  // The answer's head, for at most --request-timeout once the request has been passed on whole. While its
  // body is still coming (an upload may take minutes) only the idle bound applies: a service may answer
  // early, and a stalled upload is ended by the idle watch.
  std::optional<Clock::time_point> deadline;
  bool timed_out = false;
  while (!r.w.head && r.live() && !r.client_left && !timed_out) {
    if (r.body_read && !deadline)
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(hub.options.request_timeout);
    if (deadline)
      timed_out = co_await r.w.answer_bell.wait(*deadline);
    else
      co_await r.w.answer_bell.wait();
  }
  if (!r.w.head) {
    if (r.client_left) {
      status = 0;  // nobody is there to answer
    } else {
      if (timed_out) ++hub.counters.requests_timed_out;
      status = timed_out ? 504 : 502;
      const std::string_view text = timed_out                ? "No answer from the tunnel in time"
                                    : r.w.closed.has_value() ? "The tunnel reset the stream"
                                                             : "Tunnel closed";
      const std::string out = failure_text(status, text);
      r.stop = true;
      r.wake();
      co_await write_all(stream, out);
      sent = text.size() + 1;
    }
  } else {
    const wire::HeaderList& answer = *r.w.head;
    const std::string_view code = header_of(answer, ":status");
    status = digits(code) && code.size() == 3 ? static_cast<unsigned>(std::stoul(std::string(code))) : 0;
    const bool switched = r.upgrade && status == 200 && !header_of(answer, "tulvex-upgrade").empty();
    if (r.upgrade && !switched) {
      // Declined: what the client sends next is its next request, which the reader leaves in `buffer`. Bytes
      // it sent ahead, while the reader still took them for the upgrade, end the connection after this answer.
      r.upgrade = false;
      declined_with_bytes = buffer.size() > 0;
      r.w.room_bell.ring();
    }
    if (switched) {
      // Switched: raw bytes both ways until either side ends; the connection ends with them.
      status = 101;
      std::string out = status_line(101) + "Connection: Upgrade\r\nUpgrade: " + upgrade + "\r\n";
      for (const auto& [name, value] : answer) {
        if (name.empty() || name.front() == ':' || is_hop_by_hop(name) || name == "tulvex-upgrade" ||
            name == "content-length" || name.starts_with("x-tulvex-cluster-") || !valid_header_name(name) ||
            !valid_header_value(value))
          continue;
        out.append(name).append(": ").append(value).append("\r\n");
      }
      out.append("\r\n");
      r.upgraded = true;
      r.w.room_bell.ring();  // the reader passes on what it holds
      if (co_await write_all(stream, out)) broken = true;
      std::string piece;
      while (!broken) {
        while (r.w.data.empty() && !r.w.ended && r.live() && !r.stop) co_await r.w.answer_bell.wait();
        if (!r.w.data.empty()) {
          piece.clear();
          std::swap(piece, r.w.data);
          if (co_await write_all(stream, piece)) break;
          sent += piece.size();
          if (r.attached()) r.streams->consume(r.id, piece.size());
          r.progress();
          continue;
        }
        if (r.w.ended) {
          error_code ignored;
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          // The public client's end follows; the idle bound holds it to that.
          while (!r.public_ended && !r.client_left && r.live() && r.helpers) co_await r.done_bell.wait();
        }
        break;
      }
    } else if (status < 200 || status > 599) {
      status = 502;
      const std::string_view text = "The tunnel answered with an invalid status";
      co_await write_all(stream, failure_text(status, text));
      sent = text.size() + 1;
    } else {
      keep = wants_keep_alive && !hub.draining && !declined_with_bytes;
      std::optional<std::uint64_t> announced;
      Framing framing = Framing::none;
      const std::string out = public_head(answer, status, head_request, http10, keep, announced, framing);
      if (framing == Framing::until_close) keep = false;
      broken = static_cast<bool>(co_await write_all(stream, out));
      std::string piece;
      char size[24];
      while (!broken && framing != Framing::none) {
        while (r.w.data.empty() && !r.w.ended && r.live() && !r.client_left) co_await r.w.answer_bell.wait();
        if (!r.w.data.empty()) {
          piece.clear();
          std::swap(piece, r.w.data);
          if (announced && sent + piece.size() > *announced) {
            broken = true;  // more than announced: the stream is not to be believed
            break;
          }
          error_code ec;
          if (framing == Framing::chunked) {
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            ec = co_await write_all(stream, std::string_view(size, static_cast<std::size_t>(n)), piece, "\r\n");
          } else {
            ec = co_await write_all(stream, piece);
          }
          if (ec) {
            broken = true;
            break;
          }
          sent += piece.size();
          hub.counters.body_bytes_out += piece.size();
          if (r.attached()) r.streams->consume(r.id, piece.size());
          r.progress();
          continue;
        }
        if (r.w.ended) {
          if (announced && sent != *announced)
            broken = true;
          else if (framing == Framing::chunked)
            broken = static_cast<bool>(co_await write_all(stream, "0\r\n\r\n"));
          else if (framing == Framing::until_close)
            keep = false;
          break;
        }
        broken = true;  // reset, the tunnel gone or the client gone
      }
    }
  }
  if (broken) ++hub.counters.streams_broken;
  if (r.attached()) streams.forget(r.id);  // a stream still open is cancelled
  keep = keep && !broken && !r.upgraded && r.body_read && !r.client_left;
  if (keep && r.helpers) {
    // The reader waits for the client's next request (or its leaving), as an idle connection does.
    idle.clear();
    watch.expire_after(read_bound);
    watch.reading_head = true;
    while (r.helpers) co_await r.done_bell.wait();
    watch.reading_head = false;
    watch.clear();
    keep = !r.client_left;
  }
  r.stop = true;
  if (!keep) {
    error_code ignored;
    socket.close(ignored);
  }
  r.wake();
  while (r.helpers) co_await r.done_bell.wait();
  hub.access(host, method, target, status, sent, started);
  co_return keep;
}

template awaitable<bool> relay_stream(Hub&, tcp::socket&, tcp::socket&, beast::flat_buffer&,
                                      http::request_parser<GrowingBody>&, Tunnel&, const Origin&, bool, Watch&,
                                      Clock::time_point);
template awaitable<bool> relay_stream(Hub&, asio::ssl::stream<tcp::socket>&, tcp::socket&, beast::flat_buffer&,
                                      http::request_parser<GrowingBody>&, Tunnel&, const Origin&, bool, Watch&,
                                      Clock::time_point);

}  // namespace tulvex::server
