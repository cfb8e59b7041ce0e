// SIGTERM and SIGINT as an event of the program's main loop: the handler
// only writes the signal's number into a pipe, whose reading end the loop
// watches, so the program ends in order on the UI thread instead of inside
// a signal handler.
#pragma once

namespace platform {

// Installs the handlers for SIGTERM and SIGINT and returns the pipe's
// reading end (non-blocking, close-on-exec), or -1. Once per process.
int InstallTerminationPipe();

// Reads the signals that arrived; the number of the last one, 0 when none.
int TakeTerminationSignal(int read_fd);

}  // namespace platform
