#pragma once
// Every test of this area runs with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR pointing
// into one fresh folder, removed at the end, and with the stream factory made for them.
#include <string>

// The fresh folder.
const std::string& TestRoot();
// Points the variables at the test's folders again and makes the stream factory anew.
void UseTestHome();
// Deletes what the foundation's start made (the preferences, the camera preferences, the message
// catalogue) and forgets the user-interface service, so that the next test starts it afresh.
void EndFoundation();
// A new empty folder below the test root.
std::string NewScratchFolder();

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// The text as a localised strings file holds it: UTF-16 little-endian after its mark.
std::string StringsFileBytes(const std::u16string& text);
