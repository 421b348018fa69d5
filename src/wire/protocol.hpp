// The JSON messages exchanged between client and tunnel server: writers for both directions and a strict
// reader for each.
#pragma once

#include "wire/error.hpp"
#include "wire/records.hpp"
#include "wire/time.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace tulvex::wire {

/// Writes `message` as compact JSON into `out`, replacing its content and reusing its capacity.
void write_message(const ClientMessage& message, std::string& out);
std::string write_message(const ClientMessage& message);

/// Writes an HttpResponse message in pieces, so that a large answer never exists whole as text (its
/// JSON is up to four times its body): each `next` replaces `piece` with the following part, holding at
/// most `body_bytes` of the body, and says whether it was the last. Joined, the pieces are exactly
/// `write_message` of the same answer. `response` must outlive the writer, unchanged.
class AnswerPieces {
 public:
  explicit AnswerPieces(const HttpResponseData& response, std::size_t body_bytes = std::size_t{256} << 10)
      : response_(response), body_bytes_(body_bytes ? body_bytes : 1) {}
  bool next(std::string& piece);

 private:
  const HttpResponseData& response_;
  const std::size_t body_bytes_;
  std::size_t written_ = 0;  ///< body bytes written so far
  bool started_ = false;
};

/// The server-side writer, for the server and for tests that play it.
void write_message(const ServerMessage& message, std::string& out);

/// Reads one server message; a breach of any of the protocol's rules fails with its `errc`.
/// An `HttpRequest` keeps at most `header_cap` header pairs; the rest are read, checked and counted in
/// `headers_dropped`, so a message of many small pairs costs no more memory than the cap allows.
boost::system::result<ServerMessage> read_message(std::string_view text,
                                                  std::size_t header_cap = std::numeric_limits<std::size_t>::max());

/// The server-side reader of one client message, with the same strictness: "Heartbeat" is the only
/// bare-string form. An `HttpResponse` keeps at most `header_cap` header pairs; the others are checked
/// and counted in `*headers_dropped` when it is given.
boost::system::result<ClientMessage> read_client_message(
    std::string_view text, std::size_t header_cap = std::numeric_limits<std::size_t>::max(),
    std::size_t* headers_dropped = nullptr);

}  // namespace tulvex::wire
