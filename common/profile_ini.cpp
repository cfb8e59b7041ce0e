#include "common/profile_ini.h"

#include "common/atomic_file.h"
#include "common/log.h"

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

enum class ReadResult { kOk, kFailed, kTooBig };

ReadResult ReadWhole(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadResult::kFailed;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return ReadResult::kFailed;
  }
  if (st.st_size > kMaxProfileBytes) {
    close(fd);
    log_print(LOG_FILE_APP, LOG_ERR, "settings file %s is over %lld bytes: not read, the defaults are used\n",
              path.c_str(), static_cast<long long>(kMaxProfileBytes));
    return ReadResult::kTooBig;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Grown since the size was taken: the same limit holds.
    if (out.size() > static_cast<size_t>(kMaxProfileBytes)) {
      close(fd);
      out.clear();
      return ReadResult::kTooBig;
    }
  }
  close(fd);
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
    } else if (p.kind == Parsed::kKey && taking) {
      values_.emplace(current + '\n' + Lower(p.name), std::move(p.value));
    }
  }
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
  const ReadResult read = ReadWhole(path, data);
  if (read == ReadResult::kTooBig) return false;  // not ours to cut short: left as it is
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
  std::string out;
  for (const Line& l : lines) out += l.text + l.end;
  return WriteAtomically(path, out) && all;
}

bool ProfileWriteString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path) {
  return ProfileWriteStrings(section, {{key, value}}, path);
}
