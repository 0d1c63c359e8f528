// The controller of the cards and the capture folder: the search for captures, their marks and
// the filter of the preset, captures told apart by their image ids, the capture folder going
// away, and cards mounted and unmounted below the volumes root (in a private mount namespace).
#include "CardFolders.h"
#include "ExternalProgram.h"
#include "FakeUDisks2.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "ScopedEnvironment.h"
#include "MountNamespace.h"
#include "TestHome.h"
#include "TestMessageFactory.h"
#include "UCaptureFolders.h"
#include "UCaptureGenerator.h"
#include "UFileSystemController.h"
#include "UImportExportController.h"
#include "UMountWatcherQt.h"
#include "UPlatformStrings.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UThumbnailHandlerMacNG.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <set>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tDictionary = FileSystemController::tDictionary;

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// 2011-03-15 09:07:00 UTC.
constexpr time_t kMarch2011 = 1300180020;

void Touch(const std::string& path, const std::string& text = "x", time_t when = kMarch2011)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const timeval times[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), times);
}

std::set<std::string> Paths(const FileSystemController::tSources& sources)
{
    std::set<std::string> paths;
    if (sources)
        for (const tDictionary& source : *sources)
            paths.insert(source.value("SourcePath").toString().toStdString());
    return paths;
}

std::vector<std::string> Names(const FileSystemController::tSources& sources)
{
    std::vector<std::string> names;
    if (sources)
        for (const tDictionary& source : *sources)
            names.push_back(source.value("SourceName").toString().toStdString());
    std::sort(names.begin(), names.end());
    return names;
}

// The foundation the controller reads: a capture folder of the test's own, the catalogue, the
// log and the stream factory.
struct sControllerHome {
    CInstalledDebugManager<> fLog;
    CTestMessageFactory fCatalogue;
    std::string fScratch, fCaptures;
    sControllerHome()
    {
        UseTestHome();
        setenv("TZ", "UTC", 1);
        tzset();
        fCatalogue.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
        fCatalogue.LoadTables();
        fScratch = NewScratchFolder();
        fCaptures = fScratch + "/captures";
        fs::create_directories(fCaptures);
        CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue::String(fCaptures));
    }
    // The month's folder of a preset (its key and English name), made.
    std::string Folder(const char* key, const char* english) const
    {
        const std::string month = MonthFolderPath(fCaptures, 2011, 3, true);
        return LocalizedSubfolderPath(month, key, english, true);
    }
    std::string Raw() const { return Folder("Locations#10", "Raw"); }
};

// A small KVW capture of the back and its capture counter.
std::vector<uint8_t> Capture(uint32_t serial, uint64_t captureId)
{
    sCaptureParameters parameters;
    parameters.fSensorType = 4;
    parameters.fWidth = 64;
    parameters.fHeight = 48;
    parameters.fSerial = serial;
    parameters.fCaptureId = (uint64_t(serial) << 32) | captureId;   // the back's serial and its counter
    parameters.fKeepSamples = false;
    sCaptureResult result;
    std::string why;
    EXPECT_EQ(MakeCapture(parameters, result, &why), 0) << why;
    return result.fBytes;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, time_t when = kMarch2011)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const timeval times[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), times);
}

// Counts the searches and lets the test see what the controller handed over.
class CCountingController : public FileSystemController {
public:
    tSources searchForAvailableFiles() override
    {
        ++fSearches;
        return FileSystemController::searchForAvailableFiles();
    }
    int fSearches = 0;
};

struct sOffscreenApplication {
    int fArgc = 1;
    char fName[16] = "ZevrinRazar";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
    explicit sOffscreenApplication(const char* platform = "offscreen")
    {
        setenv("QT_QPA_PLATFORM", platform, 1);
        fApplication = std::make_unique<QApplication>(fArgc, fArgv);
    }
};

size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}   // namespace

