// Describing JSON values in messages: their kind in words and their compact text.
#pragma once

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace tulvex {

/// "null", "a boolean", "an integer", "a floating-point number", "a string", "an array", "an object".
inline std::string_view kind_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "an integer";
    case boost::json::kind::double_: return "a floating-point number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

/// Compact JSON text of `v`, numbers in their shortest decimal form (1.5, not 1.5E0). A number too
/// large for a double (1e400 is read as infinity) is written 1e999 (or -1e999): still a JSON number,
/// read back as the same infinity, where "inf" or "Infinity" would not be JSON.
inline std::string compact_json(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: {
      if (std::isinf(v.get_double())) return v.get_double() > 0 ? "1e999" : "-1e999";
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      return ec == std::errc{} ? std::string(buf, end) : boost::json::serialize(v);
    }
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.get_array()) {
        if (out.size() > 1) out += ',';
        out += compact_json(e);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      std::string out = "{";
      for (const auto& [k, e] : v.get_object()) {
        if (out.size() > 1) out += ',';
        out += boost::json::serialize(boost::json::string_view(k)) + ":" + compact_json(e);
      }
      return out + "}";
    }
    default: return boost::json::serialize(v);
  }
}

}  // namespace tulvex
