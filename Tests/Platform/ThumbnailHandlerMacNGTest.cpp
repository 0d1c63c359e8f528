// The platform browser model: the view's forwards, the folder texts, capture names, the trash of
// a private data folder, file dates against stat, foreign
// documents of the generator's files, and the notices of finished import batches.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "ScopedEnvironment.h"
#include "TestMessageFactory.h"
#include "UCaptureFlowMacNG.h"
#include "UClock.h"
#include "UForeignImageWriter.h"
#include "UPreferences.h"
#include "URawImageFileMac.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTokenNameHandler.h"
#include "UX12_ImageDirectory.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A small capture of a back (SmallBackCapture.cpp).
std::vector<uint8_t> SmallBackCapture();

namespace {

class CRecordingView : public IBrowserView {
public:
    explicit CRecordingView(std::set<eBrowserViewMessage> answered) : fAnswered(std::move(answered)) {}
    bool RespondsTo(eBrowserViewMessage message) const override { return fAnswered.count(message) != 0; }
    void SetHandler(CThumbnailHandler*) override { fSent.push_back("setHandler"); }
    void UpdateContents() override { fSent.push_back("updateContents"); }
    void RefreshFull(bool view) override { fSent.push_back(view ? "refreshFull YES" : "refreshFull NO"); }
    void EnableButtons() override { fSent.push_back("enableButtons"); }
    void SetFolderInfo(const std::string& text) override { fSent.push_back("folderInfo " + text); }
    void InViewProgress(bool on) override { fSent.push_back(on ? "progress YES" : "progress NO"); }
    void FinishedImporting(const CFileSpec&, const std::vector<CFileSpec>& files) override
    {
        fSent.push_back("finishedImporting " + std::to_string(files.size()));
    }

    std::set<eBrowserViewMessage> fAnswered;
    std::vector<std::string> fSent;
};

// Reaches the model's own lists, as the folder reads and the export orders do.
class CTestBrowser : public CThumbnailHandlerMacNG {
public:
    using CThumbnailHandlerMacNG::CThumbnailHandlerMacNG;
    void SetFolder(const std::string& path) { fCurrentFolder = CFileSpec(path.c_str()); }
    void AddBatch(int32_t kind, int32_t id, int32_t jobs) { fExportBatches.push_back(new sExportBatch(kind, id, jobs)); }
    size_t BatchCount() const { return fExportBatches.size(); }
    void AllowDelete(bool allow) { fAllowDelete = allow; }
    void UseFlow(CCaptureFlow* flow) { fCaptureFlow = flow; }
    void ShowSecondPart(bool second) { fFolderInfoSecondPart = second; }
};

// A flow whose clock stands still.
class CStoppedClockFlow : public CCaptureFlowMacNG {
public:
    CDateTime GetCurrentDateTime() override { return CDateTime(2026, 3, 4, 5, 6, 7, 0); }
};

class CNotifyingFactory : public CTestMessageFactory {
public:
    void PostNotification(const std::string& title, const std::string&, const std::string&) override
    {
        fNotices.push_back(title);
    }
    std::vector<std::string> fNotices;
};

void Touch(const std::string& path, const std::string& text = "x")
{
    std::ofstream(path) << text;
}

}   // namespace

