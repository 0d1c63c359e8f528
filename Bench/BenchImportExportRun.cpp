// The import and export controller's turnaround between the tasks of a run: 200 fast-preview
// exports of small imported captures (Save Raw Files off, so each task is one export job) run
// through the controller with the real engine on Qt's offscreen platform; the time from one job's
// end (its finished callback on the server thread) to the next job's start (a poll of the task
// manager hands it to its server), with its submission by the controller beside it; against the
// task manager's own round trip of an empty job through a server thread (AddJob, Poll, the
// finished callback, Poll, RemoveJob), measured in the same process before and after the run.
#include "UApplicationStart.h"
#include "UCardWriter.h"
#include "UFileSystemController.h"
#include "UImportExportController.h"
#include "UPreferenceDomain.h"
#include "UPlistValue.h"
#include "UPreferences.h"
#include "UCameraPreferences.h"
#include "UMessageFactory.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServer.h"
#include "UUserInterfaceHeadless.h"
#include "UZevrinRazarAppDelegate.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <semaphore>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
using tClock = std::chrono::steady_clock;
using tDictionary = ImportExportController::tDictionary;

// The last job end any server thread reported, in clock ticks.
std::atomic<int64_t> gLastJobEnd{0};

int64_t Now()
{
    return tClock::now().time_since_epoch().count();
}

double Microseconds(int64_t ticks)
{
    return std::chrono::duration<double, std::micro>(tClock::duration(ticks)).count();
}

// Notes the end, then hands it on as the application's own callback does.
void TimedFinishedCallback(void* delegate)
{
    gLastJobEnd.store(Now(), std::memory_order_release);
    ZevrinRazarAppDelegate::TaskFinishedCallback(delegate);
}

// The controller as the window has it. A task's end submits the next task's job; that job starts
// when a poll of the task manager dispatches it to its server, seen after the poll that ran it
// (the delegate's poll before it hands a job's end to the controller, or the tick's).
class CTimedController : public ImportExportController {
public:
    void taskFinished() override
    {
        NoteStarted();
        const int32_t before = waitedJob();
        ImportExportController::taskFinished();
        const int32_t after = waitedJob();
        if (fTiming && after != 0 && after != before) {
            fPendingJob = after;
            fEndBefore = gLastJobEnd.load(std::memory_order_acquire);
            fSubmissions.push_back(Microseconds(Now() - fEndBefore));
        }
        NoteStarted();
    }
    void NoteStarted()
    {
        if (fPendingJob == 0 || !captureFlow())
            return;
        const CTask* job = captureFlow()->GetTaskManager()->FindTask(fPendingJob);
        if (job && job->GetState() == kTaskPending)
            return;
        fTurnarounds.push_back(Microseconds(Now() - fEndBefore));
        fPendingJob = 0;
    }
    bool fTiming = false;
    int32_t fPendingJob = 0;
    int64_t fEndBefore = 0;
    std::vector<double> fTurnarounds, fSubmissions;
};

class CQuietFileSystem : public FileSystemController {
public:
    bool ejectCurrentCFCard() override { return false; }
    tSources searchForAvailableFiles() override { return std::nullopt; }
    void ejectAllCFCards() override {}
};

class CQuickServer : public CTaskServer {
public:
    CQuickServer() : CTaskServer(kServerKindImageFileReader, "Quick") {}
    ~CQuickServer() override { StopThread(); }
    void RunTask() override { FinishJob(0); }
};

std::binary_semaphore gQuickFinished(0);

void QuickFinished(void*)
{
    gQuickFinished.release();
}

// Round trips of an empty job, each timed on its own, in microseconds.
void RoundTrips(int32_t count, std::vector<double>& into)
{
    CTaskManagerMac manager;
    manager.AddTask(new CQuickServer);
    manager.SetFinishedCallback(QuickFinished, nullptr);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t start = Now();
        const int32_t id = manager.AddJob(new CTaskContext(kServerKindImageFileReader), "Read", false);
        manager.Poll();
        gQuickFinished.acquire();
        manager.Poll();
        manager.RemoveJob(id);
        into.push_back(Microseconds(Now() - start));
    }
    manager.SetFinishedCallback(nullptr, nullptr);
}

