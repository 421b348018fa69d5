// The client's side of a streams tunnel: one reader of the tunnel's messages, one writer gathering the
// HTTP/2 output into binary messages, and per stream one coroutine each way to the local service.
#include "tunnel/streams.hpp"

#include "common/spawn_task.hpp"
#include "common/use_tuple.hpp"
#include "tunnel/local_connect.hpp"
#include "tunnel/local_response.hpp"
#include "tunnel/local_slots.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/text.hpp"
#include "wire/streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <unordered_map>

namespace tulvex::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

/// Output gathered into one binary message, at most (one frame more).
constexpr std::size_t kGather = 256u << 10;
/// A stream's answer bytes queued beyond this wait for the peer's window before more are read.
constexpr std::size_t kRoom = 64u << 10;
/// Answer bytes queued for the server beyond these, over one tunnel's streams or over every tunnel of the
/// process, stop the local reads until they drain: slow public clients never make the app grow. (What the
/// server sends is bounded by the windows: 16 MiB per tunnel.)
constexpr std::size_t kTunnelHeld = 16u << 20;
constexpr std::size_t kProcessHeld = 64u << 20;
/// How often a stream held back by the process's bound looks again (other tunnels drain on other loops).
constexpr auto kHeldRecheck = std::chrono::milliseconds(20);

/// Answer bytes queued over every tunnel's streams.
std::atomic<std::size_t> process_held{0};
/// Body bytes kept for the inspector, per side.
constexpr std::size_t kPreview = 64u << 10;

/// Kept-alive local connections: at most this many wait per tunnel, each for at most `kIdleFor` (well
/// under the shortest keep-alive timers of common servers, Node's 5 s, so that the service rarely closes
/// one just as a request goes out on it), swept every `kIdleSweep`.
constexpr std::size_t kIdleMax = 32;
constexpr auto kIdleFor = std::chrono::seconds(2);
constexpr auto kIdleSweep = std::chrono::seconds(1);

/// A timer that never expires, cancelled to wake its waiter, which checks its condition again.
struct Bell {
  explicit Bell(const asio::any_io_executor& ex) : timer(ex) {}
  asio::awaitable<void> wait() {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
  }
  /// Waits until rung or `most` has passed.
  asio::awaitable<void> wait_at_most(std::chrono::steady_clock::duration most) {
    timer.expires_after(most);
    co_await timer.async_wait(use_tuple);
  }
  void ring() { timer.cancel(); }
  asio::steady_timer timer;
};

struct Stream {
  Stream(const asio::any_io_executor& ex, std::int32_t id) : id(id), socket(ex), inbound_bell(ex), room_bell(ex) {}
  const std::int32_t id;
  LocalSlot slot;  ///< counts `socket` against the descriptors for local connections, once it is taken
  tcp::socket socket;
  std::string inbound;  ///< request (or upgraded) bytes from the server, not yet written to the local service
  bool inbound_ended = false;
  bool closed = false;  ///< the stream is gone (ended, or reset by either side)
  bool uploading = false;
  bool upload_whole = false;  ///< the request body went out to its end (its last chunk too)
  bool discarding = false;    ///< nobody writes request bytes onward any more: they only free their window
  bool preview = true;        ///< keeps the bodies' first bytes for the inspector (not for raw tcp)
  bool raw_tcp = false;       ///< a tcp tunnel's public connection: its bytes are reported as they pass
  Bell inbound_bell;          ///< bytes or the end arrived, or the stream closed
  Bell room_bell;             ///< queued answer bytes left, or the stream closed
  // For the figures and the inspector.
  wire::HttpRequestData request;
  wire::HttpResponseData response;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void drop() {
    closed = true;
    error_code ignored;
    socket.close(ignored);
    inbound_bell.ring();
    room_bell.ring();
  }
};

/// A local connection kept alive between requests, counted in its slot all along.
struct IdleConnection {
  tcp::socket socket;
  LocalSlot slot;
  std::chrono::steady_clock::time_point since;
};

