// Passing a public request on to the node that holds its tunnel, as it comes (see pass_on.hpp).
#include "server/sessions/pass_on.hpp"

#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"
#include "server/rules/public_http.hpp"
#include "server/rules/rules.hpp"
#include "server/rules/visitor_text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <vector>

namespace tulvex::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using Passage = cluster::Cluster::Passage;
using boost::system::error_code;

/// One read of a body or of an upgraded connection.
constexpr std::size_t kPiece = 64u << 10;
/// An upgraded connection that carries no byte either way for this long is closed.
constexpr auto kUpgradedIdle = std::chrono::minutes(10);
/// The owner's answer head may be as large as a tunnel's answer head.
constexpr std::uint32_t kAnswerHeadLimit = 16u << 20;

bool is_upgrade(const http::request_header<>& head) {
  if (head[http::field::upgrade].empty() || head.method() != http::verb::get) return false;
  const auto named = connection_named(head);
  return std::find(named.begin(), named.end(), "upgrade") != named.end();
}

/// Methods that may be sent twice: a kept connection to the owner that turns out closed is retried once.
bool is_safe(http::verb v) { return v == http::verb::get || v == http::verb::head || v == http::verb::options; }

/// The head as the owner gets it: the public head minus what stays behind, the framing of its body as it
/// came, the forwarding headers and the secret.
http::request<http::buffer_body> owner_head(const http::request_header<>& head, boost::optional<std::uint64_t> length,
                                            bool chunked, bool upgrade, const std::string& peer, bool tls,
                                            const std::string& secret) {
  http::request<http::buffer_body> out;
  out.method_string(head.method_string());
  out.target(head.target());
  out.version(11);
  const auto named = connection_named(head);
  for (const auto& f : head) {
    const std::string name = lower(f.name_string());
    if (name == "content-length" || stays_behind(name, named)) continue;
    out.insert(f.name_string(), f.value());
  }
  if (length) out.content_length(*length);
  if (chunked) out.chunked(true);
  if (upgrade) {
    out.set(http::field::upgrade, head[http::field::upgrade]);
    out.set(http::field::connection, "upgrade");
  }
  out.set("x-forwarded-for", peer);
  out.set("x-forwarded-proto", tls ? "https" : "http");
  out.set("x-forwarded-host", head[http::field::host]);
  out.set(kClusterSecretHeader, secret);
  return out;
}

/// How a passed-on exchange ended, for the connection to the owner and the public one.
struct Ended {
  bool public_goes_on = false;
  bool owner_goes_on = false;
  bool owner_failed = false;
  bool stale = false;  ///< the owner no longer held the tunnel
};

template <class Stream>
class Passing {
 public:
  Passing(Hub& hub, Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer, Watch& watch, Passage& p)
      : hub_(hub),
        counters_(hub.cluster->counters),
        stream_(stream),
        socket_(socket),
        buffer_(buffer),
        watch_(watch),
        p_(p),
        owner_(p.connection->socket),
        owner_watch_(hub, owner_),
        bound_(std::chrono::duration_cast<Clock::duration>(hub.options.request_timeout + hub.options.head_timeout)) {}

