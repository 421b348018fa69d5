// The wire reader's error category.
#include "wire/error.hpp"

#include <string>

namespace tulvex::wire {

namespace {

// Turns the wire reader's numeric codes into text and gives them an identity within the error-code
// system. make_error_code pairs an errc value with the single object that wire_category returns,
// and an error_code holding that pair calls back into message when its text is wanted. The object
// has no state of its own, so the code number alone decides the text.
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tulvex.wire"; }

  std::string message(int ev) const override {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new errc without a text. Numbers outside the enum drop to the return after the switch:
    // 0, for example, gives "unknown wire error" because errc starts at 1.
    switch (static_cast<errc>(ev)) {
      case errc::expected_object: return "expected an object";
      case errc::expected_array: return "expected an array";
      case errc::expected_string: return "expected a string";
      case errc::expected_value: return "expected a value";
      case errc::expected_key: return "expected a key";
      case errc::expected_colon: return "expected ':'";
      case errc::expected_comma_or_end: return "expected ',' or the end of the array or object";
      case errc::expected_message_name: return "expected the message name";
      case errc::unknown_message: return "unknown message name";
      case errc::expected_message_end: return "expected '}' after the message's only key";
      case errc::trailing_characters: return "trailing characters after the message";
      case errc::nesting_too_deep: return "nesting too deep";
      case errc::unterminated_string: return "unterminated string";
      case errc::control_character: return "control character in a string";
      case errc::invalid_utf8: return "invalid UTF-8";
      case errc::bad_escape: return "invalid escape in a string";
      case errc::lone_surrogate: return "unpaired UTF-16 surrogate in a \\u escape";
      case errc::expected_unsigned_integer: return "expected an unsigned integer";
      case errc::leading_zero: return "leading zero in an integer";
      case errc::integer_out_of_range: return "integer out of range";
      case errc::not_an_integer: return "expected an integer, found a fraction or exponent";
      case errc::invalid_number: return "invalid number";
      case errc::invalid_literal: return "invalid literal";
      case errc::invalid_uuid: return "invalid UUID";
      case errc::invalid_date_time: return "invalid RFC 3339 date-time";
      case errc::unknown_tunnel_type: return "unknown tunnel type";
      case errc::duplicate_key: return "duplicate key";
      case errc::missing_key: return "missing key";
      case errc::expected_header_pair: return "expected a [name, value] pair of strings";
      case errc::invalid_body: return "invalid body array";
    }
    return "unknown wire error";
  }
};

}  // namespace

const boost::system::error_category& wire_category() noexcept {
  // Built on the first call and shared from then on. Codes compare equal only if their categories
  // match, and a category without an explicit id is matched by address, so there must be just one
  // instance.
  static const Category category;
  return category;
}

}  // namespace tulvex::wire
