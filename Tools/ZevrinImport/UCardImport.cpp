#include "UCardImport.h"

#include "UCamera.h"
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
constexpr const char* kRawFolderKey = "Locations#10";
constexpr const char* kRawFolderFallback = "Raw";
constexpr const char* kMissingCalibration = "Missing calibration data";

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
    std::string first, firstWarning;
    for (int32_t index = 0; gDebugManager && (index = gDebugManager->TakePendingEntry()) >= 0;) {
        const std::string line = gDebugManager->GetLogEntry(index);
        if (line.rfind("Missing localizable string", 0) == 0 || (passOver && passOver(line)))
            continue;       // a text the catalogue lacks is never what failed
        // "Warning!" or "Warning:" leads the text, or follows the class and method that logged.
        const bool warning = line.rfind("Warning", 0) == 0 || line.find(" - Warning!") != std::string::npos ||
                             line.find(" - Warning:") != std::string::npos;
        if (warning && firstWarning.empty())
            firstWarning = line;
        else if (!warning && first.empty())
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

std::vector<std::string> FindCardCaptures(const std::string& card, std::vector<sNotACapture>* others)
{
    std::vector<std::string> found;
    std::error_code error;
    const fs::path dcim = fs::path(card) / "DCIM";
    if (!fs::is_directory(dcim, error))
        return found;
    for (fs::recursive_directory_iterator it(dcim, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (!IsCaptureName(it->path()))
            continue;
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

bool IsInsideFolder(const std::string& path, const std::string& folder)
{
    std::error_code error;
    const fs::path inner = fs::weakly_canonical(fs::absolute(path, error), error);
    const fs::path outer = fs::weakly_canonical(fs::absolute(folder, error), error);
    if (outer.empty())
        return false;
    auto at = inner.begin();
    for (auto part = outer.begin(); part != outer.end(); ++part, ++at) {
        if (part->empty() && std::next(part) == outer.end())
            break;          // a trailing separator
        if (at == inner.end() || *at != *part)
            return false;
    }
    return true;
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

CCardImporter::CCardImporter(CCameraProxy* proxy, std::string destination)
    : fProxy(proxy), fDestination(std::move(destination))
{
}

std::string CCardImporter::RawFolder(int32_t year, int32_t month)
{
    const auto key = std::make_pair(year, month);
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
        LocalYearMonth(status.st_mtime, year, month);
        raw = RawFolder(year, month);
        if (raw.empty())
            outcome.fResult = -17;      // no destination document can be made
    }
    std::string destination;
    if (outcome.fResult == 0) {
        // The name is taken when the file is complete: "<base>.vxf", or the first free numbered
        // one when it (or an earlier numbered one) is taken by then.
        destination = raw + "/" + fs::path(source).stem().string() + ".vxf";
        outcome.fResult = ImportInto(source, destination, outcome.fPath);
    }
    if (outcome.fResult != 0) {
        outcome.fText = ImportResultText(outcome.fResult);
        // The new destination document looks for its file before the import writes it; every
        // import logs that, so it is never the failure's cause.
        const std::string missing =
            destination.empty() ? std::string() : "\"" + CFileSpec(destination.c_str()).GetPath() + "\": No such file";
        outcome.fLogLine = TakeFirstNewLogLine([&missing](const std::string& line) {
            return !missing.empty() && line.find(missing) != std::string::npos;
        });
    }
    outcome.fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

int32_t CCardImporter::ImportInto(const std::string& sourcePath, const std::string& destinationPath, std::string& written)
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
    CThumbnailHandlerMacNG browser;
    browser.SetCameraProxy(fProxy);
    std::vector<CFileSpec> imported;
    const int32_t result = browser.ImportFile(source.get(), nullptr, CFileSpec(destinationPath.c_str()), &imported,
                                              nullptr, nullptr, nullptr, nullptr, true);
    if (result == 0 && !imported.empty())
        written = imported.back().GetPath();
    return result;
}
