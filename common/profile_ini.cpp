#include "common/profile_ini.h"

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/regular_file.h"

#include <iconv.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <strings.h>
#include <unordered_set>
#include <vector>

namespace {

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n", "\r" or "" for a last line without one
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Settings never come near this; a file that does is not the program's, and
// reading it would hold up the start (and every later load) for nothing.
constexpr off_t kMaxProfileBytes = 1 << 20;

enum class ReadResult { kOk, kFailed, kTooBig, kRefused };

// How the file's text is stored: what the program writes back is stored
// the same way.
enum class Encoding { kBytes, kUtf16Le, kUtf16Be };

// Converts with iconv; false when the text is not valid in `from`.
bool Convert(const char* to, const char* from, const std::string& in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || src_left != 0) return false;
  out.resize(out.size() - dst_left);
  return true;
}

// A file written by a Windows editor may be UTF-16 with its byte-order
// mark: read as UTF-8 text, never as bytes of an empty file.
bool DecodeText(std::string& data, Encoding* enc) {
  *enc = Encoding::kBytes;
  if (data.size() < 2) return true;
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  const char* from = nullptr;
  if (b0 == 0xFF && b1 == 0xFE) {
    *enc = Encoding::kUtf16Le;
    from = "UTF-16LE";
  } else if (b0 == 0xFE && b1 == 0xFF) {
    *enc = Encoding::kUtf16Be;
    from = "UTF-16BE";
  } else {
    return true;
  }
  std::string text;
  if (!Convert("UTF-8", from, data.substr(2), text)) return false;
  data.swap(text);
  return true;
}

bool EncodeText(const std::string& text, Encoding enc, std::string& out) {
  if (enc == Encoding::kBytes) {
    out = text;
    return true;
  }
  std::string body;
  if (!Convert(enc == Encoding::kUtf16Le ? "UTF-16LE" : "UTF-16BE", "UTF-8", text, body)) return false;
  out = enc == Encoding::kUtf16Le ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
  out += body;
  return true;
}

constexpr const char* kSettings = "settings file";
constexpr const char* kDefaultsInstead = "the defaults are used";

ReadResult ReadWhole(const std::string& path, std::string& out, Encoding* enc = nullptr) {
  Encoding ignored;
  if (enc == nullptr) enc = &ignored;
  file_refusal why;
  const int fd = open_regular_file(path, static_cast<uint64_t>(kMaxProfileBytes), &why);
  if (fd < 0) {
    say_file_refusal(kSettings, path, why, static_cast<uint64_t>(kMaxProfileBytes), kDefaultsInstead);
    if (why == file_refusal::too_big) return ReadResult::kTooBig;
    return why == file_refusal::missing ? ReadResult::kFailed : ReadResult::kRefused;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      say_file_refusal(kSettings, path, file_refusal::unreadable, 0, kDefaultsInstead);
      return ReadResult::kRefused;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Grown since the size was taken: the same limit holds.
    if (out.size() > static_cast<size_t>(kMaxProfileBytes)) {
      close(fd);
      out.clear();
      say_file_refusal(kSettings, path, file_refusal::too_big, static_cast<uint64_t>(kMaxProfileBytes),
                       kDefaultsInstead);
      return ReadResult::kTooBig;
    }
  }
  close(fd);
  if (!DecodeText(out, enc)) {
    out.clear();
    say_file_refusal(kSettings, path, file_refusal::unreadable, 0, "not valid UTF-16, the defaults are used");
    return ReadResult::kRefused;
  }
  return ReadResult::kOk;
}

bool ReadFile(const std::string& path, std::string& out) { return ReadWhole(path, out) == ReadResult::kOk; }

// Names compare without case (ASCII, as the profile functions do).
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string SnapshotKey(const std::string& section, const std::string& key) {
  return Lower(section) + '\n' + Lower(key);
}

