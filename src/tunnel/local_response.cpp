// The local service's response: the parser's callbacks and the head's clean-up.
#include "tunnel/local_response.hpp"

#include "tunnel/text.hpp"

#include <unordered_map>

namespace tulvex::tunnel {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

/// wire::Bytes other than horizontal tab and visible ASCII make a value unsafe to pass on.
bool is_plain_value(std::string_view v) {
  for (char ch : v) {
    // Without the cast a signed char would turn bytes from 0x80 up negative. As 128 to 255 they
    // fail on `c > 126`, as DEL (127) does, so a UTF-8 value is not plain; an empty value is.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
}

}  // namespace

void ResponseReader::on_request_impl(http::verb, string_view, string_view, int, error_code& ec) {
  ec = http::error::bad_method;  // never called for a response parser
}

void ResponseReader::on_response_impl(int code, string_view, int, error_code&) {
  status_ = static_cast<unsigned>(code);
}

void ResponseReader::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  if (head_done_) return;  // trailer fields are read and dropped
  auto& field = fields_.emplace_back(std::string(name), std::string(value));
  lower_ascii(field.first);
}

// From here on `on_field_impl` drops what it is given, so a chunked body's trailer cannot add to
// the head's fields.
void ResponseReader::on_header_impl(error_code&) { head_done_ = true; }

void ResponseReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A chunked body, or one that runs until the connection closes, comes without a length; `body_`
  // then grows piece by piece.
  if (length && !streaming_)
    body_.reserve(static_cast<std::size_t>(*length));  // already checked against the body limit
}

std::size_t ResponseReader::on_body_impl(string_view piece, error_code&) {
  body_.insert(body_.end(), piece.begin(), piece.end());
  // Reporting the whole piece as taken lets the parser move on; a smaller count would leave the
  // rest unconsumed.
  return piece.size();
}

void ResponseReader::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t ResponseReader::on_chunk_body_impl(std::uint64_t, string_view piece, error_code& ec) {
  return on_body_impl(piece, ec);
}

void ResponseReader::on_finish_impl(error_code&) {}

void blank_unsafe_values(char* head, std::size_t size) {
  std::size_t line = 0;
  bool first = true;
  while (line < size) {
    const std::string_view rest(head + line, size - line);
    const std::size_t crlf = rest.find("\r\n");
    const std::size_t end = crlf == std::string_view::npos ? rest.size() : crlf;
    // Skips the status line and the empty line that closes the head.
    if (!first && end > 0) {
      const std::string_view text = rest.substr(0, end);
      std::size_t from = 0;
      if (text.front() != ' ' && text.front() != '\t') {  // a folded line is all value
        from = text.find(':');
        // Without a colon nothing in the line counts as value, so it reaches the parser unchanged.
        from = from == std::string_view::npos ? end : from + 1;
      }
      bool unsafe = false;
      for (std::size_t i = from; i < end && !unsafe; ++i) unsafe = is_control(static_cast<unsigned char>(text[i]));
      // Overwriting in place keeps the head's length, so the caller's `head_size` stays right. In
      // "X-A: b\x01c" the colon is at 3, `from` is 4, and the four bytes after the colon become
      // spaces.
      if (unsafe)
        for (std::size_t i = from; i < end; ++i) head[line + i] = ' ';
    }
    first = false;
    if (crlf == std::string_view::npos) break;
    line += crlf + 2;
  }
}

// Groups field indices by name before writing the pairs: set-cookie, date, set-cookie gives the
// groups {0, 2} and {1}, so both cookies come out before the date. Plain values are moved out of
// the reader, so this works once per reader.
void take_head(ResponseReader& reader, wire::HttpResponseData& out) {
  out.status = static_cast<std::uint16_t>(reader.status());
  out.headers.clear();
  auto& fields = reader.fields();
  std::vector<std::vector<std::size_t>> groups;
  // The keys are views into the names in `fields`, which must therefore not be resized or renamed
  // while the map is in use.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto [it, fresh] = index.try_emplace(fields[i].first, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  out.headers.reserve(fields.size());
  for (const auto& group : groups)
    for (std::size_t i : group) {
      auto& [name, value] = fields[i];
      out.headers.emplace_back(name, is_plain_value(value) ? std::move(value) : std::string());
    }
}

}  // namespace tulvex::tunnel
