// The import and export controller: its task lists, runs with the real engine on small generated
// cards (Qt's offscreen platform, a headless user interface), cancel, failures, and the settings'
// arithmetic.
#include "CardFolders.h"
#include "CardImage.h"
#include "InstalledDebugManager.h"
#include "MountNamespace.h"
#include "TestHome.h"
#include "TestMessageFactory.h"
#include "UCFCardDeviceController.h"
#include "UCaptureFolders.h"
#include "UCardWriter.h"
#include "UFileSystemController.h"
#include "UImportExportController.h"
#include "UPlatformStrings.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UUserInterfaceHeadless.h"
#include "UZevrinRazarAppDelegate.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <dirent.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tDictionary = ImportExportController::tDictionary;

// Counts what the import controller asks of it.
class CRecordingFileSystem : public FileSystemController {
public:
    // Reports success without touching a volume, so a run ends as it would after a real eject, and
    // the test can read from the count whether and how often it was asked.
    bool ejectCurrentCFCard() override
    {
        ++fEjects;
        return true;
    }
    // Answers with no list at all, so the search made at the end of a run brings no new sources
    // and the final status line can be checked as the run left it.
    tSources searchForAvailableFiles() override
    {
        ++fSearches;
        return std::nullopt;
    }
    void ejectAllCFCards() override { ++fEjectAlls; }
    int fEjects = 0;
    int fEjectAlls = 0;
    int fSearches = 0;
};