std::vector<Line> SplitLines(const std::string& data) {
  std::vector<Line> lines;
  size_t i = 0;
  while (i < data.size()) {
    size_t j = i;
    while (j < data.size() && data[j] != '\r' && data[j] != '\n') ++j;
    Line line{data.substr(i, j - i), ""};
    if (j < data.size()) {
      if (data[j] == '\r' && j + 1 < data.size() && data[j + 1] == '\n') {
        line.end = "\r\n";
        j += 2;
      } else {
        line.end = data.substr(j, 1);
        j += 1;
      }
    }
    lines.push_back(std::move(line));
    i = j;
  }
  return lines;
}

// What one line means to the profile rules.
struct Parsed {
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed
};

Parsed ParseLine(std::string text, bool first_line) {
  static const std::string kBom = "\xEF\xBB\xBF";
  if (first_line && text.compare(0, kBom.size(), kBom) == 0) text.erase(0, kBom.size());
  std::string t = Trim(text);
  Parsed p;
  if (t.empty() || t[0] == ';') return p;
  if (t[0] == '[') {
    size_t close = t.find(']');
    p.kind = Parsed::kSection;
    p.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string::npos) return p;
  p.kind = Parsed::kKey;
  p.name = Trim(t.substr(0, eq));
  p.value = Trim(t.substr(eq + 1));
  return p;
}

std::string StripQuotes(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Index of the first header of the section, or -1.
long FindSection(const std::vector<Line>& lines, const std::string& section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p = ParseLine(lines[i].text, i == 0);
    if (p.kind == Parsed::kSection && EqualNoCase(p.name, section)) return static_cast<long>(i);
  }
  return -1;
}

bool HasForbidden(const std::string& s, const char* extra) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
    for (const char* e = extra; *e; ++e) {
      if (c == *e) return true;
    }
  }
  return false;
}

bool WriteAtomically(const std::string& path, const std::string& data) {
  AtomicFile file(path);
  return file.Write(data.data(), data.size()) && file.Commit(true);
}

}  // namespace

// One pass over the file: every key of the first block of each section, the
// first of duplicate keys winning; later blocks of a section already seen
// are not looked at, as a search from the section's first header would not.
ProfileSnapshot::ProfileSnapshot(const std::string& path) {
  std::string data;
  if (path.empty() || !ReadFile(path, data)) return;
  const std::vector<Line> lines = SplitLines(data);
  std::unordered_set<std::string> sections;
  std::string current;
  bool taking = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p = ParseLine(lines[i].text, i == 0);
    if (p.kind == Parsed::kSection) {
      current = Lower(p.name);
      taking = sections.insert(current).second;
      if (!taking) {
        // A block the reader passes over: its keys are neither read nor
        // written, which the user who wrote them should learn.
        const std::string text = "settings file " + path + " holds [" + p.name +
                                 "] more than once: only its first block is read\n";
        say_file_note_once(path + "|dup|" + current, text.c_str());
      }
    } else if (p.kind == Parsed::kKey && taking) {
      values_.emplace(current + '\n' + Lower(p.name), std::move(p.value));
    } else if (p.kind == Parsed::kKey) {
      later_keys_.insert(current + '\n' + Lower(p.name));
    }
  }
}

bool ProfileSnapshot::Holds(const std::string& section, const std::string& key) const {
  const std::string k = SnapshotKey(section, key);
  return values_.count(k) != 0 || later_keys_.count(k) != 0;
}

std::optional<std::string> ProfileSnapshot::Find(const std::string& section, const std::string& key,
                                                 size_t max_chars) const {
  const auto it = values_.find(SnapshotKey(section, key));
  if (it == values_.end()) return std::nullopt;
  std::string v = StripQuotes(it->second);
  if (v.size() > max_chars) v.resize(max_chars);
  return v;
}

std::string ProfileSnapshot::GetString(const std::string& section, const std::string& key, const std::string& def,
                                       size_t max_chars) const {
  std::optional<std::string> v = Find(section, key, max_chars);
  if (v) return *v;
  return def.substr(0, max_chars);
}

