#pragma once
// The import of a card's captures as the application does it: one import job per capture on the
// capture flow's import server, driven by the flow's poll. Each KVW capture becomes a VXF file in
// "<destination>/<yyyy-mm>.localized/Raw.localized/", its month from the file's modification
// date, with the folders' language files in place.
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CCameraProxy;
class CCaptureFlow;

// What the import of one capture did.
struct sCaptureOutcome {
    int32_t fResult = 0;            // 0 imported, else the failure's code
    std::string fPath;              // the VXF's path when imported
    std::string fText;              // the failure's text: the job's status text
    std::string fLogLine;           // the first log line the failure wrote
    double fSeconds = 0;
    bool fAlreadyImported = false;  // the VXF under its name holds this capture: not converted again
};

// Lines the log took since the last call: the first that is not a warning, else the first;
// empty when none was logged. Lines `passOver` answers true for are never taken.
std::string TakeFirstNewLogLine(const std::function<bool(const std::string&)>& passOver = {});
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

// An entry named as a capture that is no file a capture can be read from, and why.
struct sNotACapture {
    std::string fPath;
    std::string fWhy;       // "it is a FIFO", "it is a folder", "it is a link to nothing" ...
};
// The ".KVW" files under the card's "DCIM" folder, searched recursively, in name order; the
// entries of such a name that are no regular file (nor a link to one) go to `others`, never
// opened.
std::vector<std::string> FindCardCaptures(const std::string& card, std::vector<sNotACapture>* others = nullptr);

// Whether the path is the folder or lies inside it, links resolved as far as they exist.
bool IsInsideFolder(const std::string& path, const std::string& folder);

// The status text an import job posts for a result: "Missing calibration data" for -14, the
// cancel text for -2, the failure text for every other negative code; empty otherwise.
std::string ImportResultText(int32_t result);

// The year and month of a modification time in the local time zone.
void LocalYearMonth(time_t modified, int32_t& year, int32_t& month);

class CCardImporter {
public:
    // Milliseconds between two polls of the flow, as the application's main loop.
    static constexpr int32_t kPollMilliseconds = 300;

    // Imports through the flow's import server (the flow stays the caller's).
    CCardImporter(CCaptureFlow* flow, std::string destination);
    // Imports through a flow of its own over the proxy's camera, for callers without one; with
    // the camera's task manager the raw data is written on the writer thread.
    CCardImporter(CCameraProxy* proxy, std::string destination);
    ~CCardImporter();
    CCardImporter(const CCardImporter&) = delete;
    CCardImporter& operator=(const CCardImporter&) = delete;

    // Imports one capture into the raw folder of its month as "<name>.vxf", or "<name>_1.vxf",
    // "<name>_2.vxf" ... when that is taken by another capture; a VXF under its name that holds
    // this capture (its image unique id) is reported as already imported and not converted
    // again. The VXF has its final name (or nothing of it is left) when this returns. Files
    // already there are never replaced or removed.
    sCaptureOutcome ImportCapture(const std::string& source);

    // The raw folder of the month, made with its month folder and both folders' language files
    // when missing; empty when a folder cannot be made.
    std::string RawFolder(int32_t year, int32_t month);

    // The flow the imports run through.
    CCaptureFlow* GetFlow() const { return fFlow; }

private:
    struct sRoad;
    // One import job of the capture into the folder, polled to its end.
    void RunImportJob(const std::string& source, const std::string& folder, sCaptureOutcome& outcome);
    // Sleeps until the next poll or until a job has ended.
    void WaitForTick();
    static void JobEnded(void* importer);

    std::unique_ptr<sRoad> fRoad;   // the flow of its own, when it made one
    CCaptureFlow* fFlow;
    std::string fDestination;
    std::map<std::pair<int32_t, int32_t>, std::string> fRawFolders;
    std::mutex fWakeLock;
    std::condition_variable fWake;
    bool fJobEnded = false;
};
