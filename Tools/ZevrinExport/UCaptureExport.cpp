#include "UCaptureExport.h"

#include "UApplicationStart.h"
#include "UCameraImage.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UCaptureFolders.h"
#include "UCardImport.h"
#include "UColorSyncManagerNG.h"
#include "UCorrectChromaticAberration.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UOutputPreset.h"
#include "URawImageFile.h"
#include "USetupHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTokenNameHandler.h"
#include "UUserInterfaceHeadless.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The folder key and its English fall-back of each preset, by index.
struct sPresetFolder {
    const char* fWord;
    const char* fKey;
    const char* fFallback;
};
constexpr sPresetFolder kPresetFolders[] = {
    {"dng", "FactoryPresetName#5", "DNG"},
    {"full", "FactoryPresetName#7", "JPEG Full Size"},
    {"half", "FactoryPresetName#8", "JPEG Medium Size"},
    {"preview", "FactoryPresetName#6", "JPEG Fast Preview"},
};

const sPresetFolder& FolderOf(int32_t preset)
{
    // Any other index is the fast preview, as the front end's menu treats it.
    return kPresetFolders[preset >= 0 && preset < 3 ? preset : 3];
}

// The frame size of a JPEG file: its first start-of-frame marker.
bool JpegSize(const std::string& path, int32_t& width, int32_t& height)
{
    std::ifstream in(path, std::ios::binary);
    auto byte = [&in] { return in.get(); };
    if (byte() != 0xFF || byte() != 0xD8)
        return false;
    while (in) {
        int marker = byte();
        if (marker != 0xFF)
            return false;
        while ((marker = byte()) == 0xFF) {
        }
        if (marker < 0 || marker == 0xD9 || marker == 0xDA)
            return false;
        const int length = (byte() << 8) | byte();
        if (length < 2)
            return false;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            byte();   // precision
            height = (byte() << 8) | byte();
            width = (byte() << 8) | byte();
            return bool(in);
        }
        in.seekg(length - 2, std::ios::cur);
    }
    return false;
}

// The size of a DNG's main image: its default crop when given in whole pixels, else the image.
bool DngSize(const std::string& path, int32_t& width, int32_t& height)
{
    std::unique_ptr<CStream> stream(
        gStreamFactory ? gStreamFactory->OpenStream(CFileSpec(path.c_str(), CFileSpec::kAccessReadOnly)) : nullptr);
    if (!stream)
        return false;
    CImageFileDirectory tree(stream.get(), true, false);
    if (!tree.IsValid())
        return false;
    std::vector<CImageFileDirectory*> directories{&tree};
    for (uint32_t i = 0; i < tree.GetSubIFDListSize(); ++i)
        directories.push_back(tree.GetSubIFD(i));
    for (CImageFileDirectory* directory : directories) {
        if (!directory || directory->GetNewSubfileType() != 0)
            continue;
        width = int32_t(directory->GetWidth());
        height = int32_t(directory->GetHeight());
        uint32_t count = 0;
        uint16_t type = 0;
        if (type = directory->GetTagType(50720); type == 3) {
            uint16_t values[2] = {};
            if (directory->GetTagValues(50720, count, type, sizeof values, values, false) == 2)
                width = values[0], height = values[1];
        } else if (type == 4) {
            uint32_t values[2] = {};
            if (directory->GetTagValues(50720, count, type, sizeof values, values, false) == 2)
                width = int32_t(values[0]), height = int32_t(values[1]);
        }
        return width > 0 && height > 0;
    }
    return false;
}

}   // namespace

const char* ExportPresetWord(int32_t preset)
{
    return FolderOf(preset).fWord;
}

int32_t ExportPresetFromWord(const std::string& word)
{
    for (int32_t i = 0; i < 4; ++i)
        if (word == kPresetFolders[i].fWord)
            return i;
    return -1;
}

bool MonthOfCaptureFolder(const std::string& path, int32_t& year, int32_t& month)
{
    const std::string name = fs::path(path).parent_path().parent_path().filename().string();
    int consumed = 0;
    if (std::sscanf(name.c_str(), "%4d-%2d.localized%n", &year, &month, &consumed) != 2 ||
        consumed != int(name.size()) || month < 1 || month > 12)
        return false;
    return true;
}

// ---- The application's start ----

struct CExportApplication::sParts {
    CUserInterfaceHeadless fUserInterface{false};
    sEngine fEngine;

    // The main loop's wake-up: a job's end (posted from its server's thread) or the next tick.
    std::mutex fWakeLock;
    std::condition_variable fWake;
    bool fJobEnded = false;
    static void JobEnded(void* parts)
    {
        auto* p = static_cast<sParts*>(parts);
        {
            std::lock_guard<std::mutex> lock(p->fWakeLock);
            p->fJobEnded = true;
        }
        p->fWake.notify_all();
    }
};

