// Reading the server's messages: the envelope and the records it carries.
#include "wire/json_reader.hpp"
#include "wire/protocol.hpp"

#include <optional>

namespace tulvex::wire {

namespace {

// The lambda gives each known key one bit, refuses a repeated one, then lets the reader fill the
// matching field. Its result is 1 for success, 0 for failure and -1 for a key it does not know. On
// failure `c` may be partly filled, so the caller must discard it.
bool read_tunnel_config(JsonReader& in, TunnelConfig& c) {
  std::string scratch;
  // Each value is a separate power of two, so that `seen` can hold any combination; a new key
  // needs the next free bit.
  enum : unsigned {
    kId = 1,
    kType = 2,
    kPort = 4,
    kSub = 8,
    kToken = 16,
    kCreated = 32,
    kConcurrency = 64,
    kStreams = 128,
    kOpenStreams = 256,
    kPublicUrl = 512,
    kResume = 1024
  };
  unsigned seen = 0;
  const bool ok = in.record([&](const std::string& key) -> int {
    unsigned bit;
    if (key == "id")
      bit = kId;
    else if (key == "tunnel_type")
      bit = kType;
    else if (key == "local_port")
      bit = kPort;
    else if (key == "subdomain")
      bit = kSub;
    else if (key == "auth_token")
      bit = kToken;
    else if (key == "created_at")
      bit = kCreated;
    else if (key == "max_concurrent_requests")
      bit = kConcurrency;
    else if (key == "streams")
      bit = kStreams;
    else if (key == "max_open_streams")
      bit = kOpenStreams;
    else if (key == "public_url")
      bit = kPublicUrl;
    else if (key == "resume_secret")
      bit = kResume;
    else
      return -1;
    // This comes before the value is read, so a repeated key cannot overwrite the field.
    if (!JsonReader::once(seen, bit)) return in.set(errc::duplicate_key);
    switch (bit) {
      case kId: return in.uuid(c.id);
      case kType: return in.tunnel_type(c.tunnel_type);
      case kPort: return in.u16(c.local_port);
      case kSub: return in.optional_text(c.subdomain);
      case kToken: return in.text(c.auth_token);
      case kConcurrency: return in.lenient_count(c.max_concurrent_requests);
      case kStreams: return in.lenient_count(c.streams);
      case kOpenStreams: return in.lenient_count(c.max_open_streams);
      case kPublicUrl: return in.lenient_text(c.public_url);
      case kResume: return in.lenient_text(c.resume_secret);
      // Only `kCreated` is left for this branch. The text goes through `scratch` because the field
      // holds the parsed time, not the string.
      default: {
        if (!in.text(scratch)) return 0;
        auto t = parse_rfc3339(scratch);
        if (!t) return in.set(errc::invalid_date_time);
        c.created_at = *t;
        return 1;
      }
    }
  });
  if (!ok) return false;
  // Setting the optional bits on both sides leaves only the required ones to compare. With all
  // required keys `seen` is at least 55, and 55 | 1992 = 2047; without the port it is 51, and 51 |
  // 1992 = 2043 fails. A new optional key must be added here too.
  constexpr unsigned optional = kSub | kConcurrency | kStreams | kOpenStreams | kPublicUrl | kResume;
  if ((seen | optional) != (kId | kType | kPort | kToken | kCreated | optional)) return in.set(errc::missing_key);
  return true;
}

bool read_http_request(JsonReader& in, HttpRequestData& r, std::size_t header_cap) {
  enum : unsigned { kId = 1, kMethod = 2, kPath = 4, kHeaders = 8, kBody = 16 };
  unsigned seen = 0;
  const bool ok = in.record([&](const std::string& key) -> int {
    unsigned bit;
    if (key == "request_id")
      bit = kId;
    else if (key == "method")
      bit = kMethod;
    else if (key == "path")
      bit = kPath;
    else if (key == "headers")
      bit = kHeaders;
    else if (key == "body")
      bit = kBody;
    else
      return -1;
    if (!JsonReader::once(seen, bit)) return in.set(errc::duplicate_key);
    switch (bit) {
      case kId: return in.uuid(r.request_id);
      case kMethod: return in.text(r.method);
      case kPath: return in.text(r.path);
      case kHeaders: return in.headers(r.headers, header_cap, r.headers_dropped);
      default: return in.body(r.body);
    }
  });
  if (!ok) return false;
  // All five keys are required, so a request without headers or body must still carry both keys.
  if (seen != (kId | kMethod | kPath | kHeaders | kBody)) return in.set(errc::missing_key);
  return true;
}

}  // namespace

// The envelope is an object with exactly one key, whose name chooses how the value is read.
// Nothing is returned until the closing brace and the end of the text have been checked, so a good
// record followed by stray characters still fails.
boost::system::result<ServerMessage> read_message(std::string_view text, std::size_t header_cap) {
  JsonReader in(text);
  // Used for errors found at the envelope level. Where a record or UUID reader fails, the branch
  // returns `in.error()` directly, so that the more precise error it left is kept.
  auto refuse = [&](errc e) {
    in.set(e);
    return in.error();
  };
  in.ws();
  if (!in.eat('{')) return refuse(errc::expected_object);
  in.enter();
  in.ws();
  std::string name;
  if (!in.peek('"') || !in.string(&name)) return refuse(errc::expected_message_name);
  in.ws();
  if (!in.eat(':')) return refuse(errc::expected_colon);
  in.ws();
  // Starts empty because the kind is not known yet. Each branch below either fills it or returns,
  // which is what makes the dereference at the end valid.
  std::optional<ServerMessage> m;
  if (name == "TunnelCreated") {
    TunnelConfig c;
    if (!read_tunnel_config(in, c)) return in.error();
    m.emplace(TunnelCreated{std::move(c)});
  } else if (name == "HttpRequest") {
    HttpRequestData r;
    if (!read_http_request(in, r, header_cap)) return in.error();
    m.emplace(HttpRequest{std::move(r)});
  } else if (name == "TunnelClosed") {
    Uuid id;
    if (!in.uuid(id)) return in.error();
    m.emplace(TunnelClosed{id});
  } else if (name == "Error") {
    std::string text;
    if (!in.peek('"') || !in.string(&text)) return refuse(errc::expected_string);
    m.emplace(Error{std::move(text)});
  } else {
    return refuse(errc::unknown_message);
  }
  in.ws();
  // A second key would begin with a comma here, so it is refused as well.
  if (!in.eat('}')) return refuse(errc::expected_message_end);
  in.ws();
  if (!in.at_end()) return refuse(errc::trailing_characters);
  // The move is needed: `*m` is not a plain local variable, so returning it without one would copy
  // the whole message, body included.
  return std::move(*m);
}

}  // namespace tulvex::wire
