// One public request passed on to the node that holds its tunnel: the request's head and body to that
// node, its answer back, and after a 101 the bytes of the upgraded connection both ways (pass_on.cpp
// chooses the node and retries).
#pragma once

#include "common/use_tuple.hpp"
#include "server/cluster/cluster.hpp"
#include "server/hub/hub.hpp"
#include "server/rules/public_http.hpp"
#include "server/rules/request_parser.hpp"
#include "server/rules/rules.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <vector>

namespace tulvex::server::passing {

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
    owner_watch_.clear();
    if (ec) co_return false;
    const Pumped pumped = co_await pump(stream_, buffer_, watch_, body, owner_, owner_watch_, bound_, sr, out.body(),
                                        false, counters_.passed_bytes_in);
    public_left_ = pumped.failed == Side::reader;
    co_return pumped.failed == Side::none;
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
    Pumped pumped;
    if (!ec) {
      pumped = co_await pump(owner_, p_.connection->buffer, owner_watch_, rp, stream_, watch_,
                             bound_ + std::chrono::seconds(1), ss, res.body(), !framed, counters_.passed_bytes_out);
      bytes_out_ = pumped.moved;
    }
    // Any failure of the owner breaks the answer off: the public connection is closed, never given a
    // shorter body as complete.
    ended.owner_failed = pumped.failed == Side::reader;
    public_left_ = ec || pumped.failed == Side::writer;
    if (ended.owner_failed || public_left_) co_return;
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
  enum class Side { none, reader, writer };
  struct Pumped {
    Side failed = Side::none;  ///< the side whose read or write failed, if one did
    std::uint64_t moved = 0;
  };

  /// A body from `from`, read through `parser`, to `to`, written through `sr` (whose message's body is
  /// `out`), piece by piece until the parser is done; each read and write within its watch's `bound`.
  /// `eof_ends`: a body that the sender's close ends (no length, not chunked).
  template <class From, class Parser, class To, class Serializer>
  awaitable<Pumped> pump(From& from, beast::flat_buffer& from_buffer, Watch& from_watch, Parser& parser, To& to,
                         Watch& to_watch, Clock::duration write_bound, Serializer& sr,
                         http::buffer_body::value_type& out, bool eof_ends, std::uint64_t& count) {
    Pumped result;
    std::vector<char> piece(kPiece);
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      // Beast reads what the buffer has room for: the head's leftover room alone would give reads of a
      // few hundred bytes.
      from_buffer.reserve(kPiece);
      from_watch.expire_after(bound_);
      auto [rec, rn] = co_await http::async_read_some(from, from_buffer, parser, use_tuple);
      from_watch.clear();
      if (rec == http::error::need_buffer || (rec == http::error::end_of_stream && eof_ends)) rec = {};
      if (rec) {
        result.failed = Side::reader;
        break;
      }
      const std::size_t got = piece.size() - parser.get().body().size;
      if (got == 0 && !parser.is_done()) continue;  // a chunk's size line: an empty chunk would end the body
      out.data = got > 0 ? piece.data() : nullptr;  // no data: only the chunked body's end
      out.size = got;
      out.more = !parser.is_done();
      to_watch.expire_after(write_bound);
      auto [wec, wn] = co_await http::async_write(to, sr, use_tuple);
      to_watch.clear();
      if (wec && wec != http::error::need_buffer) {
        result.failed = Side::writer;
        break;
      }
      count += got;
      result.moved += got;
    }
    co_return result;
  }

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

}  // namespace tulvex::server::passing
