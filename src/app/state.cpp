// JSON forms of the records sent to the UI.
#include "app/state.hpp"

#include "tunnel/session.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tulvex::app {

namespace json = boost::json;

namespace {
json::object object_of(const TunnelInfo& t) {
  json::object o;
  // Thirteen keys are written for every tunnel, and the object keeps insertion order, so the order
  // of these assignments is the key order the UI receives.
  o.reserve(13);
  o["id"] = t.id;
  o["protocol"] = t.protocol;
  o["local_port"] = t.local_port;
  o["subdomain"] = t.subdomain;
  o["server_url"] = t.server_url;
  o["status"] = t.status;
  o["created_at"] = t.created_at;
  o["bytes_in"] = t.bytes_in;
  o["bytes_out"] = t.bytes_out;
  o["connections"] = t.connections;
  if (t.public_url)
    o["public_url"] = *t.public_url;
  else
    o["public_url"] = nullptr;
  if (t.status_reason)
    o["status_reason"] = *t.status_reason;
  else
    o["status_reason"] = nullptr;
  if (t.reconnect) {
    json::object r;
    r["attempt"] = t.reconnect->attempt;
    if (t.reconnect->retry_in_ms)
      r["retry_in_ms"] = *t.reconnect->retry_in_ms;
    else
      r["retry_in_ms"] = nullptr;
    o["reconnect"] = std::move(r);
  } else {
    o["reconnect"] = nullptr;
  }
  // The public-name choices, after the record's own keys and only when chosen.
  if (t.public_host) o["host_header"] = "public";
  if (t.rewrite_location) o["rewrite_location"] = true;
  return o;
}
}  // namespace

// Call it with the state's lock held, since it looks in `tunnel_tasks`. The figures are added to a
// copy, so repeated calls never count the same bytes twice.
TunnelInfo AppState::current(const TunnelInfo& info) const {
  TunnelInfo out = info;
  auto task = tunnel_tasks.find(info.id);
  if (task == tunnel_tasks.end() || !task->second.figures) return out;
  const TunnelFigures& f = *task->second.figures;
  out.bytes_in += f.bytes_in.load();
  out.bytes_out += f.bytes_out.load();
  out.connections += f.connections.load();
  // Replaces the stored address even with none, so the latest registration decides.
  out.public_url = f.public_url();
  // `ended` is tested before `end_reason` is read: the task writes the reason first and then sets
  // the flag, so a true flag means the string is complete. An ended task also outranks a stopped
  // or reconnecting one.
  if (f.ended.load()) {
    out.status = "disconnected";
    out.status_reason = f.end_reason.empty() ? "Connection lost" : f.end_reason;
  } else if (auto stopped = f.stopped()) {
    out.status = "disconnected";
    out.status_reason = *stopped;
  } else if (auto r = f.reconnecting()) {
    out.status = "connecting";
    out.status_reason = r->reason;
    ReconnectView view{r->attempt, std::nullopt};
    if (r->next_try) {
      const auto left = *r->next_try - std::chrono::steady_clock::now();
      // A retry time already past gives a negative difference, which the unsigned cast would turn
      // into a huge wait: 2.5 s ahead gives 2500, 3 ms ago gives 0.
      view.retry_in_ms = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    out.reconnect = view;
  }
  return out;
}

std::string public_address(const TunnelInfo& t, std::string_view fallback_domain, std::uint16_t fallback_port) {
  if (t.public_url) return *t.public_url;
  const auto type = tunnel::tunnel_type_of(t.protocol);
  std::string url = type == wire::TunnelType::Https ? "https://" : type == wire::TunnelType::Tcp ? "tcp://" : "http://";
  // Only ASCII capitals change, whatever the locale: 'A' (65) becomes 'a' (97). Subdomain "App"
  // with port 8080 yields a host starting "app." and the ending ":8080"; port 0 adds nothing.
  for (char c : t.subdomain + "." + std::string(fallback_domain))
    url.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (fallback_port) url.append(":").append(std::to_string(fallback_port));
  return url;
}

std::string to_json(const TunnelInfo& t) { return json::serialize(object_of(t)); }

std::string to_json(const ServerConfig& c) {
  json::object o;
  o["url"] = c.url;
  o["auth_token"] = c.auth_token;
  return json::serialize(o);
}

}  // namespace tulvex::app
