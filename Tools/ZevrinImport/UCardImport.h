#pragma once
// The import of a card's captures, one file at a time, as the workflow's per-file import does
// it: each KVW capture becomes a VXF file in "<destination>/<yyyy-mm>.localized/Raw.localized/",
// its month from the file's modification date, with the folders' language files in place.
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

class CCamera;

// What the import of one capture did.
struct sCaptureOutcome {
    int32_t fResult = 0;            // 0 imported, else the failure's code
    std::string fPath;              // the VXF's path when imported
    std::string fText;              // the failure's text: the job's status text
    std::string fLogLine;           // the first log line the failure wrote
    double fSeconds = 0;
};

// Lines the log took since the last call: the first that is not a warning, else the first;
// empty when none was logged. Given the destination being written, its own search for the file
// that does not exist yet is skipped.
std::string TakeFirstNewLogLine(const std::string& destination = std::string());
// The catalogue's text of a key.
std::string CatalogueText(const char* key);

// What a card's manifest (as the capture generator writes it) says of one capture.
struct sExpected {
    int32_t fSensorType = 0;
    int32_t fEncoding = 0;
    std::string fByteOrder;
    std::string fOutcome;       // "imported", "imported-with-warning", "refused", "missing-calibration"
    int32_t fCode = 0;          // the code a refusal gives; 0 when any is accepted
    bool fHasCode = false;
};
// The manifest's captures by name; false with the reason when it cannot be read.
bool ReadManifest(const std::string& path, std::map<std::string, sExpected>& entries, std::string& why);
// Whether the manifest's outcome is an import.
bool ExpectsImport(const std::string& outcome);

// The ".KVW" files under the card's "DCIM" folder, searched recursively, in name order.
std::vector<std::string> FindCardCaptures(const std::string& card);

// The status text an import job posts for a result: "Missing calibration data" for -14, the
// cancel text for -2, the failure text for every other negative code; empty otherwise.
std::string ImportResultText(int32_t result);

// The year and month of a modification time in the local time zone.
void LocalYearMonth(time_t modified, int32_t& year, int32_t& month);

class CCardImporter {
public:
    // The camera converts the captures; with its task manager the raw data is written on the
    // writer thread.
    CCardImporter(CCamera* camera, std::string destination);

    // Imports one capture into the raw folder of its month; the VXF has its final name (or
    // nothing of it is left) when this returns.
    sCaptureOutcome ImportCapture(const std::string& source);

    // The raw folder of the month, made with its month folder and both folders' language files
    // when missing; empty when a folder cannot be made.
    std::string RawFolder(int32_t year, int32_t month);

    // "<base>.vxf" in the folder, or the first of "<base>_1.vxf", "<base>_2.vxf" ... not taken.
    static std::string DestinationName(const std::string& folder, const std::string& base);

private:
    int32_t ImportInto(const std::string& source, const std::string& destination, std::string& why);

    CCamera* fCamera;
    std::string fDestination;
    std::map<std::pair<int32_t, int32_t>, std::string> fRawFolders;
};
