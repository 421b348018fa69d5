// The desktop's services on GTK: the default browser (through GIO's handler for the URL's scheme), the
// CLIPBOARD selection and the native save dialog.
#pragma once

#include "shell/desktop.hpp"

#include <gtk/gtk.h>

#include <string>

namespace tulvex::shell::gtk {

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(GtkWidget* window) : window_(window) {}

  Result<void> open_uri(const std::string& url) override;
  Result<void> copy_text(const std::string& text) override;
  Result<bool> save_text(const std::string& name, const std::string& text) override;

 private:
  GtkWidget* window_;  // the parent of anything the handler shows; may be null
};

}  // namespace tulvex::shell::gtk
