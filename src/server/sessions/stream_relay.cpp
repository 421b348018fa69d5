// Public requests through a tunnel's streams. Per request up to three coroutines share one
// `PublicStreamRelay`: `run` (the answer, public-bound), the upload (the request body, tunnel-bound) and the
// public reader (watches the public client leave, and carries an upgraded connection's bytes). `run` waits
// for the other two before it returns, so they may hold references into its frame.
#include "server/sessions/stream_relay.hpp"

#include "common/spawn_task.hpp"
#include "server/rules/public_http.hpp"
#include "server/rules/request_parser.hpp"
#include "server/rules/rules.hpp"
#include "server/rules/visitor_text.hpp"
#include "server/sessions/stream_io.hpp"
#include "server/sessions/tunnel_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include <utility>

namespace tulvex::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using boost::system::error_code;

template <class Stream>
class PublicStreamRelay : StreamRelayState {
 public:
  PublicStreamRelay(Hub& hub, Stream& stream, PublicConnection& c, http::request_parser<GrowingBody>& parser,
                    TunnelStreams& streams, Clock::time_point started, const asio::any_io_executor& ex)
      : StreamRelayState(ex, hub),
        stream_(stream),
        c_(c),
        parser_(parser),
        streams_(streams),
        started_(started),
        ex_(ex),
        read_bound_(std::chrono::duration_cast<Clock::duration>(hub.options.head_timeout)) {
    auto& req = parser.get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    host_ = std::string(req[http::field::host]);
    // Read now: a request with a body moves its head into the body's parser, and `req` is then empty.
    answering_ = {req.method() == http::verb::head, req.version() == 10, req.keep_alive()};
  }

  awaitable<bool> run() {
    if (!co_await open()) co_return false;
    co_await await_head();
    if (!w.head) {
      co_await answer_without_head();
    } else {
      const std::string_view code = header_value(*w.head, ":status");
      status_ = digits(code) && code.size() == 3 ? static_cast<unsigned>(std::stoul(std::string(code))) : 0;
      const bool switched = upgrade && status_ == 200 && !header_value(*w.head, wire::kUpgradeField).empty();
      if (upgrade && !switched) {
        // Declined: what the client sends next is its next request, which the reader leaves in the buffer.
        // Bytes it sent ahead, while the reader still took them for the upgrade, end the connection after
        // this answer.
        upgrade = false;
        declined_with_bytes_ = c_.buffer.size() > 0;
        w.room_bell.ring();
      }
      if (switched)
        co_await pass_upgraded();
      else if (status_ < 200 || status_ > 599)
        co_await answer_failure(502, visitor_text::kInvalidStatus);
      else
        co_await pass_answer();
    }
    co_return co_await finish();
  }

 private:
  /// Checks the request and opens its stream; false when it was refused (the connection then ends).
  awaitable<bool> open() {
    auto& req = parser_.get();
    const auto expect = req[http::field::expect];
    if (!expect.empty() && !iequals(expect, "100-continue"))
      co_return co_await refuse(417, visitor_text::kExpectationNotSupported);
    // Either refusal keeps this text, as streamed requests have always been answered.
    const auto path = origin_form(target_, host_);
    if (!path) co_return co_await refuse(400, visitor_text::kTargetNotPath);
    if (c_.may_upgrade && parser_.is_done() && asks_upgrade(req)) {
      const auto u = req[http::field::upgrade];
      protocol_ = std::string(u.substr(0, u.find_first_of(", \t")));
    }
    upgrade = !protocol_.empty();
    const bool no_body = parser_.is_done();
    std::optional<std::uint64_t> length;
    if (const auto announced = parser_.content_length()) length = *announced;
    const wire::HeaderList head = stream_head(req, *path, protocol_, length, c_.origin);
    if (!streams_.head_fits(head)) co_return co_await refuse(431, visitor_text::kHeadTooLargeForTunnel);
    const auto opened = streams_.open(head, no_body && !upgrade, w);
    if (!opened) co_return co_await refuse(503, visitor_text::kTooManyStreams);
    streams = &streams_;
    id = *opened;
    ++hub.counters.requests;
    ++hub.counters.streams_opened;
    idle_.emplace(hub, c_.socket);
    idle = &*idle_;
    idle_bound = std::chrono::duration_cast<Clock::duration>(hub.options.stream_idle_timeout);
    progress();
    if (no_body) {
      body_read = true;
      beside(watch_public_client(*this, stream_, c_.buffer));
      co_return true;
    }
    if (iequals(expect, "100-continue") && co_await write_all(stream_, kContinueAnswer)) client_left = true;
    body_.emplace(std::move(parser_));
    body_->body_limit(boost::none);
    if (!client_left) beside(upload_to_tunnel(*this, stream_, c_.buffer, *body_, c_.watch, read_bound_));
    co_return true;
  }

