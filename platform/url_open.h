// Opening a URL with the desktop's preferred program: xdg-open, started with
// an argument vector (never through a shell), the URL as its one argument.
#pragma once

#include <string>

namespace platform {

// Starts xdg-open (found on PATH) and does not wait for it (it is reaped in
// the background). True when it could be started.
bool OpenUrl(const std::string& url);

}  // namespace platform