std::string DateText(time_t when)
{
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// Runs the main loop until the controller's run has ended (settings enabled again).
bool RunToEnd(ImportExportController& controller, int seconds)
{
    QEventLoop loop;
    QObject::connect(&controller, &ImportExportController::enableSettingsChanged, &loop, [&] {
        if (controller.fEnableSettings)
            loop.quit();
    });
    QTimer::singleShot(seconds * 1000, &loop, [&] { loop.exit(1); });
    if (controller.fEnableSettings)
        return true;
    return loop.exec() == 0;
}
}   // namespace

static void BM_ExportRunTurnaround(benchmark::State& state)
{
    constexpr int32_t kExports = 200;
    constexpr int32_t kCaptures = 4;
    std::string root = (fs::temp_directory_path() / "zr-bench-run-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/tmp");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/home/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/home/config").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    CreateStreamFactory();

    std::vector<double> roundTrips, turnarounds, submissions;
    double runSeconds = 0;
    for (auto _ : state) {
        int argc = 1;
        char name[] = "ZevrinRazar";
        char* argv[] = {name, nullptr};
        auto application = std::make_unique<QApplication>(argc, argv);
        CUserInterfaceHeadless userInterface(false);
        gUserInterface = &userInterface;
        auto* delegate = new ZevrinRazarAppDelegate();
        auto* controller = new CTimedController();
        CQuietFileSystem fileSystem;
        delegate->importExportController = controller;
        delegate->fileSystemController = &fileSystem;
        controller->fileSystemController = &fileSystem;
        controller->fFileOpener = [](const QList<QUrl>&) {};

        const std::string captures = root + "/captures";
        fs::create_directories(captures);
        CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue::String(captures));
        sCardParameters card;
        card.fRoot = root + "/card";
        card.fStitchedTypes = false;
        card.fSizeDivisor = 12;
        card.fMissingSensorFiles.clear();
        std::vector<sCardCapture> all = DefaultCardCaptures(card);
        std::vector<sCardCapture> chosen(all.begin(), all.begin() + kCaptures);
        std::string why;
        if (WriteCard(card, chosen, &why) != 0) {
            state.SkipWithError(("card: " + why).c_str());
            break;
        }
        const std::string support = std::string(getenv("XDG_DATA_HOME")) + "/" ZR_APPLICATION_NAME;
        fs::create_directories(support);
        for (const auto& entry : fs::directory_iterator(card.fRoot + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        const std::string cardFolder = card.fRoot + "/" + card.fVolume + "/DCIM/" + card.fFolder;
        fileSystem.setCurrentCFPath(QString::fromStdString(card.fRoot + "/" + card.fVolume));
        delegate->initCrossPlatform();
        delegate->applicationDidFinishLaunching();
        CTaskManager* tasks = delegate->engine().fCaptureFlow->GetTaskManager();
        tasks->SetFinishedCallback(TimedFinishedCallback, delegate);
        QObject::connect(delegate->pollTimer(), &QTimer::timeout, controller, [controller] { controller->NoteStarted(); });

        // The small VXFs, made once: the card's captures imported (and exported) by a first run.
        QList<tDictionary> sources;
        std::string date;
        for (const sCardCapture& capture : chosen) {
            const std::string path = cardFolder + "/" + capture.fName + ".KVW";
            struct stat status {};
            stat(path.c_str(), &status);
            date = DateText(status.st_mtime);
            sources.append({{"VolumeName", "QM_CARD"},
                            {"SourcePath", QString::fromStdString(path)},
                            {"SourceName", QString::fromStdString(capture.fName)},
                            {"ModificationDate", QString::fromStdString(date)},
                            {"FilesFoundMask", 0},
                            {"FilesFileSize", double(status.st_size)}});
        }
        controller->fShowImagesAfterExport = false;
        controller->fEjectCardAfterExport = false;
        controller->fExportPreset = 3;
        controller->setSaveRawFiles(true);
        controller->setSourceFiles(sources);
        controller->importFromCFCard(controller);
        std::vector<fs::path> vxfs;
        if (RunToEnd(*controller, 600))
            for (const auto& entry : fs::recursive_directory_iterator(captures))
                if (entry.path().extension() == ".vxf")
                    vxfs.push_back(entry.path());
        if (vxfs.empty()) {
            state.SkipWithError("the first run imported nothing");
            break;
        }

        // 200 imported captures: copies of those VXFs in the same raw folder.
        QList<tDictionary> imported;
        for (int32_t i = 0; i < kExports; ++i) {
            const fs::path& from = vxfs[size_t(i) % vxfs.size()];
            char stem[32];
            std::snprintf(stem, sizeof stem, "R%03d", i);
            fs::copy_file(from, from.parent_path() / (std::string(stem) + ".vxf"));
            imported.append({{"VolumeName", "QM_CARD"},
                             {"SourcePath", QString::fromStdString(cardFolder + "/" + stem + ".KVW")},
                             {"SourceName", QString(stem)},
                             {"ModificationDate", QString::fromStdString(date)},
                             {"FilesFoundMask", 1},
                             {"FilesFileSize", double(fs::file_size(from))},
                             {"RawName", QString(stem)}});
        }

        RoundTrips(500, roundTrips);
        controller->setSaveRawFiles(false);
        controller->setSourceFiles(imported);
        controller->fTiming = true;
        const int64_t start = Now();
        controller->importFromCFCard(controller);
        const bool ended = RunToEnd(*controller, 600);
        runSeconds = Microseconds(Now() - start) / 1e6;
        controller->fTiming = false;
        RoundTrips(500, roundTrips);
        turnarounds = controller->fTurnarounds;
        submissions = controller->fSubmissions;
        std::printf("Run ended: %d, error %d, %lld tasks, %d files exported\n", int(ended), controller->errorOccured(),
                    (long long)controller->taskList().size(), int(controller->exportedFiles().size()));
        if (!ended || controller->errorOccured() != 0)
            state.SkipWithError("the run of exports did not complete");

        delegate->pollTimer()->stop();
        sEngine engine = delegate->engine();
        StopEngine(engine);
        delete delegate;
        delete controller;
        gUserInterface = nullptr;
        delete gPreferences;
        gPreferences = nullptr;
        delete gCameraPreferences;
        gCameraPreferences = nullptr;
        delete gMessageFactory;
        gMessageFactory = nullptr;
        application.reset();
    }
    fs::remove_all(root);
    if (turnarounds.empty() || roundTrips.empty())
        return;
    const double median = Percentile(turnarounds, 0.5);
    const double p95 = Percentile(turnarounds, 0.95);
    const double trip = Percentile(roundTrips, 0.5);
    state.counters["turnaround_median_us"] = median;
    state.counters["turnaround_p95_us"] = p95;
    state.counters["round_trip_us"] = trip;
    state.counters["ratio"] = median / trip;
    std::printf("Export run of %d fast previews in %.2f s: %zu turnarounds (a job's end to the next job's start), "
                "median %.1f us, 95th percentile %.1f us (max %.1f us); to the next job's submission median %.1f us; "
                "job round trip through a server thread %.1f us (median of %zu); ratio %.2f (goal at most 2)\n",
                kExports, runSeconds, turnarounds.size(), median, p95, Percentile(turnarounds, 1.0),
                submissions.empty() ? 0.0 : Percentile(submissions, 0.5), trip, roundTrips.size(), median / trip);
}
BENCHMARK(BM_ExportRunTurnaround)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