TEST(FileSystemController, SearchFindsEveryCaptureDepthFirstAndNothingElse)
{
    sControllerHome home;
    FileSystemController controller;
    const std::string volume = home.fScratch + "/QM_CARD";
    const std::string dcim = volume + "/DCIM";
    for (const char* file : {"100QUELL/A0001.KVW", "100QUELL/A0002.kvw", "100QUELL/A0003.Kvw", "100QUELL/A0004.KVW.txt",
                             "100QUELL/deeper/A0005.KVW", "101QUELL/B0001.KVW", "C0001.KVW", "KVW", ".KVW"})
        Touch(dcim + "/" + file, std::string(100, 'k'));
    fs::create_directories(dcim + "/folder.KVW");
    Touch(home.fScratch + "/elsewhere/X0001.KVW");
    fs::create_directory_symlink(home.fScratch + "/elsewhere", dcim + "/linked");
    fs::create_symlink(home.fScratch + "/elsewhere/X0001.KVW", dcim + "/X0001.KVW");
    fs::create_symlink(dcim + "/nothing.KVW", dcim + "/dangling.KVW");

    const FileSystemController::tSources found = controller.rawFilesAtDirectory(Q(dcim), "QM_CARD");
    ASSERT_TRUE(found);
    // The same files as find's.
    const sCommandResult listed =
        RunCommand("cd '" + volume + "' && find DCIM -type f \\( -name '*.kvw' -o -name '*.KVW' \\)");
    std::set<std::string> expected;
    std::istringstream lines(listed.fOutput);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            expected.insert(volume + "/" + line);
    EXPECT_EQ(Paths(found), expected);
    EXPECT_EQ(expected.size(), 6u);   // A0001, A0002, A0005, B0001, C0001 and ".KVW"
    EXPECT_TRUE(controller.unreadableFolders().isEmpty());   // links are not followed, so not refused

    // Depth first: the captures of one folder and its folders stand together.
    std::vector<std::string> order;
    for (const tDictionary& source : *found)
        order.push_back(fs::path(source.value("SourcePath").toString().toStdString()).parent_path().string());
    for (const std::string& folder : {dcim + "/100QUELL", dcim + "/101QUELL"}) {
        const auto first = std::find_if(order.begin(), order.end(), [&](const std::string& f) { return f.starts_with(folder); });
        const auto last = std::find_if(order.rbegin(), order.rend(), [&](const std::string& f) { return f.starts_with(folder); });
        EXPECT_EQ(std::count_if(order.begin(), order.end(), [&](const std::string& f) { return f.starts_with(folder); }),
                  (order.rend() - last) - (first - order.begin()))
            << folder;
    }

    // What a source says.
    const auto a1 = std::find_if(found->begin(), found->end(),
                                 [](const tDictionary& s) { return s.value("SourceName").toString() == "A0001"; });
    ASSERT_NE(a1, found->end());
    EXPECT_EQ(a1->value("VolumeName").toString(), "QM_CARD");
    EXPECT_EQ(a1->value("SourcePath").toString(), Q(dcim + "/100QUELL/A0001.KVW"));
    EXPECT_EQ(a1->value("ModificationDate").toString(), "2011-03-15 09:07:00 +0000");
    EXPECT_EQ(a1->value("FilesFileSize").toLongLong(), 100);
    EXPECT_EQ(a1->value("FilesFoundMask").toLongLong(), 0);
    EXPECT_EQ(a1->value("RawName").toString(), "");

    // Nothing to find.
    fs::create_directories(home.fScratch + "/empty");
    for (const std::string& path : {home.fScratch + "/empty", home.fScratch + "/missing", dcim + "/C0001.KVW",
                                    dcim + "/linked", std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(controller.rawFilesAtDirectory(Q(path), "QM_CARD"));
        // A folder that is absent or no folder is not one that could not be read.
        EXPECT_TRUE(controller.unreadableFolders().isEmpty());
    }
}

TEST(FileSystemController, MarksAndTheFilterOfEachPreset)
{
    sControllerHome home;
    ImportExportController importer;
    FileSystemController controller;
    controller.importDelegate = &importer;

    Touch(home.Raw() + "/A1.vxf");
    Touch(home.Folder("FactoryPresetName#6", "JPEG Fast Preview") + "/A2.jpg");
    Touch(home.Folder("FactoryPresetName#8", "JPEG Medium Size") + "/A3.jpg");
    Touch(home.Folder("FactoryPresetName#7", "JPEG Full Size") + "/A4.jpg");
    Touch(home.Folder("FactoryPresetName#5", "DNG") + "/A5.dng");
    Touch(home.Folder("FactoryPresetName#5", "DNG") + "/A6.jpg");   // not what the DNG folder holds
    const std::string dcim = home.fScratch + "/CARD/DCIM/100QUELL";
    for (const char* name : {"A1", "A2", "A3", "A4", "A5", "A6"})
        Touch(dcim + "/" + name + ".KVW");
    Touch(dcim + "/A7.KVW", "x", kMarch2011 + 40 * 86400);   // April: other month folders

    const struct {
        const char* fName;
        int64_t fMask;
    } marks[] = {{"A1", 1}, {"A2", 2}, {"A3", 4}, {"A4", 8}, {"A5", 16}, {"A6", 0}, {"A7", 0}};
    const FileSystemController::tSources all = controller.rawFilesAtDirectory(Q(home.fScratch + "/CARD/DCIM"), "CARD");
    ASSERT_TRUE(all);
    for (const auto& row : marks) {
        SCOPED_TRACE(row.fName);
        const auto source = std::find_if(all->begin(), all->end(),
                                         [&](const tDictionary& s) { return s.value("SourceName").toString() == row.fName; });
        ASSERT_NE(source, all->end());
        EXPECT_EQ(source->value("FilesFoundMask").toLongLong(), row.fMask);
        EXPECT_EQ(source->value("RawName").toString(), row.fMask == 1 ? "A1" : "");
    }

    // The preset's bit, and what is left to export with it.
    const struct {
        uint64_t fPreset;
        uint32_t fType;
        std::vector<std::string> fLeft;
    } presets[] = {
        {0, 4, {"A1", "A2", "A3", "A4", "A6", "A7"}},   // DNG
        {1, 3, {"A1", "A2", "A3", "A5", "A6", "A7"}},   // full size
        {2, 2, {"A1", "A2", "A4", "A5", "A6", "A7"}},   // half size
        {3, 1, {"A1", "A3", "A4", "A5", "A6", "A7"}},   // fast preview
        {7, 1, {"A1", "A3", "A4", "A5", "A6", "A7"}},
    };
    for (const auto& row : presets) {
        SCOPED_TRACE(row.fPreset);
        importer.fExportPreset = row.fPreset;
        EXPECT_EQ(controller.exportType(), row.fType);
        EXPECT_EQ(Names(FileSystemController::filterContent(all, controller.exportType())), row.fLeft);
    }
    EXPECT_FALSE(FileSystemController::filterContent(std::nullopt, 1));
    EXPECT_FALSE(FileSystemController::filterContent(QList<tDictionary>{{{"FilesFoundMask", 2}}}, 1));
    // The bit of a type counts modulo 32.
    EXPECT_FALSE(FileSystemController::filterContent(QList<tDictionary>{{{"FilesFoundMask", 1}}}, 32));
    EXPECT_TRUE(FileSystemController::filterContent(QList<tDictionary>{{{"FilesFoundMask", 2}}}, 32));
}

TEST(FileSystemController, ACaptureIsImportedOnlyWhenAVxfHoldsTheSameCapture)
{
    sControllerHome home;
    CInstalledStreamFactory factory;
    CThumbnailHandlerMacNG browser;
    FileSystemController controller;
    controller.fThumbnailHandler = &browser;

    const std::vector<uint8_t> mine = Capture(1001, 7), other = Capture(1002, 7), third = Capture(1001, 9);
    const std::string raw = home.Raw();
    const std::string full = home.Folder("FactoryPresetName#7", "JPEG Full Size");
    const std::string card = home.fScratch + "/CARD/DCIM/100QUELL/B0001.KVW";
    WriteBytes(card, mine);

    // The raw folder's VXF files by name (their captures), the full-size exports.
    const struct {
        const char* fCase;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> fRaw;
        std::vector<std::string> fExports;
        int64_t fMask;
        const char* fRawName;
    } table[] = {
        {"not imported", {}, {"B0001.jpg"}, 8, ""},
        {"its own VXF", {{"B0001.vxf", mine}}, {"B0001.jpg"}, 1 | 8, "B0001"},
        {"another capture's VXF under its name", {{"B0001.vxf", other}}, {"B0001.jpg"}, 0, ""},
        {"imported under the first clash name", {{"B0001.vxf", other}, {"B0001_1.vxf", mine}}, {"B0001_1.jpg"}, 1 | 8,
         "B0001_1"},
        {"its export not made yet", {{"B0001.vxf", other}, {"B0001_1.vxf", mine}}, {"B0001.jpg"}, 1, "B0001_1"},
        {"imported under a later clash name", {{"B0001.vxf", other}, {"B0001_1.vxf", third}, {"B0001_2.vxf", mine}}, {}, 1,
         "B0001_2"},
        {"the clash names end at the first free one", {{"B0001.vxf", other}, {"B0001_2.vxf", mine}}, {}, 0, ""},
        {"a VXF whose header cannot be read: the name decides", {{"B0001.vxf", {'n', 'o'}}}, {}, 1, "B0001"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.fCase);
        fs::remove_all(raw);
        fs::remove_all(full);
        fs::create_directories(raw);
        fs::create_directories(full);
        for (const auto& [name, bytes] : row.fRaw)
            WriteBytes(raw + "/" + name, bytes);
        for (const std::string& name : row.fExports)
            Touch(full + "/" + name);
        QString rawName = "unset";
        EXPECT_EQ(controller.checkForImport("B0001", "2011-03-15 09:07:00 +0000", Q(card), &rawName), row.fMask);
        EXPECT_EQ(rawName, row.fRawName);
    }

    // Without a browser model the name decides.
    controller.fThumbnailHandler = nullptr;
    fs::remove_all(raw);
    WriteBytes(raw + "/B0001.vxf", other);
    EXPECT_EQ(controller.checkForImport("B0001", "2011-03-15 09:07:00 +0000", Q(card)), 1);
}

TEST(FileSystemController, AVanishedCaptureFolderAsksForAnother)
{
    CXvfbDisplay display;
    if (!display.Available())
        GTEST_SKIP() << display.Why();
    setenv("DISPLAY", display.Display().c_str(), 1);
    sControllerHome home;
    sOffscreenApplication application("xcb");
    const std::string volumes = home.fScratch + "/volumes";
    fs::create_directories(volumes);
    setenv("ZR_VOLUMES_ROOT", volumes.c_str(), 1);
    const std::string mine = home.fCaptures + "/Mine";
    fs::create_directories(mine);
    CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue::String(mine));

    QWidget window;
    window.resize(600, 400);
    window.show();
    ImportExportController importer;
    CCountingController controller;
    controller.importDelegate = &importer;
    controller.setMainWindow(&window);
    controller.updateDestinationView(Q(mine));
    controller.startSearchingForCFCards();
    EXPECT_EQ(controller.destination(), Q(mine));

    // Taken away while no run goes on: the chooser opens at once, naming the folder that went.
    fs::remove_all(mine);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.destinationPanel() != nullptr; }, 8000));
    QFileDialog* panel = controller.destinationPanel();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->parentWidget(), &window);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    const QString message = panel->findChild<QLabel*>("destinationMessage")->text();
    EXPECT_TRUE(message.contains(Q(mine))) << message.toStdString();
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), LocalizedNSString("DialogMessage", 0));
    // Cancelled: the default capture folder takes its place.
    const int searches = controller.fSearches;
    panel->reject();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.destinationPanel(), nullptr);
    const std::string fallback = CaptureFolderPath(false);
    EXPECT_NE(fallback, mine);
    EXPECT_TRUE(fs::is_directory(fallback));
    EXPECT_EQ(controller.destination(), Q(fs::path(fallback).parent_path().string() + "/Zevrin Captures"));
    EXPECT_EQ(controller.fSearches, searches + 1);
    EXPECT_FALSE(controller.destinationVanished());

    // During a run it is only remembered; the next preset change asks.
    const std::string second = home.fCaptures + "/Second";
    fs::create_directories(second);
    controller.destinationSheetDidEnd(nullptr, Q(second));
    EXPECT_EQ(CaptureFolderPath(false), second);
    importer.fEnableSettings = false;
    fs::remove_all(second);
    controller.changesAtPath(Q(home.fCaptures));
    EXPECT_EQ(controller.destinationPanel(), nullptr);
    EXPECT_TRUE(controller.destinationVanished());
    importer.fEnableSettings = true;
    controller.exportPresetChanged(nullptr);
    EXPECT_EQ(controller.destinationPanel(), nullptr);
    controller.exportPresetChanged(&importer);
    ASSERT_NE(controller.destinationPanel(), nullptr);
    controller.exportPresetChanged(&importer);   // one chooser at a time
    const QList<QFileDialog*> panels = window.findChildren<QFileDialog*>();
    EXPECT_EQ(std::count_if(panels.begin(), panels.end(), [](QFileDialog* p) { return p->isVisible(); }), 1);
    // Chosen: later preset changes search again.
    const std::string third = home.fCaptures + "/Third";
    fs::create_directories(third);
    controller.destinationPanel()->selectFile(Q(third));
    static_cast<QDialog*>(controller.destinationPanel())->accept();
    QCoreApplication::processEvents();
    EXPECT_EQ(CaptureFolderPath(false), third);
    EXPECT_FALSE(controller.destinationVanished());
    const int before = controller.fSearches;
    controller.exportPresetChanged(&importer);
    EXPECT_EQ(controller.destinationPanel(), nullptr);
    EXPECT_EQ(controller.fSearches, before + 1);

    // The Choose button's chooser: its own message, and cancelling changes nothing.
    controller.selectCaptureDestination(&window);
    ASSERT_NE(controller.destinationPanel(), nullptr);
    EXPECT_EQ(controller.destinationPanel()->findChild<QLabel*>("destinationMessage")->text(),
              LocalizedNSString("Razar", 14));
    controller.destinationPanel()->reject();
    QCoreApplication::processEvents();
    EXPECT_EQ(CaptureFolderPath(false), third);
    unsetenv("ZR_VOLUMES_ROOT");
}

