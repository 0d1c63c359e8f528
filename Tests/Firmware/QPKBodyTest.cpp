// The package tests against the simulated camera body, the body's modes after the wake-up, the
// recovery of a body stuck in its boot loader, and the test sequence runner.
#include "PackageScene.h"
#include "UModePage.h"
#include "UQPKLib.h"
#include "UQPKPackage.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace package_scene;

namespace {

// A test record for module 0x84 whose filter and merge mask let every bit through. A case then
// narrows only the fields it is about.
sQPKTest Record(uint8_t type)
{
    sQPKTest test;
    test.fType = type;
    test.fModule = 0x84;
    test.fFilter = 0xFFFFFFFF;
    test.fMergeMask = 0xFFFFFFFF;
    return test;
}

// An EEPROM image of two blocks (16 bytes at 0x10, 4 at 0x40) the readouts write into.
const std::vector<QPKGenerator::sFile> kImages = {File(1, "Calibration", {{0x10, Pattern(16, 1)}, {0x40, Pattern(4, 2)}})};

// Order and repeats do not matter, and further log lines are allowed. An empty list of wanted
// lines is met by any log, so such a case checks nothing about the log.
bool Contains(const std::vector<std::string>& lines, const std::vector<std::string>& wanted)
{
    for (const std::string& w : wanted)
        if (std::find(lines.begin(), lines.end(), w) == lines.end())
            return false;
    return true;
}

}   // namespace

