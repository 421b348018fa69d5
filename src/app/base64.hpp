// Base64 for bodies and frames that cross to the UI as JSON text.
#pragma once

#include "wire/records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tulvex::app {

/// Standard base64 with padding.
std::string base64(const wire::Bytes& bytes);
/// The bytes of standard base64 text (padding optional, no white space), or none for anything else.
std::optional<wire::Bytes> unbase64(std::string_view text);

}  // namespace tulvex::app
