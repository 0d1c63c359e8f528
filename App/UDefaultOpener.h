#pragma once
// Opening files as the desktop would on a double click, but in one request per application: each
// file's default application for its content type (the user's mimeapps.list, then the system's)
// is started once with all of its files, as a viewer shows a batch of exported pictures.
#include <string>
#include <vector>

// True when every file went to an application; a file without one, or a launch that failed, is
// logged and answers false (the others are still opened).
bool OpenWithDefaultApplications(const std::vector<std::string>& paths);