TEST(PlatformBrowser, ViewForwardsAndFolderTexts)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CNotifyingFactory messages;
    messages.AddText("Script#5", "#1@ images, #2@ free");
    {
        CTestBrowser silent;   // no view: nothing is sent, nothing fails
        silent.RefreshView();
        EXPECT_EQ(silent.UpdateFolderInfo(), 0);
    }
    CFixtureFolder folder;
    CRecordingView view({eBrowserViewMessage::kSetHandler, eBrowserViewMessage::kSetFolderInfo});
    CTestBrowser browser(&view);
    browser.SetFolder(folder.Path());
    browser.UpdateContents();   // not answered: not sent
    browser.StartViewProgress();
    browser.RefreshFull();      // sent without asking, then the folder text
    ASSERT_EQ(view.fSent.size(), 4u);
    EXPECT_EQ(view.fSent[0], "setHandler");
    EXPECT_EQ(view.fSent[1], "refreshFull NO");
    EXPECT_EQ(view.fSent[2], "enableButtons");
    EXPECT_EQ(view.fSent[3].rfind("folderInfo 0 images, ", 0), 0u) << view.fSent[3];

    // The razar collection counts its files only; a device or the second-part flag sends one
    // part of the two.
    messages.AddText("Script#4", "#1@ in the collection");
    browser.SetFolder(".*collection*/Razar Collection");
    browser.UpdateFolderInfo();
    EXPECT_EQ(view.fSent.back(), "folderInfo 0 in the collection");
    browser.SetFolder(folder.Path());
    CX12_ImageDirectory directory;
    browser.SetImageDirectory(&directory);
    browser.UpdateFolderInfo();
    EXPECT_EQ(view.fSent.back(), "folderInfo 0 images");
    browser.SetImageDirectory(nullptr);
    browser.ShowSecondPart(true);
    browser.UpdateFolderInfo();
    EXPECT_EQ(view.fSent.back().rfind("folderInfo ", 0), 0u);
    EXPECT_EQ(view.fSent.back().find("images"), std::string::npos) << view.fSent.back();
    EXPECT_NE(view.fSent.back().find(" free"), std::string::npos) << view.fSent.back();
    browser.ShowSecondPart(false);

    // Free space against df of the same folder (kilobytes of 1000 bytes; the disk is shared).
    const sCommandResult df = RunCommand("df -B1 --output=avail '" + folder.Path() + "' | tail -1");
    ASSERT_EQ(df.fStatus, 0);
    EXPECT_NEAR(double(browser.GetFolderFreeSpace()), std::atof(df.fOutput.c_str()) / 1000.0, 200000.0);

    const struct {
        size_t fVisible, fAll;
        double fFreeBytes;
        const char* fCount;
        const char* fSpace;
    } cases[] = {
        {12, 20, 512e6, "12 (20)", "512 MB"},
        {20, 20, 12.345e9, "20", "12.3 GB"},
        {0, 0, 150e9, "0", "150 GB"},
        {3, 4, 99.99e9, "3 (4)", "100.0 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CThumbnailHandlerMacNG::CountText(c.fVisible, c.fAll), c.fCount);
        EXPECT_EQ(CThumbnailHandlerMacNG::SpaceText(c.fFreeBytes / 1000.0), c.fSpace);
    }
}

TEST(PlatformBrowser, CaptureNamesAndFileDates)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CFixtureFolder folder;
    Touch(folder / "Image_00000");
    CTestBrowser browser;
    browser.SetFolder(folder.Path());
    CFileSpec spec;
    browser.MakeCaptureFileSpec(spec, 0);   // no capture folder chosen
    EXPECT_EQ(spec.GetPath(), folder / "Image_00001");
    EXPECT_EQ(browser.JobInfo().fCounter, 2);

    const std::string path = folder / "dated.bin";
    Touch(path);
    EXPECT_TRUE(browser.IsFileBeingCopied(CFileSpec(path.c_str())));
    struct timeval back[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
    ASSERT_EQ(utimes(path.c_str(), back), 0);
    EXPECT_FALSE(browser.IsFileBeingCopied(CFileSpec(path.c_str())));
    CDateTime born, modified;
    ASSERT_EQ(browser.GetFileDates(CFileSpec(path.c_str()), born, modified), 0);
    const sCommandResult stat = RunCommand("stat --format='%W %Y' '" + path + "'");
    long long birth = 0, modification = 0;
    ASSERT_EQ(sscanf(stat.fOutput.c_str(), "%lld %lld", &birth, &modification), 2);
    auto local = [](long long seconds) {
        const time_t t = time_t(seconds);
        struct tm tm = {};
        localtime_r(&t, &tm);
        return tm;
    };
    const struct tm m = local(modification), b = local(birth > 0 ? birth : modification);
    EXPECT_EQ(modified.GetYear(), m.tm_year + 1900);
    EXPECT_EQ(modified.GetMinute(), m.tm_min);
    EXPECT_EQ(modified.GetSecond(), m.tm_sec);
    EXPECT_EQ(born.GetHour(), b.tm_hour);
    EXPECT_EQ(born.GetSecond(), b.tm_sec);
    CDateTime untouched(2001, 2, 3, 4, 5, 6, 0);
    EXPECT_EQ(browser.GetFileDates(CFileSpec((folder / "missing").c_str()), untouched, untouched), -1);
    EXPECT_EQ(untouched.GetYear(), 2001);
}

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}   // namespace