// A date as the file-system controller describes a file's: "YYYY-MM-DD hh:mm:ss +hhmm".
std::string DateText(time_t when)
{
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

// Builds the dictionary a card search would deliver for one file, taking date and size from the
// file itself. A mask of 0 marks a capture that is still new, and bit 1 one that has been
// imported. The name is the file name without its extension: "A0001001.KVW" gives "A0001001".
tDictionary Source(const std::string& path, int mask = 0)
{
    struct stat status {};
    stat(path.c_str(), &status);
    return {{"VolumeName", "QM_CARD"},
            {"SourcePath", QString::fromStdString(path)},
            {"SourceName", QString::fromStdString(fs::path(path).stem().string())},
            {"ModificationDate", QString::fromStdString(DateText(status.st_mtime))},
            {"FilesFoundMask", mask},
            {"FilesFileSize", double(status.st_size)}};
}

// The application as it runs: the delegate with the engine and its poll tick, the controller
// connected, a capture folder of its own and a generated card.
struct sRunningApplication {
    int fArgc = 1;
    char fName[16] = "ZevrinRazar";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
    CUserInterfaceHeadless fUserInterface{false};
    ZevrinRazarAppDelegate* fDelegate = nullptr;
    ImportExportController* fController = nullptr;
    CRecordingFileSystem fFileSystem;
    std::string fCaptures, fCard;
    std::vector<std::string> fCardFiles;
    std::vector<QList<QUrl>> fOpenRequests;

    // `damagedLast`: the card's last capture is one whose data is cut short.
    explicit sRunningApplication(int32_t captures, bool damagedLast = false, int32_t sizeDivisor = 12)
    {
        UseTestHome();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Month folders are derived from the files' dates, so the zone is fixed to make results
        // independent of the machine. tzset() is called because localtime_r need not look at a
        // changed TZ by itself.
        setenv("TZ", "UTC", 1);
        tzset();
        fApplication = std::make_unique<QApplication>(fArgc, fArgv);
        gUserInterface = &fUserInterface;
        // Delegate, controller and file system refer to one another through plain pointers. They
        // are wired up here, before applicationDidFinishLaunching() at the end, so that the launch
        // already finds its partners.
        fDelegate = new ZevrinRazarAppDelegate();
        fController = new ImportExportController();
        fDelegate->importExportController = fController;
        fDelegate->fileSystemController = &fFileSystem;
        fController->fileSystemController = &fFileSystem;
        fFileSystem.importDelegate = fController;
        // Replaces the opening of finished images: no viewer starts, and each request is kept as
        // one list, so a test can tell one request for three files from three requests.
        fController->fFileOpener = [this](const QList<QUrl>& urls) { fOpenRequests.push_back(urls); };

        const std::string scratch = NewScratchFolder();
        fCaptures = scratch + "/captures";
        fs::create_directories(fCaptures);
        // The capture folder is read from this preference, and it is set before the launch so that
        // runs write into the scratch folder.
        CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue::String(fCaptures));

        sCardParameters card;
        card.fRoot = scratch + "/card";
        card.fStitchedTypes = false;
        // A smaller divisor makes larger captures. The usual 12 keeps runs short, and the test of
        // the progress bar passes 3 to get an import that lasts long enough to be watched.
        card.fSizeDivisor = sizeDivisor;
        card.fMissingSensorFiles.clear();
        std::vector<sCardCapture> all = DefaultCardCaptures(card);
        std::vector<sCardCapture> chosen(all.begin(), all.begin() + captures);
        // The replacement changes the content of the last capture but not the count. With three
        // captures the damaged one is therefore fCardFiles[2], on which the test of the failing
        // export relies.
        if (damagedLast)
            chosen.back() = all[11];   // its lossless data ends after some rows
        std::string why;
        EXPECT_EQ(WriteCard(card, chosen, &why), 0) << why;
        // The slash and the macro are adjacent string literals that the compiler joins. The
        // generated card's calibration files go into the application's data folder before the
        // launch, and a file of the same name there is replaced.
        const std::string support = std::string(getenv("XDG_DATA_HOME")) + "/" ZR_APPLICATION_NAME;
        fs::create_directories(support);
        for (const auto& entry : fs::directory_iterator(card.fRoot + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        // This is the capture folder inside DCIM. Tests go up from here: one step gives DCIM, two
        // steps give the volume.
        fCard = card.fRoot + "/" + card.fVolume + "/DCIM/" + card.fFolder;
        // The paths follow the order of the chosen captures, so an index into fCardFiles is also
        // an index into that choice.
        for (const sCardCapture& capture : chosen)
            fCardFiles.push_back(fCard + "/" + capture.fName + ".KVW");
        fFileSystem.setCurrentCFPath(QString::fromStdString(card.fRoot + "/" + card.fVolume));

        fDelegate->initCrossPlatform();
        fDelegate->applicationDidFinishLaunching();
    }

    ~sRunningApplication()
    {
        // The order matters. The timer stops first so that no tick polls an engine that is being
        // ended, the engine is taken from the delegate while that still exists, and
        // EndFoundation() comes after both objects are gone. The QApplication is a member and so
        // outlives this whole body.
        fDelegate->pollTimer()->stop();
        sEngine ended = fDelegate->engine();
        StopEngine(ended);
        delete fDelegate;
        delete fController;
        EndFoundation();
    }

    void SetSources(const std::vector<std::string>& files)
    {
        QList<tDictionary> sources;
        for (const std::string& file : files)
            sources.append(Source(file));
        fController->setSourceFiles(sources);
    }

    // Runs the main loop until the run has ended.
    bool WaitForRunEnd(int seconds = 300)
    {
        // The settings are disabled while a run goes on and enabled when it ends, so this flag is
        // the end signal. qWaitFor keeps handling events, without which the poll timer would not
        // tick and the run could not advance. For a run that was refused it returns true at once.
        return QTest::qWaitFor([this] { return fController->fEnableSettings; }, seconds * 1000);
    }

    std::string MonthFolder(const std::string& cardFile) const
    {
        // Goes through the same date text as the sources handed to the controller, so test and
        // controller arrive at the same month.
        return MonthFolderPath(Source(cardFile).value("ModificationDate").toString().toStdString(), false);
    }
};

std::set<std::string> FilesIn(const std::string& folder, const std::string& extension)
{
    std::set<std::string> names;
    // With an error code the iterator does not throw for a folder that is missing but equals the
    // end at once. A raw folder that was never made therefore counts as empty, which the test of
    // the removed card needs.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == extension)
            names.insert(entry.path().filename().string());
    return names;
}

// While it lives, the calling thread reads files as an ordinary user would: the capabilities that
// let root list any folder leave its effective set (they stay permitted and come back at the end),
// so a folder of mode 000 cannot be listed even when the tests run as root. Only this thread.
class CNoPermissionOverride {
public:
    CNoPermissionOverride()
    {
        // Version 3 of this interface passes the capability sets as two 32-bit words, hence the
        // arrays of two. A pid of 0 means the calling thread, and the raw system call changes that
        // thread alone.
        fHeader.version = _LINUX_CAPABILITY_VERSION_3;
        fHeader.pid = 0;
        // When the sets cannot be read, nothing is changed and fDropped stays false, so the
        // destructor restores nothing.
        if (syscall(SYS_capget, &fHeader, fSaved) != 0)
            return;
        __user_cap_data_struct dropped[2] = {fSaved[0], fSaved[1]};
        // The number picks the word by division and the bit by remainder. CAP_DAC_OVERRIDE is 1
        // and CAP_DAC_READ_SEARCH is 2, so both lie in word 0, and bits 1 and 2 of its effective
        // set are cleared. The permitted set is left alone, which is what allows the destructor to
        // raise them again.
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            dropped[capability / 32].effective &= ~(1u << (capability % 32));
        fDropped = syscall(SYS_capset, &fHeader, dropped) == 0;
    }
    ~CNoPermissionOverride()
    {
        if (fDropped)
            syscall(SYS_capset, &fHeader, fSaved);
    }
    // A copy would put the saved sets back a second time, possibly while the original is still
    // meant to hold them down.
    CNoPermissionOverride(const CNoPermissionOverride&) = delete;
    CNoPermissionOverride& operator=(const CNoPermissionOverride&) = delete;

private:
    __user_cap_header_struct fHeader{};
    __user_cap_data_struct fSaved[2]{};
    bool fDropped = false;
};

}   // namespace

TEST(ImportExportController, TaskListsFollowTheOptionsAndTheCapturesState)
{
    UseTestHome();
    CInstalledDebugManager<> log;
    CTestMessageFactory catalogue;
    catalogue.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
    catalogue.LoadTables();
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string captures = NewScratchFolder();
    CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue::String(captures));
    ImportExportController controller;
    // The month comes from the sources' date, 2011-05-03, and every expected VXF path in the table
    // starts with this folder.
    const QString raw = QString::fromStdString(captures) + "/2011-05.localized/Raw.localized/";
    const auto source = [](const char* name, int mask, const char* rawName = nullptr) {
        tDictionary s{{"VolumeName", "QM_CARD"}, {"SourcePath", QString("/card/DCIM/%1.KVW").arg(name)},
                      {"SourceName", name},      {"ModificationDate", "2011-05-03 09:07:00 +0000"},
                      {"FilesFoundMask", mask},  {"FilesFileSize", 1000}};
        if (rawName)
            s["RawName"] = rawName;
        return s;
    };
    // A new capture whose raw file is saved gives two tasks: an import from the card and an export
    // that reads the VXF this import is going to write. Without saving, the export reads the card
    // directly. A capture imported before needs no import in either mode, and its export reads the
    // VXF under the name it got, such as "A1_1". Several captures alternate, so three new ones
    // give six tasks.
    const struct {
        const char* fCase;
        bool fSaveRawFiles;
        QList<tDictionary> fSources;
        std::vector<std::pair<const char*, QString>> fTasks;   // kind, the file it reads
    } table[] = {
        {"new, raw files not saved", false, {source("A1", 0)}, {{"Export", "/card/DCIM/A1.KVW"}}},
        {"imported, raw files not saved", false, {source("A1", 1)}, {{"Export", raw + "A1.vxf"}}},
        {"new, raw files saved",
         true,
         {source("A1", 0)},
         {{"Import", "/card/DCIM/A1.KVW"}, {"Export", raw + "A1.vxf"}}},
        {"imported under another name", true, {source("A1", 1, "A1_1")}, {{"Export", raw + "A1_1.vxf"}}},
        {"three new, raw files saved",
         true,
         {source("A1", 0), source("A2", 0), source("A3", 0)},
         {{"Import", "/card/DCIM/A1.KVW"},
          {"Export", raw + "A1.vxf"},
          {"Import", "/card/DCIM/A2.KVW"},
          {"Export", raw + "A2.vxf"},
          {"Import", "/card/DCIM/A3.KVW"},
          {"Export", raw + "A3.vxf"}}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.fCase);
        controller.setSaveRawFiles(row.fSaveRawFiles);
        controller.setSourceFiles(row.fSources);
        const QList<tDictionary> tasks = controller.BuildTaskList();
        ASSERT_EQ(size_t(tasks.size()), row.fTasks.size());
        for (size_t i = 0; i < row.fTasks.size(); ++i) {
            EXPECT_EQ(tasks[qsizetype(i)].value("Tasktype").toString(), row.fTasks[i].first);
            EXPECT_EQ(tasks[qsizetype(i)].value("SourcePath").toString(), row.fTasks[i].second);
            // The date has to reach each task unchanged, exports included, although these may read
            // a VXF whose own file date is another one.
            EXPECT_EQ(tasks[qsizetype(i)].value("ModificationDate").toString(), "2011-05-03 09:07:00 +0000");
        }
    }

    // Without a sender or sources nothing starts; nor into a capture folder that is not there.
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    controller.importFromCFCard(nullptr);
    controller.setSourceFiles(std::nullopt);
    controller.importFromCFCard(&controller);
    controller.setSourceFiles(QList<tDictionary>{});
    controller.importFromCFCard(&controller);
    // The three calls so far, one without a sender, one without a source list and one with an
    // empty list, return silently. An alert is kept for a folder problem the user can act on.
    EXPECT_TRUE(userInterface.GetAlerts().empty());
    controller.setSourceFiles(table[0].fSources);
    const std::string missing = captures + "/gone";
    CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue::String(missing));
    controller.importFromCFCard(&controller);
    // The refusal leaves no trace of a run: the task list is empty and the settings can still be
    // changed.
    EXPECT_TRUE(controller.taskList().isEmpty());
    EXPECT_TRUE(controller.fEnableSettings);
    ASSERT_EQ(userInterface.GetAlerts().size(), 1u);
    EXPECT_NE(userInterface.GetAlerts()[0].fMessage.find(missing), std::string::npos)
        << userInterface.GetAlerts()[0].fMessage;
    // The user interface is a local object, so the global pointer is cleared before it goes out of
    // scope.
    gUserInterface = nullptr;
}

