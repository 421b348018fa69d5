// The JSON forms of exchanges and stream items: written by hand, field by field, since a list of 200
// exchanges with their headers is written on every refresh of the inspector.
#include "app/exchange_json.hpp"

#include "app/base64.hpp"
#include "wire/json_text.hpp"
#include "wire/time.hpp"

#include <algorithm>
#include <optional>

namespace tulvex::app {

namespace {

void append_number(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// The template lets optionals of different integer types share one writer; the held value is
// converted to 64 bits by append_number.
template <class Number>
void append_number_or_null(std::string& out, const std::optional<Number>& v) {
  if (v)
    append_number(out, *v);
  else
    out += "null";
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_time(std::string& out, std::chrono::system_clock::time_point t) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Floor rounds towards the past, so the remainder stays within 0 to 999,999,999 even before the
  // epoch: -0.25 s becomes second -1 plus 750,000,000 ns. A truncating cast would leave a negative
  // remainder, which the unsigned field cannot hold.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  wire::UtcTime at{std::chrono::sys_seconds(seconds), static_cast<std::uint32_t>((since_epoch - seconds).count())};
  out += '"';
  wire::append_rfc3339(out, at, "+00:00");
  out += '"';
}

// Leaves the object without its closing brace, so that detail_json can add the bodies to it; a
// caller with nothing to add must append the brace itself. Texts go through wire::append_string,
// while numbers, booleans and the fixed words need no escaping.
void append_summary_fields(std::string& out, const Exchange& e) {
  out += "{\"seq\":";
  append_number(out, e.seq);
  out += ",\"replay_of\":";
  append_number_or_null(out, e.replay_of);
  out += ",\"started_at\":";
  append_time(out, e.started_at);
  out += ",\"duration_us\":";
  // A negative duration is raised to 0 before the cast, since -1 as unsigned would be written as
  // 18446744073709551615.
  append_number(out, static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.duration.count())));
  out += ",\"method\":";
  wire::append_string(out, e.method);
  out += ",\"path\":";
  wire::append_string(out, e.path);
  out += ",\"status\":";
  append_number(out, e.status);
  out += ",\"request_headers\":";
  wire::append_headers(out, e.request_headers);
  out += ",\"response_headers\":";
  wire::append_headers(out, e.response_headers);
  out += ",\"request_body_size\":";
  append_number(out, e.request_body_size);
  out += ",\"response_body_size\":";
  append_number(out, e.response_body_size);
  out += ",\"request_body_cut\":";
  append_bool(out, e.request_body_cut());
  out += ",\"response_body_cut\":";
  append_bool(out, e.response_body_cut());
  out += ",\"request_head_cut\":";
  append_bool(out, e.request_head_cut);
  out += ",\"response_head_cut\":";
  append_bool(out, e.response_head_cut);
  out += ",\"edited\":";
  append_bool(out, e.edited);
  out += ",\"kind\":\"";
  out += e.kind == ExchangeKind::websocket ? "websocket" : e.kind == ExchangeKind::tcp ? "tcp" : "http";
  out += '"';
  // Unlike the fields above, "open" and "end" are left out when false or empty, so a reader must
  // accept their absence.
  if (e.open) out += ",\"open\":true";
  if (!e.end.empty()) {
    out += ",\"end\":";
    wire::append_string(out, e.end);
  }
}

void append_item(std::string& out, const StreamItem& i) {
  static constexpr const char* opcodes[] = {"continuation", "text", "binary", "", "", "", "", "",
                                            "close",        "ping", "pong"};
  out += "{\"index\":";
  append_number(out, i.index);
  out += ",\"at\":";
  append_time(out, i.at);
  out += ",\"from\":";
  out += i.from_visitor ? "\"visitor\"" : "\"service\"";
  out += ",\"type\":\"";
  // The event flag is tested first, as the opcode matters for WebSocket messages alone. The bound
  // keeps opcodes 11 and up from reading past the table's eleven entries; they give an empty type,
  // as the reserved 3 to 7 do.
  out += i.event ? "event" : i.opcode < 11 ? opcodes[i.opcode] : "";
  out += "\",\"size\":";
  append_number(out, i.size);
  out += ",\"cut\":";
  append_bool(out, i.cut);
  out += ",\"compressed\":";
  append_bool(out, i.compressed);
  out += ",\"undecoded\":";
  append_bool(out, i.undecoded);
  out += ",\"close_code\":";
  append_number_or_null(out, i.close_code);
  out += ",\"close_reason\":";
  wire::append_string(out, i.close_reason);
  out += ",\"id\":";
  wire::append_string(out, i.id);
  out += ",\"event\":";
  wire::append_string(out, i.name);
  out += ",\"data\":\"";
  // Base64 text holds no quote or backslash, so it can stand between the quotes unescaped whatever
  // bytes the data has.
  out += base64(i.data);
  out += "\"}";
}

/// A JSON array of the list's elements, each written by `append_one`.
template <class List, class AppendOne>
std::string array_json(const List& list, AppendOne append_one) {
  std::string out = "[";
  for (const auto& element : list) {
    // A length over 1 means an element follows the bracket already, so the comma goes before the
    // second and later ones; an empty list gives []. The pointers are dereferenced unchecked and
    // must not be null.
    if (out.size() > 1) out += ',';
    append_one(out, *element);
  }
  out += ']';
  return out;
}

}  // namespace

std::string item_json(const StreamItem& i) {
  std::string out;
  append_item(out, i);
  return out;
}

std::string items_json(const std::vector<std::shared_ptr<const StreamItem>>& items) {
  return array_json(items, append_item);
}

std::string summary_json(const Exchange& e) {
  std::string out;
  out.reserve(256 + wire::headers_size(e.request_headers) + wire::headers_size(e.response_headers) + e.path.size());
  append_summary_fields(out, e);
  out += '}';
  return out;
}

std::string detail_json(const Exchange& e) {
  std::string out;
  // Base64 turns 3 bytes into 4, so 3,000 bytes of bodies take 4,000 characters, and the 8 covers
  // the padding of both texts. Should the result outgrow the reserve, the string just reallocates.
  out.reserve(256 + wire::headers_size(e.request_headers) + wire::headers_size(e.response_headers) + e.path.size() +
              (e.request_body.size() + e.response_body.size()) * 4 / 3 + 8);
  append_summary_fields(out, e);
  out += ",\"request_body\":\"";
  out += base64(e.request_body);
  out += "\",\"response_body\":\"";
  out += base64(e.response_body);
  out += "\"}";
  return out;
}

std::string summaries_json(const std::vector<std::shared_ptr<const Exchange>>& list) {
  return array_json(list, [](std::string& out, const Exchange& e) {
    append_summary_fields(out, e);
    out += '}';
  });
}

}  // namespace tulvex::app