// Runs each test method of the library on its own, with a fresh scene and package per case. A case
// is judged by four things: the returned value, the log lines that must appear, the exact list of
// alerts and the number of questions put to the operator.
TEST(QPKBodyTests, EachTestAgainstTheBody)
{
    struct sCase {
        const char* fWhat;
        // May be null, when the body is to stay as the scene made it.
        std::function<void(sDownloadScene&)> fSetUp;
        std::function<bool(CQPKLib&, CQPKPackage&)> fRun;
        // Used from the front, one per question. Answers left over are no failure, so a case can
        // offer more than it needs and let fQuestions show how many were asked.
        std::vector<bool> fAnswers;
        bool fResult;
        std::vector<std::string> fLines;
        std::vector<std::string> fAlerts;
        size_t fQuestions;
    };
    // The action decides what a false comparison leads to: 0 shows an alert and returns false, 1
    // asks the operator and returns the answer. It does not come into play when the body gives no
    // answer or the comparator is unknown; those cases offer a yes and still expect false with no
    // question.
    const auto modTest = [](uint8_t command, uint32_t filter, uint32_t compare, uint8_t comparator, uint8_t action) {
        sQPKTest test = Record(CQPKPackage::kTestModTest);
        test.fCommand = command;
        test.fParameters[0] = 7;
        test.fFilter = filter;
        test.fCompare = compare;
        test.fComparator = comparator;
        test.fAction = action;
        return test;
    };
    // The answer bytes are read with the first as the highest: 1, 2, 3 become 0x010203. Filtered
    // with 0x00FF00 that leaves 0x000200, which is greater than 0x000100.
    const auto results = [](sDownloadScene& scene) { scene.Body().fTestResults[0x20] = {1, 2, 3}; };
    // Same serial as the one the case compares with, but in lower case, so the comparison passes
    // only if it ignores case. The log must still show the serial as it was read.
    const auto lowerSerial = [](sDownloadScene& scene) {
        const std::string serial = "zrbody0000004711";
        std::copy(serial.begin(), serial.end(), scene.Body().fSerial.begin());
    };
    // Only the low four bits of the module's byte count: 0x35 & 0x0F is 5 and matches, 0xF1 & 0x0F
    // is 1 and does not. Action 2 asks and then queries the module again for as long as the
    // operator agrees; action 1 takes the operator's yes as the result after a single query.
    const auto attached = [](uint8_t action) {
        sQPKTest test = Record(CQPKPackage::kTestAttachedModule);
        test.fFilter = 0x0F;
        test.fCompare = 5;
        test.fAction = action;
        return test;
    };
    // Module information whose byte 6 is 1 for the first two queries, then 5.
    const auto changingModule = [](sDownloadScene& scene) {
        // The counter lives in the responder, so it starts again with each set-up. Queries one and
        // two get 0xF1 and lead to a question each; the third gets 0xF5, which matches, and the
        // third scripted answer stays unused. The length byte 10 counts the 0x81 and the nine
        // bytes after it, so it has to change with them.
        scene.Relay().fResponder = [n = 0](const std::vector<uint8_t>&) mutable {
            return Framed({0x50, 0x84, 10, 0x81, 0, 0, 0, 0, 0, 0, uint8_t(++n < 3 ? 0xF1 : 0xF5), 0, 0});
        };
    };
    // The body's EEPROM at 0x100: AA BB CC DD and on.
    const auto calibration = [](sDownloadScene& scene) {
        const uint8_t bytes[16] = {0xAA, 0xBB, 0xCC, 0xDD, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // Sixteen bytes go in as two writes of eight, the second at 0x108. An ASSERT that fails
        // here leaves only this lambda, and the case goes on to run.
        ASSERT_EQ(scene.fLib.MemoryRequest(0x84, 0x50, 1, 3, 8, 0x100, nullptr, bytes), 0);
        ASSERT_EQ(scene.fLib.MemoryRequest(0x84, 0x50, 1, 3, 8, 0x108, nullptr, bytes + 8), 0);
        // The writes above are part of the set-up: the changed memory becomes the scene's
        // reference, and the messages that carried them are dropped.
        scene.AcceptWrites();
        scene.Relay().fMessages.clear();
    };
    // Reads count bytes from 0x100 of the body's EEPROM into the given block of the package's
    // first file. Up to four bytes form a little-endian value, AA BB giving 0xBBAA, of which only
    // the bits in the mask are merged into the block. The filter leaves the low 16 bits for the
    // comparison, so a readout of DD CC BB AA as 0xDDCCBBAA is compared as 0xBBAA.
    const auto readout = [](uint32_t count, uint8_t block, uint32_t mask, uint32_t compare) {
        sQPKTest test = Record(CQPKPackage::kTestEepromReadout);
        test.fAddress = 0x100;
        test.fByteCount = count;
        test.fBlockNumber = block;
        test.fMergeMask = mask;
        test.fFilter = 0xFFFF;
        test.fCompare = compare;
        return test;
    };
    const sCase cases[] = {
        {"ModTest of 01 02 03", results,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.ModTest(modTest(0x20, 0xFFFFFF, 0x010203, 0, 0), "Q"); },
         {}, true,
         {"Value before filtering: 010203", "Value after filtering: 010203", "Comparision value: 010203, comparator: 0",
          "Comparison true."},
         {}, 0},
        {"ModTest filtered, greater", results,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.ModTest(modTest(0x20, 0x00FF00, 0x000100, 4, 0), "Q"); },
         {}, true, {"Value after filtering: 000200"}, {}, 0},
        {"ModTest false, cancel", results,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.ModTest(modTest(0x20, 0xFFFFFF, 5, 0, 0), "Q"); },
         {}, false, {"Action CANCEL. Just return false"}, {"alert 14"}, 0},
        {"ModTest false, ask yes", results,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.ModTest(modTest(0x20, 0xFFFFFF, 5, 2, 1), "Q"); },
         {true}, true, {"Operator answered YES. Return true."}, {}, 1},
        {"ModTest of an unknown comparator", results,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.ModTest(modTest(0x20, 0xFFFFFF, 0x010203, 6, 1), "Q"); },
         {true}, false, {"Unknown comparator: 6"}, {"alert 3 (1002)"}, 0},
        {"ModTest unanswered", [](sDownloadScene& scene) { scene.Body().fMode = eSimBodyMode::kBoot; },
         [&](CQPKLib& lib, CQPKPackage&) { return lib.ModTest(modTest(0x20, 0xFFFFFF, 0, 0, 1), "Q"); },
         {true}, false, {"Error 9 when doing the ModTest test."}, {"alert 20"}, 0},
        {"serial in lower case against capitals", lowerSerial,
         [](CQPKLib& lib, CQPKPackage&) {
             return lib.SerialNumberTest(Record(CQPKPackage::kTestSerialNumber), "ZRBODY0000004711", "Q");
         },
         {}, true, {"Serial number read: zrbody0000004711", "The serial number was correct"}, {}, 0},
        {"another serial, ask no", nullptr,
         [](CQPKLib& lib, CQPKPackage&) {
             // Action 1 turns the mismatch into a question, so the operator's no is what makes the
             // result false.
             sQPKTest test = Record(CQPKPackage::kTestSerialNumber);
             test.fAction = 1;
             return lib.SerialNumberTest(test, "ZRBODY0000004712", "Q");
         },
         {false}, false, {"Operator answered NO. Return false."}, {}, 1},
        {"attached module matches", [](sDownloadScene& scene) { scene.Body().fModuleInfo[6] = 0x35; },
         [&](CQPKLib& lib, CQPKPackage&) { return lib.AttachedModuleTest(attached(2), "Q"); }, {}, true, {}, {}, 0},
        {"attached module, retry until it matches", changingModule,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.AttachedModuleTest(attached(2), "Q"); },
         {true, true, true}, true, {}, {}, 2},
        {"attached module, retry until declined", nullptr,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.AttachedModuleTest(attached(2), "Q"); },
         {true, true, false}, false, {"Operator answered CANCEL. Return FALSE."}, {}, 3},
        {"attached module, ask yes", nullptr,
         [&](CQPKLib& lib, CQPKPackage&) { return lib.AttachedModuleTest(attached(1), "Q"); },
         {true, false}, true, {}, {}, 1},
        {"info message with alerts off", nullptr,
         [](CQPKLib& lib, CQPKPackage&) {
             // A second library on the same camera, with its alerts off. The message must be shown
             // all the same: the case expects "Please wait" among the alerts.
             CQPKLib quiet(lib.GetCamera(), nullptr, false, nullptr, false);
             return quiet.InfoMessage("Please wait");
         },
         {}, true, {}, {"Please wait"}, 0},
        {"question with bars", nullptr,
         [](CQPKLib& lib, CQPKPackage&) {
             // Has to be a writable array, because the bars are replaced by spaces in the caller's
             // own text.
             char text[] = "Upgrade|the|body?";
             const bool yes = lib.QuestionMessage(text, "Yes", "No");
             EXPECT_STREQ(text, "Upgrade the body?");
             return yes;
         },
         {true}, true, {}, {}, 1},
        {"readout of 2 bytes merged with 0x0000FF00", calibration,
         [&](CQPKLib& lib, CQPKPackage& package) {
             const sQPKBlock& block = *package.BlockOf(0, 1);
             // Copied before the run, since the readout changes the package's bytes in place.
             const std::vector<uint8_t> before(package.Bytes().begin() + block.fData,
                                               package.Bytes().begin() + block.fData + 4);
             const bool passed = lib.EepromReadoutTest(readout(2, 1, 0x0000FF00, 0xBBAA), package);
             std::vector<uint8_t> expected = before;
             // The value is 0x0000BBAA and the mask 0x0000FF00, so only the second byte of the
             // block takes its new value, 0xBB; the other three keep what the package had.
             expected[1] = 0xBB;
             EXPECT_EQ(std::vector<uint8_t>(package.Bytes().begin() + block.fData,
                                            package.Bytes().begin() + block.fData + 4),
                       expected);
             return passed;
         },
         {}, true,
         {"Value before filtering: 0000bbaa", "Comparision value: 0000bbaa, comparator: 0", "Comparison TRUE."}, {},
         0},
        {"readout of 4 bytes, compared false", calibration,
         [&](CQPKLib& lib, CQPKPackage& package) {
             const bool passed = lib.EepromReadoutTest(readout(4, 1, 0xFFFFFFFF, 0x1234), package);
             const sQPKBlock& block = *package.BlockOf(0, 1);
             // The comparison fails, yet all four bytes have been merged: the block is written
             // whatever the comparison gives.
             EXPECT_EQ(Le32(package.Bytes().data() + block.fData), 0xDDCCBBAAu);
             return passed;
         },
         {}, false, {"Value after filtering: 0000bbaa", "Comparison FALSE."}, {}, 0},
        {"readout of 12 bytes, not compared", calibration,
         [&](CQPKLib& lib, CQPKPackage& package) {
             // Twelve bytes do not fit in a 32-bit value, so neither the mask of 0 nor the compare
             // value 0x1234 has an effect: the bytes are copied as they are and the test passes.
             // The thirteenth byte, taken from the original pattern, shows that the copy stops at
             // its count.
             const bool passed = lib.EepromReadoutTest(readout(12, 0, 0, 0x1234), package);
             const sQPKBlock& block = *package.BlockOf(0, 0);
             const uint8_t* data = package.Bytes().data() + block.fData;
             EXPECT_EQ(std::vector<uint8_t>(data, data + 13),
                       (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 5, 6, 7, 8, 9, 10, 11, 12, Pattern(16, 1)[12]}));
             return passed;
         },
         {}, true, {}, {}, 0},
        // More bytes than the target block holds: nothing is read, nothing written.
        {"readout past its block", calibration,
         [&](CQPKLib& lib, CQPKPackage& package) {
             // The whole package is kept, not just the block, because a readout of 12 bytes into
             // the block of 4 could spill over into whatever follows it.
             const std::vector<uint8_t> before = package.Bytes();
             const bool passed = lib.EepromReadoutTest(readout(12, 1, 0, 0), package);
             EXPECT_EQ(package.Bytes(), before);
             return passed;
         },
         {}, false, {}, {"alert 23"}, 0},
        {"readout of a block past the chain", nullptr,
         [&](CQPKLib& lib, CQPKPackage& package) { return lib.EepromReadoutTest(readout(2, 2, 0, 0), package); }, {},
         false, {}, {"alert 23"}, 0},
        {"readout unanswered", [](sDownloadScene& scene) { scene.Body().fMode = eSimBodyMode::kBoot; },
         [&](CQPKLib& lib, CQPKPackage& package) { return lib.EepromReadoutTest(readout(2, 1, 0, 0), package); }, {},
         false, {"Error 9 when reading EEPROM."}, {"alert 23"}, 0},
        {"firmware version", nullptr,
         [](CQPKLib& lib, CQPKPackage&) {
             sQPKTest test = Record(CQPKPackage::kTestFirmwareVersion);
             // The filter removes the lowest byte: 0x0102FF becomes 0x010200, equal to the compare
             // value.
             test.fFilter = 0xFFFF00;
             test.fCompare = 0x010200;
             test.fComparator = 5;
             return lib.FirmwareVersionTest(test, 0x0102FF);
         },
         {}, true,
         {"Value before filtering: 0102ff", "Value after filtering: 010200", "Comparision value: 010200, comparator: 5",
          "Comparison TRUE."},
         {}, 0},
        {"camera model, exact", nullptr,
         [](CQPKLib&, CQPKPackage&) {
             // Unlike the serial number, the model is compared with its case, so both directions
             // are tried in one result.
             return CQPKLib::CameraModelTest("Ostra 1", "Ostra 1") && !CQPKLib::CameraModelTest("Ostra 1", "ostra 1");
         },
         {}, true, {}, {}, 0},
        {"boot type of a module that does not answer the unlock", nullptr,
         [](CQPKLib& lib, CQPKPackage&) {
             sQPKTest test = Record(CQPKPackage::kTestBootType);
             // A module that stays silent when it is unlocked passes this test; only a module that
             // answers goes on to the write tried in the next test.
             test.fModule = 0x30;
             return lib.BootTypeTest(test);
         },
         {}, true, {}, {}, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // Revisions from 200 on program the body by themselves. With 140 the library talks to the
        // body through the relay, which is what the set-ups change.
        sDownloadScene scene(140);
        CQPKPackage package;
        Load(package, FilesBytes(kImages));
        AddAlertTexts(scene.fCatalogue);
        scene.fCatalogue.AddText("Ostra1FirmwareInfo#15", " Continue?");
        // Installed before the run and removed at the end of the case, so that no answer is
        // carried over to the next one.
        CInstalledAnswers answers(c.fAnswers);
        if (c.fSetUp)
            c.fSetUp(scene);
        // Cleared after the set-up, whose own requests could otherwise supply a line the case is
        // waiting for.
        gPackageLog.clear();
        EXPECT_EQ(c.fRun(scene.fLib, package), c.fResult);
        EXPECT_TRUE(Contains(gPackageLog, c.fLines)) << ::testing::PrintToString(gPackageLog);
        EXPECT_EQ(scene.fCatalogue.fAlerts, c.fAlerts);
        EXPECT_EQ(scene.fCatalogue.fQuestions.size(), c.fQuestions);
    }
}