TEST(ImportExportController, SixTasksImportAndExportThreeCapturesAndEndTheRun)
{
    sRunningApplication app(3);
    ImportExportController& c = *app.fController;
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    app.SetSources(app.fCardFiles);
    ASSERT_TRUE(c.fEnableImport) << c.fSizeRequiredTitle.toStdString();
    EXPECT_EQ(c.fCardInfo, "3 raw files on QM_CARD");
    EXPECT_EQ(c.fProgressMessage, "3 raw files ready to import");

    // Both values are taken at the moment of each notice, since the relation between finished
    // tasks and progress has to hold during the run and not just at its end.
    std::vector<std::pair<int64_t, double>> samples;   // (tasks finished, progress)
    QObject::connect(&c, &ImportExportController::progressValueChanged,
                     [&] { samples.emplace_back(c.progressTaskFinishedCount(), c.fProgressValue); });
    std::set<QString> messages;
    QObject::connect(&c, &ImportExportController::progressMessageChanged, [&] { messages.insert(c.fProgressMessage); });
    // Notices of job ends come in any number and order: spurious ones besides the delegate's.
    QTimer spurious;
    // Each call claims that some job may have ended. The controller has to look at the job it
    // waits for before it advances; trusting the notice would skip tasks and spoil the counts
    // checked below.
    QObject::connect(&spurious, &QTimer::timeout, &c, [&c] { c.taskFinished(); });
    spurious.start(7);
    c.importFromCFCard(&c);
    // The call returns with the whole list built while the work goes on from the main loop, so the
    // running state can be checked right here.
    EXPECT_EQ(c.taskList().size(), 6);
    EXPECT_FALSE(c.fEnableSettings);
    EXPECT_EQ(c.fDoneButtonTitle, "Cancel");
    ASSERT_TRUE(app.WaitForRunEnd());

    // Progress never goes back, keeps up with the finished tasks and is whole only at the end.
    ASSERT_FALSE(samples.empty());
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i > 0)
            EXPECT_GE(samples[i].second, samples[i - 1].second);
        // The bar runs to 1000, so each of the six tasks is worth 1000 / 6, about 166.7. After two
        // finished tasks at least 333.3 must show; the 1e-9 absorbs rounding in the sum.
        EXPECT_GE(samples[i].second + 1e-9, double(samples[i].first) * 1000 / 6);
        if (i + 1 < samples.size())
            EXPECT_LT(samples[i].second, 1000);
    }
    EXPECT_EQ(samples.back().second, 1000);
    EXPECT_EQ(c.progressTaskFinishedCount(), 6);
    EXPECT_TRUE(messages.count("Importing A0001001.KVW"));
    EXPECT_EQ(c.fProgressMessage, "3 of 3 files exported. ");
    EXPECT_EQ(c.fDoneButtonTitle, "Done");
    EXPECT_FALSE(c.fRunning);

    // The VXFs in the month's raw folder, the previews in the preset's folder, opened at once.
    const std::string month = app.MonthFolder(app.fCardFiles[0]);
    ASSERT_FALSE(month.empty());
    EXPECT_EQ(FilesIn(month + "/Raw.localized", ".vxf"),
              (std::set<std::string>{"A0001001.vxf", "A0001002.vxf", "A0001003.vxf"}));
    EXPECT_EQ(FilesIn(month + "/JPEG Fast Preview.localized", ".jpg"),
              (std::set<std::string>{"A0001001.jpg", "A0001002.jpg", "A0001003.jpg"}));
    ASSERT_EQ(app.fOpenRequests.size(), 1u);
    ASSERT_EQ(app.fOpenRequests[0].size(), 3);
    for (const QUrl& url : app.fOpenRequests[0])
        EXPECT_EQ(fs::path(url.toLocalFile().toStdString()).parent_path(), month + "/JPEG Fast Preview.localized");
    EXPECT_EQ(c.importedFiles().size(), 3);
    EXPECT_EQ(app.fFileSystem.fEjects, 1);
    EXPECT_EQ(app.fFileSystem.fSearches, 1);
    EXPECT_TRUE(app.fUserInterface.GetAlerts().empty());
    // One notification for the run, none of its three exports.
    ASSERT_EQ(app.fUserInterface.GetNotifications().size(), 1u);
    EXPECT_EQ(app.fUserInterface.GetNotifications()[0].fTitle, "3 images exported");
    EXPECT_EQ(app.fUserInterface.GetNotifications()[0].fSubtitle, "3 of 3 files exported. ");
    // The card is only read.
    for (const std::string& file : app.fCardFiles)
        EXPECT_TRUE(fs::exists(file));
    // The run's jobs are gone from the job list.
    CTaskManager* tasks = c.captureFlow()->GetTaskManager();
    EXPECT_TRUE(tasks->GetJobsOfKind(kServerKindImport, false).empty());
    EXPECT_TRUE(tasks->GetJobsOfKind(kServerKindSaveFromKv, false).empty());

    // The status line stays until a card with files is shown; Done quits when no run goes on.
    c.setSourceFiles(std::nullopt);
    EXPECT_EQ(c.fProgressMessage, "3 of 3 files exported. ");
    app.SetSources(app.fCardFiles);
    EXPECT_EQ(c.fProgressMessage, "3 raw files ready to import");
    QSignalSpy quit(&c, &ImportExportController::terminateRequested);
    // The same button and the same method serve both purposes. With no run going on, cancel() asks
    // the application to quit, and it does so once.
    c.cancel(&c);
    EXPECT_EQ(quit.count(), 1);
}

// A card written under another locale: a capture whose name is Latin-1 bytes, not UTF-8, is found
// by the card's search, imported and exported by its own bytes like the others, and the run ends
// without an alert. Its name is shown decoded leniently.
TEST(ImportExportController, ACaptureWhoseNameIsNoUtf8IsImportedAndExportedLikeTheOthers)
{
    sRunningApplication app(3);
    ImportExportController& c = *app.fController;
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    // The escape ends after e9 because "l" is no hexadecimal digit. The byte E9 followed by a
    // plain letter is not valid UTF-8, so the name cannot pass through an ordinary decoded string
    // and come back unchanged.
    const std::string latin = app.fCard + "/M\xe9lanie.KVW";
    fs::rename(app.fCardFiles[1], latin);
    // The real search is used here in place of SetSources(), whose conversion to QString would
    // lose the byte. What the search returns has to carry enough to find the file again.
    const FileSystemController::tSources found =
        app.fFileSystem.rawFilesAtDirectory(QString::fromStdString(app.fCard), "QM_CARD");
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 3);
    QStringList names;
    for (const tDictionary& source : *found)
        names.append(source.value("SourceName").toString());
    EXPECT_TRUE(names.contains(QString::fromUtf8("M\uFFFDlanie"))) << names.join(", ").toStdString();
    c.setSourceFiles(found);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    for (const sAlert& alert : app.fUserInterface.GetAlerts())
        ADD_FAILURE() << alert.fMessage;
    // Three captures with saved raw files give six tasks. The folders below are checked by count,
    // which leaves open how the odd name is spelled in the output.
    EXPECT_EQ(c.progressTaskFinishedCount(), 6);
    const std::string month = app.MonthFolder(app.fCardFiles[0]);
    EXPECT_EQ(FilesIn(month + "/Raw.localized", ".vxf").size(), 3u);
    EXPECT_EQ(FilesIn(month + "/JPEG Fast Preview.localized", ".jpg").size(), 3u);
    EXPECT_TRUE(fs::exists(latin));
}

