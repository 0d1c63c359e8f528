// The flow with its real job servers under load: import jobs and export jobs of small generated
// captures at once, some withdrawn while pending and some cancelled while running, every finished
// job removed the moment a poll reports it. What is left must be whole files under final names
// and nothing else.
#include "ConvertedCapture.h"
#include "DNGTestSupport.h"
#include "ExternalProgram.h"
#include "GeneratedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "PrivateTemporaryFolder.h"
#include "TestMessageFactory.h"
#include "UCameraImage.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UTiffTags.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UOutputPreset.h"
#include "URawImageFile.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTask.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTokenNameHandler.h"
#include "UUserInterfaceHeadless.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Six captures in CI; twenty (twenty imports and forty exports) with ZR_FULL_SIZE_CAPTURES set.
int32_t CaptureCount()
{
    return std::getenv("ZR_FULL_SIZE_CAPTURES") ? 20 : 6;
}

class CListedBrowser : public CThumbnailHandlerMacNG {
public:
    bool OwnJobFile(const std::string& path) { return IsOwnJobFile(CFileSpec(path.c_str())); }
    bool BeingWritten(const std::string& path) { return IsFileBeingWritten(CFileSpec(path.c_str())); }
};

std::vector<uint8_t> ReadAll(const std::string& path)
{
    return WholeFileBytes(path);
}

// Every regular file below the folder, by its path relative to it.
std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file())
            files.push_back(fs::relative(it->path(), folder).string());
    return files;
}

// One job the test follows: what it was, what became of it.
struct sFollowedJob {
    enum class eKind { kImport, kExportOfCapture, kExportOfVxf };
    eKind fKind;
    int32_t fCapture = 0;
    int32_t fId = 0;
    enum class eStop { kNone, kWhilePending, kWhileRunning };
    eStop fStop = eStop::kNone;
    int32_t fStopTick = 0;          // pending: the tick to withdraw it; running: ticks it runs first
    bool fWithdrawn = false;        // removed while pending
    bool fCancelAsked = false;
    bool fEnded = false;
    int32_t fState = kTaskPending;
    int32_t fResult = 0;
};

}   // namespace

