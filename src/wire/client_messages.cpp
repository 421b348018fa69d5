// Reading the client's messages, for the tunnel server: the envelope, the bare "Heartbeat" and the records.
#include "wire/json_reader.hpp"
#include "wire/protocol.hpp"

#include <optional>

namespace tulvex::wire {

namespace {

// Reads one client message from JSON text: either a bare string, for the message without a
// payload, or an object whose single key names the message and whose value is the payload.
// read_client_message handles this envelope and hands record payloads to the two readers above it,
// which give JsonReader::record a callback to run for each member. One JsonReader carries the
// position, nesting depth and first error through all of them, so a false return means the error
// is already recorded.
bool read_create_tunnel(JsonReader& in, CreateTunnel& c) {
  enum : unsigned { kType = 1, kPort = 2, kSub = 4, kToken = 8, kStreams = 16, kResume = 32 };
  unsigned seen = 0;
  // The callback's bools become record's codes: true is 1 for a value read, false is 0 for a
  // recorded error. With -1, record skips the unknown key's value, yet still refuses a second use
  // of that key.
  const bool ok = in.record([&](const std::string& key) -> int {
    unsigned bit;
    if (key == "tunnel_type")
      bit = kType;
    else if (key == "local_port")
      bit = kPort;
    else if (key == "subdomain")
      bit = kSub;
    else if (key == "auth_token")
      bit = kToken;
    else if (key == "streams")
      bit = kStreams;
    else if (key == "resume_secret")
      bit = kResume;
    else
      return -1;
    if (!JsonReader::once(seen, bit)) return in.set(errc::duplicate_key);
    switch (bit) {
      case kType: return in.tunnel_type(c.tunnel_type);
      case kPort: return in.u16(c.local_port);
      case kSub: return in.optional_text(c.subdomain);
      case kStreams: return in.lenient_count(c.streams);
      case kResume: return in.lenient_text(c.resume_secret);
      default: return in.text(c.auth_token);
    }
  });
  if (!ok) return false;
  constexpr unsigned optional = kSub | kStreams | kResume;
  // OR-ing in the optional bits makes their absence irrelevant. Type, port and token give 11 | 52
  // = 63, which passes; without the port it is 9 | 52 = 61, a missing key.
  if ((seen | optional) != (kType | kPort | kToken | optional)) return in.set(errc::missing_key);
  return true;
}

bool read_http_response(JsonReader& in, HttpResponseData& r, std::size_t header_cap, std::size_t& dropped) {
  enum : unsigned { kId = 1, kStatus = 2, kHeaders = 4, kBody = 8 };
  unsigned seen = 0;
  const bool ok = in.record([&](const std::string& key) -> int {
    unsigned bit;
    if (key == "request_id")
      bit = kId;
    else if (key == "status")
      bit = kStatus;
    else if (key == "headers")
      bit = kHeaders;
    else if (key == "body")
      bit = kBody;
    else
      return -1;
    if (!JsonReader::once(seen, bit)) return in.set(errc::duplicate_key);
    switch (bit) {
      case kId: return in.uuid(r.request_id);
      case kStatus: return in.u16(r.status);
      case kHeaders: return in.headers(r.headers, header_cap, dropped);
      default: return in.body(r.body);
    }
  });
  if (!ok) return false;
  if (seen != (kId | kStatus | kHeaders | kBody)) return in.set(errc::missing_key);
  return true;
}

}  // namespace

boost::system::result<ClientMessage> read_client_message(std::string_view text, std::size_t header_cap,
                                                         std::size_t* headers_dropped) {
  JsonReader in(text);
  // set keeps the first error, so a bad escape inside the name is still reported as such when
  // expected_message_name is passed here.
  auto refuse = [&](errc e) {
    in.set(e);
    return in.error();
  };
  in.ws();
  std::string name;
  // The one payload-free message is a bare string.
  if (in.peek('"')) {
    if (!in.string(&name)) return in.error();
    if (name == "CreateTunnel" || name == "HttpResponse" || name == "CloseTunnel") {
      return refuse(errc::expected_object);
    }
    if (name != "Heartbeat") return refuse(errc::unknown_message);
    in.ws();
    if (!in.at_end()) return refuse(errc::trailing_characters);
    return ClientMessage{Heartbeat{}};
  }
  if (!in.eat('{')) return refuse(errc::expected_object);
  in.enter();
  in.ws();
  if (!in.peek('"') || !in.string(&name)) return refuse(errc::expected_message_name);
  in.ws();
  if (!in.eat(':')) return refuse(errc::expected_colon);
  in.ws();
  std::optional<ClientMessage> m;
  if (name == "CreateTunnel") {
    CreateTunnel c;
    if (!read_create_tunnel(in, c)) return in.error();
    m.emplace(std::move(c));
  } else if (name == "HttpResponse") {
    HttpResponseData r;
    std::size_t dropped = 0;
    if (!read_http_response(in, r, header_cap, dropped)) return in.error();
    // Written only once the whole record has been read; other messages and failed records leave
    // the caller's count alone.
    if (headers_dropped) *headers_dropped = dropped;
    m.emplace(HttpResponse{std::move(r)});
  } else if (name == "CloseTunnel") {
    Uuid id;
    if (!in.uuid(id)) return in.error();
    m.emplace(CloseTunnel{id});
  } else {
    return refuse(errc::unknown_message);
  }
  in.ws();
  // A comma fails here too, since the envelope holds exactly one key.
  if (!in.eat('}')) return refuse(errc::expected_message_end);
  in.ws();
  if (!in.at_end()) return refuse(errc::trailing_characters);
  return std::move(*m);
}

}  // namespace tulvex::wire
