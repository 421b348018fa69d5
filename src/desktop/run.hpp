// The application's entry: sets up the backend and the desktop shell, then runs the window.
#pragma once

namespace tulvex {

/// Runs the application until its window is closed. When the shell fails, writes
/// "error while running tulvex application: <reason>" to standard error and exits with status 101.
void run();

}  // namespace tulvex
