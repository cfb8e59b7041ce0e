// The log export: the whole data folder as one ZIP archive (deflate), for
// example to send to support. The save dialog belongs to the application;
// this side only writes the archive, so it needs no toolkit.
//
// What the archive leaves out or changes, and why:
// - the TLS key and certificates (*.key, *.cer) and the key's pass-phrase
//   file: secrets, and of no use to anyone reading logs;
// - Pleq.ini is stored as a copy whose ConvId value is masked: the
//   conversation id lets a PC pair with the phone without a code;
// - symbolic links are not followed (a link could pull any file of the
//   user's into the archive) and are left out;
// - the archive itself, when it is saved inside the data folder.
// Every file that could not be added is logged; the archive has mode 0600.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

struct archive;

// The archive's default name for the local time t:
// "Corvane_Pleq_log_DD-MM-YYYY_hh-mm-ss" (no extension; the dialog adds none).
std::string ExportLogDefaultName(const struct tm& t);
// The same for the current local time.
std::string ExportLogDefaultName();

// Exports the data folder to the path the user chose in the save dialog.
// An empty path means the dialog was cancelled: nothing is written and the
// result is 0. Otherwise the export is attempted and the result is 1, as
// for the user nothing is reported either way (failures are logged).
int ExportLog(const std::string& chosen_path);

// Writes the archive at archive_path (replacing a file there) with the
// content of folder (a trailing '/' is optional). 0 when the archive could
// not be created or completed, 1 otherwise.
int ZipFolder(const std::string& archive_path, const std::string& folder);

// Adds the content of the folder open as dir_fd to the archive, entry names
// prefixed by prefix (empty, or ending in '/'); skip_dev/skip_ino name the
// archive's own file so it is not added to itself. Walks sub-folders.
void ZipAddFolder(struct archive* zip, int dir_fd, const std::string& prefix, dev_t skip_dev, ino_t skip_ino);

// The Pleq.ini text with every ConvId value replaced by asterisks; every
// other byte as it was.
std::string MaskConvId(const std::string& ini_text);
