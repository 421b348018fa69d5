// The public side's HTTP shaping.
#include "server/public_http.hpp"

#include "server/error.hpp"
#include "wire/protocol.hpp"

#include <algorithm>
#include <vector>

namespace tulvex::server {

namespace http = boost::beast::http;

// Shapes both directions of the public exchange: a request becomes the message a tunnel gets, and
// an Outcome becomes the client's response. An Outcome with `answered` set carries `response`;
// otherwise only `status` and `text` count, and to_response writes them as plain text. Errors
// found before routing take the same path through error_response. check_framing needs only the
// head, so it can run before the body is read.
Outcome failure(unsigned status, std::string text) { return {false, {}, status, std::move(text)}; }

wire::HttpRequestData to_relayed(Request& req, const Origin& origin) {
  wire::HttpRequestData r;
  r.method = std::string(req.method_string());
  r.path = encode_stray_bytes(req.target());
  // Collected before the loop, since Connection may come after the headers it names.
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
  // Moved last: the content-length written in the loop reads this body's size.
  r.body = std::move(req.body());
  return r;
}

// Built as an answered outcome, because to_response drops the headers of a failure and the mark
// would be lost.
Outcome miss(const std::string& host) {
  Outcome o{true, {}, 0, {}};
  o.response.status = 404;
  o.response.headers = {{"content-type", "text/plain; charset=utf-8"}, {std::string(cluster::kMissHeader), "1"}};
  const std::string text = "No tunnel at " + host + "\n";
  o.response.body.assign(text.begin(), text.end());
  return o;
}

Response to_response(Outcome& o, const Request& req, bool keep_alive, std::size_t max_body) {
  Response res;
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keep_alive);
  // A status such as 101 or 600 turns `o` into a failure here, so the plain-text branch below
  // writes it.
  if (o.answered && (o.response.status < 200 || o.response.status > 599)) {
    o = failure(502, "The tunnel answered with status " + std::to_string(o.response.status));
  } else if (o.answered && o.response.body.size() > max_body) {
    o = failure(502, "The tunnel's answer is larger than the body limit");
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
  // A pass of its own, so that a header listed before the Connection that names it is still
  // dropped.
  for (const auto& [name, value] : a.headers) {
    if (iequals(name, "connection")) connection_tokens(value, named);
  }
  for (const auto& [name, value] : a.headers) {
    const std::string n = lower(name);
    if (n == "content-length") {
      announced = value;
      continue;
    }
    if (is_hop_by_hop(n) || std::find(named.begin(), named.end(), n) != named.end()) continue;
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    // insert keeps repeated names, such as several Set-Cookie headers, where set would leave only
    // the last.
    res.insert(name, value);
  }
  const bool head = req.method() == http::verb::head;
  // A HEAD answer announcing 1234 with an empty body sends 1234; without a usable length it sends
  // the body's size. A 304 without one sends none, and a 204 never does.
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

// The blank request stands in for one that may not have been read whole. The limit of 0 has no
// effect, as only answered outcomes are measured against it.
Response error_response(unsigned status, std::string_view text) {
  Outcome o = failure(status, std::string(text));
  Request none;
  return to_response(o, none, false, 0);
}

Result<void> check_framing(const http::request_header<>& h) {
  std::size_t fields = 0;
  std::string_view value;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++fields;
    // With repeated fields the last value stays, and it holds the final coding.
    value = f.value();
  }
  if (fields == 0) return {};
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  if (fields == 1 && h.version() == 11 && iequals(trim(value), "chunked")) return {};
  // "gzip, chunked" leaves "chunked" and is unsupported on HTTP/1.1; "chunked, gzip" leaves "gzip"
  // and is ambiguous. Two "chunked" fields also end up here, as unsupported.
  const auto comma = value.rfind(',');
  const std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
  if (h.version() == 11 && iequals(last, "chunked"))
    return fail(errc::unsupported_coding, "Transfer coding not supported");
  return fail(errc::ambiguous_framing, "Bad request");
}

unsigned framing_status(const Failure& f) { return f.code == errc::unsupported_coding ? 501 : 400; }

}  // namespace tulvex::server
