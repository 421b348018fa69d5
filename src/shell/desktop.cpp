// The public-address check and the desktop calls' argument handling; the platform does the rest.
#include "shell/desktop.hpp"

#include "common/json_values.hpp"
#include "common/shown_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace tulvex::shell {
namespace {

namespace json = boost::json;

// Plain ASCII ranges, so the answer does not depend on the locale; upper-case letters, underscores
// and bytes from 0x80 up all fail.
bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

/// Whether `host` is lower-case DNS labels of 1 to 63 letters, digits and inner hyphens.
Result<void> check_host(std::string_view host) {
  if (host.empty()) return fail("the host is empty");
  if (host.size() > 253) return fail("the host is longer than 253 characters");
  std::size_t start = 0;
  while (true) {
    // Each pass cuts one label. For "a.bc" the first pass finds the dot at 1, takes "a" and moves
    // `start` to 2; the second finds no dot, takes "bc" and returns success.
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // Catches a leading dot, two dots in a row and a trailing one. After "a.com." `start` is 6,
    // equal to the length, where substr still gives an empty view instead of throwing.
    if (label.empty()) return fail("the host has an empty label");
    if (label.size() > 63) return fail("a label of the host is longer than 63 characters");
    for (char c : label)
      if (!is_label_char(c)) return fail("the host may only hold lower-case letters, digits, hyphens and dots");
    // front() and back() need a non-empty label, which the check above guarantees.
    if (label.front() == '-' || label.back() == '-') return fail("a label of the host begins or ends with a hyphen");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<void> check_public_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return fail("only http and https addresses are opened");
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The npos case needs its own branch: substr(0, npos) above takes everything, but substr(npos)
  // would throw.
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so "80a" parses as 80 with `p`
    // on the 'a'; comparing `p` with the end rejects it. A colon with nothing after it is refused
    // too.
    if (port.empty() || port.size() > 5 || ec != std::errc{} || p != port.data() + port.size() || value < 1 ||
        value > 65535)
      return fail("the port must be a number from 1 to 65535");
    authority = authority.substr(0, colon);
  }
  if (auto host = check_host(authority); !host) return host;
  // check_host accepts a single label such as "localhost"; this demands at least two.
  if (authority.find('.') == std::string_view::npos) return fail("the host is not a name with a domain");
  // Read as unsigned char so that bytes from 0x80 up compare as large values, not as negative ones
  // where char is signed.
  for (unsigned char c : tail)
    if (c <= 0x20 || c >= 0x7f || c == '\\')
      return fail("the address holds a space, a control character, a backslash or a character outside ASCII");
  return {};
}

// False means nothing was answered, and the caller may offer the call to another handler. Once the
// name matches, each path answers exactly once and returns true, rejections included.
bool answer_desktop_call(Desktop& desktop, const IsPublicUrl& is_public_url, const Call& call) {
  const bool open = call.name == "open_public_url";
  const bool save = call.name == "save_file";
  if (!open && !save && call.name != "copy_to_clipboard") return false;

  boost::system::error_code ec;
  const json::value args = call.args_json.empty() ? json::value(json::object()) : json::parse(call.args_json, ec);
  // Malformed JSON and JSON that is not an object both give null here, so string_arg reports the
  // first key it is asked for as missing.
  const json::object* object = ec ? nullptr : args.if_object();
  // Reads the text argument `key`; answers the call's rejection and gives null when it is not one.
  const auto string_arg = [&](const std::string& key) -> const json::string* {
    const std::string prefix = "invalid args `" + key + "` for command `" + call.name + "`: ";
    const json::value* value = object ? object->if_contains(key) : nullptr;
    if (!value) {
      call.answer(false, prefix + "command " + call.name + " missing required key " + key);
      return nullptr;
    }
    if (!value->is_string()) {
      call.answer(false, prefix + "expected a string, found " + std::string(kind_of(*value)) + " `" +
                             compact_json(*value) + "`");
      return nullptr;
    }
    return &value->get_string();
  };
  if (save) {
    // string_arg has already answered when it gives null, so the caller just returns; asking for
    // "text" as well could answer the call twice.
    const json::string* name = string_arg("name");
    if (!name) return true;
    const json::string* contents = string_arg("text");
    if (!contents) return true;
    auto saved = desktop.save_text(std::string(*name), std::string(*contents));
    // Tests for failure first; only then does `*saved` tell a written file from a cancelled
    // dialog.
    if (!saved)
      call.answer(false, "Could not save the file: " + saved.error().text);
    else
      call.answer(true, *saved ? "true" : "false");
    return true;
  }
  const json::string* value = string_arg(open ? "url" : "text");
  if (!value) return true;
  const std::string text(*value);

  Result<void> done;
  if (open) {
    if (auto checked = check_public_url(text); !checked) {
      call.answer(false, "Refused to open " + shown_text(text) + ": " + checked.error().text);
      return true;
    }
    // The form check alone does not open anything: the predicate must also accept the same text,
    // and an unset predicate refuses every address.
    if (!is_public_url || !is_public_url(text)) {
      call.answer(false, "Refused to open " + shown_text(text) + ": it is not the public address of a current tunnel");
      return true;
    }
    done = desktop.open_uri(text);
  } else {
    done = desktop.copy_text(text);
  }
  if (!done) {
    call.answer(false,
                (open ? "Could not open the browser: " : "Could not copy to the clipboard: ") + done.error().text);
  } else {
    // A success payload is JSON text, which the GTK bridge parses into the page's value; a failure
    // payload is passed on as a plain message.
    call.answer(true, "null");
  }
  return true;
}

}  // namespace tulvex::shell
