// The upgrade of the camera body's firmware from a package, against the simulated body behind the
// back, with the user's answers scripted: the package's upgrade sequence on either transport, the
// fixed procedure of packages without sequences, and every way a run ends before it writes.
#include "PackageScene.h"
#include "UModePage.h"
#include "UQPKLib.h"
#include "UQPKPackage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace package_scene;

namespace {

using QPKGenerator::sElement;
using QPKGenerator::sTest;

// A progress object that notes whether the camera was busy whenever it was shown.
class CBusyProgress : public CRecordingProgress {
public:
    explicit CBusyProgress(CCamera& camera) : fCamera(camera) {}
    void Start(int32_t maximum, const char* text, bool flag1, bool flag2) override
    {
        Note();
        CRecordingProgress::Start(maximum, text, flag1, flag2);
    }
    void SetValue(int32_t value) override
    {
        Note();
        CRecordingProgress::SetValue(value);
    }
    void Note() { (fCamera.IsBusy() ? fBusy : fIdle)++; }

    CCamera& fCamera;
    int32_t fBusy = 0;
    int32_t fIdle = 0;
};

// A back of this firmware revision (200 and on program the body by themselves) whose camera runs
// the upgrade with the catalogue's alerts showing as "alert n".
struct sUpgradeScene : sRelayScene {
    static sSimBackConfig Revision(uint16_t revision)
    {
        sSimBackConfig config;
        config.fFirmwareRevision = revision;
        return config;
    }
    explicit sUpgradeScene(uint16_t revision = 140, int32_t connectionMode = 1)
        : sRelayScene(Revision(revision), connectionMode), fBusyProgress(fCamera)
    {
        AddAlertTexts(fCatalogue);
    }
    // Calibration bytes in the body's EEPROM at the address, written through a library of its own.
    void Calibrate(uint32_t address, const std::vector<uint8_t>& bytes)
    {
        CQPKLib lib(&fCamera, &fProgress, true, nullptr, false);
        ASSERT_EQ(lib.SelectInterface(), 0);
        ASSERT_EQ(lib.Connect(), 0);
        ASSERT_EQ(lib.MemoryRequest(0x84, 0x50, 1, 3, uint8_t(bytes.size()), address, nullptr, bytes.data()), 0);
        AcceptWrites();
    }
    void AcceptWrites()
    {
        fFlash = Body().FlashChecksum();
        fEEPROM = Body().EEPROMChecksum();
    }
    int32_t Run(const CFileSpec& spec, std::vector<bool> answers, bool forced = false)
    {
        CInstalledAnswers scripted(std::move(answers));
        gPackageLog.clear();
        fSim.Log().Clear();
        const int32_t result = fCamera.UpgradeCameraBodyFirmware(&fBusyProgress, spec, &CollectPackageLog, forced);
        // The cleanup of every path.
        EXPECT_FALSE(fCamera.IsBusy());
        EXPECT_EQ(fHW->InstalledProgress(), nullptr);
        EXPECT_EQ(fBusyProgress.fIdle, 0);
        return result;
    }
    int32_t Run(const std::vector<uint8_t>& bytes, std::vector<bool> answers, bool forced = false)
    {
        const CPackageFile file(bytes);
        return Run(file.Spec(), std::move(answers), forced);
    }
    // Page writes and vendor data writes to the back: what writing anything into the body takes.
    std::vector<std::string> Writes()
    {
        std::vector<std::string> writes;
        for (const std::string& what : Transfers())
            if (what[0] == 'W' || what[0] == 'D')
                writes.push_back(what);
        return writes;
    }

