// The public side's HTTP shaping.
#include "server/rules/public_http.hpp"

#include "server/rules/error.hpp"
#include "server/rules/visitor_text.hpp"
#include "wire/protocol.hpp"

#include <algorithm>
#include <vector>

namespace tulvex::server {

namespace http = boost::beast::http;

// Turns public requests into what a tunnel receives, and tunnel answers or failures into what the
// public client receives. The buffered relay uses to_relayed and to_response, with whole bodies in
// memory; the streams relay uses stream_head, then answer_head or switched_head, which make only
// the heads. The first four of these gather Connection's tokens before they filter, because a
// header may stand ahead of the Connection line that names it. The functions share no state.
bool asks_upgrade(const http::request_header<>& head) {
  if (head[http::field::upgrade].empty() || head.method() != http::verb::get) return false;
  const auto named = connection_named(head);
  // The tokens are already lower-cased, so this exact comparison also finds "Upgrade" in
  // "keep-alive, Upgrade".
  return std::find(named.begin(), named.end(), "upgrade") != named.end();
}

// The tunnel gets a Content-Length only when the client sent one. Transfer-Encoding is dropped as
// hop-by-hop, so a chunked request goes on with neither header.
wire::HttpRequestData to_relayed(PublicRequest& req, const Origin& origin) {
  wire::HttpRequestData r;
  r.method = std::string(req.method_string());
  r.path = encode_stray_bytes(req.target());
  const std::vector<std::string> named = connection_named(req);
  r.headers.reserve(std::distance(req.begin(), req.end()) + 3);
  bool length_written = false;
  for (const auto& f : req) {
    const std::string name = lower(f.name_string());
    if (stays_behind(name, named)) continue;
    if (name == "content-length") {
      // One length, the body's: "5, 5" or a repeated header would reach the local service as written.
      if (!length_written) r.headers.emplace_back(std::string(f.name_string()), std::to_string(req.body().size()));
      length_written = true;
      continue;
    }
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.headers.emplace_back("x-forwarded-for", origin.peer);
  r.headers.emplace_back("x-forwarded-proto", origin.proto);
  r.headers.emplace_back("x-forwarded-host", origin.host);
  // Moved last, because the Content-Length written above is read from the body while `req` still
  // holds it.
  r.body = std::move(req.body());
  return r;
}

// Built as an answered outcome and not by failure(), because to_response writes only the status
// and text of a failure and the marker header would be lost.
Outcome miss(const std::string& host) {
  Outcome o{true, {}, 0, {}};
  o.response.status = 404;
  o.response.headers = {{"content-type", "text/plain; charset=utf-8"}, {std::string(kClusterMissHeader), "1"}};
  const std::string text = visitor_text::no_tunnel_at(host) + "\n";
  o.response.body.assign(text.begin(), text.end());
  return o;
}

// Uses up the outcome: `o` may be replaced by a 502, and an answer's body is moved into the
// response. When the answer is passed on, `o.held` keeps its claim, so the bytes stay counted for
// as long as the caller keeps `o`.
PublicResponse to_response(Outcome& o, const PublicRequest& req, bool keep_alive, std::size_t max_body) {
  PublicResponse res;
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keep_alive);
  if (o.answered && (o.response.status < 200 || o.response.status > 599)) {
    // Replacing `o` sends it down the failure path below. The assignment also releases the refused
    // answer's held bytes at once.
    o = failure(502, visitor_text::answer_status(o.response.status));
  } else if (o.answered && o.response.body.size() > max_body) {
    o = failure(502, visitor_text::kAnswerTooLarge);
  }
  if (!o.answered) {
    res.result(o.status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body().assign(o.text.begin(), o.text.end());
    res.body().push_back('\n');
    res.content_length(res.body().size());
    return res;
  }
  auto& a = o.response;
  res.result(a.status);
  std::vector<std::string> named;
  std::string announced;
  for (const auto& [name, value] : a.headers) {
    if (iequals(name, "connection")) connection_tokens(value, named);
  }
  for (const auto& [name, value] : a.headers) {
    const std::string n = lower(name);
    // The announced length is set aside, since an answer with a body gets its length from the body
    // itself. It is used only for HEAD and 304 answers.
    if (n == "content-length") {
      announced = value;
      continue;
    }
    if (is_hop_by_hop(n) || std::find(named.begin(), named.end(), n) != named.end()) continue;
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    // Unlike set, insert keeps earlier fields of the same name, so several Set-Cookie headers all
    // reach the client.
    res.insert(name, value);
  }
  const bool head = req.method() == http::verb::head;
  if (a.status == 204 || a.status == 304 || head) {
    // No body; a HEAD or 304 answer keeps the length that a GET would have had.
    if (a.status != 204 && digits(announced))
      res.set(http::field::content_length, announced);
    else if (a.status != 204 && head)
      res.content_length(a.body.size());
    return res;
  }
  res.body() = std::move(a.body);
  res.content_length(res.body().size());
  return res;
}

// The empty request and the limit of 0 do no harm here: a failure is not measured against
// max_body, and to_response reads only the version from the request before it returns.
PublicResponse error_response(unsigned status, std::string_view text) {
  Outcome o = failure(status, std::string(text));
  PublicRequest none;
  return to_response(o, none, false, 0);
}

// Whatever is not accepted is sorted by the last coding of the last field. On HTTP/1.1 "gzip,
// chunked" gives unsupported_coding and "chunked, gzip" gives ambiguous_framing. Two fields of
// "chunked" also give unsupported_coding, because `fields` is then 2 and the early return is
// skipped.
Result<void> check_framing(const http::request_header<>& h) {
  std::size_t fields = 0;
  std::string_view value;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++fields;
    value = f.value();
  }
  if (fields == 0) return {};
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  if (fields == 1 && h.version() == 11 && iequals(trim(value), "chunked")) return {};
  const auto comma = value.rfind(',');
  const std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
  if (h.version() == 11 && iequals(last, "chunked"))
    return fail(errc::unsupported_coding, visitor_text::kCodingNotSupported);
  return fail(errc::ambiguous_framing, visitor_text::kBadRequest);
}

unsigned framing_status(const Failure& f) { return f.code == errc::unsupported_coding ? 501 : 400; }

namespace {

/// A header of a stream's answer that never reaches the public client: hop-by-hop ones, what its
/// Connection headers name, the protocol's own and the cluster's.
bool stays_in_tunnel(std::string_view lower_name, const std::vector<std::string>& named) {
  // The cluster prefix covers kClusterMissHeader too, so an answer relayed from a stream does not
  // carry the marker that miss() sets.
  return is_hop_by_hop(lower_name) || lower_name == wire::kUpgradeField ||
         lower_name.starts_with("x-tulvex-cluster-") ||
         std::find(named.begin(), named.end(), lower_name) != named.end();
}

}  // namespace

std::string status_line(unsigned status) {
  // Beast names a status it does not know "<unknown-status>".
  const bool known = http::int_to_status(status) != http::status::unknown;
  const auto reason = known ? http::obsolete_reason(static_cast<http::status>(status)) : "Unknown";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// The length counts the newline added after the text: "busy" has 4 bytes and is announced as 5.
std::string closing_failure(unsigned status, std::string_view text) {
  std::string out = status_line(status);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size() + 1) +
         "\r\nConnection: close\r\n\r\n";
  out += text;
  out += '\n';
  return out;
}

// The result points into `head`, which must outlive it. The first match wins, and an absent header
// looks the same as an empty one.
std::string_view header_value(const wire::HeaderList& head, std::string_view name) {
  for (const auto& [n, v] : head)
    if (n == name) return v;
  return {};
}

wire::HeaderList stream_head(const http::request_header<>& req, std::string_view path, std::string_view upgrade,
                             std::optional<std::uint64_t> length, const Origin& origin) {
  const std::string host(req[http::field::host]);
  wire::HeaderList head;
  // HTTP/2 wants the pseudo-headers ahead of all others, so they are written before the loop. The
  // client's Host travels as :authority and is skipped below.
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
  // The length comes from the caller, not from the client's header. An upgrade gets none, because
  // its stream carries the new protocol's bytes and not a body of known size.
  if (length && upgrade.empty()) head.emplace_back("content-length", std::to_string(*length));
  head.emplace_back("x-forwarded-for", origin.peer);
  head.emplace_back("x-forwarded-proto", origin.proto);
  head.emplace_back("x-forwarded-host", origin.host);
  return head;
}

// Picks the framing in a fixed order. Without a usable Content-Length, a 200 to an HTTP/1.1 GET is
// chunked, and the same answer to HTTP/1.0 runs until the connection closes. A HEAD request, 204
// or 304 keeps Framing::none, even when a length is written.
AnswerHead answer_head(const wire::HeaderList& answer, unsigned status, const AnswerContext& request) {
  AnswerHead out{status_line(status), Framing::none, std::nullopt, request.keep_alive};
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
    if (stays_in_tunnel(n, named) || !valid_header_name(name) || !valid_header_value(value)) continue;
    out.text.append(name).append(": ").append(value).append("\r\n");
  }
  if (status == 204 || status == 304 || request.head_request) {
    if (status != 204 && digits(announced)) out.text.append("Content-Length: ").append(announced).append("\r\n");
  } else if (digits(announced)) {
    out.framing = Framing::length;
    // digits() lets through at most 19 digits, so stoull cannot overflow and throw.
    out.length = std::stoull(announced);
    out.text.append("Content-Length: ").append(announced).append("\r\n");
  } else if (!request.http10) {
    out.framing = Framing::chunked;
    out.text.append("Transfer-Encoding: chunked\r\n");
  } else {
    out.framing = Framing::until_close;
    // Must be cleared before the Connection line is chosen below: the end of the connection marks
    // the end of the body, so even a client that asked for keep-alive is told "close".
    out.keep_alive = false;
  }
  if (!out.keep_alive)
    out.text.append("Connection: close\r\n");
  else if (request.http10)
    out.text.append("Connection: keep-alive\r\n");
  out.text.append("\r\n");
  return out;
}

// Names are compared as they stand, so they must arrive in lower case, as HTTP/2 sends them.
// Content-Length is left out because what follows a 101 is the new protocol's data, not a body.
std::string switched_head(const wire::HeaderList& answer, std::string_view protocol) {
  std::string out = status_line(101) + "Connection: Upgrade\r\nUpgrade: " + std::string(protocol) + "\r\n";
  for (const auto& [name, value] : answer) {
    if (name.empty() || name.front() == ':' || is_hop_by_hop(name) || name == wire::kUpgradeField ||
        name == "content-length" || name.starts_with("x-tulvex-cluster-") || !valid_header_name(name) ||
        !valid_header_value(value))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace tulvex::server
