// The three desktop settings the program asks about at start and on resume.
#pragma once

#include "platform/lock_settings.h"

// Removes the start-at-login entry of earlier installations. 1 when it was
// removed, 0 when there was none or it could not be removed.
int DeleteAutoRunValue();

// Whether the machine asks for the password when it wakes: 1 yes, 0 no, -1
// when the desktop keeps no such setting.
int GetWakeupPasswordSetting(platform::DesktopSettings& settings = platform::SystemDesktopSettings());

// Whether the screen saver locks the session: 1 yes, 0 no, -1 when the
// desktop keeps no such setting.
int GetScreenSaverIsSecure(platform::DesktopSettings& settings = platform::SystemDesktopSettings());
