/*
 * Finds the captures of a card and imports them one at a time into the raw folder of each
 * capture's month, and offers the helpers for manifests, log lines and dates that go with it.
 * ImportCapture picks the folder, passes over a capture that is already there, and otherwise has
 * RunImportJob submit a job to the capture flow and poll it to its end. The task manager's
 * finished callback wakes that poll through a flag guarded by a mutex. The callback holds the
 * importer's address, so the importer must stay in place until its destructor clears it.
 */
#include "UCardImport.h"

#include "UCamera.h"
#include "UCaptureFlowMacNG.h"
#include "UColorSyncManagerNG.h"
#include "UImageDataMacNG.h"
#include "USetupHandler.h"
#include "UTaskContext.h"
#include "UTokenNameHandler.h"
#include "UCaptureFolders.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UImageDescription.h"
#include "UKeyCoderMac.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskManager.h"
#include "UTaskServerImport.h"
#include "UThumbnailHandlerMacNG.h"
#include "UX12Transfer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
// The export tool searches raw folders with the same key and fallback word; changing them here
// alone would make it miss what was imported.
constexpr const char* kRawFolderKey = "Locations#10";
constexpr const char* kRawFolderFallback = "Raw";

// The comparison is case-sensitive: "A.KVW" matches and "A.kvw" does not. A file named just ".KVW"
// has no extension by the path rules and does not match either.
bool IsCaptureName(const fs::path& path)
{
    return path.extension() == ".KVW";
}

}   // namespace

// Lines logged since the last call: the first that is not a warning (every conversion may
// warn), so the first failure, and not one `passOver` accepts; else the first warning; empty
// when none was logged.
std::string TakeFirstNewLogLine(const std::function<bool(const std::string&)>& passOver)
{
    std::vector<std::string> lines;
    // Taking an entry removes it from the pending ones, so a call whose result is dropped serves
    // to clear them. A negative index means none is left, and without a debug manager the list
    // stays empty.
    for (int32_t index = 0; gDebugManager && (index = gDebugManager->TakePendingEntry()) >= 0;)
        lines.push_back(gDebugManager->GetLogEntry(index));
    return FirstFailureLine(lines, passOver);
}

std::string CatalogueText(const char* key)
{
    std::string text;
    GetCatalogueString(std::string(key), text);
    return text;
}

// Returns false with the reason in `why`. A missing file and an empty one look alike here, as both
// give no bytes. Entries read before a decoding error stay in the map, so a caller should not use
// it after false.
bool ReadManifest(const std::string& path, std::map<std::string, sExpected>& entries, std::string& why)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        why = "cannot read " + path;
        return false;
    }
    try {
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        CKeyCoderMac manifest(stream, uint32_t(bytes.size()));
        for (const auto& entry : manifest.GetCoderArray("Captures")) {
            sExpected e;
            e.fSensorType = entry->GetInt("SensorType");
            e.fEncoding = entry->GetInt("Encoding");
            e.fByteOrder = entry->GetString("ByteOrder");
            e.fOutcome = entry->GetString("ExpectedOutcome");
            e.fCode = entry->GetInt("ExpectedCode");
            // Kept apart from the code itself, so that an entry without a code can be told from
            // one that expects 0.
            e.fHasCode = entry->HasKey("ExpectedCode");
            // The name is the key; when it occurs twice, the later entry replaces the earlier one.
            entries[entry->GetString("Name")] = e;
        }
    } catch (const std::exception& error) {
        why = path + ": " + error.what();
        return false;
    }
    return true;
}

// Just these two words mean success; any other word, an empty one included, counts as an expected
// refusal.
bool ExpectsImport(const std::string& outcome)
{
    return outcome == "imported" || outcome == "imported-with-warning";
}

