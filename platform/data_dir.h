// Where the program keeps its data, and how its folders and files are made.
#pragma once

#include <string>

namespace platform {

// The per-user folder that stands where the roaming application-data folder
// would be: $APPDATA when set and not empty, else $XDG_DATA_HOME, else
// ~/.local/share. Empty when none of these can be found, so callers never
// build paths from the filesystem root. No trailing slash.
std::string AppDataBase();

// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
// Empty when neither can be found. No trailing slash.
std::string UserConfigHome();

// The user's home folder: $HOME, else the password database. Empty if unknown.
std::string HomeDir();

// Creates a folder with mode 0700 when it does not exist, and any missing
// folder above it the same way (a fresh account may not have
// ~/.local/share yet). True when the folder exists afterwards.
bool MakePrivateDir(const std::string& path);

}  // namespace platform