    CTestMessageFactory fCatalogue;
    CBusyProgress fBusyProgress;
};

sTest ModTest(uint8_t command, uint32_t compare, uint8_t action)
{
    sTest test;
    test.fType = CQPKPackage::kTestModTest;
    test.fCommand = command;
    test.fFilter = 0xFFFFFF;
    test.fCompare = compare;
    test.fAction = action;
    return test;
}

// The body's main flash image of two blocks and its EEPROM image of one.
const QPKGenerator::sFile kFlash = File(0, "Main module flash", {{0x1000, Pattern(40, 2)}, {0x2000, Pattern(20, 3)}});
const QPKGenerator::sFile kEeprom = File(1, "Main module EEPROM", {{0x100, Pattern(16, 4)}});

QPKGenerator::sPackage Package(uint16_t version, std::vector<sElement> elements = {})
{
    QPKGenerator::sPackage package;
    package.fVersion = version;
    package.fName = "Body firmware 2.04";
    package.fDescription = "Flash and calibration";
    package.fElements = std::move(elements);
    return package;
}

// The flash image after the package's test, by the fixed procedure (version 4) or by a sequence
// (version 7) whose boot-mode branch downloads the image before it tests: exit 42.
QPKGenerator::sPackage RecoveringPackage(uint16_t version, const QPKGenerator::sFile& flash)
{
    QPKGenerator::sPackage package = Package(version);
    if (version >= 5)
        package.fElements = {
            {5, 0, 1, 0xFF10},
            {6, 3, 2, 3},
            {1, 0, 4, 0xFF11},
            {0, 0, 2, 0xFF12},
            {7, 0, 5, 0xFF13},
            {8, 10, 6, 6},
            {5, 0, 7, 0xFF14},
            {6, 1, 0xFF2A, 0xFF15},
        };
    package.fTests = {ModTest(0x20, 0x010203, 0)};
    package.fFiles = {flash};
    return package;
}

// Activate, normal mode, a ModTest, the calibration readout (2 bytes at 0x100 merged with
// 0x0000FF00 into the EEPROM image), the flash and EEPROM images, reset, 100 ms, activate and
// normal mode again: exit 42. Every false branch exits with a value of its own (0x10 on).
std::vector<uint8_t> SequencePackage()
{
    QPKGenerator::sPackage package = Package(7, {
                                                    {5, 0, 1, 0xFF10},
                                                    {6, 1, 2, 0xFF11},
                                                    {0, 0, 3, 0xFF12},
                                                    {0, 1, 4, 0xFF13},
                                                    {1, 0, 5, 0xFF14},
                                                    {1, 1, 6, 0xFF15},
                                                    {7, 0, 7, 0xFF16},
                                                    {8, 10, 8, 8},
                                                    {5, 0, 9, 0xFF17},
                                                    {6, 1, 0xFF2A, 0xFF18},
                                                });
    sTest readout;
    readout.fType = CQPKPackage::kTestEepromReadout;
    readout.fAddress = 0x100;
    readout.fByteCount = 2;
    readout.fMergeMask = 0x0000FF00;
    readout.fFilter = 0;
    readout.fFileIndex = 1;
    package.fTests = {ModTest(0x20, 0x010203, 0), readout};
    package.fFiles = {kFlash, kEeprom};
    return QPKGenerator::MakePackage(package);
}

}   // namespace

TEST(QPKUpgrade, TheSequenceWritesTheBodyOnEitherTransport)
{
    for (const uint16_t revision : {200, 140}) {
        SCOPED_TRACE(revision);
        sUpgradeScene scene(revision);
        scene.Body().fTestResults[0x20] = {1, 2, 3};
        scene.Calibrate(0x100, {0xAA, 0xBB});
        EXPECT_EQ(scene.Run(SequencePackage(), {true}), 42) << ::testing::PrintToString(gPackageLog);
        EXPECT_TRUE(scene.fCatalogue.fAlerts.empty()) << ::testing::PrintToString(scene.fCatalogue.fAlerts);
        ASSERT_EQ(scene.fCatalogue.fQuestions.size(), 1u);
        EXPECT_EQ(scene.fCatalogue.fQuestions[0],
                  "alert 34 Body firmware 2.04\nalert 35 Flash and calibration\n\nalert 36");
        EXPECT_TRUE(Holds(scene.Body().Flash(), kFlash));
        // The image with the body's own calibration byte merged in.
        std::vector<uint8_t> eeprom = kEeprom.fBlocks[0].fData;
        eeprom[1] = 0xBB;
        EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), scene.Body().EEPROM().begin() + 0x100));
        EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kNormal);
        EXPECT_GT(scene.fBusyProgress.fBusy, 0);
        const bool bulk = revision >= 200;
        EXPECT_EQ(scene.Body().BulkImage().empty(), !bulk);
        EXPECT_EQ(gPackageLog.back().rfind("Camera reboot", 0), 0u) << gPackageLog.back();
        EXPECT_TRUE(PackageLogged("Sequence exited with return value 42"));
        scene.AcceptWrites();
    }
}

