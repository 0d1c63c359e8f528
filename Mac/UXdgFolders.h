#pragma once
// Where this platform keeps the application's folders: the XDG base directories for support data
// and preferences, a private folder for temporary files, and the resources shipped beside the
// program. Nothing here creates a folder.
#include <string>

namespace XdgFolders {
// $XDG_DATA_HOME/<application name>, XDG_DATA_HOME defaulting to ~/.local/share.
std::string ApplicationSupport();
// $XDG_CONFIG_HOME, defaulting to ~/.config.
std::string Preferences();
// <$TMPDIR or /tmp>/<application name>-<uid>, meant to be private to the user (mode 0700).
std::string Temporary();
// $ZR_RESOURCES when set, else the Resources folder beside the executable, else the source tree's.
std::string Resources();
// The user's home folder ($HOME, else the password database).
std::string Home();
}