// Returns an empty list when there is no DCIM folder. `others` may be null; otherwise it receives
// the entries that bear a capture's name but are no regular file, each with the reason.
std::vector<std::string> FindCardCaptures(const std::string& card, std::vector<sNotACapture>* others)
{
    std::vector<std::string> found;
    std::error_code error;
    const fs::path dcim = fs::path(card) / "DCIM";
    if (!fs::is_directory(dcim, error))
        return found;
    for (fs::recursive_directory_iterator it(dcim, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        // Skipping an entry does not stop the descent, so folders are still searched, even one
        // whose own name ends in ".KVW".
        if (!IsCaptureName(it->path()))
            continue;
        // A separate error variable, so that an entry whose state cannot be read does not end the
        // walk. The first status follows links and the second does not; together they tell a
        // dangling link from other entries.
        std::error_code kind;
        const fs::file_status target = it->status(kind), entry = it->symlink_status(kind);
        if (fs::is_regular_file(target)) {
            found.push_back(it->path().string());
            continue;
        }
        // Never opened: a FIFO would hold the import, a device would feed it without end.
        const char* why = fs::is_symlink(entry) && !fs::exists(target)  ? "it is a link to nothing"
                          : fs::is_directory(target)                    ? "it is a folder"
                          : fs::is_fifo(target)                         ? "it is a FIFO"
                          : fs::is_block_file(target) || fs::is_character_file(target) ? "it is a device"
                          : fs::is_socket(target)                       ? "it is a socket"
                                                                        : "it is no regular file";
        if (others)
            others->push_back({it->path().string(), why});
    }
    // Shared by both lists. Cards can repeat a name in several folders, as in 100/A.KVW and
    // 101/A.KVW; the full path settles those.
    const auto byName = [](const std::string& a, const std::string& b) {
        const std::string na = fs::path(a).filename().string(), nb = fs::path(b).filename().string();
        return na != nb ? na < nb : a < b;
    };
    std::sort(found.begin(), found.end(), byName);
    if (others)
        std::sort(others->begin(), others->end(),
                  [&](const sNotACapture& a, const sNotACapture& b) { return byName(a.fPath, b.fPath); });
    return found;
}

// Compares whole path components, not characters, so "/card2/x" is not inside "/card". A folder
// counts as inside itself.
bool IsInsideFolder(const std::string& path, const std::string& folder)
{
    std::error_code error;
    // Links and ".." are resolved as far as the path exists, so a destination that is yet to be
    // made can be tested too.
    const fs::path inner = fs::weakly_canonical(fs::absolute(path, error), error);
    const fs::path outer = fs::weakly_canonical(fs::absolute(folder, error), error);
    // An empty path means it could not be resolved. Without this test the loop below would compare
    // nothing and report every path as inside.
    if (outer.empty())
        return false;
    auto at = inner.begin();
    for (auto part = outer.begin(); part != outer.end(); ++part, ++at) {
        // "/card/" splits into "/", "card" and an empty part; comparing that last one with "DCIM"
        // of "/card/DCIM" would wrongly fail.
        if (part->empty() && std::next(part) == outer.end())
            break;          // a trailing separator
        if (at == inner.end() || *at != *part)
            return false;
    }
    return true;
}

std::string ImportResultText(int32_t result)
{
    return CTaskServerImport::ResultText(result);
}

// Uses the local time zone, so a capture made around midnight at a month's end can fall in another
// month elsewhere. The fields count from 1900 and from 0: 124 and 0 give 2024 and 1.
void LocalYearMonth(time_t modified, int32_t& year, int32_t& month)
{
    struct tm when {};
    localtime_r(&modified, &when);
    year = when.tm_year + 1900;
    month = when.tm_mon + 1;
}

// The flow, browser model and image data of an importer that was given only a camera.
struct CCardImporter::sRoad {
    // The flow is declared last because it is given pointers to the image data and the browser
    // model, and the image data one to the colors.
    CColorSyncManagerNG fColors;
    CImageDataMacNG fImageData;
    CThumbnailHandlerMacNG fBrowser;
    std::unique_ptr<CCaptureFlowMacNG> fFlow;

    explicit sRoad(CCameraProxy* proxy)
    {
        fImageData.SetColorManager(&fColors, false);
        fFlow = std::make_unique<CCaptureFlowMacNG>(nullptr, nullptr, nullptr, nullptr, nullptr, &fImageData, nullptr,
                                                    proxy, &fBrowser);
        // Flow and browser model refer to each other; the browser model gets its pointer
        // afterwards, as the flow needs the browser model's address to be built.
        fBrowser.SetCaptureFlow(fFlow.get());
        fBrowser.SetCameraProxy(proxy);
    }
    ~sRoad()
    {
        fFlow.reset();      // its servers end before the browser model goes
        // The browser model is destroyed after this body and must not keep a pointer to the flow
        // that is already gone.
        fBrowser.SetCaptureFlow(nullptr);
    }
};

// The flow stays the caller's and must outlive the importer, whose destructor still uses it. A
// null flow is accepted here; an import then ends with kTransferFailed.
CCardImporter::CCardImporter(CCaptureFlow* flow, std::string destination)
    : fFlow(flow), fDestination(std::move(destination))
{
    if (CTaskManager* tasks = fFlow ? fFlow->GetTaskManager() : nullptr)
        tasks->SetFinishedCallback(&CCardImporter::JobEnded, this);
}

// Builds and owns its own flow. The initializer of fFlow reads fRoad, so the class must declare
// fRoad before fFlow.
CCardImporter::CCardImporter(CCameraProxy* proxy, std::string destination)
    : fRoad(std::make_unique<sRoad>(proxy)), fFlow(fRoad->fFlow.get()), fDestination(std::move(destination))
{
    if (CTaskManager* tasks = fFlow->GetTaskManager())
        tasks->SetFinishedCallback(&CCardImporter::JobEnded, this);
}

CCardImporter::~CCardImporter()
{
    // Runs before the members are destroyed, so that a job ending later does not call into a dead
    // importer.
    if (CTaskManager* tasks = fFlow ? fFlow->GetTaskManager() : nullptr)
        tasks->SetFinishedCallback(nullptr, nullptr);
}

void CCardImporter::JobEnded(void* importer)
{
    auto* self = static_cast<CCardImporter*>(importer);
    {
        // Set under the lock: otherwise an end that falls between the waiter's check of the flag
        // and its sleep would be missed until the tick runs out.
        std::lock_guard<std::mutex> lock(self->fWakeLock);
        self->fJobEnded = true;
    }
    self->fWake.notify_all();
}

void CCardImporter::WaitForTick()
{
    std::unique_lock<std::mutex> lock(fWakeLock);
    // A job that ended before this call has left the flag set, so the wait returns at once. The
    // flag is then cleared for the next round, also after a plain timeout.
    fWake.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds), [this] { return fJobEnded; });
    fJobEnded = false;
}