int ProfileSnapshot::GetInt(const std::string& section, const std::string& key, int def) const {
  // A missing key reads as the empty text, which gives the default.
  return ProfileParseInt(GetString(section, key, "", 4095), def);
}

std::optional<std::string> ProfileFindValue(const std::string& section, const std::string& key,
                                            size_t max_chars, const std::string& path) {
  return ProfileSnapshot(path).Find(section, key, max_chars);
}

std::string ProfileGetString(const std::string& section, const std::string& key, const std::string& def,
                             size_t max_chars, const std::string& path) {
  return ProfileSnapshot(path).GetString(section, key, def, max_chars);
}

int ProfileParseInt(const std::string& value, int def) {
  size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) ++i;
  if (i == value.size()) return def;
  bool negative = false;
  if (value[i] == '+' || value[i] == '-') {
    negative = value[i] == '-';
    ++i;
  }
  uint32_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10u + static_cast<uint32_t>(value[i] - '0');
  }
  if (negative) n = 0u - n;
  return static_cast<int>(n);
}

int ProfileGetInt(const std::string& section, const std::string& key, int def, const std::string& path) {
  return ProfileSnapshot(path).GetInt(section, key, def);
}

namespace {

// Sets one key in the parsed lines.
void SetKey(std::vector<Line>& lines, const std::string& section, const std::string& key,
            const std::string& value) {
  const std::string kEnd = "\r\n";
  long s = FindSection(lines, section);
  if (s < 0) {
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = kEnd;
    lines.push_back({"[" + section + "]", kEnd});
    lines.push_back({key + "=" + value, kEnd});
    return;
  }
  size_t last_content = static_cast<size_t>(s);
  for (size_t i = static_cast<size_t>(s) + 1; i < lines.size(); ++i) {
    Parsed p = ParseLine(lines[i].text, false);
    if (p.kind == Parsed::kSection) break;
    if (p.kind == Parsed::kKey && EqualNoCase(p.name, key)) {
      lines[i].text = p.name + "=" + value;
      lines[i].end = kEnd;
      return;
    }
    if (!Trim(lines[i].text).empty()) last_content = i;
  }
  if (lines[last_content].end.empty()) lines[last_content].end = kEnd;
  lines.insert(lines.begin() + static_cast<long>(last_content) + 1, Line{key + "=" + value, kEnd});
}

bool Acceptable(const std::string& section, const std::string& key, const std::string& value) {
  return !HasForbidden(value, "") && !HasForbidden(key, "=") && !HasForbidden(section, "]") &&
         !Trim(key).empty() && Trim(key) == key;
}

}  // namespace

bool ProfileWriteStrings(const std::string& section,
                         const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& path) {
  if (path.empty()) return false;
  std::string data;
  Encoding enc = Encoding::kBytes;
  const ReadResult read = ReadWhole(path, data, &enc);
  // A file refused or too big is not ours to cut short or replace.
  if (read == ReadResult::kTooBig || read == ReadResult::kRefused) return false;
  if (read != ReadResult::kOk) {
    if (access(path.c_str(), F_OK) == 0) return false;  // there but unreadable: never overwrite it
    data.clear();
  }
  std::vector<Line> lines = SplitLines(data);
  bool all = true;
  bool any = false;
  for (const auto& [key, value] : pairs) {
    if (!Acceptable(section, key, value)) {
      all = false;
      continue;
    }
    SetKey(lines, section, key, value);
    any = true;
  }
  if (!any) return false;
  std::string text;
  for (const Line& l : lines) text += l.text + l.end;
  std::string out;
  if (!EncodeText(text, enc, out)) return false;
  return WriteAtomically(path, out) && all;
}

bool ProfileWriteString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path) {
  return ProfileWriteStrings(section, {{key, value}}, path);
}
