#pragma once
// The runtime foundation's share of the application's start, in the order the rest relies on:
// the stream factory (which names the application's folders), the message catalogue (which may
// ask "Load Debug Keys?" before its texts are read), the application log, the debug key
// "AllowLowQuality" with value 1, the preferences with the camera preferences, and the holder of
// the seam crops of stitched captures (made once, deleted when the process exits). The
// user-interface service must be installed first; the objects live until the process ends.
constexpr const char* kApplicationLogName = "Zevrin Razar.log";
constexpr const char* kAllowLowQualityKey = "AllowLowQuality";

// Throws std::runtime_error when the user's folders cannot be had.
void StartFoundation();

// The application's whole-settings presets for the tools, which run without a capture flow: makes
// the global list (once) and loads it, so that the default preset can be had at once.
void StartPresets();