  /// Sends the head and the body; false when either side failed (`public_left` tells which).
  awaitable<bool> send_request(RequestParser<http::buffer_body>& body, http::request<http::buffer_body>& out) {
    http::request_serializer<http::buffer_body> sr{out};
    out.body().data = nullptr;
    out.body().size = 0;
    out.body().more = !body.is_done();
    owner_watch_.expire_after(bound_);
    if (body.is_done()) {
      auto [ec, n] = co_await http::async_write(owner_, sr, use_tuple);
      owner_watch_.clear();
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write_header(owner_, sr, use_tuple);
    std::vector<char> piece(kPiece);
    while (!ec && !body.is_done()) {
      body.get().body().data = piece.data();
      body.get().body().size = piece.size();
      buffer_.reserve(kPiece);  // large reads, not what the head left of the buffer
      watch_.expire_after(bound_);
      auto [rec, rn] = co_await http::async_read_some(stream_, buffer_, body, use_tuple);
      watch_.clear();
      if (rec == http::error::need_buffer) rec = {};
      if (rec) {
        public_left_ = true;
        break;
      }
      const std::size_t got = piece.size() - body.get().body().size;
      if (got == 0 && !body.is_done()) continue;           // a chunk's size line: an empty chunk would end the body
      out.body().data = got > 0 ? piece.data() : nullptr;  // no data: only the chunked body's end
      out.body().size = got;
      out.body().more = !body.is_done();
      owner_watch_.expire_after(bound_);
      std::tie(ec, std::ignore) = co_await http::async_write(owner_, sr, use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      counters_.passed_bytes_in += got;
    }
    owner_watch_.clear();
    co_return !ec && !public_left_;
  }

  /// Reads the owner's answer head, passing interim answers (103) on; false when the owner failed.
  awaitable<bool> read_answer_head(std::optional<http::response_parser<http::buffer_body>>& rp, bool head_request) {
    for (;;) {
      rp.emplace();
      rp->body_limit(boost::none);
      rp->header_limit(kAnswerHeadLimit);
      if (head_request) rp->skip(true);
      owner_watch_.expire_after(bound_);
      auto [ec, n] = co_await http::async_read_header(owner_, p_.connection->buffer, *rp, use_tuple);
      owner_watch_.clear();
      if (ec) {
        owner_answered_ = rp->got_some();
        co_return false;
      }
      owner_answered_ = true;
      const unsigned status = rp->get().result_int();
      if (status >= 200 || status == 101) co_return true;
      // An interim answer goes to the public client as it is; the final one follows.
      http::response<http::buffer_body> interim{rp->get().base()};
      interim.body().more = false;
      http::response_serializer<http::buffer_body> ss{interim};
      auto [wec, wn] = co_await http::async_write(stream_, ss, use_tuple);
      if (wec && wec != http::error::need_buffer) {
        public_left_ = true;
        co_return false;
      }
    }
  }

  /// Passes the answer's head and body on; fills `ended`.
  awaitable<void> pass_answer(http::response_parser<http::buffer_body>& rp, bool public_keep, Ended& ended) {
    auto& res = rp.get();
    ended.stale = res.find(kClusterMissHeader) != res.end();
    res.erase(kClusterMissHeader);
    const bool owner_keep = res.keep_alive();
    const bool framed = rp.is_done() || rp.content_length() || res.chunked();
    const bool keep = public_keep && owner_keep && framed && !hub_.draining;
    if (keep) {
      res.keep_alive(true);
    } else {
      // "Connection: close" first, as this node's own answers have it.
      http::fields fields;
      fields.insert(http::field::connection, "close");
      for (const auto& f : res)
        if (!iequals(f.name_string(), "connection")) fields.insert(f.name_string(), f.value());
      static_cast<http::fields&>(res) = std::move(fields);
    }
    http::response_serializer<http::buffer_body> ss{res};
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = !rp.is_done();
    watch_.expire_after(bound_);
    error_code ec;
    if (rp.is_done()) {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, ss, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, ss, use_tuple);
    }
    watch_.clear();
    std::vector<char> piece;
    while (!ec && !rp.is_done()) {
      piece.resize(kPiece);
      res.body().data = piece.data();
      res.body().size = piece.size();
      owner_watch_.expire_after(bound_);
      auto [rec, rn] = co_await http::async_read_some(owner_, p_.connection->buffer, rp, use_tuple);
      owner_watch_.clear();
      if (rec == http::error::need_buffer) rec = {};
      // An answer whose end is the owner's close ends there; any other failure breaks it off: the public
      // connection is closed, never given a shorter body as complete.
      if (rec == http::error::end_of_stream && !framed) rec = {};
      if (rec) {
        ended.owner_failed = true;
        co_return;
      }
      const std::size_t got = piece.size() - res.body().size;
      if (got == 0 && !rp.is_done()) continue;             // a chunk's size line: an empty chunk would end the body
      res.body().data = got > 0 ? piece.data() : nullptr;  // no data: only the chunked body's end
      res.body().size = got;
      res.body().more = !rp.is_done();
      watch_.expire_after(bound_ + std::chrono::seconds(1));
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, ss, use_tuple);
      watch_.clear();
      if (ec == http::error::need_buffer) ec = {};
      counters_.passed_bytes_out += got;
      bytes_out_ += got;
    }
    if (ec) {
      public_left_ = true;
      co_return;
    }
    ended.public_goes_on = keep;
    ended.owner_goes_on = owner_keep && rp.is_done();
  }

