// The per-user start-at-login entry of earlier installations.
#pragma once

#include <string>

namespace platform {

// Full path of the legacy XDG autostart entry
// "<config home>/autostart/Corvane Pleq Connector.desktop"; empty when the
// configuration folder is unknown.
std::string LegacyAutostartPath();

// Deletes that one file. True when it was deleted; false when it did not exist
// or could not be deleted. Nothing else in the folder is touched.
bool RemoveLegacyAutostart();

}  // namespace platform
