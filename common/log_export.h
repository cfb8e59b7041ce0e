// The log export: the whole data folder as one ZIP archive (deflate), for
// example to send to support. The save dialog belongs to the application;
// this side only writes the archive, so it needs no toolkit.
//
// What the archive leaves out or changes, and why:
// - secrets, recognised by kind and not by exact name: files ending in .key,
//   .pem, .p12, .pfx, .cer, .crt or .pass (any case), also behind backup
//   endings (~, .bak, .old, .tmp), and any other name of such a file (a hard
//   link is the same bytes);
// - every Pleq.ini* file, at any depth, is stored with its ConvId values
//   masked: the conversation id lets a PC pair with the phone without a code;
// - symbolic links are not followed (a link could pull any file of the
//   user's into the archive), and FIFOs, sockets and devices are not read:
//   each is left out with a log line;
// - names the ZIP format cannot hold (longer than kMaxZipEntryName) are left
//   out, and so is everything below such a folder; so are folders deeper
//   than kMaxExportDepth and the entries past kMaxExportNameBytes of names;
// - names that are not UTF-8 are stored with each stray byte as %XX, so every
//   reader opens the archive; the log says so;
// - the archive itself, when it is saved inside the data folder.
//
// Files are streamed in 64 KiB blocks, so memory stays flat whatever their
// size; large ones are stored with the ZIP64 extension. The archive is
// written beside the target (AtomicFile) and put in its place only when
// complete, with mode 0600.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>

// The longest entry name added. The format's name field holds 65,535 bytes,
// but the ZIP writer keeps each central-directory record (46 fixed bytes,
// the name and the extra fields) in one 64 KiB block: the room below the
// field's limit is for that record's other parts.
constexpr size_t kMaxZipEntryName = 65535 - 1024;
// How deep the export goes: the program's own files lie at most two folders
// down; deeper folders are left out (logged once). The bound leaves room for
// a chain of long folder names to reach kMaxZipEntryName first.
constexpr size_t kMaxExportDepth = 400;
// The entry names of one archive together: the writer keeps them all in
// memory until it writes the central directory.
constexpr size_t kMaxExportNameBytes = size_t{32} << 20;

// The archive's default name for the local time t:
// "Corvane_Pleq_log_DD-MM-YYYY_hh-mm-ss" (no extension; the dialog adds none).
std::string ExportLogDefaultName(const struct tm& t);
// The same for the current local time.
std::string ExportLogDefaultName();

// Starts the export of the data folder to the path the user chose in the
// save dialog, on a thread of its own, and returns at once. An empty path
// means the dialog was cancelled: nothing is written and the result is 0.
// Otherwise the result is 1: the export was started, or refused with a log
// line because one is still running. Nothing is reported to the user.
int ExportLog(const std::string& chosen_path);

// Waits until a running export has ended; with cancel, asks it to stop
// first (its temporary file is removed). Called at exit.
void FinishLogExport(bool cancel);

// True while an export runs.
bool LogExportRunning();

// Writes the archive at archive_path (replacing a file there only once the
// new one is complete) with the content of folder. 0 when the archive could
// not be written, or when stop was set during the walk; 1 otherwise.
int ZipFolder(const std::string& archive_path, const std::string& folder,
              const std::atomic<bool>* stop = nullptr);

// Whether a file of this name is left out as a secret.
bool IsSecretFileName(const std::string& name);

// The name as stored in the archive: valid UTF-8 unchanged, otherwise each
// byte outside a valid sequence written as %XX.
std::string ZipEntryNameFor(const std::string& name);

// Masks ConvId values in INI text fed in pieces of any size: the output is
// the same as for the whole text at once.
class ConvIdMasker {
 public:
  // Appends the masked form of the next piece to out.
  void Feed(const char* data, size_t len, std::string& out);
  // Appends what is held back at the end of the text.
  void Finish(std::string& out);

 private:
  enum class State { kKey, kValueBlank, kSkipLine, kCopyLine };
  State state_ = State::kKey;
  std::string held_;  // the key part, or the blanks after "ConvId="
};

// The INI text with every ConvId value replaced by asterisks; every
// other byte as it was.
std::string MaskConvId(const std::string& ini_text);