CExportApplication::CExportApplication() : fParts(std::make_unique<sParts>())
{
    sParts& p = *fParts;
    if (!gUserInterface)
        gUserInterface = &p.fUserInterface;
    StartFoundation();
    p.fEngine = StartEngine(nullptr, nullptr, &sParts::JobEnded, &p);
    if (p.fEngine.fCaptureFlow->GetTaskManager()->GetServersOfKind(kServerKindSaveFromKv).empty()) {
        StopEngine(p.fEngine);
        throw std::runtime_error("the export server did not start");
    }
}

CExportApplication::~CExportApplication()
{
    sParts& p = *fParts;
    StopEngine(p.fEngine);
    if (gUserInterface == &p.fUserInterface)
        gUserInterface = nullptr;
}

CCaptureFlow* CExportApplication::GetCaptureFlow() const
{
    return fParts->fEngine.fCaptureFlow;
}

CTaskManager* CExportApplication::GetTaskManager() const
{
    return fParts->fEngine.fCaptureFlow->GetTaskManager();
}

CCamera* CExportApplication::GetCamera() const
{
    return fParts->fEngine.fCamera;
}

void CExportApplication::WaitForTick()
{
    sParts& p = *fParts;
    std::unique_lock<std::mutex> lock(p.fWakeLock);
    p.fWake.wait_for(lock, std::chrono::milliseconds(CCaptureExporter::kPollMilliseconds), [&p] { return p.fJobEnded; });
    p.fJobEnded = false;
}

// ---- The exports ----

std::string CCaptureExporter::PresetFolderName(int32_t preset)
{
    const sPresetFolder& folder = FolderOf(preset);
    return CanonicFolderName(folder.fKey, folder.fFallback, false);
}

CCaptureExporter::CCaptureExporter(CExportApplication& application, std::string destination)
    : fApplication(application), fDestination(std::move(destination)), fNames(std::make_unique<CExportNameHandler>())
{
    fNames->fPattern = {"Full Raw Name"};
    fNames->fCustomDateFormat = "YYYY-MM-DD hh.mm.ss";
}

CCaptureExporter::~CCaptureExporter() = default;

std::string CCaptureExporter::PresetFolder(int32_t year, int32_t month, int32_t preset)
{
    if (!gStreamFactory || !gStreamFactory->EnsureFolder(CFileSpec(fDestination.c_str()), true)) {
        DebugLog("CCaptureExporter::PresetFolder - cannot make %s", fDestination.c_str());
        return {};
    }
    const std::string monthFolder = MonthFolderPath(fDestination, year, month, true);
    if (!fs::is_directory(monthFolder)) {
        DebugLog("CCaptureExporter::PresetFolder - cannot make %s", monthFolder.c_str());
        return {};
    }
    const sPresetFolder& folder = FolderOf(preset);
    const std::string path = LocalizedSubfolderPath(monthFolder, folder.fKey, folder.fFallback, true);
    return fs::is_directory(path) ? path : std::string();
}

