#pragma once
// Where this platform keeps the application's folders: the XDG base directories for support data
// and preferences, a private folder for temporary files, and the resources shipped beside the
// program. Only EnsureTemporary creates a folder.
#include <string>

namespace XdgFolders {
// $XDG_DATA_HOME/<application name>, XDG_DATA_HOME defaulting to ~/.local/share.
std::string ApplicationSupport();
// $XDG_DATA_HOME itself, defaulting to ~/.local/share: the folder the support folder lives in.
std::string DataHome();
// $XDG_CONFIG_HOME, defaulting to ~/.config.
std::string Preferences();
// <$TMPDIR or /tmp>/<application name>-<uid>, meant to be private to the user (mode 0700).
std::string Temporary();
// Temporary(), made with mode 0700 when missing. Empty, with a log line, when it cannot be made
// or when what stands there is not a folder of this user (a link or someone else's folder
// planted in a shared temporary folder would let others read or replace our files).
std::string EnsureTemporary();
// $ZR_RESOURCES when set, else the Resources folder beside the executable, else the installed
// resources (<prefix>/share/zevrin-razar seen from <prefix>/bin), else the source tree's.
std::string Resources();
// The user's home folder ($HOME, else the password database).
std::string Home();
// The user's pictures folder: XDG_PICTURES_DIR of the user-dirs.dirs file in the preferences
// folder, else ~/Pictures. It may not exist yet.
std::string Pictures();
}