TEST(QPKUpgrade, TheSequenceEndsAsItsElementsSay)
{
    sTest attached;
    attached.fType = CQPKPackage::kTestAttachedModule;
    const struct {
        const char* fWhat;
        std::vector<sElement> fElements;
        std::vector<sTest> fTests;
        bool fFailingRelay;
        int32_t fResult;
        std::vector<std::string> fLines;
    } cases[] = {
        {"next index 0xFFFF", {{2, 1, 0xFFFF, 0xFFFF}}, {}, false, 255, {"Flag 1 set to TRUE."}},
        {"a loop stops after 1000 elements", {{2, 1, 1, 1}, {2, 1, 2, 2}, {3, 1, 0, 0}}, {}, false, 1000 % 3, {}},
        {"a reset that fails takes its false branch", {{7, 0, 0xFF01, 0xFF02}}, {}, true, 2,
         {"Reset", " when sending a Reset"}},
        {"an attached-module test outside normal mode passes", {{0, 0, 0xFF05, 0xFF06}}, {attached}, false, 5,
         {"Not possible to perform Attached Module Test when camera mode is not Normal!"}},
        {"flags and a mode test", {{3, 7, 1, 1}, {4, 7, 0xFF01, 2}, {6, 1, 0xFF03, 0xFF04}}, {}, false, 4,
         {"Testing flag 7. Result is FALSE", "Testing mode against 1. Result=FALSE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sUpgradeScene scene;
        if (c.fFailingRelay) {
            sSimFault fault;
            fault.fOpcode = 0x55;
            fault.fPage = kModePageRelay;
            fault.fKind = eSimFaultKind::kCheckCondition;
            fault.fSenseKey = 5;
            fault.fCount = -1;
            scene.Back().Faults().Add(fault);
        }
        QPKGenerator::sPackage package = Package(7, c.fElements);
        package.fTests = c.fTests;
        EXPECT_EQ(scene.Run(QPKGenerator::MakePackage(package), {true}), c.fResult);
        for (const std::string& line : c.fLines)
            EXPECT_TRUE(PackageLogged(line)) << line << ::testing::PrintToString(gPackageLog);
        if (c.fResult == 1000 % 3)
            EXPECT_EQ(std::count_if(gPackageLog.begin(), gPackageLog.end(),
                                    [](const std::string& line) { return line.rfind("Executes sequence entry", 0) == 0; }),
                      1000);
    }
}

TEST(QPKUpgrade, TheFixedProcedureByTheBodysMode)
{
    const struct {
        const char* fWhat;
        std::function<void(sUpgradeScene&)> fSetUp;
        std::vector<bool> fAnswers;
        int32_t fResult;
        const char* fLine;
        std::vector<std::string> fAlerts;
        bool fWrites;
    } cases[] = {
        {"normal after the reset", nullptr, {true}, 0, "Download completed successfully", {"alert 9"}, true},
        {"service after the reset", [](sUpgradeScene& s) { s.Body().fResetInto = eSimBodyMode::kService; }, {true},
         139, "Service mode after reset", {"alert 10"}, true},
        {"boot after the reset", [](sUpgradeScene& s) { s.Body().fResetInto = eSimBodyMode::kBoot; }, {true}, 140,
         "Boot mode after reset", {"alert 11"}, true},
        {"gone after the reset", [](sUpgradeScene& s) { s.Body().fResetInto = eSimBodyMode::kAbsent; }, {true}, 138,
         "No camera connected after reset", {"alert 5"}, true},
        {"a test fails", [](sUpgradeScene& s) { s.Body().fTestResults[0x20] = {1, 2, 4}; }, {true}, 136,
         "Test 1 failed. Aborting sequence", {"alert 14"}, false},
        {"a download fails", [](sUpgradeScene& s) { s.Body().fFailFlashWrite = 1; }, {true}, 137,
         "File download 0 failed. Aborting sequence.", {"alert 18"}, false},
        {"no camera body", [](sUpgradeScene& s) { s.Body().fMode = eSimBodyMode::kAbsent; }, {true}, 2,
         "No camera connected", {"alert 2"}, false},
        {"a body in its boot loader recovered", [](sUpgradeScene& s) { s.Body().fMode = eSimBodyMode::kBoot; },
         {true, true}, 0, "Download completed successfully", {"alert 9"}, true},
        {"a body in its boot loader, recovery declined",
         [](sUpgradeScene& s) { s.Body().fMode = eSimBodyMode::kBoot; }, {true, false}, 135,
         "Operator answered NO. Return false.", {}, false},
    };
    QPKGenerator::sPackage package = Package(4);
    package.fTests = {ModTest(0x20, 0x010203, 0)};
    package.fFiles = {kFlash};
    const std::vector<uint8_t> bytes = QPKGenerator::MakePackage(package);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sUpgradeScene scene;
        scene.Body().fTestResults[0x20] = {1, 2, 3};
        if (c.fSetUp)
            c.fSetUp(scene);
        EXPECT_EQ(scene.Run(bytes, c.fAnswers), c.fResult);
        EXPECT_TRUE(PackageLogged(c.fLine)) << ::testing::PrintToString(gPackageLog);
        EXPECT_EQ(scene.fCatalogue.fAlerts, c.fAlerts);
        EXPECT_EQ(Holds(scene.Body().Flash(), kFlash), c.fWrites);
        EXPECT_TRUE(PackageLogged("Camera reboot"));
        if (c.fWrites)
            scene.AcceptWrites();
    }
}

// Nothing reaches the body before the user's yes and a sound package: no page write and no data
// command at all. The scene checks the body's memories when it ends.
TEST(QPKUpgrade, EndsBeforeWritingAnything)
{
    struct sCase {
        std::string fWhat;
        std::vector<uint8_t> fBytes;
        bool fForced;
        std::vector<bool> fAnswers;
        int32_t fResult;
        std::vector<std::string> fAlerts;
        std::vector<std::string> fQuestions;
        int32_t fConnectionMode = 1;
        bool fNoFile = false;
    };
    const std::vector<uint8_t> sample = QPKGenerator::MakePackage(QPKGenerator::SamplePackage(7));
    const std::string description = QPKGenerator::SamplePackage(7).fDescription;
    std::vector<sCase> cases = {
        {"declined", sample, false, {false}, 132, {},
         {"alert 34 Body firmware 2.03\nalert 35 " + description + "\n\nalert 36"}},
        {"declined by the default answer, forced", sample, true, {}, 132, {},
         {"alert 60\n\n" + description + "\n\nalert 61"}},
        {"a back in its loader", sample, false, {true}, 134, {"alert 46"}, {}, 2},
        {"an empty path", {}, false, {true}, 134, {"alert 45"}, {}, 1, true},
        {"a package of version 8", QPKGenerator::MakePackage(QPKGenerator::SamplePackage(8)), false, {true}, 131,
         {"alert 42"}, {}},
    };
    for (const QPKGenerator::sDamageName& damage : QPKGenerator::DamageNames()) {
        if (damage.fDamage == QPKGenerator::eDamage::kNone)
            continue;
        QPKGenerator::sPackage package = QPKGenerator::SamplePackage(7);
        package.fDamage = damage.fDamage;
        const bool identifier = damage.fDamage == QPKGenerator::eDamage::kWrongIdentifier;
        cases.push_back({damage.fName, QPKGenerator::MakePackage(package), false, {true}, identifier ? 130 : 128,
                         {identifier ? "alert 0" : "alert 43"}, {}});
    }
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sUpgradeScene scene(200, c.fConnectionMode);
        const int32_t result = c.fNoFile ? scene.Run(CFileSpec(""), c.fAnswers, c.fForced)
                                         : scene.Run(c.fBytes, c.fAnswers, c.fForced);
        EXPECT_EQ(result, c.fResult);
        EXPECT_EQ(scene.fCatalogue.fAlerts, c.fAlerts);
        EXPECT_EQ(scene.fCatalogue.fQuestions, c.fQuestions);
        EXPECT_TRUE(scene.Writes().empty()) << ::testing::PrintToString(scene.Writes());
        EXPECT_TRUE(scene.Body().Log().empty());
        if (c.fResult == 132)
            EXPECT_TRUE(PackageLogged("Operator did not wanted to download this package!"));
    }

    // A package that is not there.
    sUpgradeScene scene;
    EXPECT_EQ(scene.Run(CFileSpec("/tmp/zr-no-such-package.qpk"), {true}), 128);
    EXPECT_EQ(scene.fCatalogue.fAlerts, std::vector<std::string>{"alert 44"});
}

