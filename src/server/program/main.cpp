// tulvex-server: the self-hostable tunnel server (see --help).
#include "server/program/server.hpp"
#include "server/rules/options.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

// The try block spans the whole body, so an exception from parsing or from the server's start ends
// as one line on stderr and status 1.
int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::puts("tulvex-server " TULVEX_VERSION);
    return 0;
  }
  auto options = tulvex::server::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "tulvex-server: %s\n", options.error().text.c_str());
    return 2;
  }
  // Parsing succeeded but gave no options to run with: the help goes to stdout and the status is
  // 0.
  if (!*options) {
    std::fputs(tulvex::server::help_text().c_str(), stdout);
    return 0;
  }
  return tulvex::server::run(std::move(**options));
} catch (const std::exception& e) {
  std::fprintf(stderr, "tulvex-server: %s\n", e.what());
  return 1;
}