  /// After a 101: the switched head, then raw bytes both ways until either side ends.
  awaitable<void> pass_upgraded(http::response_parser<http::buffer_body>& rp) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& res = rp.get();
    res.body().more = false;
    http::response_serializer<http::buffer_body> ss{res};
    auto [ec, n] = co_await http::async_write(stream_, ss, use_tuple);
    if (ec && ec != http::error::need_buffer) co_return;
    co_await (carry(stream_, owner_, owner_, buffer_, counters_.passed_bytes_in) &&
              carry(owner_, stream_, socket_, p_.connection->buffer, counters_.passed_bytes_out));
  }

  std::uint64_t bytes_out() const { return bytes_out_; }
  bool public_left() const { return public_left_; }
  bool owner_answered() const { return owner_answered_; }

 private:
  /// Bytes from `from` to `to` (first what `left` holds) until `from` ends; then `to`'s sending side ends
  /// too. A failure either way closes both connections.
  template <class From, class To>
  awaitable<void> carry(From& from, To& to, tcp::socket& to_socket, beast::flat_buffer& left, std::uint64_t& count) {
    std::vector<char> piece(kPiece);
    error_code ec;
    if (left.size() > 0) {
      std::tie(ec, std::ignore) = co_await asio::async_write(to, left.data(), use_tuple);
      count += left.size();
      left.consume(left.size());
    }
    while (!ec) {
      watch_.expire_after(kUpgradedIdle);
      owner_watch_.expire_after(kUpgradedIdle);
      auto [rec, n] = co_await from.async_read_some(asio::buffer(piece), use_tuple);
      if (n > 0) {
        std::tie(ec, std::ignore) = co_await asio::async_write(to, asio::buffer(piece.data(), n), use_tuple);
        count += n;
      }
      if (rec) {
        if (rec != asio::error::eof) ec = rec;
        break;
      }
    }
    error_code ignored;
    if (ec) {
      socket_.close(ignored);
      owner_.close(ignored);
    } else {
      to_socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Hub& hub_;
  cluster::ClusterCounters& counters_;
  Stream& stream_;
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Watch& watch_;
  Passage& p_;
  tcp::socket& owner_;
  Watch owner_watch_;
  const Clock::duration bound_;
  bool public_left_ = false;
  bool owner_answered_ = false;
  std::uint64_t bytes_out_ = 0;
};

awaitable<bool> answer_continue(auto& stream, const http::request_header<>& head) {
  if (head.version() != 11 || !iequals(head[http::field::expect], "100-continue")) co_return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
  co_return !ec;
}

}  // namespace

bool passes_on(const Hub& hub, const http::request_header<>& head, bool from_peer) {
  if (!hub.cluster || from_peer || hub.draining) return false;
  if (head.count(http::field::host) != 1 || head.method() == http::verb::connect) return false;
  if (!head.target().starts_with("/")) return false;  // an absolute target is checked on the whole path
  if (const auto e = head[http::field::expect]; !e.empty() && !iequals(e, "100-continue")) return false;
  // A request that carries the secret to a public port is refused on the whole path, never passed on.
  if (head.find(kClusterSecretHeader) != head.end()) return false;
  const auto sub = subdomain_of_host(head[http::field::host], hub.options.domain);
  return !sub.empty() && hub.find(sub) == nullptr;
}

