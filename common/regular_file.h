// Opening a file of the data folder that the program only reads (the
// settings, the TLS credentials): never blocking on what is not a file (a
// FIFO would hold the caller for ever), and refusing anything but a regular
// file of a sane size. Each refusal is said once per file and reason, on
// standard error and in the program log; one said before the log is open
// is written there by log_pending_file_refusals.
#pragma once

#include <cstdint>
#include <string>

enum class file_refusal { none, missing, not_regular, too_big, unreadable };

// A descriptor open for reading (blocking, close-on-exec) on a regular file
// of at most max_bytes, or -1 with *why set. A missing file is not said;
// every other refusal is.
int open_regular_file(const std::string& path, uint64_t max_bytes, file_refusal* why);

// Says a refusal of path (once per path and reason): "<what> <path> is not
// a regular file: not read, <instead>", "... is over N bytes: not read,
// <instead>" or "... cannot be read: <instead>".
void say_file_refusal(const char* what, const std::string& path, file_refusal why, uint64_t max_bytes,
                      const char* instead);

// Says text (a whole line) once per key, as the refusals are said.
void say_file_note_once(const std::string& key, const char* text);

// Writes to the program log the refusals said before it was open.
void log_pending_file_refusals();