  awaitable<bool> refuse(unsigned status, std::string_view text) {
    c_.watch.expire_after(read_bound_);
    co_await write_all(stream_, closing_failure(status, text));
    c_.watch.clear();
    hub.access(host_, method_, target_, status, text.size() + 1, started_);
    co_return false;
  }

  /// The answer's head, for at most --request-timeout once the request has been passed on whole. While
  /// its body is still coming (an upload may take minutes) only the idle bound applies: a service may
  /// answer early, and a stalled upload is ended by the idle watch.
  awaitable<void> await_head() {
    std::optional<Clock::time_point> deadline;
    while (!w.head && live() && !client_left && !timed_out_) {
      if (body_read && !deadline)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(hub.options.request_timeout);
      if (deadline)
        timed_out_ = co_await w.answer_bell.wait(*deadline);
      else
        co_await w.answer_bell.wait();
    }
  }

  awaitable<void> answer_without_head() {
    if (client_left) co_return;  // nobody is there to answer
    if (timed_out_) ++hub.counters.requests_timed_out;
    stop = true;
    wake();
    co_await answer_failure(timed_out_ ? 504 : 502, timed_out_             ? visitor_text::kNoAnswerInTime
                                                    : w.closed.has_value() ? visitor_text::kStreamReset
                                                                           : visitor_text::kTunnelClosed);
  }

  awaitable<void> answer_failure(unsigned status, std::string_view text) {
    status_ = status;
    co_await write_all(stream_, closing_failure(status, text));
    sent_ = text.size() + 1;
  }

  /// Switched: raw bytes both ways until either side ends; the connection ends with them.
  awaitable<void> pass_upgraded() {
    status_ = 101;
    upgraded = true;
    w.room_bell.ring();  // the reader passes on what it holds
    if (co_await write_all(stream_, switched_head(*w.head, protocol_))) broken_ = true;
    std::string piece;
    while (!broken_) {
      while (w.data.empty() && !w.ended && live() && !stop) co_await w.answer_bell.wait();
      if (!w.data.empty()) {
        piece.clear();
        std::swap(piece, w.data);
        if (co_await write_all(stream_, piece)) break;
        sent_ += piece.size();
        if (attached()) streams->consume(id, piece.size());
        progress();
        continue;
      }
      if (w.ended) {
        error_code ignored;
        c_.socket.shutdown(tcp::socket::shutdown_send, ignored);
        // The public client's end follows; the idle bound holds it to that.
        while (!public_ended && !client_left && live() && helpers) co_await done_bell.wait();
      }
      break;
    }
  }

  /// The answer's head and then its body, framed as the head says.
  awaitable<void> pass_answer() {
    keep_ = answering_.keep_alive && !hub.draining && !declined_with_bytes_;
    const AnswerHead head = answer_head(*w.head, status_, {answering_.head_request, answering_.http10, keep_});
    keep_ = head.keep_alive;
    // The head waits for the body's first piece when that is already here, so that both leave in one
    // write; an answer whose body is not (a live event stream) gets its head at once.
    std::string_view unsent = head.text;
    if (head.framing == Framing::none) {
      broken_ = static_cast<bool>(co_await write_all(stream_, head.text));
      co_return;
    }
    std::string piece;
    while (!broken_) {
      if (w.data.empty() && !w.ended && live() && !client_left) {
        if (!unsent.empty()) {
          broken_ = static_cast<bool>(co_await write_all(stream_, std::exchange(unsent, {})));
          continue;
        }
        co_await w.answer_bell.wait();
        continue;
      }
      if (!w.data.empty()) {
        piece.clear();
        std::swap(piece, w.data);
        if (head.length && sent_ + piece.size() > *head.length) {
          broken_ = true;  // more than announced: the stream is not to be believed
          break;
        }
        if (co_await write_body_piece(stream_, std::exchange(unsent, {}), piece, head.framing == Framing::chunked)) {
          broken_ = true;
          break;
        }
        sent_ += piece.size();
        hub.counters.body_bytes_out += piece.size();
        if (attached()) streams->consume(id, piece.size());
        progress();
        continue;
      }
      if (w.ended) {
        if (head.length && sent_ != *head.length)
          broken_ = true;
        else if (head.framing == Framing::chunked)
          broken_ = static_cast<bool>(co_await write_all(stream_, std::exchange(unsent, {}), "0\r\n\r\n"));
        else if (!unsent.empty())
          broken_ = static_cast<bool>(co_await write_all(stream_, std::exchange(unsent, {})));
        break;
      }
      broken_ = true;  // reset, the tunnel gone or the client gone
    }
    // An answer that breaks before its body still shows its head, as it would have gone at once.
    if (!unsent.empty()) (void)co_await write_all(stream_, unsent);
  }