TEST(FileSystemController, TheDestinationShowsALocalizedFoldersName)
{
    sControllerHome home;
    FileSystemController controller;
    const std::string captures = home.fScratch + "/Zevrin Captures.localized";
    fs::create_directories(captures + "/.localized");
    const std::vector<uint8_t> english = NameFile("Zevrin Captures", "My Captures");
    WriteBytes(captures + "/.localized/English.strings", english);
    controller.updateDestinationView(Q(captures));
    EXPECT_EQ(controller.destination(), Q(home.fScratch + "/My Captures"));
    controller.updateDestinationView(Q(home.fScratch + "/Plain"));
    EXPECT_EQ(controller.destination(), Q(home.fScratch + "/Plain"));
}

TEST(FileSystemControllerMounts, CardsMountedAndUnmountedBelowTheVolumesRoot)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    sControllerHome home;
    sOffscreenApplication application;
    const std::string volumes = home.fScratch + "/volumes";
    fs::create_directories(volumes);
    setenv("ZR_VOLUMES_ROOT", volumes.c_str(), 1);
    // Card A: three captures, one exported with the fast preview; B: one new capture; C: all exported.
    const std::string fast = home.Folder("FactoryPresetName#6", "JPEG Fast Preview");
    for (const char* name : {"A2", "C1", "C2"})
        Touch(fast + "/" + name + ".jpg");
    const auto mountCard = [&](const std::string& name, const std::vector<std::string>& captures) {
        const std::string point = volumes + "/" + name;
        fs::create_directories(point);
        EXPECT_EQ(mount("zr-card", point.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
        for (const std::string& capture : captures)
            Touch(point + "/DCIM/100QUELL/" + capture + ".KVW");
    };
    const auto wait = [](const std::function<bool()>& done) { return QTest::qWaitFor(done, 8000); };

    const size_t descriptors = OpenDescriptors();
    ImportExportController importer;
    importer.fExportPreset = 3;
    auto controller = std::make_unique<CCountingController>();
    CCountingController& c = *controller;
    c.importDelegate = &importer;
    c.startSearchingForCFCards();
    ASSERT_TRUE(c.eventStream() && c.eventStream()->isValid());
    EXPECT_EQ(c.fSearches, 0);   // no card: nothing is told
    EXPECT_TRUE(c.currentCFPath().isNull());

    // A card whose captures are all exported is passed over.
    mountCard("CARD_C", {"C1", "C2"});
    ASSERT_TRUE(wait([&] { return c.mountedCFCards()->size() == 1; }));
    EXPECT_TRUE(c.currentCFPath().isNull());
    EXPECT_FALSE(importer.sourceFiles());

    // A card with work becomes current within the window, with its captures not yet exported.
    mountCard("CARD_A", {"A1", "A2", "A3"});
    ASSERT_TRUE(wait([&] { return c.currentCFPath() == Q(volumes + "/CARD_A/DCIM"); }));
    EXPECT_EQ(Names(importer.sourceFiles()), (std::vector<std::string>{"A1", "A3"}));
    EXPECT_EQ(Names(c.currentContent()), (std::vector<std::string>{"A1", "A2", "A3"}));

    // 50 files copied into its "DCIM" in one go: one rescan after the window, one search.
    int searches = c.fSearches;
    for (int i = 0; i < 50; ++i)
        Touch(volumes + "/CARD_A/DCIM/100QUELL/N" + std::to_string(100 + i) + ".KVW");
    ASSERT_TRUE(wait([&] { return c.fSearches > searches; }));
    QTest::qWait(2600);
    EXPECT_EQ(c.fSearches, searches + 1);
    EXPECT_EQ(importer.sourceFiles()->size(), 52);
    for (int i = 0; i < 50; ++i)
        fs::remove(volumes + "/CARD_A/DCIM/100QUELL/N" + std::to_string(100 + i) + ".KVW");
    ASSERT_TRUE(wait([&] { return c.fSearches > searches + 1; }));
    // Writing into the capture folder and outside "DCIM" causes none.
    QTest::qWait(2200);
    searches = c.fSearches;
    Touch(fast + "/Other.jpg");
    Touch(volumes + "/CARD_A/MISC/notes.txt");
    QTest::qWait(2600);
    EXPECT_EQ(c.fSearches, searches);

    // A second card while the first has work changes nothing.
    mountCard("CARD_B", {"B1"});
    ASSERT_TRUE(wait([&] { return c.mountedCFCards()->size() == 3; }));
    EXPECT_EQ(c.currentCFPath(), Q(volumes + "/CARD_A/DCIM"));
    EXPECT_EQ(Names(importer.sourceFiles()), (std::vector<std::string>{"A1", "A3"}));

    // Everything of the current card exported and no other card searched: none is told, and the
    // card's captures stay.
    Touch(fast + "/A1.jpg");
    Touch(fast + "/A3.jpg");
    Touch(fast + "/B1.jpg");
    EXPECT_FALSE(c.searchForAvailableFiles());
    EXPECT_FALSE(importer.sourceFiles());
    EXPECT_EQ(c.currentCFPath(), Q(volumes + "/CARD_A/DCIM"));
    EXPECT_EQ(Names(c.currentContent()), (std::vector<std::string>{"A1", "A2", "A3"}));
    fs::remove(fast + "/B1.jpg");

    // The current card goes: the next search looks at the others and passes over C.
    ASSERT_EQ(umount2((volumes + "/CARD_A").c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(wait([&] { return c.currentCFPath() != Q(volumes + "/CARD_A/DCIM"); }));
    EXPECT_EQ(c.currentCFPath(), Q(volumes + "/CARD_B/DCIM"));
    EXPECT_EQ(Names(importer.sourceFiles()), (std::vector<std::string>{"B1"}));

    // The last card with work goes: no current card, no content.
    ASSERT_EQ(umount2((volumes + "/CARD_B").c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(wait([&] { return c.currentCFPath().isEmpty(); }));
    EXPECT_FALSE(c.currentCFPath().isNull());
    EXPECT_FALSE(c.currentContent());
    EXPECT_FALSE(importer.sourceFiles());

    // Ejecting: the current card's volume, each card's volume.
    mountCard("CARD_D", {"D1"});
    ASSERT_TRUE(wait([&] { return c.currentCFPath() == Q(volumes + "/CARD_D/DCIM"); }));
    std::vector<QString> ejected;
    c.fEjectVolume = [&](const QString& volume) {
        ejected.push_back(volume);
        return volume.endsWith("CARD_D");
    };
    EXPECT_TRUE(c.ejectCurrentCFCard());
    EXPECT_TRUE(c.currentCFPath().isEmpty());
    EXPECT_FALSE(c.ejectCurrentCFCard());   // no card is current now
    c.ejectAllCFCards();
    EXPECT_EQ(ejected, (std::vector<QString>{Q(volumes + "/CARD_D"), Q(volumes + "/CARD_C"), Q(volumes + "/CARD_D")}));

    // The watcher's descriptors go with the controller.
    controller.reset();
    EXPECT_EQ(OpenDescriptors(), descriptors);
    for (const char* card : {"CARD_C", "CARD_D"})
        umount2((volumes + "/" + card).c_str(), MNT_DETACH);
    unsetenv("ZR_VOLUMES_ROOT");
}

TEST(FileSystemControllerMounts, ACardPulledOutAndPutBackAtOnceIsSearchedAgain)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    sControllerHome home;
    sOffscreenApplication application;
    const std::string volumes = home.fScratch + "/volumes";
    const std::string point = volumes + "/CARD_A";
    fs::create_directories(point);
    setenv("ZR_VOLUMES_ROOT", volumes.c_str(), 1);
    struct sUnmounted {
        std::string fPoint;
        ~sUnmounted()
        {
            umount2(fPoint.c_str(), MNT_DETACH);
            unsetenv("ZR_VOLUMES_ROOT");
        }
    } unmounted{point};
    const auto mountCard = [&](const std::vector<std::string>& captures) {
        EXPECT_EQ(mount("zr-card", point.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
        for (const std::string& capture : captures)
            Touch(point + "/DCIM/100QUELL/" + capture + ".KVW");
    };
    const auto wait = [](const std::function<bool()>& done) { return QTest::qWaitFor(done, 8000); };

    ImportExportController importer;
    importer.fExportPreset = 3;
    CCountingController c;
    c.importDelegate = &importer;
    c.startSearchingForCFCards();
    mountCard({"A1", "A2"});
    ASSERT_TRUE(wait([&] { return Names(importer.sourceFiles()) == std::vector<std::string>{"A1", "A2"}; }));

    // Out and in again well inside one window of changes, holding another capture now: the same
    // volume at the same place, but another card as far as its captures go.
    ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
    mountCard({"A1", "A2", "A3"});
    ASSERT_TRUE(wait([&] { return Names(importer.sourceFiles()).size() == 3; }))
        << "the card put back was not searched again: " << Names(importer.sourceFiles()).size() << " captures";
    EXPECT_EQ(c.currentCFPath(), Q(point + "/DCIM"));

    // Its tree is watched again on the new mount: a capture copied in later is found.
    Touch(point + "/DCIM/100QUELL/A4.KVW");
    EXPECT_TRUE(wait([&] { return Names(importer.sourceFiles()).size() == 4; }));

    // Pulled while a capture was being read, its file still open, and put back a moment later:
    // the old file system lives on with the open file, so its watches tell nothing; the mount
    // table tells of the volume going and coming within one window.
    const int reading = open((point + "/DCIM/100QUELL/A1.KVW").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
    QTest::qWait(300);
    mountCard({"A1", "A2", "A3", "A4", "A5"});
    EXPECT_TRUE(wait([&] { return Names(importer.sourceFiles()).size() == 5; }))
        << Names(importer.sourceFiles()).size() << " captures";
    close(reading);
}

TEST(FileSystemControllerMounts, CardsEjectThroughTheDiskService)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    if (!CFakeUDisks2::Available())
        GTEST_SKIP() << CFakeUDisks2::kNeeds;
    sControllerHome home;
    sOffscreenApplication application;
    const std::string volumes = home.fScratch + "/volumes";
    const std::vector<sFakeCard> fakes = {{.fName = "sdb", .fMountPoint = volumes + "/CARD_A"},
                                          {.fName = "sdc", .fMountPoint = volumes + "/CARD_B", .fEjectable = true}};
    for (const sFakeCard& fake : fakes) {
        fs::create_directories(fake.fMountPoint);
        ASSERT_EQ(mount("zr-card", fake.fMountPoint.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
        Touch(fake.fMountPoint + "/DCIM/100QUELL/" + fake.fName + ".KVW");
    }
    const std::string bus = home.fScratch + "/bus";
    fs::create_directories(bus);
    CFakeUDisks2 service(bus, fakes);
    ASSERT_FALSE(service.Address().empty());
    CScopedEnvironment environment;
    environment.Set("DBUS_SYSTEM_BUS_ADDRESS", service.Address().c_str());
    environment.Set("ZR_VOLUMES_ROOT", volumes.c_str());

    ImportExportController importer;
    FileSystemController c;
    c.importDelegate = &importer;
    c.startSearchingForCFCards();
    ASSERT_EQ(c.mountedCFCards()->size(), 2u);
    EXPECT_TRUE(c.mountedCFCards()->front()->parent()->canEject());
    ASSERT_EQ(c.currentCFPath(), Q(volumes + "/CARD_A/DCIM"));

    // A busy card stays, and so does everything the controller knows.
    const int busy = ::open((volumes + "/CARD_A/DCIM/held").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(busy, 0);
    EXPECT_FALSE(c.ejectCurrentCFCard());
    EXPECT_EQ(c.currentCFPath(), Q(volumes + "/CARD_A/DCIM"));
    ::close(busy);

    // Unmounted and powered off; the watcher then takes the card away and the other becomes current.
    EXPECT_TRUE(c.ejectCurrentCFCard()) << service.Output();
    EXPECT_TRUE(c.currentCFPath().isEmpty());
    EXPECT_EQ(service.Calls(), "Unmount /org/freedesktop/UDisks2/block_devices/sdb\n"
                               "Unmount /org/freedesktop/UDisks2/block_devices/sdb\n"
                               "PowerOff /org/freedesktop/UDisks2/drives/sdb_drive\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.mountedCFCards()->size() == 1; }, 8000));
    EXPECT_EQ(c.currentCFPath(), Q(volumes + "/CARD_B/DCIM"));

    // At quit every card goes.
    c.ejectAllCFCards();
    EXPECT_NE(service.Calls().find("Eject /org/freedesktop/UDisks2/drives/sdc_drive"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.mountedCFCards()->empty(); }, 8000));
    EXPECT_TRUE(c.currentCFPath().isEmpty());
}
