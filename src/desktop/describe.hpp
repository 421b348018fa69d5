// The two options that only describe a program, shared by the app and the headless bridge.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace tulvex::desktop {

/// When the only argument is `--help` or `--version`, prints `help` or `version` (the program's name
/// and version) and returns the exit status, 0; otherwise nullopt, and the program goes on.
inline std::optional<int> describe_if_asked(int argc, char** argv, const char* help, const char* version) {
  if (argc != 2) return std::nullopt;
  const std::string_view option = argv[1];
  if (option == "--help") {
    std::fputs(help, stdout);
    return 0;
  }
  if (option == "--version") {
    std::puts(version);
    return 0;
  }
  return std::nullopt;
}

}  // namespace tulvex::desktop
