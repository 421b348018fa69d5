// The desktop's store of secrets (the Secret Service on Linux, through libsecret), holding one secret
// of the application. Platform-neutral interface; nothing of GLib shows here.
#pragma once

#include "common/result.hpp"

#include <optional>
#include <string>

namespace tulvex::shell {

/// One secret, found by the application id and a name. Every operation blocks until the store answers
/// and fails with a text when no store answers (no session bus, no Secret Service, a locked keyring
/// that needs a prompt).
class SecretStore {
 public:
  SecretStore(std::string application_id, std::string name);

  /// The secret, or none when none is stored.
  Result<std::optional<std::string>> load() const;
  Result<void> store(const std::string& secret) const;
  /// Removes the secret; nothing stored is not a failure.
  Result<void> erase() const;

 private:
  std::string application_id_;
  std::string name_;
};

}  // namespace tulvex::shell
