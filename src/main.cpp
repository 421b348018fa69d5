// The tulvex desktop application.
#include "app/file_limit.hpp"
#include "desktop/describe.hpp"
#include "desktop/run.hpp"

namespace {

// Printed by std::fputs, which adds no newline: the text therefore starts right after the opening
// parenthesis and ends with its own line break.
constexpr const char* help_text = R"(Usage: tulvex [--help | --version]

Opens the Tulvex window, a desktop client for the Tulvex tunnelling service: it exposes services
listening on local ports to the internet through a Tulvex tunnel server. Under Settings, set the
server's WebSocket URL and an optional token; then create tunnels (protocol, local port, subdomain),
watch their status and traffic, inspect and replay the requests they carried, and close them.
Tunnels last as long as the window. Settings do too, unless "Remember on this computer" is ticked:
then the server URL is kept in $XDG_CONFIG_HOME/tulvex/settings.json and the token in the desktop's
Secret Service.

  --help      print this text and exit
  --version   print the version and exit

Closing the window ends the process with status 0. When no display can be opened, or the web
process crashes, it writes the reason to standard error and exits with status 101.
)";

}  // namespace

// An option counts only as the sole argument: `tulvex --help x` has argc 3, gets nullopt and opens
// the window.
int main(int argc, char** argv) {
  // The window takes no settings from the command line; these two only describe the program.
  if (auto status = tulvex::desktop::describe_if_asked(argc, argv, help_text, "tulvex " TULVEX_VERSION)) return *status;
  // Comes before run(), which creates the runtime and the window.
  tulvex::app::raise_file_limit();
  // A failed shell exits with 101 inside run(); a normal return reaches the end of main, which
  // means status 0.
  tulvex::run();
}
