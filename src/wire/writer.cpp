// Writing messages as compact JSON, keys in declaration order.
#include "wire/json_text.hpp"
#include "wire/protocol.hpp"

#include "wire/body_codec.hpp"

#include <algorithm>
#include <span>

namespace tulvex::wire {

namespace {

// Turns client and server messages into JSON text by appending to a string. Each write_message
// visits the message variant with a set of lambdas, one per alternative, and `overloaded` merges
// them into the single callable that std::visit needs. An alternative with data becomes an object
// whose one key is its name, while Heartbeat is a bare string. AnswerPieces::next writes the same
// text as the HttpResponse branch, but in parts, keeping its place in the body between calls; the
// two must be changed together.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Lets `overloaded{...}` deduce its bases from the lambdas, whose types cannot be spelled out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

// What `out` held is discarded, not appended to, so one string can serve for message after
// message.
void write_message(const ClientMessage& message, std::string& out) {
  out.clear();
  std::visit(overloaded{
                 [&](const CreateTunnel& m) {
                   out.append("{\"CreateTunnel\":{\"tunnel_type\":\"");
                   // The name goes between the quotes unescaped, unlike the append_string fields,
                   // so it must not contain quotes, backslashes or control characters.
                   out.append(to_string(m.tunnel_type));
                   out.append("\",\"local_port\":");
                   append_uint(out, m.local_port);
                   out.append(",\"subdomain\":");
                   // A missing subdomain is written as null, whereas the optional fields after
                   // auth_token are left out altogether when unset.
                   if (m.subdomain)
                     append_string(out, *m.subdomain);
                   else
                     out.append("null");
                   out.append(",\"auth_token\":");
                   append_string(out, m.auth_token);
                   if (m.streams) {
                     out.append(",\"streams\":");
                     append_uint(out, *m.streams);
                   }
                   if (m.resume_secret) {
                     out.append(",\"resume_secret\":");
                     append_string(out, *m.resume_secret);
                   }
                   out.append("}}");
                 },
                 [&](const HttpResponse& m) {
                   const HttpResponseData& r = m.response;
                   // Room for the fixed text, the headers and four characters per body byte, which
                   // is what a three-digit number and its comma take. It spares regrowth on large
                   // bodies; a low estimate would still give correct text.
                   out.reserve(96 + headers_size(r.headers) + 4 * r.body.size());
                   out.append("{\"HttpResponse\":{\"request_id\":");
                   append_uuid(out, r.request_id);
                   out.append(",\"status\":");
                   append_uint(out, r.status);
                   out.append(",\"headers\":");
                   append_headers(out, r.headers);
                   out.append(",\"body\":");
                   body_codec::encode(r.body, out);
                   out.append("}}");
                 },
                 [&](const CloseTunnel& m) {
                   out.append("{\"CloseTunnel\":");
                   append_uuid(out, m.id);
                   out.push_back('}');
                 },
                 [&](const Heartbeat&) { out.append("\"Heartbeat\""); },
             },
             message);
}

// Returns true with the last piece, after which it must not be called again. With body_bytes_ at
// 2, a body of 1,2,3,4,5 comes as the opening text with "[1,2", then ",3,4", then ",5]}}".
// body_bytes_ has to be above zero, or the body never advances, and the body must not change
// between calls.
bool AnswerPieces::next(std::string& piece) {
  piece.clear();
  const HttpResponseData& r = response_;
  if (!started_) {
    started_ = true;
    piece.reserve(96 + headers_size(r.headers));
    piece.append("{\"HttpResponse\":{\"request_id\":");
    append_uuid(piece, r.request_id);
    piece.append(",\"status\":");
    append_uint(piece, r.status);
    piece.append(",\"headers\":");
    append_headers(piece, r.headers);
    piece.append(",\"body\":");
    // An empty body has no parts to join, so the first piece is already the whole message.
    if (r.body.empty()) {
      piece.append("[]}}");
      return true;
    }
  }
  // Each part of the body is written as an array of its own, then joined: its '[' becomes the ',' after
  // the part before, and its ']' is left off unless it ends the body.
  const std::size_t n = std::min(body_bytes_, r.body.size() - written_);
  // Where this part's '[' will land: behind the opening text in the first piece, at 0 in later
  // ones.
  const std::size_t base = piece.size();
  body_codec::encode(std::span<const std::uint8_t>(r.body).subspan(written_, n), piece);
  // The first part keeps its '[', which opens the array for the whole body.
  if (written_ > 0) piece[base] = ',';
  written_ += n;
  if (written_ < r.body.size()) {
    // Drops this part's ']', so the next piece can carry on the same array.
    piece.pop_back();
    return false;
  }
  piece.append("}}");
  return true;
}

// For callers without a buffer to reuse; the text is the same.
std::string write_message(const ClientMessage& message) {
  std::string out;
  write_message(message, out);
  return out;
}

// Follows the same conventions as the client overload: `out` is replaced, subdomain may be null,
// and other unset optionals are left out.
void write_message(const ServerMessage& message, std::string& out) {
  out.clear();
  std::visit(overloaded{
                 [&](const TunnelCreated& m) {
                   const TunnelConfig& c = m.config;
                   out.append("{\"TunnelCreated\":{\"id\":");
                   append_uuid(out, c.id);
                   out.append(",\"tunnel_type\":\"");
                   out.append(to_string(c.tunnel_type));
                   out.append("\",\"local_port\":");
                   append_uint(out, c.local_port);
                   out.append(",\"subdomain\":");
                   if (c.subdomain)
                     append_string(out, *c.subdomain);
                   else
                     out.append("null");
                   out.append(",\"auth_token\":");
                   append_string(out, c.auth_token);
                   out.append(",\"created_at\":\"");
                   // append_rfc3339 writes bare text, so the quotes are added around it here. "Z"
                   // is passed explicitly, since this function has no default offset.
                   append_rfc3339(out, c.created_at, "Z");
                   out.append("\"");
                   // Tested for presence, not for value: a limit of 0 is still written.
                   if (c.max_concurrent_requests) {
                     out.append(",\"max_concurrent_requests\":");
                     append_uint(out, *c.max_concurrent_requests);
                   }
                   if (c.streams) {
                     out.append(",\"streams\":");
                     append_uint(out, *c.streams);
                   }
                   if (c.max_open_streams) {
                     out.append(",\"max_open_streams\":");
                     append_uint(out, *c.max_open_streams);
                   }
                   if (c.public_url) {
                     out.append(",\"public_url\":");
                     append_string(out, *c.public_url);
                   }
                   if (c.resume_secret) {
                     out.append(",\"resume_secret\":");
                     append_string(out, *c.resume_secret);
                   }
                   out.append("}}");
                 },
                 [&](const HttpRequest& m) {
                   const HttpRequestData& r = m.request;
                   // Method and path are counted at their raw length. Escaping can make them
                   // longer, in which case the string simply grows.
                   out.reserve(96 + r.method.size() + r.path.size() + headers_size(r.headers) + 4 * r.body.size());
                   out.append("{\"HttpRequest\":{\"request_id\":");
                   append_uuid(out, r.request_id);
                   out.append(",\"method\":");
                   append_string(out, r.method);
                   out.append(",\"path\":");
                   append_string(out, r.path);
                   out.append(",\"headers\":");
                   append_headers(out, r.headers);
                   out.append(",\"body\":");
                   body_codec::encode(r.body, out);
                   out.append("}}");
                 },
                 [&](const TunnelClosed& m) {
                   out.append("{\"TunnelClosed\":");
                   append_uuid(out, m.id);
                   out.push_back('}');
                 },
                 [&](const Error& m) {
                   out.append("{\"Error\":");
                   append_string(out, m.message);
                   out.push_back('}');
                 },
             },
             message);
}

}  // namespace tulvex::wire
