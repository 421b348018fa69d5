// Calls the shell answers itself, beside the command dispatcher: opening a tunnel's public address in
// the system browser, putting text on the clipboard and saving text to a file the user chooses. The platform part sits
// behind `Desktop`.
#pragma once

#include "common/result.hpp"
#include "shell/shell.hpp"

#include <string>
#include <string_view>

namespace tulvex::shell {

/// What the desktop offers besides the window. Called on the window's thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  /// Hands `url` to the desktop's default handler for its scheme; fails with the desktop's reason.
  virtual Result<void> open_uri(const std::string& url) = 0;
  /// Puts `text` on the clipboard; fails with the desktop's reason.
  virtual Result<void> copy_text(const std::string& text) = 0;
  /// Asks the user where to save `text`, offering the file name `name`, and writes it there: true when
  /// saved, false when the user chose not to; fails with the reason it could not be written.
  virtual Result<bool> save_text(const std::string& name, const std::string& text) = 0;
};

/// Whether `url` has the form of an address that may be opened, or why not: an absolute http or https URL
/// without user information whose host is lower-case DNS labels (two at least), with an optional port from
/// 1 to 65535 and a path, query and fragment free of spaces, control characters and backslashes.
Result<void> check_public_url(std::string_view url);

/// Answers the calls `open_public_url` {"url"} and `copy_to_clipboard` {"text"} (null on success, else
/// the reason) and `save_file` {"name", "text"} (true when saved, false when the user cancelled, else the
/// reason), and returns true; returns false for any other name without answering. An address is opened
/// only when it has the form above and `is_public_url` (asked on the caller's thread) says it is exactly
/// the public address of a current tunnel.
bool answer_desktop_call(Desktop& desktop, const IsPublicUrl& is_public_url, const Call& call);

}  // namespace tulvex::shell
