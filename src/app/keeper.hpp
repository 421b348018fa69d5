// Settings kept between runs, only when the user asks: the server URL and the choices in a JSON file
// of the user's settings folder, the auth token in the desktop's secret store, never in the file.
#pragma once

#include "app/state.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tulvex::app {

/// The desktop's store of secrets, holding the one auth token of the application. Each operation
/// fails with a text when no store answers.
struct SecretStore {
  std::function<Result<std::optional<std::string>>()> load;
  std::function<Result<void>(const std::string&)> store;
  std::function<Result<void>()> erase;
};

/// A secret store that is never there.
SecretStore no_secret_store();

/// What `get_settings` and `save_settings` answer.
struct SettingsView {
  bool auto_reconnect = false;
  bool remember = false;
  bool token_storage = true;           // false once the secret store failed: a token is not kept
  std::optional<std::string> problem;  // a settings file that could not be read, reported once
};

/// `{"auto_reconnect":…,"remember":…,"token_storage":…,"problem":…}`, compact.
std::string to_json(const SettingsView& s);

/// The largest settings file read or written: the file holds a URL and two booleans, some hundred
/// bytes; anything larger is not ours and is reported and ignored, never read into memory.
inline constexpr std::size_t kMaxSettingsFile = std::size_t{1} << 20;

/// `$XDG_CONFIG_HOME/tulvex/settings.json`, else `$HOME/.config/tulvex/settings.json`; empty when
/// neither variable is set.
std::filesystem::path default_settings_file();

/// The kept settings. Thread-safe; its operations block on the file and the secret store, so they run
/// on the worker pool and never under the state's lock.
class Keeper {
 public:
  /// `file` empty: nothing is written anywhere (the choices live in memory only).
  Keeper(std::filesystem::path file, SecretStore secrets);

  /// Reads what was kept, once at start: the server settings when "remember" was on. A file that
  /// cannot be read is reported once (on stderr and through `settings`) and ignored: also a symbolic
  /// link (not followed), anything but a regular file (a named pipe is never waited on) and a file
  /// over `kMaxSettingsFile` bytes (never read).
  std::optional<ServerConfig> load();

  /// The choices; a pending report of a damaged file is handed out once.
  SettingsView settings();

  /// Whether tunnels whose connection ends unasked are registered again by themselves.
  bool auto_reconnect() const;

  /// Changes the given choices. With "remember" on, the server settings are written at once;
  /// turning it off deletes the file and the token. `config` is the saved server settings at change
  /// `version` (see `config_changed`). Fails with the text of a file that could not be written.
  Result<SettingsView> change(std::optional<bool> remember, std::optional<bool> auto_reconnect, std::uint64_t version,
                              const std::optional<ServerConfig>& config);

  /// The saved server settings changed: written when "remember" is on. `version` counts the changes
  /// (`AppState::config_version`), so settings that arrive after newer ones are dropped.
  Result<void> config_changed(std::uint64_t version, const std::optional<ServerConfig>& config);

 private:
  bool take(std::uint64_t version, const std::optional<ServerConfig>& config);
  Result<void> write();
  void forget();

  mutable std::mutex mutex_;
  const std::filesystem::path file_;
  const SecretStore secrets_;
  SettingsView view_;
  std::uint64_t version_ = 0;
  std::optional<ServerConfig> last_config_;
  std::optional<std::string> kept_token_;  // what the secret store holds, as far as we know
};

}  // namespace tulvex::app

namespace tulvex::app {

struct Backend;

/// At start, before the window asks: the kept server settings, if any, become the saved ones.
void restore_kept_settings(const Backend& backend);

}  // namespace tulvex::app