// A card folder that cannot be listed is skipped, but the run does not end as if the card were
// all taken: its status line and its notification name the folder, and the card is not ejected.
TEST(ImportExportController, AnUnreadableCardFolderIsNamedAtTheRunsEndAndTheCardIsNotEjected)
{
    sRunningApplication app(2);
    ImportExportController& c = *app.fController;
    c.setSaveRawFiles(false);
    c.fExportPreset = 3;
    // One step up from the capture folder, so the search meets two folders: the readable one with
    // two captures and the closed one made here.
    const fs::path dcim = fs::path(app.fCard).parent_path();
    const fs::path hidden = dcim / "102QMCAM";
    fs::create_directories(hidden);
    fs::copy_file(app.fCardFiles[0], hidden / "A0002001.KVW");
    // The copy is made first, because nothing could be written into the folder by an ordinary user
    // once its permissions are gone.
    fs::permissions(hidden, fs::perms::none);
    FileSystemController::tSources found;
    bool listable = false;
    {
        // The capabilities are given up for the probe and the search alone. The block ends before
        // the permissions are restored and before the run starts, so the rest works with the usual
        // rights.
        CNoPermissionOverride asUser;
        // The probe tests the precondition directly: if the folder opens anyway, the search would
        // skip nothing and the expectations below would be meaningless.
        if (DIR* probe = opendir(hidden.c_str())) {
            closedir(probe);
            listable = true;
        } else {
            found = app.fFileSystem.rawFilesAtDirectory(QString::fromStdString(dcim.string()), "QM_CARD");
        }
    }
    // Restored before the skip and before the assertions, any of which leaves the function, so the
    // scratch folder is not left with an unreadable part.
    fs::permissions(hidden, fs::perms::owner_all);
    if (listable)
        GTEST_SKIP() << "this process lists a folder of mode 000 (it cannot give up overriding permissions)";
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 2);
    c.setSourceFiles(found);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    // Raw files are not saved, so each of the two readable captures is a single export task. The
    // run itself counts as successful, with no error set, and the skipped folder shows up in the
    // texts and in the missing eject.
    EXPECT_EQ(c.progressTaskFinishedCount(), 2);
    EXPECT_EQ(c.fProgressMessage.toStdString(),
              "2 of 2 files exported. Folders that could not be read were skipped: " + hidden.string());
    EXPECT_EQ(app.fFileSystem.fEjects, 0);
    ASSERT_EQ(app.fUserInterface.GetNotifications().size(), 1u);
    EXPECT_EQ(app.fUserInterface.GetNotifications()[0].fTitle, "2 images exported (folders not read)");
    EXPECT_EQ(app.fUserInterface.GetNotifications()[0].fSubtitle, c.fProgressMessage.toStdString());
    EXPECT_TRUE(fs::exists(hidden / "A0002001.KVW"));
}

TEST(ImportExportController, AnotherCaptureOfAnImportedNameIsImportedAndExportedUnderItsOwnName)
{
    sRunningApplication app(1);
    ImportExportController& c = *app.fController;
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    // A real controller is needed for searching and filtering, because the application's recording
    // one answers a search with no list. It asks the import controller through importDelegate.
    FileSystemController cards;
    cards.importDelegate = &c;
    // Does what the card search does for the window: list the folder, then drop captures that need
    // nothing more for the current preset. When none is left the result is empty, which the checks
    // below read as "done".
    const auto offered = [&](const std::string& dcim) {
        return FileSystemController::filterContent(cards.rawFilesAtDirectory(QString::fromStdString(dcim), "QM_CARD"),
                                                   cards.exportType());
    };
    const std::string dcim = fs::path(app.fCard).parent_path().string();
    const std::string name = fs::path(app.fCardFiles[0]).stem().string();
    c.setSourceFiles(offered(dcim));
    ASSERT_TRUE(c.sourceFiles() && c.sourceFiles()->size() == 1);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    ASSERT_EQ(c.errorOccured(), 0);
    EXPECT_FALSE(offered(dcim));   // imported and exported
    const std::string month = app.MonthFolder(app.fCardFiles[0]);
    const std::string raw = month + "/Raw.localized", fast = month + "/JPEG Fast Preview.localized";
    // The bytes are kept so that it can be shown later that the second card neither replaced nor
    // changed the first capture's files.
    const std::vector<uint8_t> firstRaw = ReadAll(raw + "/" + name + ".vxf");
    const std::vector<uint8_t> firstJpeg = ReadAll(fast + "/" + name + ".jpg");
    ASSERT_FALSE(firstRaw.empty());
    ASSERT_FALSE(firstJpeg.empty());

    // A second card, from a back whose counter started again: the same name, another capture.
    sCardParameters second;
    second.fRoot = NewScratchFolder() + "/card";
    second.fStitchedTypes = false;
    second.fSizeDivisor = 12;
    second.fMissingSensorFiles.clear();
    sCardCapture other = DefaultCardCaptures(second)[0];
    ASSERT_EQ(other.fName, name);
    // The identifier has the serial number in its upper 32 bits and a counter in the lower ones. A
    // changed counter makes it another capture from the same back, and the changed seed gives it
    // another picture, so that the two JPEGs can be told apart.
    other.fParameters.fCaptureId = (uint64_t(other.fParameters.fSerial) << 32) | 4242;
    other.fParameters.fSeed = 77;
    std::string why;
    ASSERT_EQ(WriteCard(second, {other}, &why), 0) << why;
    const std::string secondDcim = second.fRoot + "/" + second.fVolume + "/DCIM";
    const FileSystemController::tSources sources = offered(secondDcim);
    ASSERT_TRUE(sources && sources->size() == 1);
    // A file of this name lies in the raw folder already, yet the mask is 0. The match therefore
    // cannot rest on the name alone, or this capture would be taken for imported and lost.
    EXPECT_EQ(sources->first().value("FilesFoundMask").toLongLong(), 0);
    c.setSourceFiles(sources);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    ASSERT_EQ(c.errorOccured(), 0);
    ASSERT_EQ(c.importedFiles().size(), 1);
    // The suffix is chosen at import and carried over to the export, so the VXF and the JPEG of
    // one capture keep the same stem.
    EXPECT_EQ(c.importedFiles()[0].toStdString(), raw + "/" + name + "_1.vxf");
    ASSERT_EQ(c.exportedFiles().size(), 1);
    EXPECT_EQ(c.exportedFiles()[0].toStdString(), fast + "/" + name + "_1.jpg");
    EXPECT_EQ(ReadAll(raw + "/" + name + ".vxf"), firstRaw);
    EXPECT_EQ(ReadAll(fast + "/" + name + ".jpg"), firstJpeg);
    EXPECT_NE(ReadAll(fast + "/" + name + "_1.jpg"), firstJpeg);
    // Both cards now count as done, each with its own files.
    EXPECT_FALSE(offered(secondDcim));
    EXPECT_FALSE(offered(dcim));
    QString rawName;
    // Asked with the card's name, date and path, the check hands back the name the capture was
    // imported under. A later export needs it to read "_1" and not the first card's VXF.
    cards.checkForImport(QString::fromStdString(name), sources->first().value("ModificationDate").toString(),
                         sources->first().value("SourcePath").toString(), &rawName);
    EXPECT_EQ(rawName.toStdString(), name + "_1");
}