  /// Ends the stream and the helpers; gives whether the connection may carry another request.
  awaitable<bool> finish() {
    if (broken_) ++hub.counters.streams_broken;
    if (attached()) streams_.forget(id);  // a stream still open is cancelled
    keep_ = keep_ && !broken_ && !upgraded && body_read && !client_left;
    if (keep_ && helpers) {
      // The reader waits for the client's next request (or its leaving), as an idle connection does.
      idle->clear();
      c_.watch.expire_after(read_bound_);
      c_.watch.reading_head = true;
      while (helpers) co_await done_bell.wait();
      c_.watch.reading_head = false;
      c_.watch.clear();
      keep_ = !client_left;
    }
    stop = true;
    if (!keep_) {
      error_code ignored;
      c_.socket.close(ignored);
    }
    wake();
    while (helpers) co_await done_bell.wait();
    hub.access(host_, method_, target_, status_, sent_, started_);
    co_return keep_;
  }

  /// Runs `task` beside the answer; `finish` waits for it.
  void beside(awaitable<void> task) {
    ++helpers;
    asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr e) {
      tell_task_failure("stream relay's upload", e);
      --helpers;
      done_bell.ring();
    });
  }

  Stream& stream_;
  PublicConnection& c_;
  http::request_parser<GrowingBody>& parser_;
  TunnelStreams& streams_;
  const Clock::time_point started_;
  const asio::any_io_executor ex_;
  const Clock::duration read_bound_;
  std::string method_, target_, host_;
  AnswerContext answering_;
  std::string protocol_;  ///< the protocol an upgrade asks for
  std::optional<RequestParser<http::buffer_body>> body_;
  std::optional<Watch> idle_;
  unsigned status_ = 0;
  std::uint64_t sent_ = 0;
  bool timed_out_ = false, broken_ = false, keep_ = false, declined_with_bytes_ = false;
};

}  // namespace

Tunnel* streams_tunnel(const Hub& hub, const http::request_header<>& head) {
  if (!hub.options.streams || head.count(http::field::host) != 1 || hub.draining) return nullptr;
  if (head.method() == http::verb::connect) return nullptr;
  const auto sub = subdomain_of_host(head[http::field::host], hub.options.domain);
  Tunnel* t = sub.empty() ? nullptr : hub.find(sub);
  return t && t->streams() && !t->is_tcp ? t : nullptr;
}

template <class Stream>
awaitable<bool> relay_through_streams(Hub& hub, Stream& stream, PublicConnection connection,
                                      http::request_parser<GrowingBody>& parser, Tunnel& tunnel,
                                      Clock::time_point started) {
  PublicStreamRelay<Stream> relay(hub, stream, connection, parser, *tunnel.streams(), started,
                                  co_await asio::this_coro::executor);
  co_return co_await relay.run();
}

template awaitable<bool> relay_through_streams(Hub&, tcp::socket&, PublicConnection, http::request_parser<GrowingBody>&,
                                               Tunnel&, Clock::time_point);
template awaitable<bool> relay_through_streams(Hub&, asio::ssl::stream<tcp::socket>&, PublicConnection,
                                               http::request_parser<GrowingBody>&, Tunnel&, Clock::time_point);

}  // namespace tulvex::server