// Once the module has answered the unlock, the test writes a single byte at the record's address,
// and the result of that write is the result of the test.
TEST(QPKBodyTests, BootTypeOfAModuleInItsBootLoader)
{
    sDownloadScene scene(140);
    sQPKTest test = Record(CQPKPackage::kTestBootType);
    test.fAddress = 0x3000;
    EXPECT_TRUE(scene.fLib.BootTypeTest(test));
    // The pair is address and length: exactly one write, of one byte, at 0x3000.
    EXPECT_EQ(scene.Body().FlashWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x3000, 1}}));
    // A refused write fails the test.
    scene.Body().fFailFlashWrite = 1;
    EXPECT_FALSE(scene.fLib.BootTypeTest(test));
    // The first write did change the flash, so the new content is taken as the reference before
    // the scene ends.
    scene.AcceptWrites();
}

// An absent body is a mode like the others: the call returns true with kModeNoCamera and shows no
// alert. Whatever the mode, the wake-up line must be released afterwards, seen both from the body
// and from the relay, where 2 stands for the released line.
TEST(QPKBodyModes, TheModeOfEachBodyAndTheLineReleased)
{
    const struct {
        eSimBodyMode fBody;
        int32_t fMode;
    } cases[] = {
        {eSimBodyMode::kNormal, CQPKLib::kModeNormal},
        {eSimBodyMode::kService, CQPKLib::kModeService},
        {eSimBodyMode::kBoot, CQPKLib::kModeBoot},
        {eSimBodyMode::kAbsent, CQPKLib::kModeNoCamera},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fBody));
        sDownloadScene scene(140);
        scene.Body().fMode = c.fBody;
        int32_t mode = 0;
        EXPECT_TRUE(scene.fLib.ActivateAndGetMode(mode));
        EXPECT_EQ(mode, c.fMode);
        EXPECT_FALSE(scene.Body().WakeUpLine());
        EXPECT_EQ(scene.Relay().fWakeUpLine, 2);
        EXPECT_TRUE(scene.fCatalogue.fAlerts.empty());
        if (c.fBody == eSimBodyMode::kNormal) {
            // The acknowledgement to the report's addressee, then the two ModTests.
            const std::vector<std::string> in = scene.BodyIn();
            // Must hold before the three lines are indexed below. Only the start of each line is
            // compared, up to the bytes that its length byte counts: in "84 50 02 F6 00" the 02
            // covers F6 and 00.
            ASSERT_EQ(in.size(), 3u);
            EXPECT_EQ(in[0].substr(0, 14), "84 50 02 F6 00");
            EXPECT_EQ(in[1].substr(0, 23), "84 50 05 B1 32 00 00 00");
            EXPECT_EQ(in[2].substr(0, 23), "84 50 05 B1 43 4D 44 00");
        }
    }
}

