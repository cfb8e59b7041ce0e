// The program's settings: one object, kept in "Pleq.ini", section "common".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CConfig {
 public:
  static constexpr size_t kMaxTextChars = 511;  // UpdateURL and the read buffers
  static constexpr size_t kConvIdChars = 47;    // room of the conversation id

  CConfig() = default;
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  // Reads every key with its default, fixes the UI language and sets the
  // program log's level. Returns 1.
  int Load();
  // Writes the keys back (all but AutoTestInterval): those that changed
  // since the last load or save, and those the file does not hold. A key
  // the program did not change is left as the file has it, so a value the
  // reader passed over (a later block of the section) is not overwritten
  // with a default. Returns 1.
  int Save();
  // Writes one integer as "%d" under "common"; non-zero on success.
  static int WriteIntKey(const char* key, int value, const std::string& ini_path);

  // Runs change on this object and saves, as one step that no Load or Save
  // of another thread can split.
  template <class F>
  int Update(F&& change) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    change(*this);
    return Save();
  }

  // Integer settings; each is read and written whole from any thread.
  std::atomic<uint32_t> PhoneIP{0};  // host byte order; 0 = none
  std::atomic<int32_t> AutoIP{1};
  std::atomic<int32_t> AutoRun{1};
  std::atomic<int32_t> LogLevel{6};
  std::atomic<int32_t> AutoTestInterval{0};
  std::atomic<int32_t> AlreadyAutoTestCount{0};
  std::atomic<int32_t> TransType{1};  // 0 plain TCP, 1 TLS (any stored non-zero)
  std::atomic<int32_t> ChineseUI{0};

  // Text settings, guarded by the object's mutex.
  std::string GetIniPath() const;
  std::string GetUpdateURL() const;
  void SetUpdateURL(const std::string& url);  // cut to 511 characters
  std::string GetConvId() const;
  void SetConvId(const std::string& id);  // longer than 47 characters: refused
  void ClearConvId();

  // Only for tests: starts over with the start values and no INI path.
  void ResetForTest();

 private:
  mutable std::recursive_mutex mutex_;
  std::string ini_path_;
  std::string update_url_;
  std::string conv_id_;
  // The keys' texts as the file held them after the last load or save;
  // a key missing from the file has no entry.
  std::map<std::string, std::string> in_file_;
  std::vector<std::pair<std::string, std::string>> KeysToSave();
};

// The program's one configuration object.
extern CConfig g_Config;