TEST(ImportExportController, CancelDuringTheSecondTaskReturnsAtOnceAndTheNextRunCompletes)
{
    sRunningApplication app(2);
    ImportExportController& c = *app.fController;
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    app.SetSources(app.fCardFiles);
    c.importFromCFCard(&c);
    // The second task is the first capture's export; cancel while the second import converts.
    ASSERT_TRUE(QTest::qWaitFor([&c] { return c.taskIndex() >= 3 || c.fEnableSettings; }, 300000));
    ASSERT_FALSE(c.fEnableSettings);
    const CTask* converting = c.captureFlow()->GetTaskManager()->FindTask(c.waitedJob());
    ASSERT_NE(converting, nullptr);
    // Confirms that the import is still at work; otherwise the timing below would say nothing
    // about cancelling a busy job.
    EXPECT_LT(converting->GetState(), kTaskDone);
    const auto start = std::chrono::steady_clock::now();
    c.cancel(&c);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A limit this short holds only if cancel() does not wait for the conversion. The job may go
    // on for a while after the controller has let go of it.
    EXPECT_LT(seconds, 0.1);
    EXPECT_TRUE(c.fEnableSettings);
    // The first capture was finished before the cancel, so its export still counts in the line and
    // in the notification.
    EXPECT_EQ(c.fProgressMessage, "1 of 2 files exported. Cancelled");
    EXPECT_TRUE(app.fOpenRequests.empty());   // a cancelled run opens nothing
    EXPECT_EQ(app.fFileSystem.fEjects, 0);
    EXPECT_EQ(app.fFileSystem.fSearches, 0);
    EXPECT_TRUE(app.fUserInterface.GetAlerts().empty());
    ASSERT_EQ(app.fUserInterface.GetNotifications().size(), 1u);
    EXPECT_EQ(app.fUserInterface.GetNotifications()[0].fTitle, "1 image exported (cancelled)");

    // A new run at once: the cancelled import, ending later, is no failure of it.
    app.fOpenRequests.clear();
    QList<tDictionary> sources;
    // Just the second capture is run again, the one whose import was cancelled and may still be
    // ending. Its late end must neither set an error nor advance the new run.
    sources.append(Source(app.fCardFiles[1]));
    c.setSourceFiles(sources);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    EXPECT_EQ(c.progressTaskFinishedCount(), 2);
    EXPECT_EQ(c.fProgressMessage, "1 of 1 files exported. ");
    EXPECT_TRUE(app.fUserInterface.GetAlerts().empty());
    // Its export read the VXF its own import wrote.
    ASSERT_EQ(c.importedFiles().size(), 1);
    ASSERT_EQ(c.exportedFiles().size(), 1);
    EXPECT_TRUE(fs::exists(c.importedFiles()[0].toStdString()));
    // The stems are compared with each other and not with a fixed name, because the name the new
    // import gets may depend on what the cancelled one left behind.
    EXPECT_EQ(fs::path(c.exportedFiles()[0].toStdString()).stem(), fs::path(c.importedFiles()[0].toStdString()).stem());
    // The cancelled run made no search, so this single one belongs to the completed run.
    EXPECT_EQ(app.fFileSystem.fSearches, 1);
}

TEST(ImportExportController, AFailingExportEndsTheRunWithItsAlertAndOpensNothing)
{
    sRunningApplication app(3, true);
    ImportExportController& c = *app.fController;
    c.setSaveRawFiles(false);
    c.fExportPreset = 3;
    // The damaged capture second: the run ends after it, with the first export written.
    app.SetSources({app.fCardFiles[0], app.fCardFiles[2], app.fCardFiles[1]});
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_NE(c.errorOccured(), 0);
    EXPECT_EQ(c.progressTaskFinishedCount(), 1);
    const std::string damaged = fs::path(app.fCardFiles[2]).stem().string();
    EXPECT_EQ(c.fProgressMessage.toStdString(), "1 of 3 files exported. Could not import or export " + damaged);
    EXPECT_TRUE(app.fOpenRequests.empty());
    // The sum of two counts that cannot be negative is 0 only if both are, so neither an eject nor
    // a search followed the failure.
    EXPECT_EQ(app.fFileSystem.fEjects + app.fFileSystem.fSearches, 0);
    ASSERT_EQ(app.fUserInterface.GetAlerts().size(), 1u);
    EXPECT_NE(app.fUserInterface.GetAlerts()[0].fMessage.find(damaged), std::string::npos)
        << app.fUserInterface.GetAlerts()[0].fMessage;
    EXPECT_TRUE(fs::exists(app.fCardFiles[2]));
    ASSERT_EQ(app.fUserInterface.GetNotifications().size(), 1u);
    EXPECT_EQ(app.fUserInterface.GetNotifications()[0].fTitle, "1 image exported (failed)");
}