// The relay falls silent in the middle of the flash image: the run fails and reboots the back and
// body out of relay mode, the body is left in its boot loader with half an image, and the next
// run brings it back: the fixed procedure through the recovery, a sequence through its boot-mode
// branch.
TEST(QPKUpgrade, AnInterruptedDownloadIsRecoveredByTheNextRun)
{
    const QPKGenerator::sPackage fixed = RecoveringPackage(4, kFlash);
    const QPKGenerator::sPackage sequence = RecoveringPackage(7, kFlash);
    const struct {
        const char* fWhat;
        QPKGenerator::sPackage fPackage;
        int32_t fInterrupted;
        std::vector<bool> fAnswers;
        int32_t fRecovered;
        const char* fLine;
    } cases[] = {
        {"fixed procedure", fixed, 137, {true, true}, 0, "Normal mode after recover"},
        {"sequence", sequence, 0x11, {true}, 42, "Testing mode against 3. Result=TRUE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sUpgradeScene scene;
        scene.Body().fTestResults[0x20] = {1, 2, 3};
        // Wake-up acknowledgement, two mode tests, the package's test, the unlock and one piece
        // pass; everything after them is lost.
        sSimFault silent;
        silent.fKind = eSimFaultKind::kRelaySilent;
        silent.fSkip = 6;
        silent.fCount = -1;
        scene.Back().Faults().Add(silent);
        const std::vector<uint8_t> bytes = QPKGenerator::MakePackage(c.fPackage);
        EXPECT_EQ(scene.Run(bytes, {true}), c.fInterrupted);
        EXPECT_TRUE(PackageLogged("Camera reboot"));
        EXPECT_FALSE(scene.Body().RelaySelected());
        EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kBoot);
        EXPECT_FALSE(Holds(scene.Body().Flash(), kFlash));

        scene.Back().Faults().Clear();
        EXPECT_EQ(scene.Run(bytes, c.fAnswers), c.fRecovered) << ::testing::PrintToString(gPackageLog);
        EXPECT_TRUE(PackageLogged(c.fLine));
        EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kNormal);
        EXPECT_TRUE(Holds(scene.Body().Flash(), kFlash));
        scene.AcceptWrites();
    }
}

