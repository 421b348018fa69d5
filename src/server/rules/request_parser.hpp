// Beast's request parser, with a public client's oversized header field refused instead of thrown.
//
// Beast keeps a field's name and value offsets in 16 bits and throws std::length_error for a field of
// 64 KiB or more. The throw leaves a read's completion handler, not the coroutine that awaits it: the
// connection would get no answer and its coroutine would never resume. With --max-header-bytes above
// 64 KiB a single field can reach that size, so such a field ends the read with header_limit (431).
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>

namespace tulvex::server {

/// The largest field name or value that Beast's fields hold.
inline constexpr std::size_t kLargestField = 65535 - 2;

template <class Body>
class RequestParser : public boost::beast::http::request_parser<Body> {
 public:
  using boost::beast::http::request_parser<Body>::request_parser;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kLargestField || value.size() > kLargestField) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    ec = {};
    this->get().insert(name, name_string, value);
  }
};

}  // namespace tulvex::server