// Imports and twice as many exports at once (a capture's own and its imported file's fast
// previews), a third of them withdrawn or cancelled at random moments: every capture is imported whole or not at all, every export writes its file or none,
// an export of a capture still being imported reads the finished file or fails, no temporary file
// is left and the job lists end empty.
TEST(ImportExportConcurrency, JobsAtOnceLeaveOnlyWholeFiles)
{
    UseResourceFolder();
    CPrivateTemporaryFolder temporaryFolder;
    const std::string temporary = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ASSERT_FALSE(temporary.empty());
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    CTestMessageFactory catalogue;
    const char* tokens[] = {"Raw Name", "Raw Number", "Capture Date", "Name", "Date", "Sequence Number",
                            "Full Raw Name"};
    for (int32_t i = 0; i < 7; ++i)
        catalogue.AddText("NameTokens#" + std::to_string(i), tokens[i]);
    catalogue.AddText("HistoryActions#2", "Imported");
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    const std::string root = temporary + "/work";
    const std::string card = root + "/card", out = root + "/out", fromCard = root + "/from-card",
                      fromVxf = root + "/from-vxf";
    for (const std::string& folder : {card, out, fromCard, fromVxf})
        fs::create_directories(folder);
    const int32_t captureCount = CaptureCount();

    // Small captures, each with its own scene and image id, and what their conversion makes.
    std::vector<std::vector<uint16_t>> expected(captureCount);
    const auto name = [](int32_t i) { return "C" + std::to_string(100 + i); };
    for (int32_t i = 0; i < captureCount; ++i) {
        std::string why;
        const std::vector<uint8_t> bytes = GeneratedCapture(true, uint32_t(i + 1), 96, 64, why);
        ASSERT_FALSE(bytes.empty()) << why;
        std::ofstream(card + "/" + name(i) + ".KVW", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        const auto converted = ConvertedInMemory(bytes);
        ASSERT_NE(converted, nullptr);
        const CRawTiffBuffer* mosaic = converted->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(mosaic, nullptr);
        expected[size_t(i)].assign(mosaic->GetData(), mosaic->GetData() + mosaic->GetLength() / 2);
    }

    // The road as the application builds it.
    CColorSyncManagerNG colors;
    auto* camera = new CCameraMac(nullptr, nullptr, nullptr);
    camera->SetColorManager(&colors);
    CCameraProxyDirect proxy(camera, nullptr, nullptr, 0);
    CImageCorrection correction;
    CImageDescription description;
    CImageDataMacNG imageData;
    imageData.SetColorManager(&colors, false);
    imageData.SetImageCorrection(&correction);
    imageData.SetImageDescription(&description);
    CListedBrowser browser;
    auto flow = std::make_unique<CCaptureFlowMacNG>(nullptr, nullptr, nullptr, nullptr, nullptr, &imageData, nullptr,
                                                    &proxy, &browser);
    CTaskManager* tasks = flow->GetTaskManager();
    camera->SetTaskManager(tasks);
    proxy.GetCameraImage()->SetTaskManager(tasks);
    browser.SetCaptureFlow(flow.get());
    browser.SetCameraProxy(&proxy);
    // The import adjustment that exports of captures not yet converted render with.
    CSetupHandler setups(flow.get());
    {
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
        const CImageSetting preset(new CImageCorrection, new CImageDescription);
        coder->PutObject(CSetupHandler::kSettingKey, preset);
        const int32_t id = setups.AddItem(CFileSpec("/presets/Default.xml"), "Default", setups.GetUserFolder(),
                                          coder.release());
        setups.FindItem(id)->fDefault = 1;
    }
    CSetupHandler* savedSetups = gSetupHandler;
    gSetupHandler = &setups;
    // Fast previews: the capture's after its temporary import, the imported file's read from it.
    const COutputPreset preview = MakeExportPresets()[3];
    CExportNameHandler exportNames;
    exportNames.fPattern = {exportNames.GetTokenKey(CTokenNameHandler::eTokenFullRawName)};
    const CDateTime date(2026, 5, 14, 10, 30, 0, 0);

    // What the temporary folder holds before any job runs.
    const std::vector<std::string> before = FilesBelow(temporary);
    std::mt19937 random(126);
    std::vector<sFollowedJob> jobs;
    const auto newestJob = [tasks](int32_t kind) {
        int32_t id = 0;
        for (CTask* job : tasks->GetJobsOfKind(kind, false))
            id = std::max(id, job->GetId());
        return id;
    };
    // A third of the jobs are stopped, half of those before they start and half while they run,
    // each at a random moment.
    int32_t tick = 0;
    const auto follow = [&](sFollowedJob job) {
        switch (jobs.size() % 6) {
        case 1:
            job.fStop = sFollowedJob::eStop::kWhilePending;
            job.fStopTick = tick + std::uniform_int_distribution<int32_t>(0, 20)(random);
            break;
        case 4:
            job.fStop = sFollowedJob::eStop::kWhileRunning;
            job.fStopTick = std::uniform_int_distribution<int32_t>(0, 40)(random);
            break;
        default:
            break;
        }
        jobs.push_back(job);
    };
    const auto exportOf = [&](const std::string& source, const std::string& folder, sFollowedJob::eKind kind,
                              int32_t capture) {
        auto document = std::make_unique<CRawImageFile>(CFileSpec(source.c_str(), CFileSpec::kAccessReadOnly), false, 0);
        int32_t id = 0;
        const int16_t result = browser.ExportFiles({document.get()}, CFileSpec(folder.c_str()), &date, &preview,
                                                   &exportNames, 0, true, &id, false);
        sFollowedJob job{kind, capture, id};
        if (id == 0) {
            // Refused at once: no job was submitted.
            job.fEnded = true;
            job.fState = kTaskFailed;
            job.fResult = result;
            jobs.push_back(job);
            return;
        }
        follow(job);
    };

    for (int32_t i = 0; i < captureCount; ++i) {
        auto names = std::make_unique<CExportNameHandler>();
        names->fPattern = {names->GetTokenKey(CTokenNameHandler::eTokenFullRawName)};
        const std::string source = card + "/" + name(i) + ".KVW";
        flow->Import({CFileSpec(source.c_str(), CFileSpec::kAccessReadOnly)}, CFileSpec(out.c_str()), std::move(names),
                     std::make_unique<CHistoryEntry>(), nullptr, -1);
        const int32_t id = newestJob(kServerKindImport);
        ASSERT_NE(id, 0);
        follow(sFollowedJob{sFollowedJob::eKind::kImport, i, id});
        exportOf(source, fromCard, sFollowedJob::eKind::kExportOfCapture, i);
    }

    // The main loop: poll, remove what ended, stop the jobs whose moment has come, and export
    // each imported file at a moment of its own, often while its import still runs.
    int32_t nextVxfExport = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;; ++tick) {
        flow->Poll();
        bool live = false;
        for (sFollowedJob& job : jobs) {
            if (job.fEnded)
                continue;
            CTask* task = tasks->FindTask(job.fId);
            if (!task) {
                ADD_FAILURE() << "job " << job.fId << " went without being removed";
                job.fEnded = true;
                continue;
            }
            if (task->GetState() >= kTaskDone) {
                job.fEnded = true;
                job.fState = task->GetState();
                job.fResult = task->GetResult();
                EXPECT_EQ(tasks->RemoveJob(job.fId), 0);
                continue;
            }
            live = true;
            if (job.fCancelAsked)
                continue;
            if (job.fStop == sFollowedJob::eStop::kWhilePending && tick >= job.fStopTick) {
                job.fCancelAsked = true;
                if (task->GetState() == kTaskPending && tasks->RemoveJob(job.fId) == 0) {
                    job.fWithdrawn = job.fEnded = true;
                    job.fState = kTaskFailed;
                } else {
                    tasks->CancelTask(job.fId, false);
                }
            } else if (job.fStop == sFollowedJob::eStop::kWhileRunning && task->GetState() == kTaskRunning &&
                       job.fStopTick-- <= 0) {
                job.fCancelAsked = true;
                tasks->CancelTask(job.fId, false);
            }
        }
        if (nextVxfExport < captureCount && std::uniform_int_distribution<int32_t>(0, 3)(random) == 0) {
            exportOf(out + "/" + name(nextVxfExport) + ".vxf", fromVxf, sFollowedJob::eKind::kExportOfVxf,
                     nextVxfExport);
            ++nextVxfExport;
            live = true;
        }
        if (!live && nextVxfExport == captureCount)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the jobs did not end";
            tasks->CancelAll(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // What each job left.
    int32_t imported = 0, exported = 0, withdrawn = 0, stopped = 0;
    for (const sFollowedJob& job : jobs) {
        const std::string capture = name(job.fCapture);
        SCOPED_TRACE(testing::Message() << "capture " << capture << " kind " << int(job.fKind) << " job " << job.fId
                                        << " state " << job.fState << " result " << job.fResult);
        withdrawn += job.fWithdrawn ? 1 : 0;
        stopped += job.fCancelAsked && !job.fWithdrawn ? 1 : 0;
        const bool succeeded = job.fState == kTaskDone && job.fResult == 0;
        if (job.fKind == sFollowedJob::eKind::kImport) {
            const std::string vxf = out + "/" + capture + ".vxf";
            EXPECT_EQ(fs::exists(vxf), succeeded);
            if (fs::exists(vxf)) {
                ++imported;
                EXPECT_TRUE(RawSamplesOf(vxf) == expected[size_t(job.fCapture)]);
            }
            EXPECT_FALSE(browser.OwnJobFile(vxf));
            EXPECT_FALSE(browser.BeingWritten(vxf));
        } else {
            const std::string folder = job.fKind == sFollowedJob::eKind::kExportOfCapture ? fromCard : fromVxf;
            const std::string file = folder + "/" + capture + ".jpg";
            // A fast preview is the stored JPEG preview of the file: whole, from its first marker
            // to its last.
            EXPECT_EQ(fs::exists(file), succeeded);
            if (fs::exists(file)) {
                ++exported;
                const std::vector<uint8_t> bytes = ReadAll(file);
                ASSERT_GE(bytes.size(), 4u);
                EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF &&
                            bytes.back() == 0xD9);
            }
            // An exported file was read whole: its import had finished.
            if (succeeded && job.fKind == sFollowedJob::eKind::kExportOfVxf)
                EXPECT_TRUE(fs::exists(out + "/" + capture + ".vxf"));
            EXPECT_FALSE(browser.BeingWritten(file));
        }
    }
    // Nothing but those files: no numbered twin, no file still under a temporary name.
    for (const auto& [folder, extension] : std::map<std::string, std::string>{{out, ".vxf"}, {fromCard, ".jpg"},
                                                                             {fromVxf, ".jpg"}})
        for (const std::string& file : FilesBelow(folder)) {
            const std::string stem = fs::path(file).stem().string();
            EXPECT_TRUE(fs::path(file).extension() == extension && stem.size() == 4 && stem[0] == 'C') << file;
        }
    std::vector<std::string> left = FilesBelow(temporary);
    std::erase_if(left, [&](const std::string& file) {
        return file.starts_with("work/") || std::find(before.begin(), before.end(), file) != before.end();
    });
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(tasks->GetJobsOfKind(kServerKindImport, false).empty());
    EXPECT_TRUE(tasks->GetJobsOfKind(kServerKindSaveFromKv, false).empty());
    // An independent reader decodes every exported file whole.
    std::string exportedFiles;
    for (const std::string& folder : {fromCard, fromVxf})
        for (const std::string& file : FilesBelow(folder))
            exportedFiles += " '" + folder + "/" + file + "'";
    if (!exportedFiles.empty()) {
        const sCommandResult decoded = RunPythonScript("import sys\n"
                                                       "from PIL import Image\n"
                                                       "for path in sys.argv[1:]:\n"
                                                       "    Image.open(path).load()\n"
                                                       "print('decoded', len(sys.argv) - 1)\n",
                                                       exportedFiles);
        EXPECT_EQ(decoded.fStatus, 0) << decoded.fOutput;
    }
    // The mix really happened: some of each ending.
    EXPECT_GT(imported, 0);
    EXPECT_GT(exported, 0);
    EXPECT_GT(withdrawn + stopped, 0);
    RecordProperty("imported", imported);
    RecordProperty("exported", exported);

    camera->SetTaskManager(nullptr);
    flow.reset();
    browser.SetCaptureFlow(nullptr);
    gSetupHandler = savedSetups;
    gUserInterface = nullptr;
}