sExportOutcome CCaptureExporter::ExportFile(const std::string& sourcePath, int32_t presetIndex)
{
    const auto start = std::chrono::steady_clock::now();
    sExportOutcome outcome;
    TakeFirstNewLogLine();      // what earlier exports logged is theirs
    const auto finish = [&](sExportOutcome& o) -> sExportOutcome& {
        if (o.fResult != 0) {
            if (o.fText.empty())
                o.fText = CatalogueText("TaskMessage#6");
            // A card's capture is converted into a temporary file first, whose name is claimed
            // with an empty placeholder that the new document finds empty (or, claimed by
            // another process, not at all) before the conversion fills it: no failure's cause.
            o.fLogLine = TakeFirstNewLogLine([](const std::string& line) {
                return line.find("Zevrin_tempImport_") != std::string::npos &&
                       (line.find("No such file") != std::string::npos || line.find("\" is empty") != std::string::npos);
            });
        }
        o.fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return o;
    };
    static const std::vector<COutputPreset> presets = MakeExportPresets();
    const COutputPreset& preset = presets[size_t(presetIndex >= 0 && presetIndex < 3 ? presetIndex : 3)];
    CCaptureFlow* flow = fApplication.GetCaptureFlow();
    CTaskManager* tasks = fApplication.GetTaskManager();

    // The month folder: that of the capture folder a VXF sits in, else the month of the file's
    // modification date, as for the card's captures.
    int32_t year = 0, month = 0;
    struct stat status {};
    if (stat(sourcePath.c_str(), &status) != 0) {
        DebugLog("CCaptureExporter::ExportFile - cannot read %s", sourcePath.c_str());
        outcome.fResult = -1;
        return finish(outcome);
    }
    if (!MonthOfCaptureFolder(sourcePath, year, month))
        LocalYearMonth(status.st_mtime, year, month);
    const std::string folder = PresetFolder(year, month, presetIndex);
    if (folder.empty()) {
        outcome.fResult = -1;
        return finish(outcome);
    }

    // The document, as the export task opens it: read and write, kind 0. The browser model holds
    // the documents of the files being exported, as the application's does for the folder it shows.
    const CFileSpec sourceSpec(sourcePath.c_str());
    CThumbnailHandler* browser = flow->GetThumbnailHandler();
    if (browser && !browser->FindFile(sourceSpec, true)) {
        CRawImageFile opened(sourceSpec, false, 0);
        bool rawData = false;
        {
            CRawImageFile::CTempOpen open(&opened, true);
            rawData = !open.Failed() && opened.ContainsRawData();
        }
        if (!rawData) {
            DebugLog("CCaptureExporter::ExportFile - %s holds no raw data", sourcePath.c_str());
            outcome.fResult = -1;
            return finish(outcome);
        }
        browser->AddFileFromSpec(sourceSpec, opened.GetFileDate(), opened.GetCaptureDate());
    }
    CRawImageFile* document = browser ? browser->FindFile(sourceSpec, true) : nullptr;
    if (!document) {
        DebugLog("CCaptureExporter::ExportFile - %s cannot be opened", sourcePath.c_str());
        outcome.fResult = -1;
        return finish(outcome);
    }

    // The benchmarks' local contrast: the export renders the image data's adjustments, which are
    // the file's own with shadow fill and clarity applied.
    const bool localContrast = (fShadowFill != 0 || fClarity != 0) && document->GetKind() == kRawDocumentFile;
    if (localContrast) {
        document->Reload();
        CImageData* imageData = flow->GetImageData();
        CImageSetting* current = document->CurrentSetting();
        if (!imageData || !current || !imageData->GetImageCorrection() || !imageData->GetImageDescription()) {
            DebugLog("CCaptureExporter::ExportFile - %s has no setting to render", sourcePath.c_str());
            outcome.fResult = -1;
            return finish(outcome);
        }
        imageData->ApplySetting(*current);
        imageData->GetImageCorrection()->SetApplyEV(true);
        imageData->GetImageCorrection()->SetShadowFill(fShadowFill);
        imageData->GetImageCorrection()->SetClarity(fClarity);
    }

    // One export through the browser model, as the front end's export task makes it: the name
    // from the name handler, the setting to render, and a job whose writer gives the file its
    // final name only when it is whole.
    CDateTime now = flow->GetCurrentDateTime();
    int32_t id = 0;
    const int16_t submitted = browser ? browser->ExportFiles({document}, CFileSpec(folder.c_str()), &now, &preset,
                                                             fNames.get(), 0, true, &id, localContrast)
                                      : int16_t(-1);
    if (submitted != 0 || id == 0) {
        DebugLog("CCaptureExporter::ExportFile - the export of %s was not submitted (%d)", sourcePath.c_str(),
                 int(submitted));
        outcome.fResult = submitted != 0 ? submitted : -1;
        return finish(outcome);
    }
    // The main loop: poll, look at the job, and sleep until the next tick or until a job's end
    // wakes it, as the application's finished callback does.
    CTask* job = nullptr;
    std::string destination;
    for (;;) {
        tasks->Poll();
        job = tasks->FindTask(id);
        if (!job || job->GetState() >= kTaskDone)
            break;
        fApplication.WaitForTick();
    }
    if (!job) {
        outcome.fResult = -1;
    } else {
        if (const auto* context = dynamic_cast<const CTaskContextSaveFromKv*>(job->GetContext()))
            destination = context->fDestination.GetPath();
        outcome.fResult = job->GetState() == kTaskDone ? 0 : (job->GetResult() != 0 ? job->GetResult() : -1);
        if (outcome.fResult != 0 && !job->GetStatusText().empty())
            outcome.fText = CatalogueText(job->GetStatusText().c_str());
        tasks->RemoveJob(id);
    }
    if (outcome.fResult == 0) {
        outcome.fPath = destination;
        const bool dng = preset.fOutputFormat == 4;
        const bool sized = dng ? DngSize(destination, outcome.fWidth, outcome.fHeight)
                               : JpegSize(destination, outcome.fWidth, outcome.fHeight);
        if (!sized) {
            // Reported as written, but not a readable file: never counted as exported.
            DebugLog("CCaptureExporter::ExportFile - %s is not readable after the export", destination.c_str());
            outcome.fResult = -1;
            outcome.fPath.clear();
        }
    }
    return finish(outcome);
}