// With a recent capture folder chosen, names come from the capture name handler; a name made
// again gets the date added, with the alert text when one is asked for.
TEST(PlatformBrowser, CaptureNamesInTheRecentCaptureFolder)
{
    CScopedVirtualClock clock;   // the pauses between passes of a name taken within its second
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CTestMessageFactory messages;
    messages.AddText("NameTokens#3", "Text");
    messages.AddText("Alert#22", "The name was taken");
    CFixtureFolder folder;
    CPreferences preferences;
    preferences.AddRecent(CPreferences::kRecent, new CFileSpec(folder.Path().c_str()), CPreferences::kCaptureList);
    preferences.SetLastRecentCapture(0);
    preferences.SetCaptureJobName(u"Shoot");
    CPreferences* saved = gPreferences;
    gPreferences = &preferences;
    CStoppedClockFlow flow;
    flow.GetCaptureNameHandler()->fPattern = {"Text"};
    CTestBrowser browser;
    browser.UseFlow(&flow);
    CFileSpec spec;
    browser.MakeCaptureFileSpec(spec, 1);
    EXPECT_EQ(spec.GetPath(), folder / "Shoot.vxf");
    EXPECT_EQ(browser.AlertText(), "");
    Touch(folder / "Shoot.vxf");   // the capture arrived
    browser.MakeCaptureFileSpec(spec, 1);
    EXPECT_EQ(spec.GetPath(), folder / "Shoot 260304T050607.vxf");
    EXPECT_EQ(browser.AlertText(), "The name was taken");
    browser.MakeCaptureFileSpec(spec, 0);   // no alert text asked for
    EXPECT_EQ(spec.GetPath(), folder / "Shoot 260304T050607.vxf");
    EXPECT_EQ(browser.AlertText(), "");
    // The default empty job name: the date alone (no hidden ".vxf"), and no alert, as no capture
    // of that name exists. Taken while the clock stands still, a numbered name: never the name
    // of the file that exists.
    preferences.SetCaptureJobName(u"");
    browser.MakeCaptureFileSpec(spec, 1);
    EXPECT_EQ(spec.GetPath(), folder / " 260304T050607.vxf");
    EXPECT_EQ(browser.AlertText(), "");
    Touch(folder / " 260304T050607.vxf");
    browser.MakeCaptureFileSpec(spec, 1);
    EXPECT_EQ(spec.GetPath(), folder / " 260304T050607_1.vxf");
    EXPECT_EQ(browser.AlertText(), "The name was taken");
    gPreferences = saved;
}

