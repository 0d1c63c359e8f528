#include "UCardImport.h"

#include "UCamera.h"
#include "UCaptureFolders.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UImageDescription.h"
#include "UKeyCoderMac.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UPreferencesMacNG.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"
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
constexpr const char* kRawFolderKey = "Locations#10";
constexpr const char* kRawFolderFallback = "Raw";
constexpr const char* kMissingCalibration = "Missing calibration data";

bool IsCaptureName(const fs::path& path)
{
    return path.extension() == ".KVW";
}

}   // namespace

// Lines logged since the last call: the first that is not a warning (every conversion may
// warn) and not the new destination document's search for its file, which does not exist until
// the import writes it (every import logs that); else the first warning; empty when none was
// logged.
std::string TakeFirstNewLogLine(const std::string& destination)
{
    const std::string missing = destination.empty() ? std::string() : "\"" + destination + "\": No such file";
    std::string first, firstWarning;
    for (int32_t index = 0; gDebugManager && (index = gDebugManager->TakePendingEntry()) >= 0;) {
        const std::string line = gDebugManager->GetLogEntry(index);
        if (line.rfind("Missing localizable string", 0) == 0)
            continue;       // a text the catalogue lacks is never what failed
        const bool warning = line.rfind("Warning", 0) == 0;
        if (warning && firstWarning.empty())
            firstWarning = line;
        else if (!warning && first.empty() && (missing.empty() || line.find(missing) == std::string::npos))
            first = line;
    }
    return first.empty() ? firstWarning : first;
}

std::string CatalogueText(const char* key)
{
    std::string text;
    GetCatalogueString(std::string(key), text);
    return text;
}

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
            e.fHasCode = entry->HasKey("ExpectedCode");
            entries[entry->GetString("Name")] = e;
        }
    } catch (const std::exception& error) {
        why = path + ": " + error.what();
        return false;
    }
    return true;
}

bool ExpectsImport(const std::string& outcome)
{
    return outcome == "imported" || outcome == "imported-with-warning";
}

std::vector<std::string> FindCardCaptures(const std::string& card)
{
    std::vector<std::string> found;
    std::error_code error;
    const fs::path dcim = fs::path(card) / "DCIM";
    if (!fs::is_directory(dcim, error))
        return found;
    for (fs::recursive_directory_iterator it(dcim, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && IsCaptureName(it->path()))
            found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        const std::string na = fs::path(a).filename().string(), nb = fs::path(b).filename().string();
        return na != nb ? na < nb : a < b;
    });
    return found;
}

std::string ImportResultText(int32_t result)
{
    if (result == kTransferMissingCalibration)
        return kMissingCalibration;
    if (result == kTransferCancelled)
        return CatalogueText("TaskMessage#3");
    if (result < 0)
        return CatalogueText("TaskMessage#6");
    return {};
}

void LocalYearMonth(time_t modified, int32_t& year, int32_t& month)
{
    struct tm when {};
    localtime_r(&modified, &when);
    year = when.tm_year + 1900;
    month = when.tm_mon + 1;
}

CCardImporter::CCardImporter(CCamera* camera, std::string destination)
    : fCamera(camera), fDestination(std::move(destination))
{
}

std::string CCardImporter::RawFolder(int32_t year, int32_t month)
{
    const auto key = std::make_pair(year, month);
    if (const auto found = fRawFolders.find(key); found != fRawFolders.end() && fs::is_directory(found->second))
        return found->second;
    const std::string monthFolder = fDestination + "/" + CanonicDateFolderName(year, month, true);
    const std::string hidden = monthFolder + "/.localized";
    if (!gStreamFactory || !gStreamFactory->EnsureFolder(CFileSpec(fDestination.c_str()), true) ||
        !gStreamFactory->EnsureFolder(CFileSpec(monthFolder.c_str()), true) ||
        !gStreamFactory->EnsureFolder(CFileSpec(hidden.c_str()), true)) {
        DebugLog("CCardImporter::RawFolder - cannot make %s", hidden.c_str());
        return {};
    }
    if (!WriteMonthFolderNameStrings(hidden, year, month, kFolderNameLanguages))
        DebugLog("CCardImporter::RawFolder - cannot write the names of %s", monthFolder.c_str());
    bool written = false;
    const std::string raw = MakeLocalizedFolder(monthFolder, kRawFolderKey, kRawFolderFallback, true, written);
    if (!fs::is_directory(raw))
        return {};
    fRawFolders[key] = raw;
    return raw;
}

std::string CCardImporter::DestinationName(const std::string& folder, const std::string& base)
{
    for (int32_t counter = 0;; ++counter) {
        const std::string candidate =
            folder + "/" + base + (counter > 0 ? "_" + std::to_string(counter) : std::string()) + ".vxf";
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error)))
            return candidate;
    }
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
        LocalYearMonth(status.st_mtime, year, month);
        raw = RawFolder(year, month);
        if (raw.empty())
            outcome.fResult = -17;      // no destination document can be made
    }
    std::string destination;
    if (outcome.fResult == 0) {
        destination = DestinationName(raw, fs::path(source).stem().string());
        std::string why;
        outcome.fResult = ImportInto(source, destination, why);
        if (outcome.fResult == 0)
            outcome.fPath = destination;
    }
    if (outcome.fResult != 0) {
        outcome.fText = ImportResultText(outcome.fResult);
        outcome.fLogLine = TakeFirstNewLogLine(destination.empty() ? destination
                                                                   : CFileSpec(destination.c_str()).GetPath());
    }
    outcome.fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

int32_t CCardImporter::ImportInto(const std::string& sourcePath, const std::string& destinationPath, std::string&)
{
    // The source read-only, as a raw document; one without raw data is a foreign image, which
    // this import does not take yet.
    auto source = std::make_unique<CRawImageFile>(CFileSpec(sourcePath.c_str(), CFileSpec::kAccessReadOnly), false, 0);
    if (source->IsOpenFailed() || !source->ContainsRawData()) {
        DebugLog("CCardImporter::ImportCapture - %s holds no raw data", sourcePath.c_str());
        return kTransferFailed;
    }

    // What the preparation logs (the new document finds no file yet) is no failure's: the
    // result line passes over it.
    CThumbnailHandler browser;
    browser.SetOwners(nullptr, fCamera);
    return browser.ImportFile(source.get(), nullptr, CFileSpec(destinationPath.c_str()), nullptr, nullptr, nullptr,
                              nullptr, nullptr, true);
}
