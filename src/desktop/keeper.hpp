// The keeper of the app's settings as the application and the headless bridge use it: the user's
// settings folder and the desktop's secret store.
#pragma once

#include "app/keeper.hpp"
#include "shell/secrets.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tulvex::desktop {

/// The keeper of `file` (the window's: `app::default_settings_file()`), the token in the desktop's
/// Secret Service.
inline std::shared_ptr<app::Keeper> make_keeper(std::filesystem::path file = app::default_settings_file()) {
  auto secrets = std::make_shared<const shell::SecretStore>("dev.tulvex.desktop", "auth-token");
  app::SecretStore store{[secrets] { return secrets->load(); },
                         [secrets](const std::string& secret) { return secrets->store(secret); },
                         [secrets] { return secrets->erase(); }};
  return std::make_shared<app::Keeper>(std::move(file), std::move(store));
}

}  // namespace tulvex::desktop