TEST(ImportExportController, SizesAndTheCardLine)
{
    UseTestHome();
    CInstalledDebugManager<> log;
    CTestMessageFactory catalogue;
    catalogue.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
    catalogue.LoadTables();
    ImportExportController controller;
    // First start: the fast preview and every option on.
    EXPECT_EQ(controller.fExportPreset, 3u);
    EXPECT_TRUE(controller.fSaveRawFiles && controller.fShowImagesAfterExport && controller.fEjectCardAfterExport);
    {
        // Later starts: the options from the user defaults.
        CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
        // The values are written before the second controller is made, because it takes its
        // options from the defaults while it is constructed. The first controller, made earlier,
        // shows what holds without them.
        defaults.SetValue("Export Preset", CPlistValue::UnsignedInteger(2));
        defaults.SetValue("Save Raw Files", CPlistValue::Boolean(false));
        defaults.SetValue("Show Images After Export", CPlistValue::Boolean(false));
        defaults.SetValue("Eject Card After Export", CPlistValue::Boolean(true));
        ImportExportController later;
        EXPECT_EQ(later.fExportPreset, 2u);
        EXPECT_FALSE(later.fSaveRawFiles || later.fShowImagesAfterExport);
        EXPECT_TRUE(later.fEjectCardAfterExport);
        EXPECT_EQ(later.fImportButtonTitle, "Import");
        EXPECT_EQ(later.fDoneButtonTitle, "Done");
    }

    // The units are steps of 1000. 999,999 bytes stay below the step to MB and round to "1000 KB".
    // Below 10 of a unit MB and GB show one decimal, as in "2.5 GB", and from 10 on none.
    const std::pair<double, const char*> sizes[] = {
        {999'999, "1000 KB"}, {1'000'000, "1.0 MB"}, {10'000'000, "10 MB"}, {2'500'000'000, "2.5 GB"}, {0, "0 KB"}};
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(ImportExportController::fileSizeAsString(bytes), text) << bytes;

    const auto source = [](double size, int mask) {
        return tDictionary{{"VolumeName", "QM_CARD"},
                           {"FilesFileSize", size},
                           {"FilesFoundMask", mask},
                           {"SourceName", "X"},
                           {"ModificationDate", "2011-05-03 09:07:00 +0000"}};
    };
    // Free space is supplied by the test so that titles and the Import button do not depend on the
    // disk of the machine: 1e12 bytes read as "1000 GB".
    controller.fFreeSpace = [](const QString&) { return 1e12; };
    controller.setSourceFiles(QList<tDictionary>{source(50'000'000, 0), source(60'000'000, 0)});
    // Each new capture needs 1.51 times its size and each export 0.01 times: 110,000,000 * 1.51 =
    // 166,100,000, and 1,100,000 more gives 167,200,000.
    EXPECT_NEAR(controller.requiredBytes(), 167'200'000, 1e-3);
    EXPECT_TRUE(controller.fEnableImport);
    EXPECT_EQ(controller.fSizeRequiredTitle, "167 MB needed, 1000 GB free");
    controller.setSaveRawFiles(false);
    // Without saved raw files the large share counts once, for the biggest capture: 60,000,000 *
    // 1.51 = 90,600,000. The export share still covers both files, 1,100,000, which makes
    // 91,700,000.
    EXPECT_NEAR(controller.requiredBytes(), 91'700'000, 1e-3);
    // An imported capture adds its export share only.
    controller.setSaveRawFiles(true);
    controller.setSourceFiles(QList<tDictionary>{source(50'000'000, 0), source(60'000'000, 1)});
    // The second capture is imported already, so 1.51 applies to the first alone: 75,500,000 plus
    // 1,100,000 for both exports gives 76,600,000.
    EXPECT_NEAR(controller.requiredBytes(), 50'000'000 * 1.51 + 110'000'000 * 0.01, 1e-3);
    // Free space that cannot be read keeps Import disabled.
    controller.fFreeSpace = [](const QString&) { return 0.0; };
    // Even a file of 1000 bytes does not fit into a free space of 0, so an unreadable value falls
    // on the refusing side.
    controller.setSourceFiles(QList<tDictionary>{source(1000, 0)});
    EXPECT_FALSE(controller.fEnableImport);

    // The card line for no files, one and several.
    controller.fFreeSpace = [](const QString&) { return 1e12; };
    controller.setSourceFiles(QList<tDictionary>{});
    EXPECT_EQ(controller.fCardInfo, "No card with raw files");
    EXPECT_EQ(controller.fSizeRequiredTitle, "");
    controller.setSourceFiles(QList<tDictionary>{source(1000, 0)});
    EXPECT_EQ(controller.fCardInfo, "One raw file on QM_CARD");
    EXPECT_EQ(controller.fProgressMessage, "One raw file ready to import");
}

namespace {
// Records what the import controller asks of the card device controller.
class CScriptedCards : public CFCardDeviceController {
public:
    // Recording without answering leaves the timing to the test: a card's state changes only when
    // the test itself calls autoLaunchInfo(), so the time between request and answer can be
    // examined.
    void requestAutoLaunchInfo(const QString& cardName) override { fRequests.append(cardName); }
    void updateAutoLaunchPath(const QString& cardName, bool remove) override { fUpdates.append({cardName, remove}); }
    void stopBrowsing() override { ++fStops; }
    QStringList fRequests;
    QList<std::pair<QString, bool>> fUpdates;
    int fStops = 0;
};

QStringList DontAskUUIDs()
{
    QStringList uuids;
    const CPlistValue value = CPreferenceDomain::CurrentApplication().CopyValue("DontAskUUIDs");
    // The kind is checked before the array is used, so a preference that was never written gives
    // an empty list.
    if (value.Kind() == CPlistValue::eArray && value.ArrayValue())
        for (const CPlistValue& uuid : *value.ArrayValue())
            uuids.append(QString::fromStdString(uuid.StringValue()));
    return uuids;
}
}   // namespace

TEST(ImportExportController, AutoLaunchIsAskedOncePerCardAndShownOnlyAsTheCardControllerConfirms)
{
    UseTestHome();
    ImportExportController c;
    CRecordingFileSystem files;
    c.fileSystemController = &files;
    auto* cards = new CScriptedCards;
    // The controller takes ownership here. The bare pointer is kept to read the records and is
    // valid as long as the controller is.
    c.cfCardController.reset(cards);
    cards->setImportDelegate(&c);
    int asked = 0, answer = 0;
    // Stands in for the panel: it counts the questions and returns the scripted answer, 0 for
    // declined and 1 for accepted. It reads the variables by reference, so a change made later in
    // the test takes effect at the next question.
    c.fRunAutoLaunchPanel = [&] {
        ++asked;
        return answer;
    };
    c.fCardAgentInstalled = [] { return true; };
    const auto showCard = [&](const char* name) {
        // The current card is set before its sources, as the controller decides from both which
        // card to ask about.
        files.setCurrentCFPath(QString("/media/") + name);
        c.setSourceFiles(QList<tDictionary>{{{"VolumeName", name}, {"FilesFileSize", 1000}}});
    };

    // A new card: its state is asked for and unknown until the answer.
    showCard("QM_A");
    EXPECT_EQ(cards->fRequests, QStringList({"QM_A"}));
    // The state is -1 while unknown, 0 for a card that is not set and 1 for one that is. As long
    // as it is -1 the user is not asked, since the question might be about something already done.
    EXPECT_EQ(c.autoLaunchRequestState(), -1);
    c.checkAutoLaunch();
    EXPECT_EQ(asked, 0);
    c.autoLaunchInfo(true, "QM_OTHER", "u-0");   // not the current card
    EXPECT_EQ(c.autoLaunchRequestState(), -1);
    EXPECT_FALSE(c.fEnableAutoLaunch);
    c.autoLaunchInfo(false, "QM_A", "u-1");
    EXPECT_EQ(c.autoLaunchRequestState(), 0);
    EXPECT_TRUE(c.fEnableAutoLaunch);
    EXPECT_EQ(c.fAutoLaunchButtonTitle, "Set Auto Launch");

    // Declined with "don't ask again": a new one-element list, then appended to; never asked again.
    c.fDontAskAgain = true;
    c.checkAutoLaunch();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(DontAskUUIDs(), QStringList({"u-1"}));
    // The identifier "u-1" is in the list by now, so the same card raises no second question. QM_B
    // has another identifier and is asked, which brings the count to 2.
    c.checkAutoLaunch();
    EXPECT_EQ(asked, 1);
    showCard("QM_B");
    c.autoLaunchInfo(false, "QM_B", "u-2");
    c.checkAutoLaunch();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(DontAskUUIDs(), QStringList({"u-1", "u-2"}));
    EXPECT_TRUE(cards->fUpdates.isEmpty());

    // Accepted: the registration is asked for; a card set already is not asked.
    c.fDontAskAgain = false;
    answer = 1;
    showCard("QM_C");
    c.autoLaunchInfo(false, "QM_C", "u-3");
    c.checkAutoLaunch();
    EXPECT_EQ(asked, 3);
    // Accepting sends exactly one request. Its second value is "remove", so false means that auto
    // launch is to be set up.
    ASSERT_EQ(cards->fUpdates.size(), 1);
    EXPECT_EQ(cards->fUpdates[0], std::make_pair(QString("QM_C"), false));
    c.autoLaunchInfo(true, "QM_C", "u-3");
    EXPECT_EQ(c.fAutoLaunchButtonTitle, "Remove Auto Launch");
    c.checkAutoLaunch();
    EXPECT_EQ(asked, 3);
    // The same card's list again keeps its known state.
    c.setSourceFiles(QList<tDictionary>{{{"VolumeName", "QM_C"}, {"FilesFileSize", 1000}}});
    EXPECT_EQ(c.autoLaunchRequestState(), 1);
    EXPECT_TRUE(c.fEnableAutoLaunch);

    // The options sheet shows the state; its OK asks for the change and shows it only when the
    // card device controller answers, so a change that never comes is never shown.
    int sheets = 0;
    c.fBeginOptionsSheet = [&] { ++sheets; };
    c.optionsDialog(&c);
    EXPECT_EQ(sheets, 1);
    EXPECT_TRUE(c.fAutoLaunchOptionOn);
    // Setting the property does what the bound check box would do. It changes the displayed value
    // alone, with no request until the sheet ends.
    c.setProperty("autoLaunchOptionOn", false);   // the user clears the box
    c.optionsDialogDidEnd(1);
    ASSERT_EQ(cards->fUpdates.size(), 2);
    EXPECT_EQ(cards->fUpdates[1], std::make_pair(QString("QM_C"), true));
    // The box is back on although the user cleared it, because the state is still 1 until the
    // answer arrives. Showing the wish as a fact would mislead when the change fails.
    EXPECT_TRUE(c.fAutoLaunchOptionOn);
    EXPECT_EQ(c.autoLaunchRequestState(), 1);
    c.autoLaunchInfo(false, "QM_C", "u-3");   // the answer: cleared
    EXPECT_FALSE(c.fAutoLaunchOptionOn);
    EXPECT_EQ(c.autoLaunchRequestState(), 0);
    // Cancel puts the box back and asks nothing.
    c.optionsDialog(&c);
    c.setProperty("autoLaunchOptionOn", true);
    c.optionsDialogCancel(&c);
    c.optionsDialogDidEnd(0);
    EXPECT_FALSE(c.fAutoLaunchOptionOn);
    // The count stays at 2, one request from accepting the question and one from the sheet's OK.
    EXPECT_EQ(cards->fUpdates.size(), 2);

    // At quit: browsing stops and the cards are ejected when asked.
    c.willTerminate();
    EXPECT_EQ(cards->fStops, 1);
    EXPECT_EQ(files.fEjectAlls, 1);
}

