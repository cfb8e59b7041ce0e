// An INI reader and writer that follows the Windows profile-string rules the
// configuration file was written with: names compared without case, blanks
// around names and values trimmed, one pair of quotes around a value
// stripped, ';' starting a comment only at the start of a line, the first '='
// splitting name from value, the first of duplicate sections and keys
// winning, and CR LF, LF or CR ending a line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// The file read and parsed once, for a reader that asks for several keys. A
// missing or unreadable file, or one over 1 MiB (said in the log), reads as
// one without sections; writing leaves such a file as it is.
class ProfileSnapshot {
 public:
  explicit ProfileSnapshot(const std::string& path);
  std::optional<std::string> Find(const std::string& section, const std::string& key, size_t max_chars) const;
  std::string GetString(const std::string& section, const std::string& key, const std::string& def,
                        size_t max_chars) const;
  int GetInt(const std::string& section, const std::string& key, int def) const;
  // Whether any block of the section holds the key, a later block that the
  // reader passes over included.
  bool Holds(const std::string& section, const std::string& key) const;

 private:
  // Keys of the later blocks of a section, in the form of values_' keys.
  std::unordered_set<std::string> later_keys_;
  // Lower-case section name, line feed, lower-case key name -> raw value.
  std::unordered_map<std::string, std::string> values_;
};

// The value of key in section (trimmed, quotes stripped, at most max_chars
// bytes), or nothing when the file, the section or the key is missing.
std::optional<std::string> ProfileFindValue(const std::string& section, const std::string& key,
                                            size_t max_chars, const std::string& path);

// The value of key in section, or def when the file, the section or the key
// is missing. At most max_chars characters (bytes) are returned. Reading
// never creates the file.
std::string ProfileGetString(const std::string& section, const std::string& key, const std::string& def,
                             size_t max_chars, const std::string& path);

// The value as an integer: leading blanks and one sign, then decimal digits up
// to the first other character; no digits give 0, an empty or missing value
// gives def. Overflow wraps modulo 2^32.
int ProfileGetInt(const std::string& section, const std::string& key, int def, const std::string& path);

// The integer rule alone, for a value already read.
int ProfileParseInt(const std::string& value, int def);

// Sets key=value in section: the first matching key is replaced in place, a
// new key goes after the last line of its section, a new section at the end
// of the file; every other line stays as it is. The file is replaced
// atomically and has mode 0600. Values, keys and section names holding a CR,
// LF or NUL are refused, as are keys holding '=' and section names holding
// ']'. True on success.
bool ProfileWriteString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path);

// Several keys of one section in one replacement of the file, in order. A
// refused pair is skipped and makes the result false; the others are written.
bool ProfileWriteStrings(const std::string& section,
                         const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& path);
