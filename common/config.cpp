#include "common/config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/profile_ini.h"
#include "platform/os_info.h"

namespace {

constexpr const char* kSection = "common";

// Missing keys read as -1 where the table gives -1 its own meaning.
constexpr int kMissing = -1;

}  // namespace

std::string CConfig::GetIniPath() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ini_path_;
}

std::string CConfig::GetUpdateURL() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return update_url_;
}

void CConfig::SetUpdateURL(const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  update_url_ = url.substr(0, kMaxTextChars);
}

std::string CConfig::GetConvId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return conv_id_;
}

void CConfig::SetConvId(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (id.size() <= kConvIdChars) conv_id_ = id;
}

void CConfig::ClearConvId() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  conv_id_.clear();
}

void CConfig::ResetForTest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ini_path_.clear();
  in_file_.clear();
  update_url_.clear();
  conv_id_.clear();
  PhoneIP = 0;
  AutoIP = 1;
  AutoRun = 1;
  LogLevel = 6;
  AutoTestInterval = 0;
  AlreadyAutoTestCount = 0;
  TransType = 1;
  ChineseUI = 0;
}

int CConfig::Load() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ini_path_.empty()) {
    ini_path_ = GetIniFilePath();
    // A save cut short by a crash (in an earlier run) left at most its copy.
    atomic_file_remove_stale(ini_path_);
  }
  // One read of the file for all keys.
  const ProfileSnapshot ini(ini_path_);

  ChineseUI = platform::UserDefaultUILanguage() == platform::kLangIdChinesePrc ? 1 : 0;

  std::string ip = ini.GetString(kSection, "PhoneIP", "", kMaxTextChars);
  if (!ip.empty()) {  // an empty text keeps the address in memory
    // inet_addr's answer for text that is no address is 255.255.255.255.
    PhoneIP = ntohl(inet_addr(ip.c_str()));
  }

  int v = ini.GetInt(kSection, "AutoIP", kMissing);
  AutoIP = (v == kMissing || v != 0) ? 1 : 0;
  v = ini.GetInt(kSection, "AutoRun", kMissing);
  AutoRun = (v == kMissing || v != 0) ? 1 : 0;
  v = ini.GetInt(kSection, "LogLevel", kMissing);
  LogLevel = v == kMissing ? 6 : v;
  // A missing TransType keeps what memory holds. Every value but 0 means
  // TLS (a stored -1 too) and is held as 1, so no reader of the field can
  // take an unknown value for plain TCP.
  if (std::optional<std::string> t = ini.Find(kSection, "TransType", kMaxTextChars)) {
    TransType = ProfileParseInt(*t, kMissing) == 0 ? 0 : 1;
  }
  AlreadyAutoTestCount = ini.GetInt(kSection, "AlreadyAutoTestCount", 0);
  AutoTestInterval = ini.GetInt(kSection, "AutoTestInterval", 0);

  update_url_ = ini.GetString(kSection, "UpdateURL", "", kMaxTextChars);

  std::string conv = ini.GetString(kSection, "ConvId", "", kMaxTextChars);
  if (conv.size() > kConvIdChars) {
    // Only 36-character ids are ever stored; a longer value is not one of
    // ours, and a cut id would be a wrong one. The next pairing makes a new id.
    log_print(LOG_FILE_APP, LOG_WARN, "ConvId too long (%zu), ignored\n", conv.size());
    conv.clear();
  }
  conv_id_ = conv;

  in_file_.clear();
  for (const auto& [key, value] : KeysToSave()) {
    // The text the file holds: a key whose value the program reads
    // otherwise (TransType=2 is held as 1) is written in its own form at the
    // next save. A key only a later block holds counts as unchanged, so that
    // block is not shadowed by a default written into the first.
    if (std::optional<std::string> text = ini.Find(kSection, key, kMaxTextChars)) {
      in_file_[key] = *text;
    } else if (ini.Holds(kSection, key)) {
      in_file_[key] = value;
    }
  }

  int level = LogLevel.load();
  if (level < 0) level = 0;
  if (level > 9) level = 9;
  g_Log.SetLevel(level);
  return 1;
}

int CConfig::WriteIntKey(const char* key, int value, const std::string& ini_path) {
  return ProfileWriteString(kSection, key, std::to_string(value), ini_path) ? 1 : 0;
}

std::vector<std::pair<std::string, std::string>> CConfig::KeysToSave() {
  struct in_addr addr {};
  addr.s_addr = htonl(PhoneIP.load());
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &addr, ip, sizeof(ip));
  return {{"PhoneIP", ip},
          {"AutoIP", std::to_string(AutoIP.load())},
          {"AutoRun", std::to_string(AutoRun.load())},
          {"LogLevel", std::to_string(LogLevel.load())},
          {"TransType", std::to_string(TransType.load())},
          {"AlreadyAutoTestCount", std::to_string(AlreadyAutoTestCount.load())},
          {"UpdateURL", update_url_},
          {"ConvId", conv_id_}};
}

int CConfig::Save() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A file removed since it was read holds none of the keys any more.
  if (access(ini_path_.c_str(), F_OK) != 0) in_file_.clear();
  std::vector<std::pair<std::string, std::string>> changed;
  for (auto& kv : KeysToSave()) {
    const auto it = in_file_.find(kv.first);
    if (it == in_file_.end() || it->second != kv.second) changed.push_back(std::move(kv));
  }
  if (changed.empty()) return 1;
  // One replacement of the file for all of them, in the program's order.
  if (ProfileWriteStrings(kSection, changed, ini_path_)) {
    for (const auto& [key, value] : changed) in_file_[key] = value;
  }
  return 1;
}