// The back goes while it takes the bulk image, after the first piece: the download fails, the
// reboot goes as far as it can and reports its failure, and the body is left in its boot loader,
// which the first piece had started. Plugged in again, the next run brings the body back with the package's image: the
// fixed procedure through the recovery (the user's second yes), a sequence through its boot-mode
// branch.
TEST(QPKUpgrade, ABackThatGoesDuringTheBulkImageLeavesTheBodyToTheNextRun)
{
    // Two pieces: 1024 bytes on selector 13, the rest on 14.
    const QPKGenerator::sFile flash = File(0, "Main module flash", {{0x1000, Pattern(1500, 7)}});
    const struct {
        const char* fWhat;
        uint16_t fVersion;
        int32_t fInterrupted;
        const char* fFailure;
        std::vector<bool> fAnswers;
        int32_t fRecovered;
        const char* fLine;
    } cases[] = {
        {"fixed procedure", 4, 137, "File download 0 failed. Aborting sequence.", {true, true}, 0,
         "Normal mode after recover"},
        {"sequence", 7, 0x11, "Sequence exited with return value 17", {true}, 42,
         "Testing mode against 3. Result=TRUE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sUpgradeScene scene(200);
        scene.Body().fTestResults[0x20] = {1, 2, 3};
        sSimFault gone;
        gone.fOpcode = 0x2A;
        gone.fSelector = 14;
        gone.fKind = eSimFaultKind::kDisappear;
        gone.fValue = 100;
        scene.Back().Faults().Add(gone);
        const std::vector<uint8_t> bytes = QPKGenerator::MakePackage(RecoveringPackage(c.fVersion, flash));
        EXPECT_EQ(scene.Run(bytes, {true}), c.fInterrupted);
        EXPECT_TRUE(scene.Back().IsGone());
        EXPECT_TRUE(PackageLogged(c.fFailure)) << ::testing::PrintToString(gPackageLog);
        // The reboot could not reach a back that is gone, and says so.
        EXPECT_EQ(gPackageLog.back(), "Camera rebooting failed res:1!");
        EXPECT_FALSE(PackageLogged("Camera rebooted successfully!"));
        EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kBoot);
        EXPECT_FALSE(scene.Body().ImageCommitted());
        EXPECT_FALSE(Holds(scene.Body().Flash(), flash));

        // Plugged in again: the transport opens the new device, no longer lost.
        scene.Back().Faults().Clear();
        ASSERT_TRUE(scene.fSim.Bus().Replug(scene.fSim.Handle()));
        scene.fTransport.Disconnect();
        ASSERT_TRUE(scene.fTransport.Connect());
        scene.fTransport.SetDeviceLost(false);
        EXPECT_EQ(scene.Run(bytes, c.fAnswers), c.fRecovered) << ::testing::PrintToString(gPackageLog);
        EXPECT_TRUE(PackageLogged(c.fLine));
        EXPECT_EQ(gPackageLog.back(), "Camera rebooted successfully!");
        EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kNormal);
        EXPECT_TRUE(Holds(scene.Body().Flash(), flash));
        scene.AcceptWrites();
    }
}