template <class Stream>
awaitable<std::optional<bool>> pass_on(Hub& hub, Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                                       RequestParser<GrowingBody>& parser, const std::string& peer, bool tls,
                                       Watch& watch, Clock::time_point started) {
  const auto& head = parser.get();
  const std::string host(head[http::field::host]), method(head.method_string()), target(head.target());
  const bool upgrade = is_upgrade(head) && parser.is_done();
  const bool head_request = head.method() == http::verb::head;
  const bool public_keep = head.keep_alive();
  // A kept connection to the owner may have been closed meanwhile: only a request that may be sent twice
  // takes one, and is sent once more on a fresh connection if the kept one fails before any answer.
  const bool bodiless = parser.is_done();
  const bool reuse = bodiless && !upgrade && is_safe(head.method());
  auto way = co_await hub.cluster->passage_to(subdomain_of_host(host, hub.options.domain), host, reuse);
  if (std::holds_alternative<Outcome>(way)) co_return std::nullopt;
  Passage p = std::move(std::get<Passage>(way));
  auto& counters = hub.cluster->counters;
  ++counters.passed_open;
  struct Open {
    std::uint64_t& n;
    ~Open() { --n; }
  } open{counters.passed_open};

  if (!co_await answer_continue(stream, head)) {
    hub.cluster->passage_done(p, false, false, false);
    co_return false;
  }
  const auto length = parser.content_length();
  const bool chunked = parser.chunked();
  RequestParser<http::buffer_body> body(std::move(static_cast<http::request_parser<GrowingBody>&>(parser)));
  body.body_limit(boost::none);
  auto out = owner_head(body.get(), length, chunked, upgrade, peer, tls, hub.cluster->secret());

  // Answers the public client with a failure of this node's own, and ends its connection.
  auto fail = [&](unsigned status, const std::string& text) -> awaitable<bool> {
    auto res = error_response(status, text);
    res.keep_alive(false);
    co_await http::async_write(stream, res, use_tuple);
    hub.access(host, method, target, status, res.body().size(), started);
    co_return false;
  };
  std::optional<http::response_parser<http::buffer_body>> rp;
  for (int attempt = 0;; ++attempt) {
    bool stale = false;
    {
      Passing<Stream> passing(hub, stream, socket, buffer, watch, p);
      const bool sent = co_await passing.send_request(body, out);
      const bool answered = sent && co_await passing.read_answer_head(rp, head_request);
      // The node remembered here no longer holds the tunnel: a request without a body is sent once more
      // to the node that Redis names now.
      stale = answered && bodiless && attempt == 0 && rp->get().find(kClusterMissHeader) != rp->get().end();
      if (answered && !stale) {
        const unsigned status = rp->get().result_int();
        if (status == 101 && upgrade) {
          hub.access(host, method, target, 101, 0, started);
          co_await passing.pass_upgraded(*rp);
          hub.cluster->passage_done(p, false, false, false);
          co_return false;
        }
        Ended ended;
        co_await passing.pass_answer(*rp, public_keep, ended);
        hub.cluster->passage_done(p, ended.owner_goes_on, ended.owner_failed, ended.stale);
        hub.access(host, method, target, status, passing.bytes_out(), started);
        co_return ended.public_goes_on;
      }
      if (!answered && passing.public_left()) {
        hub.cluster->passage_done(p, false, false, false);
        co_return false;
      }
      if (!answered && (!p.reused || attempt > 0 || passing.owner_answered())) {
        // The owner failed before its answer.
        hub.cluster->passage_done(p, false, true, false);
        co_return co_await fail(502, visitor_text::kTunnelUnavailable);
      }
    }
    // Once more: on a fresh connection after a kept one that the owner had closed meanwhile, or to the
    // tunnel's new node.
    hub.cluster->passage_done(p, false, false, stale);
    auto again = co_await hub.cluster->passage_to(p.sub, host, false);
    if (auto* o = std::get_if<Outcome>(&again)) co_return co_await fail(o->status, o->text);
    p = std::move(std::get<Passage>(again));
  }
}

template awaitable<std::optional<bool>> pass_on(Hub&, tcp::socket&, tcp::socket&, beast::flat_buffer&,
                                                RequestParser<GrowingBody>&, const std::string&, bool, Watch&,
                                                Clock::time_point);
template awaitable<std::optional<bool>> pass_on(Hub&, asio::ssl::stream<tcp::socket>&, tcp::socket&,
                                                beast::flat_buffer&, RequestParser<GrowingBody>&, const std::string&,
                                                bool, Watch&, Clock::time_point);

}  // namespace tulvex::server