TEST(ImportExportController, LabelsFitTheirTextsAndCheckBoxesEndWithTheirLabels)
{
    // A label 80 wide whose text needs 101.6 grows by 22; what stands right of it moves by as much.
    EXPECT_EQ(ImportExportController::LabelWidthChange(101.6, 80), 22);
    EXPECT_EQ(ImportExportController::LabelWidthChange(60.2, 80), -19);
    // A box at 20, 22 wide, with its label from 46 to 146.7: the box ends at 146.
    EXPECT_EQ(ImportExportController::CheckboxWidthToLabel(20, 22, 46, 100.7), 126);
    EXPECT_EQ(20 + ImportExportController::CheckboxWidthToLabel(20, 22, 46, 100.7), 146);

    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "ZevrinRazar";
    char* argv[] = {name, nullptr};
    // Widgets need an application object, so it is made before the first one. Being declared
    // earlier, it is also destroyed after them, and the content widget deletes the label and the
    // box as their parent.
    QApplication application(argc, argv);
    QWidget content;
    auto* label = new QLabel("Save Raw Files and a long tail of words", &content);
    label->setGeometry(46, 214, 80, 22);
    auto* box = new QCheckBox(&content);
    box->setGeometry(20, 214, 22, 22);
    const int32_t change = ImportExportController::adjustLabelToTextLength(label);
    EXPECT_EQ(label->width(), 80 + change);
    EXPECT_EQ(label->width(), label->sizeHint().width() + 1);
    // The label has to be adjusted first, since the box takes its right edge from the label's new
    // width.
    ImportExportController::adjustCheckboxLengthTolabelLength(box, label);
    EXPECT_EQ(box->x() + box->width(), label->x() + label->width());
}

TEST(ImportExportController, TheBarMovesDuringTheImportOfALargeCapture)
{
    sRunningApplication app(1, false, 3);
    ImportExportController& c = *app.fController;
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    app.SetSources(app.fCardFiles);
    // A set keeps distinct values, so repeated notices with an unchanged value do not count as
    // movement.
    std::set<double> duringImport;
    QObject::connect(&c, &ImportExportController::progressValueChanged, [&] {
        // Index 1 with no finished task means that the import is at work. Values from the export,
        // or from the moment the import is counted as finished, are left out.
        if (c.taskIndex() == 1 && c.progressTaskFinishedCount() == 0 && c.fProgressValue > 0)
            duringImport.insert(c.fProgressValue);
    });
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    // The bar follows the job's progress notices: the optimised build imports this capture with
    // few of them (two to four seen), the sanitized one with many more. A value strictly inside
    // the import shows that the bar moves with the job, not only at the task's end.
    EXPECT_TRUE(std::any_of(duringImport.begin(), duringImport.end(), [](double value) { return value < 500; }))
        << duringImport.size();
    for (const double value : duringImport)
        EXPECT_LE(value, 500);   // the import is the first of two tasks
}

