// Replacing a file whole, so that a crash at any moment leaves either the old
// file or the new one, and no temporary file behind.
//
// The new content goes into an unnamed file in the target's folder
// (O_TMPFILE), which gets a name only once it is complete: it is linked as
// "<target>.tmp" and at once renamed over the target. Where the file system
// has no unnamed files, "<target>.tmp" is written directly. Either way the
// only name a crash can leave is that fixed one, which
// atomic_file_remove_stale removes at the next start; nothing piles up.
//
// One writer per target at a time (the callers hold their own lock).
#pragma once

#include <string>

class AtomicFile {
 public:
  // Opens the new content's file, read and write, mode 0600.
  explicit AtomicFile(std::string target);
  // Closes and forgets what was written unless Commit succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // -1 when the file could not be made.
  int fd() const { return fd_; }
  // Writes all of data; false on a failure.
  bool Write(const char* data, size_t len);
  // Puts the content in the target's place (after fsync when sync is true).
  // True on success; the descriptor then stays open on the target, and
  // Release hands it over to a caller that goes on writing.
  bool Commit(bool sync);
  int Release();

 private:
  std::string target_;
  std::string temp_;  // "<target>.tmp"
  int fd_ = -1;
  bool named_ = false;      // the temporary has its fixed name
  bool committed_ = false;
};

// The fixed temporary name a crash may have left for this target.
std::string atomic_file_temp_name(const std::string& target);

// Removes what a crash during a replacement of target left behind. Called
// once at start-up, before the first replacement.
void atomic_file_remove_stale(const std::string& target);

// Tests only: write through the fixed name as on a file system without
// unnamed files.
void atomic_file_force_named_for_test(bool on);
