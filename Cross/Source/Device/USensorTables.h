#pragma once
// Two small services of the device layer that the rest of the system calls without a device:
// fixed tables of sensor geometry and sensitivity by sensor type, and the keywords of the
// service key file, with which service staff switch on special behaviour.
//
// The service key file is 8-bit text of at most 99,999 bytes; lines end with CR, LF or both and
// a NUL ends the text. A backslash directly before a line end joins the next line. A keyword
// line starts with its keyword in the first column (case matters). A definition line reads
// "@name@text"; in its text a backslash followed by "b" deletes the character produced just
// before. In a keyword line "@name@" stands for the text of the nearest definition of that
// name above the line; an at sign without such a definition stays as it is.
#include <cstddef>
#include <cstdint>
#include <vector>

// Sensor size in pixels by sensor type (3120 x 2060 for a type not listed). `normalMode` is set
// for a back in normal firmware mode, which reads the full 4096-pixel rows and columns of the
// sensor types 4 and 6; otherwise they give 4090.
int32_t SensorWidthForType(int32_t sensorType, bool normalMode = false);
int32_t SensorHeightForType(int32_t sensorType, bool normalMode = false);
// Mounting rotation of the sensor in degrees: 90 for the sensor types 4 and 6, else 0.
int32_t SensorRotationForType(int32_t sensorType, bool normalMode = false);
// The ISO at which the sensor's gains are 1. Type 12 depends on the back: 80 behind back type
// 50, else 50.
int32_t BaseIsoForType(int32_t sensorType, int32_t backType = 0);

// Files larger than this hold no keywords.
constexpr int32_t kMaxServiceKeyFileSize = 99999;

// Reads the service key file into a new buffer, or writes one. `path` null or empty names the
// service key file of the application-support folder (found in any letter case; a new one is
// called "Calibration.txt"); ":name" is a file of the application-support folder; when reading,
// ":../name" is a file of its parent folder; any other path is used as it is.
// Reading: false, with an empty buffer, for a file that does not open, is empty or is larger
// than kMaxServiceKeyFileSize bytes (`length` then holds the file's size, 0 when unknown).
// Otherwise the buffer holds the text with its continued lines joined, followed by at least
// 1000 zero bytes, and `length` the length of that text.
// Writing: writes the first `length` bytes of the buffer through a temporary file that then
// replaces the old one; false when that fails or `length` does not fit the buffer.
bool ReadServiceKeyFile(std::vector<char>& buffer, int32_t& length, bool write = false, const char* path = nullptr);

// Whether a line of the service key file starts with the keyword: followed by a blank, tab, line
// end or the end of the text, or by anything when `prefixOnly` is set. With a value buffer, the
// whole line (keyword included, definitions put in) is copied into it, NUL-terminated; a line
// that needs `capacity` characters or more does not count and the search goes on. An empty
// keyword is never found. The file is read for this call only.
bool ReadServiceKeyword(const char* keyword, char* value = nullptr, int32_t capacity = 0, const char* path = nullptr,
                        bool prefixOnly = false);

// The cursor form: keeps the text and the search position between calls, so that successive
// calls find successive lines with the keyword. When a search reaches the end of the text the
// text is released, and the next call reads the file again and starts from its beginning.
struct sServiceKeyCursor {
    std::vector<char> fText;
    int32_t fLength = 0;
    size_t fPosition = 0;
    bool fLoaded = false;
};
bool ReadServiceKeyword(sServiceKeyCursor& cursor, const char* keyword, char* value, int32_t capacity,
                        const char* path = nullptr, bool prefixOnly = false);

// Up to `count` numbers of the keyword's line (prefix matching, lines of up to 399 characters):
// the number read, -1 when the keyword is absent, 0 when `count` is 0 or less. A digit, "." or
// "e" starts a number, a "-" just before makes it negative; "." starts the fraction and "e" the
// exponent (a "-" just after makes it negative); any other character ends it. A number whose
// first digit directly follows the letters "USB" starts from 0.3, so that "USB2" reads 5.
int32_t ReadServiceNumbers(const char* keyword, double* values, int32_t count);

// The digits of the "CASTSHOT" line read as one decimal number, every other character skipped;
// 0 without the line.
int32_t CastShotNumber();
// Whether the service key file holds a line starting with "DUMPBACKDATA" or
// "NOFIRMWAREUPDATE".
bool DumpBackData();
bool NoFirmwareUpdate();
