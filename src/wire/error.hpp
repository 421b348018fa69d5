// Why a message could not be read: one code per broken rule, in the system's error-code family.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tulvex::wire {

/// Reasons a message text is refused. They reach no user; tests assert them.
enum class errc {
  expected_object = 1,
  expected_array,
  expected_string,
  expected_value,
  expected_key,
  expected_colon,
  expected_comma_or_end,
  expected_message_name,
  unknown_message,
  expected_message_end,
  trailing_characters,
  nesting_too_deep,
  unterminated_string,
  control_character,
  invalid_utf8,
  bad_escape,
  lone_surrogate,
  expected_unsigned_integer,
  leading_zero,
  integer_out_of_range,
  not_an_integer,
  invalid_number,
  invalid_literal,
  invalid_uuid,
  invalid_date_time,
  unknown_tunnel_type,
  duplicate_key,
  missing_key,
  expected_header_pair,
  invalid_body,
};

const boost::system::error_category& wire_category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), wire_category()}; }

}  // namespace tulvex::wire

template <>
struct boost::system::is_error_code_enum<tulvex::wire::errc> : std::true_type {};
