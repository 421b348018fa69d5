// A command's arguments as the bridge passed them (a JSON object), read and type-checked one by one with
// the bridge's error texts.
#pragma once

#include "app/base64.hpp"
#include "app/dispatcher.hpp"
#include "common/json_values.hpp"
#include "common/shown_text.hpp"
#include "wire/records.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tulvex::app {

namespace json = boost::json;

/// A wrong value as an error message shows it: " `<compact JSON>`", its first 200 bytes when it is longer
/// (a command given megabytes by mistake is not answered with them).
inline std::string shown(const json::value& v) { return " `" + shown_text(compact_json(v)) + "`"; }

/// Reads a command's declared arguments in the order they are asked for; the first one that fails
/// decides the call's rejection and later reads are skipped.
class Args {
 public:
  Args(std::string_view command, const json::value& args) : command_(command), args_(args.if_object()) {}

  std::string string(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return {};
    if (const json::string* s = v->if_string()) return std::string(*s);
    invalid(key, "expected a string, found " + std::string(kind_of(*v)) + shown(*v));
    return {};
  }

  std::uint16_t port(std::string_view key) {
    const json::value* v = find(key);
    if (!v) return 0;
    if (const auto* i = v->if_int64(); i && *i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
    if (const auto* u = v->if_uint64(); u && *u <= 65535) return static_cast<std::uint16_t>(*u);
    const bool integer = v->is_int64() || v->is_uint64();
    invalid(key, (integer ? std::string("integer out of range: expected 0 to 65535")
                          : "expected an integer from 0 to 65535, found " + std::string(kind_of(*v))) +
                     shown(*v));
    return 0;
  }

  /// A sequence number: an integer from 0 to 2^64 - 1.
  std::uint64_t sequence(std::string_view key) {
    const json::value* v = find(key);
    return v ? sequence_of(key, *v, "") : 0;
  }

  /// A sequence number or null; a missing key reads as null.
  std::optional<std::uint64_t> sequence_or_null(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    return sequence_of(key, *v, " or null");
  }

  /// One of `choices` (a missing key reads as the first).
  std::string choice(std::string_view key, std::initializer_list<std::string_view> choices) {
    if (failure_) return std::string(*choices.begin());
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v) return std::string(*choices.begin());
    const json::string* s = v->if_string();
    if (s && std::find(choices.begin(), choices.end(), std::string_view(*s)) != choices.end()) return std::string(*s);
    std::string expected;
    for (auto c : choices) expected += (expected.empty() ? "\"" : " or \"") + std::string(c) + "\"";
    invalid(key, "expected " + expected + ", found " + std::string(kind_of(*v)) + shown(*v));
    return std::string(*choices.begin());
  }

  /// An optional text: a missing key or null reads as empty.
  std::string optional_string(std::string_view key) {
    if (failure_) return {};
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v || v->is_null()) return {};
    if (const json::string* s = v->if_string()) return std::string(*s);
    invalid(key, "expected a string or null, found " + std::string(kind_of(*v)) + shown(*v));
    return {};
  }

  /// An optional truth value: a missing key reads as none.
  std::optional<bool> optional_bool(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v) return std::nullopt;
    if (const bool* b = v->if_bool()) return *b;
    invalid(key, "expected a boolean, found " + std::string(kind_of(*v)) + shown(*v));
    return std::nullopt;
  }

  /// An edited request to send in place of a captured one: {"method", "path", "headers" (an array of
  /// [name, value] texts), "body" (base64)}; a missing key or null reads as none.
  std::optional<wire::HttpRequestData> optional_request(std::string_view key) {
    if (failure_) return std::nullopt;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    const json::object* o = v->if_object();
    if (!o) {
      invalid(key, "expected an object or null, found " + std::string(kind_of(*v)) + shown(*v));
      return std::nullopt;
    }
    wire::HttpRequestData request;
    const auto text = [&](std::string_view field, std::string& to) {
      const json::value* f = o->if_contains(field);
      const json::string* s = f ? f->if_string() : nullptr;
      if (!s) return invalid(key, "`" + std::string(field) + "` must be a string");
      to.assign(s->data(), s->size());
    };
    text("method", request.method);
    text("path", request.path);
    std::string body;
    text("body", body);
    if (failure_) return std::nullopt;
    auto bytes = unbase64(body);
    if (!bytes) {
      invalid(key, "`body` must be base64");
      return std::nullopt;
    }
    request.body = std::move(*bytes);
    const json::value* headers = o->if_contains("headers");
    const json::array* pairs = headers ? headers->if_array() : nullptr;
    if (!pairs) {
      invalid(key, "`headers` must be an array of [name, value] texts");
      return std::nullopt;
    }
    for (const auto& pair : *pairs) {
      const json::array* p = pair.if_array();
      if (!p || p->size() != 2 || !(*p)[0].is_string() || !(*p)[1].is_string()) {
        invalid(key, "`headers` must be an array of [name, value] texts");
        return std::nullopt;
      }
      request.headers.emplace_back(std::string((*p)[0].get_string()), std::string((*p)[1].get_string()));
    }
    return request;
  }

  /// Fails on a key outside `known`: a setting under a misspelt name would otherwise change nothing
  /// and still be answered as saved.
  void only(std::initializer_list<std::string_view> known) {
    if (failure_ || !args_) return;
    for (const auto& [key, value] : *args_) {
      if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end())
        invalid(key, "command " + std::string(command_) + " takes no key " + std::string(key));
    }
  }

  /// The rejection text, once a read has failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const json::value* find(std::string_view key) {
    if (failure_) return nullptr;
    const json::value* v = args_ ? args_->if_contains(key) : nullptr;
    if (!v) invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
    return v;
  }
  std::uint64_t sequence_of(std::string_view key, const json::value& v, std::string_view alternative) {
    if (const auto* u = v.if_uint64()) return *u;
    if (const auto* i = v.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    const std::string range = "0 to " + std::to_string(std::numeric_limits<std::uint64_t>::max());
    invalid(key, (v.is_int64() ? "integer out of range: expected " + range
                               : "expected an integer from " + range + std::string(alternative) + ", found " +
                                     std::string(kind_of(v))) +
                     shown(v));
    return 0;
  }
  void invalid(std::string_view key, const std::string& reason) {
    if (failure_) return;  // the first failure decides
    failure_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
  }

  std::string_view command_;
  const json::object* args_;
  std::optional<std::string> failure_;
};

}  // namespace tulvex::app