TEST(ImportExportControllerMounts, AReadOnlyCaptureFolderRefusesTheRunBeforeAnyTask)
{
    // Comes before the application is built, so that everything the test starts sees the mounts
    // made later.
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    sRunningApplication app(1);
    ImportExportController& c = *app.fController;
    // The empty read-only file system covers the capture folder, which exists and can be listed.
    // The refusal must therefore come from testing whether it can be written to, not from its
    // absence.
    ASSERT_EQ(mount("zr-captures", app.fCaptures.c_str(), "tmpfs", MS_RDONLY, "size=64m"), 0) << std::strerror(errno);
    c.setSaveRawFiles(true);
    app.SetSources(app.fCardFiles);
    c.importFromCFCard(&c);
    // Checked without waiting for events: the refusal happens inside the call, before a task list
    // exists.
    EXPECT_TRUE(c.fEnableSettings);
    EXPECT_TRUE(c.taskList().isEmpty());
    EXPECT_EQ(c.taskIndex(), 0u);
    ASSERT_EQ(app.fUserInterface.GetAlerts().size(), 1u);
    const std::string alert = app.fUserInterface.GetAlerts()[0].fMessage;
    EXPECT_NE(alert.find(app.fCaptures), std::string::npos) << alert;
    EXPECT_NE(alert.find(std::strerror(EROFS)), std::string::npos) << alert;

    // Writable again: the next run completes.
    ASSERT_EQ(mount(nullptr, app.fCaptures.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    EXPECT_EQ(c.progressTaskFinishedCount(), 2);
    // Still the one alert of the refused run; the completed run added none.
    EXPECT_EQ(app.fUserInterface.GetAlerts().size(), 1u);
    umount(app.fCaptures.c_str());
}

TEST(ImportExportControllerMounts, AFullDiskEndsTheRunWithItsAlertAndTheNextRunCompletes)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    sRunningApplication app(2);
    ImportExportController& c = *app.fController;
    // The size limit gives the test a disk that it can fill quickly and without touching the real
    // one.
    ASSERT_EQ(mount("zr-captures", app.fCaptures.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    app.SetSources(app.fCardFiles);
    c.importFromCFCard(&c);
    // The disk fills while the second capture is imported.
    ASSERT_TRUE(QTest::qWaitFor([&c] { return c.taskIndex() >= 3 || c.fEnableSettings; }, 300000));
    ASSERT_FALSE(c.fEnableSettings);
    const std::string filler = app.fCaptures + "/filler";
    {
        std::FILE* file = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::vector<char> block(1 << 20, 'x');
        // Writes blocks of 1 MiB until one does not go through completely, which is how a full
        // disk shows here. The file stays in place after closing, so the space is still taken when
        // the import goes on.
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        std::fclose(file);
    }
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_NE(c.errorOccured(), 0);
    // Import and export of the first capture were done before the disk filled, which makes at
    // least two. The second import may just have got through, in which case its export fails, so
    // the count is not fixed.
    EXPECT_GE(c.progressTaskFinishedCount(), 2);
    ASSERT_EQ(app.fUserInterface.GetAlerts().size(), 1u);
    const std::string alert = app.fUserInterface.GetAlerts()[0].fMessage;
    EXPECT_NE(alert.find("disk is full"), std::string::npos) << alert;
    EXPECT_NE(alert.find("A0001002"), std::string::npos) << alert;
    EXPECT_EQ(app.fFileSystem.fEjects + app.fFileSystem.fSearches, 0);
    // The first capture's files are whole; the second's VXF is not there under its name.
    ASSERT_GE(c.importedFiles().size(), 1);
    ASSERT_GE(c.exportedFiles().size(), 1);
    EXPECT_GT(fs::file_size(c.importedFiles()[0].toStdString()), 0u);
    const std::vector<uint8_t> jpeg = ReadAll(c.exportedFiles()[0].toStdString());
    ASSERT_GT(jpeg.size(), 4u);
    // A JPEG starts with the bytes FF D8 and ends with FF D9. Finding both shows that the first
    // capture's preview was written to its end and not cut off by the full disk.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const std::string raw = fs::path(c.importedFiles()[0].toStdString()).parent_path().string();
    // Applies when the second import is the task that failed. If it had completed, its VXF would
    // rightly be there and only the export would have been hit.
    if (c.importedFiles().size() < 2)
        EXPECT_FALSE(fs::exists(raw + "/A0001002.vxf"));

    // Space freed: the next run completes.
    fs::remove(filler);
    app.SetSources({app.fCardFiles[1]});
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    EXPECT_EQ(app.fUserInterface.GetAlerts().size(), 1u);
    umount(app.fCaptures.c_str());
}

TEST(ImportExportControllerMounts, ACardTakenAwayDuringAnImportEndsTheRunWithItsAlert)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    sRunningApplication app(2);
    ImportExportController& c = *app.fController;
    sCardImage card;
    // Two steps up from the capture folder, so the image is made from the whole volume with DCIM
    // in it.
    const std::string volume = fs::path(app.fCard).parent_path().parent_path().string();
    const std::string scratch = NewScratchFolder();
    ASSERT_TRUE(card.Mount(volume, scratch + "/card.img", scratch + "/QM_CARD", "QM_CARD")) << card.fWhy;
    // Killing the daemon is what removes the card in this test, so it makes sense only for a mount
    // served by FUSE.
    if (!card.fFuse)
        GTEST_SKIP() << card.fWhy;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(card.fMountPoint + "/DCIM/100QUELL"))
        files.push_back(entry.path().string());
    // A directory iterator gives no fixed order. After sorting, files[0] is the first to be
    // imported and thus the name the alert has to contain.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    app.fFileSystem.setCurrentCFPath(QString::fromStdString(card.fMountPoint));
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    app.SetSources(files);
    c.importFromCFCard(&c);
    // No events are handled between the start and this line, so the run has not moved past its
    // first import when the card disappears.
    card.KillDaemon();   // the card goes while its first capture is read
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_NE(c.errorOccured(), 0);
    ASSERT_EQ(app.fUserInterface.GetAlerts().size(), 1u);
    const std::string alert = app.fUserInterface.GetAlerts()[0].fMessage;
    EXPECT_NE(alert.find("card was removed"), std::string::npos) << alert;
    EXPECT_NE(alert.find(fs::path(files[0]).stem().string()), std::string::npos) << alert;
    EXPECT_EQ(app.fFileSystem.fEjects + app.fFileSystem.fSearches, 0);
    const std::string month =
        MonthFolderPath(Source(app.fCardFiles[0]).value("ModificationDate").toString().toStdString(), false);
    // An import that was cut off must not leave a VXF, as it would later pass for an imported
    // capture. The month is worked out from the original files because the mounted ones cannot be
    // read now.
    EXPECT_TRUE(FilesIn(month + "/Raw.localized", ".vxf").empty());

    // The card back: the next run completes.
    ASSERT_TRUE(card.Remount()) << card.fWhy;
    app.SetSources(files);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    // Two captures with import and export each, both from the start, since nothing of the failed
    // run counted as done.
    EXPECT_EQ(c.progressTaskFinishedCount(), 4);
    EXPECT_EQ(app.fUserInterface.GetAlerts().size(), 1u);
}

TEST(ImportExportControllerMounts, AReadOnlyCardIsSearchedImportedAndExportedAndStaysAsItWas)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    sRunningApplication app(2);
    ImportExportController& c = *app.fController;
    sCardImage card;
    const std::string volume = fs::path(app.fCard).parent_path().parent_path().string();
    const std::string scratch = NewScratchFolder();
    ASSERT_TRUE(card.Mount(volume, scratch + "/card.img", scratch + "/QM_CARD", "QM_CARD")) << card.fWhy;
    if (!card.fFuse)
        GTEST_SKIP() << card.fWhy;
    // The whole image is read before the first search, so that a change to any byte of the card,
    // file dates included, would be noticed at the end.
    const std::vector<uint8_t> before = ReadAll(card.fImage);
    FileSystemController cards;
    cards.importDelegate = &c;
    c.setSaveRawFiles(true);
    c.fExportPreset = 3;
    // The dates as the mount reports them decide the month folders.
    const FileSystemController::tSources found = FileSystemController::filterContent(
        cards.rawFilesAtDirectory(QString::fromStdString(card.fMountPoint + "/DCIM"), "QM_CARD"), cards.exportType());
    ASSERT_TRUE(found && found->size() == 2);
    c.setSourceFiles(found);
    c.importFromCFCard(&c);
    ASSERT_TRUE(app.WaitForRunEnd());
    EXPECT_EQ(c.errorOccured(), 0);
    EXPECT_EQ(c.importedFiles().size(), 2);
    EXPECT_EQ(c.exportedFiles().size(), 2);
    // The same search now offers nothing, which shows that the finished state is recognised from
    // the output files; the card could not have been marked.
    EXPECT_FALSE(FileSystemController::filterContent(
        cards.rawFilesAtDirectory(QString::fromStdString(card.fMountPoint + "/DCIM"), "QM_CARD"), cards.exportType()));
    // Unmounted before the second reading, so that a write still held back would have reached the
    // image by then.
    card.Unmount();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both images on a mismatch.
    EXPECT_TRUE(ReadAll(card.fImage) == before);
}
