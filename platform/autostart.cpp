/*
 * Builds the entry's path from the configuration folder and unlinks it; an unknown folder yields
 * an empty path and deletes nothing.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include "platform/data_dir.h"

namespace platform {

std::string LegacyAutostartPath() {
  std::string config = UserConfigHome();
  if (config.empty()) return {};
  return config + "/autostart/Corvane Pleq Connector.desktop";
}

bool RemoveLegacyAutostart() {
  std::string path = LegacyAutostartPath();
  return !path.empty() && unlink(path.c_str()) == 0;
}

}  // namespace platform