/// Whether nothing arrived on an idle connection: no end, no reset, no stray bytes.
bool still_quiet(tcp::socket& socket) {
  char c;
  const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void keep_preview(wire::Bytes& preview, std::span<const std::uint8_t> bytes) {
  if (preview.size() >= kPreview) return;
  const std::size_t n = std::min(bytes.size(), kPreview - preview.size());
  preview.insert(preview.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

/// What the streams of one tunnel share; it outlives the session's frame while stream coroutines finish,
/// which touch nothing else once `over` is set.
struct Streams final : wire::StreamListener {
  Streams(const asio::any_io_executor& ex, std::shared_ptr<ServerConnection> connection, std::uint16_t port,
          const TunnelSettings& settings, SessionEvents& events, const wire::StreamLimits& limits)
      : executor(ex),
        connection(std::move(connection)),
        port(port),
        settings(settings),
        events(&events),
        mux(wire::StreamSession::Role::server, *this, limits),
        writer_bell(ex),
        idle_timer(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<ServerConnection> connection;
  const std::uint16_t port;
  const TunnelSettings settings;
  SessionEvents* events;
  wire::StreamSession mux;
  Bell writer_bell;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams;
  LocalSlots slots;
  /// Kept-alive local connections, the oldest first.
  std::deque<IdleConnection> idle;
  asio::steady_timer idle_timer;
  bool sweeping = false;
  bool over = false;
  std::optional<SessionEnd> failed;
  std::weak_ptr<Streams> self;
  /// This tunnel's share of `process_held`.
  std::size_t held = 0;

  ~Streams() { process_held -= held; }

  void kick() { writer_bell.ring(); }

  /// Brings `process_held` up to what this tunnel's streams have queued now.
  void count_held() {
    const std::size_t now = mux.queued_total();
    if (now >= held)
      process_held += now - held;
    else
      process_held -= held - now;
    held = now;
  }

  void on_head(std::int32_t id, wire::HeaderList head, bool ended) override;

  /// Gives `st` the most recently kept connection that is still sound; false when there is none.
  bool take_idle(Stream& st) {
    const auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      IdleConnection c = std::move(idle.back());
      idle.pop_back();
      if (now - c.since >= kIdleFor || !still_quiet(c.socket)) continue;  // closed as it goes
      st.socket = std::move(c.socket);
      st.slot = std::move(c.slot);
      return true;
    }
    return false;
  }

  /// A slot for a fresh local connection. Idle ones are closed, the oldest first, while the tunnel's share
  /// or the process's budget is spent.
  LocalSlot take_slot() {
    while (!idle.empty() && (slots.open() >= local_share() || local_connections_open() >= local_budget()))
      idle.pop_front();
    return slots.take();
  }

  /// Keeps the stream's local connection for a later request.
  void keep(Stream& st);
  void on_data(std::int32_t id, std::span<const std::uint8_t> bytes) override {
    auto it = streams.find(id);
    if (it == streams.end() || it->second->closed || it->second->discarding) {
      mux.release(id);  // nobody writes it onward: its window opens at once
      return;
    }
    it->second->inbound.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    it->second->inbound_bell.ring();
  }
  void on_end(std::int32_t id) override {
    if (auto it = streams.find(id); it != streams.end()) {
      it->second->inbound_ended = true;
      it->second->inbound_bell.ring();
    }
  }
  void on_close(std::int32_t id, std::uint32_t error) override {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    auto s = it->second;
    streams.erase(it);
    if (error != 0) {
      s->drop();  // reset: the local connection goes at once
    } else {
      s->closed = true;
      s->inbound_bell.ring();
      s->room_bell.ring();
    }
  }

  /// The stream session is over (a goodbye either way, a fatal error): a tunnel that takes no more
  /// streams is not left looking active; it ends with the reason, and reconnects if the user wants that.
  void end_with_session() {
    if (failed) return;
    failed = SessionEnd::receive_failed;
    events->session_ending("The tunnel's stream session ended: " + mux.ended());
    connection->close_now();
    end_all();
  }

  /// Ends everything: every local connection is dropped, every coroutine wakes and leaves.
  void end_all() {
    over = true;
    for (auto& [id, s] : streams) s->drop();
    streams.clear();
    idle.clear();
    idle_timer.cancel();
    writer_bell.ring();
  }
};

/// Closes the kept connections that waited too long, while there are any.
asio::awaitable<void> sweep_idle(std::shared_ptr<Streams> s) {
  while (!s->over && !s->idle.empty()) {
    s->idle_timer.expires_after(kIdleSweep);
    co_await s->idle_timer.async_wait(use_tuple);
    if (s->over) co_return;
    const auto now = std::chrono::steady_clock::now();
    while (!s->idle.empty() && now - s->idle.front().since >= kIdleFor) s->idle.pop_front();
  }
  s->sweeping = false;
}

void Streams::keep(Stream& st) {
  if (over || !st.socket.is_open()) return;
  if (idle.size() >= kIdleMax) idle.pop_front();
  idle.push_back(IdleConnection{std::move(st.socket), std::move(st.slot), std::chrono::steady_clock::now()});
  if (!sweeping) {
    sweeping = true;
    spawn_task(executor, sweep_idle(self.lock()), "idle local connections");
  }
}

/// The response head as an HTTP/2 answer: `:status`, then the fields but the connection-specific ones.
wire::HeaderList answer_head(unsigned status, wire::HeaderList& fields, std::string_view upgrade) {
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
  wire::HeaderList head;
  head.reserve(fields.size() + 2);
  head.emplace_back(":status", std::to_string(upgrade.empty() ? status : 200));
  if (!upgrade.empty()) head.emplace_back("tulvex-upgrade", std::string(upgrade));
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
void answer_failure(Streams& s, Stream& st, std::string text, unsigned status = 502) {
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

/// Waits while the stream's queued answer bytes exceed the room, or the tunnel's or the process's exceed
/// their bounds; false when the stream or session is over.
asio::awaitable<bool> wait_for_room(Streams& s, Stream& st) {
  for (;;) {
    if (s.over || st.closed) co_return false;
    if (s.mux.queued(st.id) > kRoom || s.held > kTunnelHeld)
      co_await st.room_bell.wait();
    else if (process_held.load() > kProcessHeld)
      co_await st.room_bell.wait_at_most(kHeldRecheck);
    else
      co_return true;
  }
}

/// Whether `wait_for_room` would let the stream read now.
bool has_room(const Streams& s, const Stream& st) {
  return s.mux.queued(st.id) <= kRoom && s.held <= kTunnelHeld && process_held.load() <= kProcessHeld;
}

void send_body(Streams& s, Stream& st, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  st.bytes_out += bytes.size();
  if (st.raw_tcp && !s.over) s.events->bytes_passed(0, bytes.size());
  if (st.preview) keep_preview(st.response.body, bytes);
  s.mux.write(st.id, bytes);
  s.count_held();
  s.kick();
}

/// Writes what the server sends on the stream to the local service, opening the window as it goes.
/// `chunked`: the request body is framed in chunks (its length was not announced).
asio::awaitable<void> upload(std::shared_ptr<Streams> s, std::shared_ptr<Stream> st, bool chunked, bool upgraded) {
  struct Done {
    Streams& s;
    Stream& st;
    ~Done() {
      st.uploading = false;
      st.room_bell.ring();  // a tcp relay waits for the upload's end
      if (s.over) return;
      st.discarding = true;
      st.inbound.clear();
      s.mux.release(st.id);  // what was not written onward, and what still comes, frees its window
      s.kick();
    }
  } done{*s, *st};
  std::string piece;
  for (;;) {
    while (!s->over && !st->closed && st->inbound.empty() && !st->inbound_ended) co_await st->inbound_bell.wait();
    if (s->over) co_return;
    if (st->closed && st->inbound.empty() && !st->inbound_ended) co_return;
    if (!st->inbound.empty()) {
      piece.clear();
      std::swap(piece, st->inbound);
      st->bytes_in += piece.size();
      if (st->raw_tcp) s->events->bytes_passed(piece.size(), 0);
      if (st->preview)
        keep_preview(st->request.body, {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
      std::string framed;
      if (chunked) {
        char size[20];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed.assign(size, static_cast<std::size_t>(n));
      }
      std::array<asio::const_buffer, 3> out{asio::buffer(framed), asio::buffer(piece),
                                            asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
      auto [ec, n] = co_await asio::async_write(st->socket, out, use_tuple);
      if (s->over) co_return;
      s->mux.consume(st->id, piece.size());
      s->kick();
      if (ec) {
        // The local service stopped reading the request: it may still answer, so only the upload ends.
        co_return;
      }
      continue;
    }
    if (st->inbound_ended) {
      error_code ignored;
      if (chunked) {
        auto [ec, n] = co_await asio::async_write(st->socket, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
        st->upload_whole = !ec;
      } else if (upgraded) {
        st->socket.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        st->upload_whole = true;
      }
      co_return;
    }
  }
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
std::string local_head(const wire::HttpRequestData& r, std::uint16_t port, std::string_view upgrade, bool chunked,
                       bool empty_body) {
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
  head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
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

/// Whether the local connection may carry another request once this answer was read to its end: the
/// answer had a known end (a length, or chunks; a HEAD's answer says which, and nothing came after its
/// head), neither side asked to close, the request body (if any) went out whole, nothing was upgraded and
/// no byte beyond the answer arrived.
bool reusable(const Stream& st, const ResponseReader& reader, const beast::flat_buffer& buffer, bool is_head,
              bool request_ended, bool upgraded_request) {
  if (upgraded_request || !st.socket.is_open()) return false;
  if (!request_ended && (st.uploading || !st.upload_whole)) return false;
  if (!reader.is_done() || !reader.keep_alive() || reader.need_eof() || buffer.size() != 0) return false;
  if (is_head && !reader.content_length() && !reader.chunked()) return false;
  return true;
}

/// The stream's figures and capture, once its relay has finished (never while the loop is torn down).
void finish_stream(Streams& s, Stream& st) {
  if (s.over) return;
  if (!st.uploading) {
    st.discarding = true;
    st.inbound.clear();
    s.mux.release(st.id);  // what nobody will write onward frees its window
    s.kick();
  }
  s.events->stream_finished(st.request, st.response, std::chrono::steady_clock::now() - st.started, st.bytes_in,
                            st.bytes_out);
}

/// One read from a local tcp connection. The buffer is shared by the streams of the thread: a connection
/// that waits for bytes holds no buffer of its own.
constexpr std::size_t kTcpPiece = 64u << 10;

std::span<std::uint8_t> tcp_scratch() {
  thread_local std::array<std::uint8_t, kTcpPiece> buffer;
  return buffer;
}

/// A plain CONNECT: one public connection of a tcp tunnel. Raw bytes both ways with 127.0.0.1:<port>,
/// each side's end passed on to the other; a local connection that cannot be made resets the stream at
/// once. The inspector gets the connection's time, bytes and how it ended, no bodies.
asio::awaitable<void> relay_tcp(std::shared_ptr<Streams> s, std::shared_ptr<Stream> st) {
  wire::HttpRequestData& r = st->request;
  st->preview = false;
  st->raw_tcp = true;
  std::string peer;
  for (const auto& [name, value] : r.headers)
    if (name == "tulvex-tcp-peer") peer = value;
  r.method = std::string(kTcpMethod);
  r.path = peer.empty() ? "public connection" : "from " + peer;
  r.headers.clear();
  auto ended = [&](std::string how) {
    if (st->response.headers.empty()) st->response.headers = {{"tulvex-tcp-end", std::move(how)}};
  };

  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), s->port);
  if (!(st->slot = s->slots.take())) {
    ended("refused: too many local connections open");
    if (!s->over && !st->closed) {
      s->mux.reset(st->id, wire::StreamError::connect_error);
      s->kick();
    }
    co_return;
  }
  if (auto ec = co_await connect_within(st->socket, endpoint, s->settings.local_connect_timeout); ec) {
    ended("refused: " + ec.message());
    if (!s->over && !st->closed) {
      s->mux.reset(st->id, wire::StreamError::connect_error);
      s->kick();
    }
    co_return;
  }
  if (s->over || st->closed) {
    ended("reset by the public client");
    co_return;
  }
  error_code ignored;
  st->socket.set_option(tcp::no_delay(true), ignored);
  st->socket.non_blocking(true, ignored);
  if (!s->mux.answer(st->id, {{":status", "200"}}, false)) co_return;
  s->kick();
  st->uploading = true;
  spawn_task(s->executor, upload(s, st, false, true), "tcp upload");

  for (;;) {
    if (!co_await wait_for_room(*s, *st)) break;
    auto [wait_ec] = co_await st->socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (s->over || st->closed) break;
    error_code ec = wait_ec;
    std::size_t n = 0;
    if (!ec) {
      n = st->socket.read_some(asio::buffer(tcp_scratch().data(), kTcpPiece), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    send_body(*s, *st, tcp_scratch().first(n));
    if (ec == asio::error::eof) {
      // The local service is done sending; what the public client still sends goes on to it.
      s->mux.finish(st->id);
      s->kick();
      while (st->uploading && !s->over && !st->closed) co_await st->room_bell.wait();
      ended(st->closed && !st->inbound_ended ? "reset by the public client" : "closed");
      co_return;
    }
    if (ec) {
      ended("reset by the local service");
      s->mux.reset(st->id, wire::StreamError::connect_error);
      s->kick();
      co_return;
    }
  }
  ended(s->over ? "the tunnel ended" : "reset by the public client");
}

/// One stream: the request to the local service, its answer back.
asio::awaitable<void> relay_stream(std::shared_ptr<Streams> s, std::shared_ptr<Stream> st, wire::HeaderList head,
                                   bool ended) {
  // The request as the buffered relay would have it, its pseudo-headers taken out.
  wire::HttpRequestData& r = st->request;
  std::string upgrade, length;
  for (auto& [name, value] : head) {
    if (name == ":method")
      r.method = std::move(value);
    else if (name == ":path")
      r.path = std::move(value);
    else if (name == ":protocol")
      upgrade = std::move(value);
    else if (!name.empty() && name.front() == ':')
      continue;
    else
      r.headers.emplace_back(std::move(name), std::move(value));
  }
  if (r.method == "CONNECT") {
    if (upgrade.empty()) {
      co_await relay_tcp(s, st);  // a tcp tunnel's public connection
      co_return;
    }
    r.method = "GET";
  }
  // The buffered relay's checks, but for the body's size, which is not known yet: a content-length is
  // checked for its form here and held to by HTTP/2 itself.
  wire::HttpRequestData checked;
  checked.path = r.path;
  for (const auto& [name, value] : r.headers) {
    if (lowercases_to(name, "content-length")) {
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) {
        answer_failure(*s, *st, "Build request error: the content-length header (" + value + ") is not a number");
        co_return;
      }
      length = value;
      continue;
    }
    checked.headers.push_back({name, value});
  }
  TunnelSettings unbounded = s->settings;
  unbounded.body_limit = SIZE_MAX;
  if (auto allowed = check_request(checked, unbounded); !allowed) {
    answer_failure(*s, *st, "Build request error: " + allowed.error().text);
    co_return;
  }
  const bool upgraded_request = !upgrade.empty();
  const bool chunked = !ended && length.empty() && !upgraded_request;
  auto cannot_connect = [&](const error_code& ec) {
    answer_failure(
        *s, *st,
        "Cannot connect to localhost:" + std::to_string(s->port) + ". Is your service running?\n" + ec.message());
  };

  // A request that can go out again as it is (an idempotent method, no body from the public side, no
  // upgrade) takes a kept-alive connection when there is one; if that connection turns out stale before
  // any byte of the answer, the request is sent once more on a fresh one. Any other request goes on a
  // fresh connection: it is never sent twice, nor lost to a connection the service was just closing.
  const bool replayable = ended && !upgraded_request && idempotent(r.method);
  bool reused = replayable && s->take_idle(*st);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), s->port);
  const std::string local = local_head(r, s->port, upgrade, chunked, ended);
  beast::flat_buffer buffer(s->settings.header_limit);
  std::optional<ResponseReader> reader;
  wire::Bytes body;
  ResponseRead read;
  error_code ignored;
  for (;;) {
    if (!reused) {
      if (!st->slot && !(st->slot = s->take_slot())) {
        answer_failure(*s, *st, local_refusal(s->port, &s->slots), 503);
        co_return;
      }
      if (auto ec = co_await connect_within(st->socket, endpoint, s->settings.local_connect_timeout); ec) {
        if (!s->over && !st->closed) cannot_connect(ec);
        co_return;
      }
      if (s->over || st->closed) co_return;
      st->socket.set_option(tcp::no_delay(true), ignored);
    }
    auto [write_ec, n] = co_await asio::async_write(st->socket, asio::buffer(local), use_tuple);
    if (s->over || st->closed) co_return;
    if (write_ec && reused) {
      st->socket.close(ignored);  // stale: once more on a fresh connection, in the same slot
      reused = false;
      continue;
    }
    if (write_ec) {
      cannot_connect(write_ec);
      co_return;
    }
    if (!ended) st->uploading = true;
    if (!ended) spawn_task(s->executor, upload(s, st, chunked, upgraded_request), "stream upload");

    // The answer's head.
    read = co_await read_head(st->socket, buffer, r.method == "HEAD", s->settings, reader, body);
    if (s->over || st->closed) co_return;
    if (read.ec && reused && !reader && buffer.size() == 0) {
      st->socket.close(ignored);
      reused = false;
      continue;
    }
    break;
  }
  if (read.ec) {
    cannot_connect(read.ec);
    co_return;
  }
  take_head(*reader, st->response);
  const bool switched = upgraded_request && st->response.status == 101;
  if (st->response.status == 101 && !switched) {
    answer_failure(*s, *st, "Read body error: the local service switched protocols unasked");
    co_return;
  }
  wire::HeaderList fields = st->response.headers;
  const bool no_body = reader->is_done() && !switched;
  if (!s->mux.answer(st->id, answer_head(st->response.status, fields, switched ? upgrade : ""), no_body)) co_return;
  s->kick();
  if (no_body) {
    if (reusable(*st, *reader, buffer, r.method == "HEAD", ended, upgraded_request)) s->keep(*st);
    co_return;
  }

  if (switched) {
    // Raw bytes both ways until either side ends.
    auto rest = buffer.data();
    send_body(*s, *st, {static_cast<const std::uint8_t*>(rest.data()), rest.size()});
    buffer.consume(buffer.size());
    // Each read waits for bytes first, then takes them into the loop's scratch: an open connection that
    // is quiet holds no buffer of its own.
    st->socket.non_blocking(true, ignored);
    for (;;) {
      if (!co_await wait_for_room(*s, *st)) co_return;
      auto [wait_ec] = co_await st->socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (s->over || st->closed) co_return;
      error_code ec = wait_ec;
      std::size_t n = 0;
      if (!ec) {
        n = st->socket.read_some(asio::buffer(tcp_scratch().data(), kTcpPiece), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      }
      send_body(*s, *st, tcp_scratch().first(n));
      if (ec == asio::error::eof) {
        s->mux.finish(st->id);
        s->kick();
        co_return;
      }
      if (ec) {
        s->mux.reset(st->id, wire::StreamError::connect_error);
        s->kick();
        co_return;
      }
    }
  }

  // The body, piece by piece: each piece read leaves only once the peer's window takes it. Not eager: an
  // eager parser asks for the next chunk's header before a read returns, so the chunks of a live answer
  // (Server-Sent Events) would wait for the ones after them, the last for the answer's end.
  send_body(*s, *st, body);
  body.clear();
  reader->eager(false);
  while (!reader->is_done()) {
    if (!has_room(*s, *st)) {
      // A stream held back by a slow public client holds no read buffers while it waits.
      body = wire::Bytes();
      if (buffer.size() == 0) buffer.shrink_to_fit();
    }
    if (!co_await wait_for_room(*s, *st)) co_return;
    // Beast reads what the buffer has room for, at least 512 bytes: a shrunk buffer would read the rest
    // of the body 512 bytes at a time.
    buffer.reserve(std::min(kTcpPiece, buffer.max_size()));
    auto [ec, n] = co_await http::async_read_some(st->socket, buffer, *reader, use_tuple);
    if (s->over || st->closed) co_return;
    send_body(*s, *st, body);
    body.clear();
    if (ec) {
      // The answer broke off in its body: the stream is reset, never ended as if complete.
      s->mux.reset(st->id, wire::StreamError::internal);
      s->kick();
      co_return;
    }
  }
  s->mux.finish(st->id);
  s->kick();
  if (reusable(*st, *reader, buffer, r.method == "HEAD", ended, upgraded_request)) s->keep(*st);
}

asio::awaitable<void> run_stream(std::shared_ptr<Streams> s, std::shared_ptr<Stream> st, wire::HeaderList head,
                                 bool ended) {
  co_await relay_stream(s, st, std::move(head), ended);
  finish_stream(*s, *st);
}

void Streams::on_head(std::int32_t id, wire::HeaderList head, bool ended) {
  auto st = std::make_shared<Stream>(executor, id);
  st->inbound_ended = ended;
  streams.emplace(id, st);
  events->request_started();
  spawn_task(executor, run_stream(self.lock(), st, std::move(head), ended), "stream");
}

/// Sends the session's output as it comes, gathered into binary messages of a bounded size.
asio::awaitable<void> write_out(std::shared_ptr<Streams> s) {
  std::string out;
  for (;;) {
    while (!s->over && !s->mux.wants_output()) co_await s->writer_bell.wait();
    if (s->over) co_return;
    out.clear();
    s->mux.take_output(out, kGather);
    s->count_held();
    if (out.empty()) {
      if (!s->mux.ended().empty()) {
        s->end_with_session();
        co_return;
      }
      co_await s->writer_bell.wait();
      continue;
    }
    auto ec = co_await s->connection->send_binary(out);
    if (s->over) co_return;
    if (ec) {
      s->failed = SessionEnd::send_failed;
      s->connection->close_now();
      s->end_all();
      co_return;
    }
    if (!s->mux.ended().empty()) {
      // Our goodbye is out: the session takes no more streams, so the tunnel ends.
      s->end_with_session();
      co_return;
    }
    const bool tunnel_room = s->held <= kTunnelHeld;
    for (auto& [id, st] : s->streams)
      if (tunnel_room && s->mux.queued(id) <= kRoom) st->room_bell.ring();
    if (out.capacity() > 4 * kGather) out = std::string();
  }
}

}  // namespace

asio::awaitable<SessionEnd> serve_streams(std::shared_ptr<ServerConnection> connection, std::uint16_t local_port,
                                          TunnelSettings settings, SessionEvents& events, unsigned max_open) {
  const auto executor = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  wire::StreamLimits limits;
  limits.max_open_streams = std::max(1u, max_open);
  limits.max_head_bytes = settings.request_header_bytes_limit + (8u << 10);
  auto s = std::make_shared<Streams>(executor, connection, local_port, settings, events, limits);
  s->self = s;
  struct End {
    Streams& s;
    ~End() { s.end_all(); }
  } end_guard{*s};
  spawn_task(executor, write_out(s), "streams writer");
  s->kick();  // our SETTINGS go first

  beast::flat_buffer incoming;
  bool is_text = false;
  connection->start_keep_alive(settings.idle_timeout);
  for (;;) {
    auto ec = co_await connection->receive(incoming, is_text);
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (s->failed) co_return *s->failed;
    if (ec) co_return ServerConnection::is_end(ec) ? SessionEnd::closed : SessionEnd::receive_failed;
    auto data = incoming.data();
    if (!is_text) {
      if (!s->mux.receive({static_cast<const std::uint8_t*>(data.data()), data.size()})) {
        // A peer that breaks the framing ends the tunnel.
        events.session_ending("The tunnel's stream session ended: " + s->mux.ended());
        co_return SessionEnd::receive_failed;
      }
      s->count_held();
      if (!s->mux.ended().empty() && !s->mux.wants_output()) {
        s->end_with_session();
        co_return *s->failed;
      }
      s->kick();
    } else {
      auto message = wire::read_message({static_cast<const char*>(data.data()), data.size()});
      if (message && std::holds_alternative<wire::TunnelClosed>(*message)) co_return SessionEnd::tunnel_closed;
    }
    incoming.clear();
    if (incoming.capacity() > (std::size_t{1} << 20)) incoming.shrink_to_fit();
  }
}

}  // namespace tulvex::tunnel
