#pragma once
// The export of captures with the application's four export presets, one file and preset at a
// time, as the front end's export task does it: the preset's folder in the capture's month
// folder, one export of the file through the browser model (which names it and chooses the
// setting to render) and the main loop's poll until its job's result.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCamera;
class CCameraImage;
class CCaptureFlow;
class CColorManager;
class CExportNameHandler;
class CTaskManager;
class CThumbnailHandler;

// The export presets by their index, as the user default "Export Preset" numbers them.
enum eExportPreset : int32_t {
    kExportDNG = 0,
    kExportFullSize = 1,
    kExportHalfSize = 2,
    kExportFastPreview = 3,
};

// "dng", "full", "half" or "preview"; the index of such a word, -1 for any other.
const char* ExportPresetWord(int32_t preset);
int32_t ExportPresetFromWord(const std::string& word);

// What one export did.
struct sExportOutcome {
    int32_t fResult = 0;            // 0 written, else the job's result (or -1 before a job ran)
    std::string fPath;              // the written file, when written
    std::string fText;              // the failure's text (the job's status text, in English)
    std::string fLogLine;           // the first log line the failure wrote
    int32_t fWidth = 0;             // the written image's size: a JPEG's frame, a DNG's crop
    int32_t fHeight = 0;
    double fSeconds = 0;
};

// The application's start, in its order: the foundation, then the engine (the image data, the
// camera without a device, the browser model, the direct proxy, the capture flow with its task
// manager, every job server and the caches, the global setup handler and default setting).
// Ended in reverse order, the lens caches freed. One per process.
class CExportApplication {
public:
    // Throws std::runtime_error when the foundation cannot start.
    CExportApplication();
    ~CExportApplication();
    CExportApplication(const CExportApplication&) = delete;
    CExportApplication& operator=(const CExportApplication&) = delete;

    CCaptureFlow* GetCaptureFlow() const;
    CTaskManager* GetTaskManager() const;
    CCamera* GetCamera() const;
    // Sleeps until the main loop's next tick (0.3 s) or until a job has ended, whichever comes
    // first.
    void WaitForTick();

private:
    struct sParts;
    std::unique_ptr<sParts> fParts;
};

class CCaptureExporter {
public:
    // Exports into month folders under `destination` (made when missing).
    CCaptureExporter(CExportApplication& application, std::string destination);
    ~CCaptureExporter();

    // Exports one VXF or KVW file with one preset into
    // "<destination>/<yyyy-mm>.localized/<preset folder>.localized/<name>.dng|.jpg": the month
    // is that of the month folder a VXF sits in, else of the file's modification date. Returns
    // when the job has ended; nothing is left under the final name unless it was written whole.
    sExportOutcome ExportFile(const std::string& source, int32_t preset);

    // The preset's folder in the month folder, made with the month folder and both folders'
    // language files when missing; empty when a folder cannot be made.
    std::string PresetFolder(int32_t year, int32_t month, int32_t preset);

    // The preset's folder name without ".localized" (the English text of its key).
    static std::string PresetFolderName(int32_t preset);

    // The main loop's tick: the job's state is polled this often, and at once when a job ends.
    static constexpr int32_t kPollMilliseconds = 300;

    // Shadow fill and clarity, with exposure applied, over the setting of every export of an
    // imported file when either is not 0 (the benchmarks compare exports with and without local
    // contrast); such an export renders the flow's image data, given the file's setting.
    int32_t fShadowFill = 0;
    int32_t fClarity = 0;

private:
    CExportApplication& fApplication;
    std::string fDestination;
    std::unique_ptr<CExportNameHandler> fNames;
};

// Year and month of the month folder "<yyyy-mm>.localized" that holds `path`'s parent folder
// (as a VXF in "<month>/Raw.localized/"); false when there is none.
bool MonthOfCaptureFolder(const std::string& path, int32_t& year, int32_t& month);
