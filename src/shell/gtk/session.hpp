// What the window's signal handlers share while the event loop runs.
#pragma once

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tulvex::shell::gtk {

inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://localhost";
inline constexpr const char* kHandler = "ipc";

/// Everything the signal handlers need while the event loop runs; lives on the stack of `run`.
struct Session {
  const Config& config;
  const Dispatcher& dispatcher;
  std::string allowed_origin;  // the only origin that may call commands and be navigated to
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string failure;                  // set when the shell stops because of an error
  guint close_source = 0;               // a pending close_window_later
  GtkWidget* close_question = nullptr;  // the "Close Tulvex?" dialog while it is shown
  bool close_confirmed = false;         // the user answered Close: the window may go
};

}  // namespace tulvex::shell::gtk