// The trash of a private data folder: the file lands in Trash/files with its ".trashinfo" as
// the freedesktop trash lays it out. (`gio trash --list` needs the desktop's file-system daemon,
// which a build machine does not run.)
TEST(PlatformBrowser, FilesGoToTheTrash)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CFixtureFolder folder;
    CScopedEnvironment environment;
    environment.Set("XDG_DATA_HOME", (folder / "data").c_str());
    std::filesystem::create_directories(folder / "data");
    const std::string path = folder / "gone.jpg";
    Touch(path);
    CTestBrowser browser;
    EXPECT_EQ(browser.CheckFileVolume(CFileSpec(path.c_str())), 1);
    EXPECT_EQ(browser.MoveFileToTrash({CFileSpec(path.c_str())}), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(folder / "data/Trash/files/gone.jpg"));
    std::ifstream info(folder / "data/Trash/info/gone.jpg.trashinfo");
    std::string text((std::istreambuf_iterator<char>(info)), {});
    const std::string canonical = std::filesystem::weakly_canonical(path).string();
    EXPECT_NE(text.find("\nPath=" + canonical + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDeletionDate=2"), std::string::npos) << text;
    // Without permission to delete, nothing moves.
    Touch(path);
    browser.AllowDelete(false);
    EXPECT_EQ(browser.MoveFileToTrash({CFileSpec(path.c_str())}), 0);
    EXPECT_EQ(browser.DeleteFileWithConfirmation(CFileSpec(path.c_str())), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Volumes of their own, in a private mount namespace (unshare -m, as root) so that nothing
// outside sees them: a small ext4 card image on a loop device, which has a trash of its own; a
// read-only bind mount; a tmpfs, which the desktop's trash leaves alone. The checks run in a
// child of this program inside the namespace.
TEST(PlatformBrowser, TrashOnOtherVolumes)
{
    if (!HasProgram("unshare") || !HasProgram("mkfs.ext4"))
        GTEST_SKIP() << "unshare and mkfs.ext4 are needed";
    CFixtureFolder folder;
    for (const char* name : {"card", "locked", "locked-source", "memory", "data"})
        std::filesystem::create_directories(folder / name);
    Touch(folder / "locked-source/kept.jpg");
    ASSERT_EQ(RunCommand("truncate -s 4M '" + (folder / "card.img") + "' && mkfs.ext4 -q -F '" +
                         (folder / "card.img") + "'").fStatus, 0);
    constexpr int kNoMount = 97;
    const std::string script =
        "mount -o loop \"$0/card.img\" \"$0/card\" && mount -t tmpfs zr-memory \"$0/memory\" && "
        "mount --bind \"$0/locked-source\" \"$0/locked\" && mount -o remount,bind,ro \"$0/locked\" || exit " +
        std::to_string(kNoMount) + "; ZR_PRIVATE_MOUNTS=\"$0\" exec \"$1\" --gtest_also_run_disabled_tests "
        "--gtest_filter=PlatformBrowser.DISABLED_TrashOnPrivateMounts";
    const sCommandResult child = RunCommand("unshare -m sh -c '" + script + "' '" + folder.Path() + "' '" +
                                            std::filesystem::read_symlink("/proc/self/exe").string() + "'");
    if (child.fStatus == -1 || (WIFEXITED(child.fStatus) && WEXITSTATUS(child.fStatus) == kNoMount) ||
        child.fOutput.rfind("unshare:", 0) == 0)
        GTEST_SKIP() << "no private mounts here (unshare -m, loop devices and mount need root): " << child.fOutput;
    EXPECT_EQ(child.fStatus, 0) << child.fOutput;
    EXPECT_NE(child.fOutput.find("[  PASSED  ] 1 test."), std::string::npos) << child.fOutput;
}

// Run by TrashOnOtherVolumes inside its mount namespace.
TEST(PlatformBrowser, DISABLED_TrashOnPrivateMounts)
{
    const char* root = std::getenv("ZR_PRIVATE_MOUNTS");
    ASSERT_NE(root, nullptr);
    const std::string base = root;
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CScopedEnvironment environment;
    environment.Set("XDG_DATA_HOME", (base + "/data").c_str());
    CTestBrowser browser;

    // The card: both files go to its own trash, named relative to the card's top.
    const std::string card = base + "/card", trash = card + "/.Trash-" + std::to_string(getuid());
    Touch(card + "/a.jpg");
    Touch(card + "/b.jpg");
    EXPECT_EQ(browser.CheckFileVolume(CFileSpec((card + "/a.jpg").c_str())), 1);
    EXPECT_EQ(browser.MoveFileToTrash({CFileSpec((card + "/a.jpg").c_str())}), 0);
    EXPECT_EQ(browser.DeleteFileWithConfirmation(CFileSpec((card + "/b.jpg").c_str())), 0);
    for (const char* name : {"a.jpg", "b.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(std::filesystem::exists(card + "/" + name));
        EXPECT_TRUE(std::filesystem::exists(trash + "/files/" + name));
        const std::string info = ReadText(trash + "/info/" + name + ".trashinfo");
        EXPECT_NE(info.find("\nPath=" + std::string(name) + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("\nDeletionDate=2"), std::string::npos) << info;
    }
    EXPECT_FALSE(std::filesystem::exists(base + "/data/Trash/files/a.jpg"));

    // The read-only mount: neither trashed nor deleted, one log line.
    const std::string kept = base + "/locked/kept.jpg";
    EXPECT_EQ(browser.CheckFileVolume(CFileSpec(kept.c_str())), 0);
    TakeLogEntries();
    EXPECT_EQ(browser.MoveFileToTrash({CFileSpec(kept.c_str())}), 1);
    EXPECT_TRUE(std::filesystem::exists(kept));
    const std::vector<std::string> lines = TakeLogEntries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept.jpg lies on a read-only volume"), std::string::npos) << lines[0];

    // The tmpfs has no trash: the file is deleted at once.
    const std::string memory = base + "/memory/c.jpg";
    Touch(memory);
    EXPECT_EQ(browser.CheckFileVolume(CFileSpec(memory.c_str())), 0);
    EXPECT_EQ(browser.MoveFileToTrash({CFileSpec(memory.c_str())}), 0);
    EXPECT_FALSE(std::filesystem::exists(memory));
}

// Where the volume has no trash (a tmpfs), the user is asked first: the second button keeps
// the file, the first deletes it.
TEST(PlatformBrowser, DeleteAsksWhereTheVolumeHasNoTrash)
{
    std::string pattern = "/dev/shm/zr-browser-XXXXXX";
    if (!mkdtemp(pattern.data()))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    struct CRemove {
        std::string fPath;
        ~CRemove() { std::filesystem::remove_all(fPath); }
    } remove{pattern};
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CTestMessageFactory messages;
    messages.AddText("Script#9", "#1@ will be deleted at once.");
    messages.AddText("Button#4", "Delete");
    messages.AddText("Button#1", "Cancel");
    CUserInterfaceHeadless answers(false);
    answers.AddAlertAnswer(1);
    answers.AddAlertAnswer(0);
    gUserInterface = &answers;
    CTestBrowser browser;
    const std::string path = pattern + "/x y.jpg";
    Touch(path);
    if (browser.CheckFileVolume(CFileSpec(path.c_str())) != 0) {
        gUserInterface = nullptr;
        GTEST_SKIP() << "/dev/shm has a trash here";
    }
    EXPECT_EQ(browser.DeleteFileWithConfirmation(CFileSpec(path.c_str())), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(browser.DeleteFileWithConfirmation(CFileSpec(path.c_str())), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(browser.DeleteFileWithConfirmation(CFileSpec(path.c_str())), -1);   // gone: not asked
    gUserInterface = nullptr;
    ASSERT_EQ(answers.GetAlerts().size(), 2u);
    for (const sAlert& alert : answers.GetAlerts()) {
        EXPECT_EQ(alert.fMessage, "x y.jpg will be deleted at once.");
        EXPECT_EQ(alert.fButtons, (std::vector<std::string>{"Delete", "Cancel"}));
    }
}

// The browser's rule for foreign documents over the generator's files.
TEST(PlatformBrowser, ForeignDocumentsOfPictureFiles)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    CFixtureFolder folder;
    using enum eForeignFormat;
    using enum eForeignDamage;
    const struct {
        const char* fName;
        eForeignFormat fFormat;
        eForeignDamage fDamage;
        bool fAccepted;
    } cases[] = {
        {"good.jpg", kJpeg, kNone, true},          {"good.png", kPng, kNone, true},
        {"good.tif", kTiffTiles, kNone, true},     {"other.dng", kDng, kNone, true},
        {".hidden.jpg", kJpeg, kNone, false},      {"x.pdf", kJpeg, kNone, false},
        {"x.PDF", kJpeg, kNone, false},            {"cut.jpg", kJpeg, kCutAtByte, false},
        {"cut.png", kPng, kCutAtByte, false},      {"cut.tif", kTiffStrips, kStripPastEnd, false},
    };
    CTestBrowser browser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sForeignImageParameters parameters;
        parameters.fFormat = c.fFormat;
        parameters.fWidth = 240;
        parameters.fHeight = 160;
        parameters.fDamage = c.fDamage;
        parameters.fDamageValue = 600;
        const std::string path = folder / c.fName;
        ASSERT_TRUE(WriteForeignImage(path, parameters));
        CRawImageFile* document = browser.CreateForeignImageFile(CFileSpec(path.c_str(), true), 0);
        EXPECT_EQ(document != nullptr, c.fAccepted);
        if (!document)
            continue;
        EXPECT_NE(dynamic_cast<CRawImageFileMac*>(document), nullptr);
        browser.AddFile(document);
        EXPECT_EQ(browser.OpenForeignImageStatus(CFileSpec(path.c_str(), true)), 0);
    }
    EXPECT_EQ(browser.OpenForeignImageStatus(CFileSpec((folder / "x.pdf").c_str(), true)), int32_t(0x80C80001));
    // This system's own raw file and a back's capture, under a picture's name too, are never
    // foreign documents.
    const std::vector<uint8_t> vxf = sMiniVxf().Build(), kvw = SmallBackCapture();
    ASSERT_FALSE(kvw.empty());
    const struct {
        const char* fName;
        const std::vector<uint8_t>* fBytes;
    } own[] = {{"capture.vxf", &vxf}, {"capture.jpg", &vxf}, {"K0000001.KVW", &kvw}, {"K0000002.jpg", &kvw}};
    for (const auto& file : own) {
        const std::string path = folder / file.fName;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.fBytes->data()),
                                                    std::streamsize(file.fBytes->size()));
        EXPECT_EQ(browser.CreateForeignImageFile(CFileSpec(path.c_str(), true), 0), nullptr) << file.fName;
    }
}

TEST(PlatformBrowser, FinishedImportBatchesPostOneNotice)
{
    CInstalledDebugManager<> manager;
    CNotifyingFactory messages;
    CRecordingView view({eBrowserViewMessage::kFinishedImporting});
    CTestBrowser browser(&view);
    const CFileSpec folder("/pictures");
    const std::vector<CFileSpec> two = {CFileSpec("/pictures/a.vxf"), CFileSpec("/pictures/b.vxf")};
    browser.AddBatch(3, 7, 2);
    browser.AddBatch(1, 8, 1);
    browser.AddBatch(3, 9, 1);
    browser.FinishedImporting(folder, two, 7);
    EXPECT_TRUE(messages.fNotices.empty());
    browser.FinishedImporting(folder, two, 7);
    browser.FinishedImporting(folder, two, 8);    // another kind: no notice
    browser.FinishedImporting(folder, {two[0]}, 9);
    browser.FinishedImporting(folder, two, 42);   // no such batch
    EXPECT_EQ(messages.fNotices, (std::vector<std::string>{"2 images imported", "1 image imported"}));
    EXPECT_EQ(view.fSent, (std::vector<std::string>{"finishedImporting 2", "finishedImporting 1"}));
    EXPECT_EQ(browser.BatchCount(), 0u);
}