// Three ways for the wake-up to fail: before the line is set, while waiting for the reply, and
// after the line is set. All of them return false, show alert 32 once and end the log with the
// error of the step that failed.
TEST(QPKBodyModes, EveryFailureShowsItsAlertAndReleasesTheLine)
{
    sSimFault silent;
    silent.fKind = eSimFaultKind::kRelaySilent;
    sSimFault gone;
    gone.fOpcode = 0x55;
    gone.fPage = kModePageRelay;
    // Skips the first matching command, so the fault strikes at the second one.
    gone.fSkip = 1;   // the line is asserted, then the back goes
    gone.fKind = eSimFaultKind::kDisappear;
    const struct {
        const char* fWhat;
        bool fDisconnected;
        std::optional<sSimFault> fFault;
        const char* fLine;
    } cases[] = {
        {"the line cannot be set", true, std::nullopt, "Error 1 when setting the WUP."},
        {"no second report", false, silent, "Error 9 when waiting for wakeup reply."},
        {"the back goes after the line is set", false, gone, "Error -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDownloadScene scene(140);
        // Taken down after the scene has connected, so the very first step of the wake-up has no
        // link.
        if (c.fDisconnected)
            ASSERT_EQ(scene.fLib.Disconnect(), 0);
        if (c.fFault)
            scene.Back().Faults().Add(*c.fFault);
        int32_t mode = 0;
        EXPECT_FALSE(scene.fLib.ActivateAndGetMode(mode));
        ASSERT_FALSE(gPackageLog.empty());
        // Looks for part of the last line only: "Error -" accepts any negative code for the back
        // that went away.
        EXPECT_NE(gPackageLog.back().find(c.fLine), std::string::npos) << gPackageLog.back();
        EXPECT_EQ(scene.fCatalogue.fAlerts, std::vector<std::string>{"alert 32"});
        // Released, or never asserted (a back that went takes no release).
        if (!scene.Back().IsGone())
            EXPECT_NE(scene.Relay().fWakeUpLine, 1);
    }
}

// A body left in its boot loader is offered the package's main image. Yes writes the image and
// brings the body back to normal mode, no leaves it as it was, and a failed write keeps it in the
// boot loader with two alerts.
TEST(QPKBodyRecovery, ABodyInItsBootLoaderGetsItsImageBack)
{
    const std::vector<QPKGenerator::sFile> files = {File(1, "Calibration", {{0x10, Pattern(8, 1)}}),
                                                    File(0, "Main image", {{0x1000, Pattern(40, 2)}})};
    CQPKPackage package;
    Load(package, FilesBytes(files));
    const struct {
        const char* fWhat;
        bool fAnswer;
        uint32_t fFailWrite;
        bool fResult;
        const char* fLine;
        std::vector<std::string> fAlerts;
    } cases[] = {
        {"yes", true, 0, true, "Normal mode after recover", {}},
        {"no", false, 0, false, "Operator answered NO. Return false.", {}},
        {"the download fails", true, 1, false, "Flash download failed in recover sequence", {"alert 18", "alert 30"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDownloadScene scene(140);
        // An interrupted update: unlocked, one piece written, never committed, reset.
        const uint8_t piece[16] = {};
        // The order makes the stuck body: unlock, write one piece, then reset without a commit.
        // The 16 zero bytes lie at 0x1000, where the package's image begins, so a recovery that
        // did not rewrite the start would be noticed by Holds.
        ASSERT_EQ(scene.fLib.StartFlashProgramming(0x84, 0x50), 0);
        ASSERT_EQ(scene.fLib.FlashWrite(0x84, 0x50, 16, 0x1000, piece), 0);
        ASSERT_EQ(scene.fLib.SendReset(0x84), 0);
        ASSERT_EQ(scene.Body().fMode, eSimBodyMode::kBoot);
        scene.AcceptWrites();
        // Taken after the interrupted update, as the state that a refused recovery must leave
        // unchanged.
        const uint32_t stuck = scene.Body().FlashChecksum();
        scene.Body().ClearLog();
        // Set only now, because the set-up above needs its own flash write to succeed. 1 makes the
        // first write of the recovery fail, 0 none.
        scene.Body().fFailFlashWrite = c.fFailWrite;
        CInstalledAnswers answers({c.fAnswer});
        gPackageLog.clear();
        int32_t mode = 0;
        EXPECT_EQ(scene.fLib.RecoverSequence(package, mode), c.fResult);
        EXPECT_EQ(gPackageLog.back(), c.fLine);
        EXPECT_EQ(scene.fCatalogue.fAlerts, c.fAlerts);
        // One question for each case, also for the failing download: a failure is not followed by
        // another offer. The assertion guards the index below.
        ASSERT_EQ(scene.fCatalogue.fQuestions.size(), 1u);
        EXPECT_EQ(scene.fCatalogue.fQuestions[0], "alert 27alert 15");
        if (c.fResult) {
            EXPECT_EQ(mode, CQPKLib::kModeNormal);
            // Compares all 40 bytes at 0x1000, the part overwritten by the interrupted update
            // included.
            EXPECT_TRUE(Holds(scene.Body().Flash(), files[1]));
            scene.AcceptWrites();
        } else if (!c.fAnswer) {
            EXPECT_TRUE(scene.Body().Log().empty());   // nothing sent
            EXPECT_EQ(scene.Body().FlashChecksum(), stuck);
        } else {
            // The failed download may have touched the flash, so its content is not compared but
            // accepted as it is.
            EXPECT_EQ(scene.Body().fMode, eSimBodyMode::kBoot);
            scene.AcceptWrites();
        }
    }

    // A package without a flash image of the main module.
    sDownloadScene scene(140);
    CQPKPackage eepromOnly;
    // Holds only the calibration file, of type 1. Without a main image there is nothing to offer,
    // so the sequence ends before the operator is asked.
    Load(eepromOnly, FilesBytes({files[0]}));
    int32_t mode = 0;
    EXPECT_FALSE(scene.fLib.RecoverSequence(eepromOnly, mode));
    EXPECT_EQ(gPackageLog.back(), "No firmware found in this package");
    EXPECT_EQ(scene.fCatalogue.fAlerts, std::vector<std::string>{"alert 31"});
    EXPECT_TRUE(scene.fCatalogue.fQuestions.empty());
}

TEST(QPKBodyRecovery, RebootWithoutALinkAndWithOne)
{
    sRelayScene bare;
    // Neither SelectInterface nor Connect is called on this library, so the reboot has no link and
    // returns -1.
    CQPKLib unlinked(&bare.fCamera, nullptr, false, &CollectPackageLog, false);
    EXPECT_EQ(unlinked.Reboot(), -1);
    sDownloadScene scene(140);
    // The result itself is left open here; what is checked is that the last log line tells the
    // same outcome, with the code in it when it is not 0.
    const int32_t result = scene.fLib.Reboot();
    EXPECT_EQ(gPackageLog.back(),
              result == 0 ? "Camera rebooted successfully!" : CQPKLib::FormatString("Camera rebooting failed res:%i!", result));
}

// ---- the test sequence runner ----

namespace {

// The sample package with its test sequence starting at the given element. Pointing the start at
// another kind of element is how the cases reach the refusals without building a package of their
// own.
std::vector<uint8_t> SampleWith(uint16_t version, uint16_t testStart,
                                QPKGenerator::eDamage damage = QPKGenerator::eDamage::kNone)
{
    QPKGenerator::sPackage package = QPKGenerator::SamplePackage(version);
    package.fTestStart = testStart;
    package.fDamage = damage;
    return QPKGenerator::MakePackage(package);
}

}   // namespace

// The exit value is one byte. A sequence that ends by itself gives the low byte of its return
// value, 0xFFFF becoming 255 and 0xFF00 becoming 0. An element that is not allowed gives its own
// index: starting at 12, the flag elements run and the delay at 15 stops the sequence with 15.
// Packages that cannot be used give values from 128 up.
TEST(QPKTestRunner, ExitValuesAndRefusals)
{
    using QPKGenerator::eDamage;
    // The sample's test sequence: 17 the model "Body-645", then 18 the firmware value filtered with
    // 0xFFFF00 at most 0x020300 → 0xFFFF; either false → 0xFF00.
    QPKGenerator::sPackage looping = QPKGenerator::SamplePackage(7);
    // The size is read before the element is added. With N elements in the sample, the three new
    // ones get the indices N, N+1 and N+2 and lead on to N+1, N+2 and back to N, so the runner has
    // to stop by itself.
    looping.fElements.push_back({2, 1, uint16_t(looping.fElements.size() + 1), 0});
    looping.fElements.push_back({4, 1, uint16_t(looping.fElements.size() + 1), 0});
    looping.fElements.push_back({3, 2, uint16_t(looping.fElements.size() - 2), 0});
    // The size is now N+3, so this is N, the first of the three. The case expects the low byte of
    // N+1 as the exit value, the index of the second one.
    looping.fTestStart = uint16_t(looping.fElements.size() - 3);
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fBytes;
        const char* fModel;
        int32_t fFirmware;
        int32_t fResult;
        std::vector<std::string> fLines;
        std::vector<std::string> fAlerts;
    } cases[] = {
        {"model and firmware match", SampleWith(7, 17), "Body-645", 0x0203FF, 255,
         {"Camera Model Test: ModelStr=Body-645", "Firmware Version Test: CompValue=00020300, Filter=00ffff00, Comparator=3",
          "Comparison TRUE.", "Sequence exited with return value 255"},
         {}},
        {"the model compared with its case", SampleWith(7, 17), "body-645", 0x020300, 0,
         {"Sequence exited with return value 0"}, {}},
        {"a newer firmware", SampleWith(7, 17), "Body-645", 0x020400, 0, {"Comparison FALSE."}, {}},
        {"no firmware value", SampleWith(7, 17), "Body-645", -1, 142, {}, {}},
        {"no test sequence", SampleWith(4, 0), "Body-645", 0x020300, 134,
         {"QPK version 4, Test is not supported"}, {}},
        {"a ModTest element", SampleWith(7, 2), "Body-645", 0x020300, 2,
         {"Unsupported test type for \"Test sequence\", Index=2, TestType=0", "Error detected. Stopping sequence!"},
         {"alert 3 (1008)"}},
        {"a file element", SampleWith(7, 9), "Body-645", 0x020300, 9,
         {"Files are not allowed in a \"Test sequence\""}, {"alert 3 (1008)"}},
        {"flags, then a delay element", SampleWith(7, 12), "Body-645", 0x020300, 15,
         {"Flag 3 set to TRUE.", "Testing flag 3. Result is TRUE", "Flag 3 set to FALSE.",
          "Delay are not allowed in a \"Test sequence\""},
         {"alert 3 (1008)"}},
        {"a boot-type test", SampleWith(7, 8), "Body-645", 0x020300, 8, {"Unknown test type in test entry 9"},
         {"alert 4", "alert 3 (1008)"}},
        {"a sequence without end", QPKGenerator::MakePackage(looping), "Body-645", 0x020300,
         int32_t(looping.fTestStart + 1) & 0xFF, {}, {}},
        {"format version 8", SampleWith(8, 17), "Body-645", 0x020300, 131, {}, {"alert 42"}},
        {"a wrong identifier", SampleWith(7, 17, eDamage::kWrongIdentifier), "Body-645", 0x020300, 130,
         {"Incorrect file identifier!"}, {"alert 0"}},
        {"a damaged package", SampleWith(7, 17, eDamage::kElementIndexPastHighest), "Body-645", 0x020300, 128, {},
         {"alert 43"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sRelayScene scene;
        CTestMessageFactory catalogue;
        AddAlertTexts(catalogue);
        // Stays on disk until the end of the case, as the file is removed by the destructor; the
        // spec handed over below only names it.
        const CPackageFile file(c.fBytes);
        gPackageLog.clear();
        EXPECT_EQ(scene.fCamera.TestCameraBodyFirmware(c.fModel, c.fFirmware, file.Spec(), &CollectPackageLog),
                  c.fResult);
        // A subset check, so the exact outcome rests on the exit value and on the alerts, which
        // are compared in full.
        EXPECT_TRUE(Contains(gPackageLog, c.fLines)) << ::testing::PrintToString(gPackageLog);
        EXPECT_EQ(catalogue.fAlerts, c.fAlerts);
        if (c.fFirmware == -1)
            EXPECT_TRUE(gPackageLog.empty());   // the package was not read
        // Only a sequence that ran to its exit logs this line, and it must be the last one.
        if (c.fResult == 255 || c.fResult == 0)
            EXPECT_EQ(gPackageLog.back(), "Sequence exited with return value " + std::to_string(c.fResult));
        // No message goes to the body.
        EXPECT_TRUE(scene.Relay().fMessages.empty());
    }

    // A package that is not there: 128 without an alert.
    sRelayScene scene;
    CTestMessageFactory catalogue;
    // Shares the value 128 with the damaged package, which shows alert 43; the alert is what tells
    // the two apart.
    EXPECT_EQ(scene.fCamera.TestCameraBodyFirmware("Body-645", 1, CFileSpec("/tmp/zr-no-such-package.qpk")), 128);
    EXPECT_TRUE(catalogue.fAlerts.empty());
}