std::string CCardImporter::RawFolder(int32_t year, int32_t month)
{
    const auto key = std::make_pair(year, month);
    // The remembered folder is checked on disk again, since it may have been removed between two
    // captures; it is then made anew below.
    if (const auto found = fRawFolders.find(key); found != fRawFolders.end() && fs::is_directory(found->second))
        return found->second;
    if (!gStreamFactory || !gStreamFactory->EnsureFolder(CFileSpec(fDestination.c_str()), true)) {
        DebugLog("CCardImporter::RawFolder - cannot make %s", fDestination.c_str());
        return {};
    }
    const std::string monthFolder = MonthFolderPath(fDestination, year, month, true);
    if (!fs::is_directory(monthFolder + "/.localized")) {
        DebugLog("CCardImporter::RawFolder - cannot make %s/.localized", monthFolder.c_str());
        return {};
    }
    const std::string raw = LocalizedSubfolderPath(monthFolder, kRawFolderKey, kRawFolderFallback, true);
    if (!fs::is_directory(raw))
        return {};
    // Remembered only after every step succeeded, so a failure is tried again with the next
    // capture of that month.
    fRawFolders[key] = raw;
    return raw;
}

sCaptureOutcome CCardImporter::ImportCapture(const std::string& source)
{
    const auto start = std::chrono::steady_clock::now();
    sCaptureOutcome outcome;
    TakeFirstNewLogLine();      // what earlier captures logged is theirs

    struct stat status {};
    std::string raw;
    if (stat(source.c_str(), &status) != 0) {
        DebugLog("CCardImporter::ImportCapture - cannot read %s", source.c_str());
        outcome.fResult = kTransferFailed;
    } else {
        int32_t year = 0, month = 0;
        // The month comes from the file's modification date, not from anything inside the capture.
        LocalYearMonth(status.st_mtime, year, month);
        raw = RawFolder(year, month);
        if (raw.empty())
            outcome.fResult = -17;      // no destination document can be made
    }
    if (outcome.fResult == 0) {
        // A run that was interrupted left the captures it completed under their names: those
        // that hold this capture are not converted again.
        const std::string named = raw + "/" + fs::path(source).stem().string() + ".vxf";
        CThumbnailHandler* browser = fFlow ? fFlow->GetThumbnailHandler() : nullptr;
        std::error_code error;
        if (browser && fs::is_regular_file(named, error)) {
            CRawImageFile capture(CFileSpec(source.c_str(), CFileSpec::kAccessReadOnly), false, 0);
            // 0 stands for no usable ID, as when the source cannot be opened, and does not count
            // as a match. A file of the same name with another ID is a different capture, so the
            // import goes ahead.
            const uint64_t id = capture.IsOpenFailed() ? 0 : capture.GetImageUniqueID();
            if (id != 0 && browser->GetImageIDOfFile(CFileSpec(named.c_str(), CFileSpec::kAccessReadOnly)) == id) {
                outcome.fAlreadyImported = true;
                outcome.fPath = named;
            }
        }
        if (!outcome.fAlreadyImported)
            RunImportJob(source, raw, outcome);
    }
    if (outcome.fResult != 0) {
        if (outcome.fText.empty())
            outcome.fText = ImportResultText(outcome.fResult);
        // The new destination document looks for its file before the import writes it; every
        // import logs that, so it is never the failure's cause.
        outcome.fLogLine = TakeFirstNewLogLine(
            [](const std::string& line) { return line.find("\": No such file") != std::string::npos; });
    }
    outcome.fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

// Submits one import and blocks until its job has ended, leaving result, text and path in
// `outcome`. An early return leaves the text empty, and ImportCapture then fills it in from the
// result.
void CCardImporter::RunImportJob(const std::string& source, const std::string& folder, sCaptureOutcome& outcome)
{
    CTaskManager* tasks = fFlow ? fFlow->GetTaskManager() : nullptr;
    if (!tasks) {
        outcome.fResult = kTransferFailed;
        return;
    }
    // The name is the capture's own; the transfer takes the first free numbered one when another
    // file has it by the time the VXF is whole.
    auto names = std::make_unique<CExportNameHandler>();
    const std::string key = names->GetTokenKey(CTokenNameHandler::eTokenFullRawName);
    names->fPattern = {key.empty() ? fs::path(source).stem().string() : key};
    auto setting = std::make_unique<CHistoryEntry>();
    // When the setting cannot be read, a fresh entry replaces the one the failed call may have
    // partly filled.
    if (gSetupHandler && gSetupHandler->GetSetting(fFlow->GetImportSettingId(true), *setting) != 0)
        setting = std::make_unique<CHistoryEntry>();
    // The job is recognized by its ID: the highest import ID is taken before and after submitting.
    // With 7 before and 8 after, the job is 8; still 7 means nothing was submitted. This relies on
    // IDs that grow and on no other import being submitted in between.
    int32_t before = 0;
    for (CTask* job : tasks->GetJobsOfKind(kServerKindImport, false))
        before = std::max(before, job->GetId());
    fFlow->Import({CFileSpec(source.c_str(), CFileSpec::kAccessReadOnly)}, CFileSpec(folder.c_str()), std::move(names),
                  std::move(setting), nullptr, -1);
    int32_t id = 0;
    for (CTask* job : tasks->GetJobsOfKind(kServerKindImport, false))
        id = std::max(id, job->GetId());
    if (id <= before) {
        DebugLog("CCardImporter::ImportCapture - the import of %s was not submitted", source.c_str());
        outcome.fResult = kTransferFailed;
        return;
    }
    // The main loop: poll, look at the job, and sleep until the next tick or until a job's end
    // wakes it.
    CTask* job = nullptr;
    for (;;) {
        fFlow->Poll();
        // Looked up again after each poll instead of keeping the pointer, as the job may have
        // gone; that counts as a failed transfer.
        job = tasks->FindTask(id);
        if (!job || job->GetState() >= kTaskDone)
            break;
        WaitForTick();
    }
    if (!job) {
        outcome.fResult = kTransferFailed;
        return;
    }
    const auto* context = dynamic_cast<const CTaskContextImport*>(job->GetContext());
    // Takes the low 16 bits as a signed number, so 65519 would read as -17.
    outcome.fResult = int16_t(job->GetResult());
    // The loop also stops at states beyond kTaskDone; a job that ended in one of those is no
    // success even with a result of 0.
    if (outcome.fResult == 0 && job->GetState() != kTaskDone)
        outcome.fResult = kTransferFailed;
    // The tool prints the word of the result and the first line logged beside it; the job's
    // text, which is that line for a failure, would say it twice.
    outcome.fText = ImportResultText(outcome.fResult);
    // Success needs a written file to show for it; of several, the last is reported.
    if (outcome.fResult == 0 && context && !context->fWrittenFiles.empty())
        outcome.fPath = context->fWrittenFiles.back().GetPath();
    else if (outcome.fResult == 0)
        outcome.fResult = kTransferFailed;
    // Comes last, because `job` and `context` must not be used once the job is removed.
    tasks->RemoveJob(id);
}
