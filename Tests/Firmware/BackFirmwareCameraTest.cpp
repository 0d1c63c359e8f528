// The back firmware image against a camera with a scripted back: the component lookup, the
// image check, the question and the download with the wait for the back's restart, on the
// virtual clock with the commands the back was sent.
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "TemporarySupportFolder.h"
#include "TestMessageFactory.h"
#include "UBackFirmware.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UClock.h"
#include "UFirmwareImageGenerator.h"
#include "UHWInterface.h"
#include "UProgress.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Narrows the 64-bit clock reading to 32 bits. The scripted back, the camera and the scripted lost
// and cancel times all read this one function, so they agree on the moment when the virtual clock
// moves.
uint32_t Ticks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// Notes every command block in hex and the data of each write; a write on the refused selector
// fails. From fLostAt on the clock the device is reported lost.
class CRecordingInterface : public CHWInterface {
public:
    CRecordingInterface() { SetConnected(true); }
    // The command is noted and its data copied before the answer is chosen, so a refused write
    // still shows up in fCdbs and fData. That is why a refusal on selector 13 gives the list "20
    // 13" and not just "20".
    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool) override
    {
        std::string hex;
        for (int32_t i = 0; i < CdbLength(cdb); ++i) {
            // Room for two hex digits and the terminator that snprintf writes.
            char two[3];
            std::snprintf(two, sizeof two, "%02X", cdb[i]);
            hex += two;
        }
        fCdbs.push_back(hex);
        // Only writes that carry a buffer are kept. The bytes are copied, so the record does not
        // depend on what the caller does with its buffer afterwards.
        if (cdb[0] == 0x2A && buffer)
            fData[cdb[2]].push_back(std::vector<uint8_t>(static_cast<uint8_t*>(buffer),
                                                         static_cast<uint8_t*>(buffer) + length));
        // Byte 2 of a write is its selector. The default of -1 for fRefusedSelector can't equal an
        // unsigned byte, so nothing is refused until a test names a selector.
        return cdb[0] == 0x2A && cdb[2] == fRefusedSelector ? -1 : 0;
    }
    // A negative fLostAt means never. The tick count is widened to the signed type first, so that
    // the comparison is not made in unsigned arithmetic.
    bool IsDeviceLost() override { return fLostAt >= 0 && int64_t(Ticks()) >= fLostAt; }

    std::vector<std::string> fCdbs;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> fData;   // by selector
    int fRefusedSelector = -1;
    int64_t fLostAt = -1;
};

// A back in normal mode with the device values, sensor type and product code a test gives it.
class CScriptedBack : public CCameraHW {
public:
    // The state of an identified back is set directly and no command is sent here, so fCdbs starts
    // with what the code under test sends. The time source is the virtual clock.
    CScriptedBack(CCamera* camera, CHWInterface* hwInterface) : CCameraHW(camera)
    {
        fInterface = hwInterface;
        fIdentified = true;
        fConnectionMode = 1;
        fDeviceType = 1;
        fBack.fValid = 1;
        fBack.fBackProductCode = 40;
        SetTimeSource(&Ticks);
    }
    // A value the test did not list reads as 0. The count check keeps a mere read from inserting
    // an entry in the map.
    int32_t GetDeviceValue(int32_t kind) override { return fValues.count(kind) ? fValues[kind] : 0; }
    int32_t GetSensorType() override { return fSensorType; }
    sBackInfo* GetBackInfo() override { return &fBack; }
    // With blocks of 1024 bytes an image of 1568 bytes, padded to 2048, goes out as two blocks.
    // The expected selector lists with both 13 and 14 depend on this size.
    int32_t MaxBlockSize() override { return 1024; }
    bool IsCalibrationMode() override { return false; }
    // Notes the direction and does nothing to the transport. The same answer is given for closing
    // and for opening, in spite of the name fCloseAnswer.
    int32_t OpenInterface(bool close) override
    {
        fOpens.push_back(close ? "close" : "open");
        return fCloseAnswer;
    }
    void SetType(int32_t type) { fDeviceType = type; }

    std::map<int32_t, int32_t> fValues;
    int32_t fSensorType = 8;
    sBackInfo fBack;
    std::vector<std::string> fOpens;
    int32_t fCloseAnswer = 1;
};

class CFirmwareCamera : public CCamera {
public:
    explicit CFirmwareCamera(CHWInterface* hwInterface)
    {
        auto back = std::make_unique<CScriptedBack>(this, hwInterface);
        // The plain pointer is taken before the move empties the local one. fHW owns the back;
        // fBack only gives tests access to it and is valid as long as fHW keeps this object.
        fBack = back.get();
        fHW = std::move(back);
        fStartTime = Ticks();
    }
    uint32_t GetMilliseconds() override { return Ticks(); }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

    CScriptedBack* fBack;
};

// Keeps what was shown: the range each start gave, the texts, every value; cancelled from
// fCancelAt on the clock.
class CRecordingProgress : public CProgress {
public:
    // The base class is called as well, so that its own state, such as the cancel flag the
    // download test reads at the end, follows Start and Stop. The text must not be null, because a
    // std::string is built from it.
    void Start(int32_t maximum, const char* text, bool a, bool b) override
    {
        fMaximums.push_back(maximum);
        fTexts.push_back(text);
        CProgress::Start(maximum, text, a, b);
    }
    // Texts and values are recorded without being passed to the base. The text given to Start
    // stands first in the same list, so the order over both calls can be checked.
    void SetText(const char* text) override { fTexts.push_back(text); }
    void SetValue(int32_t value) override { fValues.push_back(value); }
    bool IsCancelled() override { return fCancelAt >= 0 && int64_t(Ticks()) >= fCancelAt; }
    void Stop() override
    {
        ++fStops;
        CProgress::Stop();
    }

    std::vector<int32_t> fMaximums, fValues;
    std::vector<std::string> fTexts;
    int64_t fCancelAt = -1;
    int fStops = 0;
};

// One check entry of a container image: the code becomes the entry's id and its low byte also
// fills the payload.
struct sEntryValue {
    uint32_t fCode;
    uint32_t fValue;
};

// A container-form image with check entries; its payloads make it 1568 bytes and more, so that
// it goes in two blocks.
std::vector<uint8_t> CheckImage(std::vector<sEntryValue> entries, uint32_t version = 3,
                                std::string text = "QUELLMARIN FIRMWARE IMAGE")
{
    FirmwareImageGenerator::sContainer container;
    container.fText = std::move(text);
    container.fVersion = version;
    for (const sEntryValue& e : entries) {
        FirmwareImageGenerator::sEntry entry;
        entry.fId = e.fCode;
        entry.fValue = e.fValue;
        // A single entry carries 600 bytes and several carry 300 each, so images with one or two
        // entries hold the same 600 bytes of payload.
        entry.fPayload.assign(entries.size() == 1 ? 600 : 300, uint8_t(e.fCode));
        container.fEntries.push_back(entry);
    }
    return FirmwareImageGenerator::MakeContainer(container);
}

// Builds the other image form: a 7-character signature at the start, the version text at offset 22
// and the length it claims at offset 68. The buffer stays at 600 bytes whatever is claimed, so a
// claim of 601 reaches past its end. The version text must be shorter than 46 characters, or it
// would run up to the length field without a terminating zero.
std::vector<uint8_t> OldFormImage(const char* version, uint32_t lengthClaim = 600)
{
    std::vector<uint8_t> image(600, 0);
    std::memcpy(image.data(), "VQLMCIM", 7);
    std::memcpy(image.data() + 22, version, std::strlen(version));
    // Lowest byte first: 600 is 0x258 and is stored as 58 02 00 00.
    for (int i = 0; i < 4; ++i)
        image[68 + i] = uint8_t(lengthClaim >> (8 * i));
    return image;
}

struct sScene {
    // Most message keys stand for their own text, so expected alerts can be listed by key. The two
    // script texts have places for the versions: with 200 and 299 the second one becomes "Update
    // 200 to 299?".
    sScene()
    {
        gUserInterface = &fUser;
        for (const char* key : {"Camera#9", "Camera#12", "Camera#13", "Camera#14", "Camera#16"})
            fMessages.AddText(key, key);
        fMessages.AddText("Script#10", "Downgrade #1@ to #2@?");
        fMessages.AddText("Script#11", "Update #1@ to #2@?");
    }
    // Runs before the members are destroyed, so the global pointer is cleared while fUser still
    // exists. Copying is ruled out because the global and the camera hold addresses of members.
    ~sScene() { gUserInterface = nullptr; }
    sScene(const sScene&) = delete;
    sScene& operator=(const sScene&) = delete;

    CScriptedBack& Back() { return *fCamera.fBack; }
    // The selectors of the vendor writes, in order.
    std::string WriteSelectors() const
    {
        // In the hex text two characters make one byte, so the selector, byte 2, stands at
        // position 4. A command that starts with 2A000D gives "13" in the result. Other commands
        // are skipped, refused writes are included.
        std::string text;
        for (const std::string& cdb : fInterface.fCdbs)
            if (cdb.compare(0, 2, "2A") == 0)
                text += (text.empty() ? "" : " ") + std::to_string(std::stoi(cdb.substr(4, 2), nullptr, 16));
        return text;
    }

    // The order of the members matters: the camera comes last because its constructor reads the
    // clock and takes the interface's address. Destruction runs the other way round, so the camera
    // goes before both.
    CInstalledDebugManager<> fDebug;
    CScopedVirtualClock fClock;
    CTestMessageFactory fMessages;
    CUserInterfaceHeadless fUser{false};
    CRecordingInterface fInterface;
    CFirmwareCamera fCamera{&fInterface};
};

// ---- The component lookup ----

TEST(BackFirmwareCamera, ComponentsComeFromTheSupportFolderThenTheResources)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CTestMessageFactory messages;
    CInstalledStreamFactory factory;
    CTemporarySupportFolder support;
    const std::string resources = support.Path() + "/res";
    std::filesystem::create_directories(resources + "/Firmware");
    CScopedEnvironment environment;
    environment.Set("ZR_RESOURCES", resources.c_str());
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before the next lookup reads it.
    auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    CCameraMac camera(nullptr, nullptr, nullptr);
    auto text = [](const std::vector<uint8_t>* block) {
        return block ? std::string(block->begin(), block->end()) : std::string("<none>");
    };

    // Loading type 25 again reads the file again; the old buffer goes first.
    write(support.Path() + "/QUELLX29.CIM", "first");
    EXPECT_EQ(text(camera.GetFirmwareComponent(25)), "first");
    write(support.Path() + "/QUELLX29.CIM", "second image");
    EXPECT_EQ(text(camera.GetFirmwareComponent(25)), "second image");

    // Types 40 and above take the first empty slot: slot 0, then the next.
    write(support.Path() + "/CCD.bit", "sensor logic");
    // Both types find the same file, so equal contents prove nothing about the slots; the
    // differing addresses show that the second load did not replace the first.
    const std::vector<uint8_t>* first = camera.GetFirmwareComponent(40);
    const std::vector<uint8_t>* second = camera.GetFirmwareComponent(41);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(text(first), "sensor logic");
    EXPECT_EQ(text(second), "sensor logic");

    // Without the support folder's file the resources' "Firmware" folder, by the table.
    std::filesystem::remove(support.Path() + "/QUELLX29.CIM");
    // The resources folder is still empty here. The answer must be null and not the "second image"
    // that the previous call loaded.
    EXPECT_EQ(text(camera.GetFirmwareComponent(25)), "<none>");
    write(resources + "/Firmware/QUELLX29.CIM", "shipped image");
    write(resources + "/Firmware/Bank.bit", "bank");
    write(resources + "/Firmware/LeicaDMR_OSCode.bin", "not looked for");
    write(resources + "/Firmware/Chinese_2.bit", "");
    EXPECT_EQ(text(camera.GetFirmwareComponent(25)), "shipped image");
    EXPECT_EQ(text(camera.GetFirmwareComponent(4)), "bank");
    EXPECT_EQ(text(camera.GetFirmwareComponent(10)), "<none>");
    EXPECT_EQ(text(camera.GetFirmwareComponent(8)), "<none>");      // empty
    EXPECT_EQ(text(camera.GetFirmwareComponent(3)), "<none>");      // absent
    EXPECT_EQ(text(camera.GetFirmwareComponent(-1)), "<none>");

    uint8_t buffer[8] = {};
    // The length goes in as the capacity and comes back as the number of bytes read. The 4-byte
    // file fits a capacity of exactly 4, and with a capacity of 8 the length drops to 4.
    int32_t length = 4;
    EXPECT_TRUE(ReadFileBytes((resources + "/Firmware/Bank.bit").c_str(), buffer, length));
    EXPECT_EQ(length, 4);
    length = 8;
    EXPECT_TRUE(ReadFileBytes((resources + "/Firmware/Bank.bit").c_str(), buffer, length));
    EXPECT_EQ(length, 4);
    EXPECT_FALSE(ReadFileBytes((resources + "/Firmware/none").c_str(), buffer, length));
}

// ---- The image check ----

TEST(BackFirmwareCamera, TheCheckComparesTheImageWithTheBack)
{
    sScene scene;
    // The device values the entry codes are held against: 19 for code 68, 20 for 62, 21 for 64, 22
    // for 54, 24 for 52 or 87 depending on the sensor, and 26 for 85. Value 34 belongs to the old
    // form: 0x02000143 is 2, 0, 1 and the letter C (0x43), one byte each.
    scene.Back().fValues = {{19, 300}, {20, 7}, {21, 8}, {22, 9}, {24, 11}, {26, 0}, {34, 0x02000143}};
    struct sCase {
        const char* fName;
        std::vector<uint8_t> fImage;
        int32_t fSensorType;
        bool fDiffers;
        bool fRestart;
        int32_t fDevice, fImageVersion, fInfo;   // -1: not set
        const char* fLog;                        // a line the log must hold, or null
    };
    // Kept in a variable because the "short" case needs two iterators into the same vector; two
    // calls of CheckImage would give iterators into different ones.
    const std::vector<uint8_t> differing = CheckImage({{68, 301}});
    // The versions are reported only where a code 68 entry was read or the old form was accepted,
    // otherwise they stay at -1. A code 85 entry asks for the restart whether or not its value
    // matches. The old form counts as different even though its version equals the back's. Images
    // that are not accepted give no difference, the same answer as a full match.
    const sCase cases[] = {
        {"all match", CheckImage({{62, 7}, {64, 8}, {54, 9}, {68, 300}}), 8, false, false, 300, 300, 3, nullptr},
        {"firmware differs", CheckImage({{68, 301}}, 4), 8, true, false, 300, 301, 4,
         "CheckConfirmCIM(): code 68 is 300, should be 301"},
        {"code 52 on a plain sensor", CheckImage({{52, 12}}), 6, true, false, -1, -1, -1,
         "code 52 is 11, should be 12"},
        {"code 52 on a stitched sensor", CheckImage({{52, 12}}), 8, false, false, -1, -1, -1, nullptr},
        {"code 87 on a stitched sensor", CheckImage({{87, 12}}), 8, true, false, -1, -1, -1,
         "code 87 is 11, should be 12"},
        {"code 87 on a plain sensor", CheckImage({{87, 12}}), 6, false, false, -1, -1, -1, nullptr},
        {"other codes ignored", CheckImage({{19, 1}, {53, 2}}), 8, false, false, -1, -1, -1, nullptr},
        {"code 85 matching", CheckImage({{85, 0}}), 8, false, true, -1, -1, -1, nullptr},
        {"code 85 differing", CheckImage({{85, 1}, {62, 7}}), 8, true, true, -1, -1, -1, nullptr},
        {"directory version 5", CheckImage({{68, 301}}, 5), 8, false, false, -1, -1, -1, nullptr},
        {"another text", CheckImage({{68, 301}}, 3, "FirmwareContainer"), 8, false, false, -1, -1, -1, nullptr},
        {"eleven entries", CheckImage(std::vector<sEntryValue>(11, {68, 301})), 8, false, false, -1, -1, -1,
         nullptr},
        {"short", std::vector<uint8_t>(differing.begin(), differing.begin() + 527), 8, false, false, -1, -1, -1,
         nullptr},
        {"old form", OldFormImage("2.0.1C"), 8, true, false, 0x02000143, 0x02000143, 0x02000143, nullptr},
        {"old form longer than its buffer", OldFormImage("2.0.1C", 601), 8, false, false, -1, -1, -1, nullptr},
        {"neither form", std::vector<uint8_t>(600, 0x55), 8, false, false, -1, -1, -1, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        scene.Back().fSensorType = c.fSensorType;
        // Drops the lines of the previous case, so that a log match can only come from this one.
        TakeLogEntries();
        // Starts at the opposite of the expected value, so the check has to write the flag in
        // every case, also when it rejects the image.
        bool restart = !c.fRestart;
        int32_t device = -1, image = -1, info = -1;
        EXPECT_EQ(CheckConfirmCIM(&scene.fCamera, c.fImage.data(), int32_t(c.fImage.size()), &restart, &device,
                                  &image, &info),
                  c.fDiffers);
        EXPECT_EQ(restart, c.fRestart);
        EXPECT_EQ(device, c.fDevice);
        EXPECT_EQ(image, c.fImageVersion);
        EXPECT_EQ(info, c.fInfo);
        if (c.fLog)
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLog));
    }
    EXPECT_FALSE(CheckConfirmCIM(&scene.fCamera, nullptr, 0, nullptr));
    EXPECT_EQ(FormatFirmwareVersion(PackFirmwareVersion("2.0.1C", 6)), "2.0.1C");
}

TEST(BackFirmwareCamera, TheProductSignatureIsFoundInsideTheBlock)
{
    // The names stand at 29 and 41, twelve bytes apart. With a length of 80 the limit for the
    // first is 30 and 29 passes; with 79 the limit is 29 and the same position fails.
    std::vector<uint8_t> block(80, 0);
    std::memcpy(block.data() + 29, "Tarvex", 6);
    std::memcpy(block.data() + 41, "Pelkor", 6);
    EXPECT_TRUE(CCamera::HasBackProductSignature(block.data(), 80));
    // The first name must stand below length - 50.
    EXPECT_FALSE(CCamera::HasBackProductSignature(block.data(), 79));
    // One letter in the other case is enough to lose the match, even with the first name intact.
    block[41] = 'p';
    EXPECT_FALSE(CCamera::HasBackProductSignature(block.data(), 80));
    EXPECT_FALSE(CCamera::HasBackProductSignature(nullptr, 80));
}

// ---- The question ----

TEST(BackFirmwareCamera, TheQuestionFollowsTheBackAndTheImage)
{
    struct sCase {
        const char* fName;
        int32_t fProductCode;
        int32_t fSensorType;
        int32_t fBackVersion;                   // device value 19
        std::vector<uint8_t> fImage;
        int fYes;                               // questions answered yes before the no's
        std::vector<std::string> fQuestions;    // asked, in order
        std::vector<std::string> fAlerts;
    };
    // Product code 40 shows packed versions, 0x01020300 as 1.2.3, while code 32 shows plain
    // numbers. The limit of 300 works in opposite directions: sensor 13 takes 299 and refuses 300,
    // sensor 8 refuses 299 and takes 300. Sensor 12 with version info 3 ends without a question or
    // an alert.
    const sCase cases[] = {
        {"release candidate", 40, 8, 0, OldFormImage("2.0.1C"), 1,
         {"It is a release candidate", "Update 1.0.0 to 2.0.1C?"}, {}},
        {"release candidate declined", 40, 8, 0, OldFormImage("2.0.1C"), 0, {"It is a release candidate"}, {}},
        {"shown versions", 40, 8, 0x01020300, CheckImage({{68, 0x02000000}}), 0, {"Update 1.2.3 to 2.0.0?"}, {}},
        {"sensor 13 needs below 300", 32, 13, 200, CheckImage({{68, 300}}), 0, {}, {"Camera#14"}},
        {"sensor 13 below 300", 32, 13, 200, CheckImage({{68, 299}}), 0, {"Update 200 to 299?"}, {}},
        {"sensor 8 needs 300", 32, 8, 200, CheckImage({{68, 299}}), 0, {}, {"Camera#14"}},
        {"downgrade", 32, 8, 400, CheckImage({{68, 300}}), 0, {"Downgrade 400 to 300?"}, {}},
        {"sensor 12 needs version info 4", 32, 12, 200, CheckImage({{68, 300}}), 0, {}, {}},
        {"sensor 14 with version info 4", 32, 14, 200, CheckImage({{68, 250}}, 4), 0, {"Update 200 to 250?"}, {}},
        {"nothing differs", 40, 8, 200, CheckImage({{68, 200}}), 0, {"Camera#9"}, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sScene scene;
        scene.Back().fBack.fBackProductCode = c.fProductCode;
        scene.Back().fSensorType = c.fSensorType;
        // Both version sources are filled: a container image is compared with value 19, an
        // old-form image with value 34, which gives the 1.0.0 in the release candidate's question.
        scene.Back().fValues = {{19, c.fBackVersion}, {34, 0x01000000}};
        // Once the queued answers are used up, further questions get a no. One yes therefore
        // passes the release candidate question and stops at the update question.
        for (int i = 0; i < c.fYes; ++i)
            scene.fUser.AddAnswer(true);
        // The result is 0 for a no as well as for a refusal, so the questions, the alerts and the
        // absence of writes are what tell the cases apart.
        EXPECT_EQ(scene.fCamera.CheckBackFirmware(nullptr, c.fImage.data(), int32_t(c.fImage.size())), 0);
        EXPECT_EQ(scene.fMessages.fQuestions, c.fQuestions);
        EXPECT_EQ(scene.fMessages.fAlerts, c.fAlerts);
        // A no, or a refusal, sends nothing.
        EXPECT_EQ(scene.WriteSelectors(), "");
    }
}

// ---- The download ----

struct sDownloadCase {
    const char* fName;
    int32_t fDeviceType;
    // Puts a code 85 entry in the image, which is what makes the check ask for a restart by hand.
    bool fRestartFlag;
    int64_t fLostAt;            // the device reports itself lost then (-1: never)
    int64_t fCancelAt;          // the user cancels then (-1: never)
    int32_t fResult;
    // A lower bound in milliseconds; the test allows less than 300 ms on top of it for the
    // commands.
    uint32_t fElapsed;          // on the clock from the question's yes to the end
    bool fRestartNeeded;
    std::vector<std::string> fOpens;
};

TEST(BackFirmwareCamera, AnAcceptedImageIsSentAndTheBackIsAwaited)
{
    // The 700 is two blocks at 200 ms plus 300 ms before the close. The cancel at 50 s falls after
    // 40.7 s, so in the reconnect wait: it changes the result to -6 but doesn't shorten the wait.
    // The loss at 25 s comes after the fixed 20 s and ends the wait there.
    const sDownloadCase cases[] = {
        // Sent (blocks of 1024 bytes with 200 ms before each, 300 ms before the close), 40 s of
        // restart, then 42 s after the close of the transport, which is opened again.
        {"device type 1", 1, false, -1, -1, 0, 700 + 40000 + 42000, false, {"close", "open"}},
        // Device type 4: 20 s, then until the back is seen gone.
        {"device type 4", 4, false, 25000, -1, 0, 25000, false, {"close", "open"}},
        {"cancelled during the wait", 1, false, -1, 50000, -6, 700 + 40000 + 42000, false, {"close", "open"}},
        // With the restart flag the photographer restarts the back: no reconnect wait.
        {"restart flag", 1, true, -1, -1, 0, 700 + 40000 + 5000, true, {}},
    };
    for (const sDownloadCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sScene scene;
        scene.Back().SetType(c.fDeviceType);
        // Value 26 matches the code 85 entry, so in the restart case the image still differs by
        // code 68 alone, 310 against 300.
        scene.Back().fValues = {{19, 300}, {26, 0}};
        const std::vector<uint8_t> image =
            c.fRestartFlag ? CheckImage({{68, 310}, {85, 0}}) : CheckImage({{68, 310}});
        CRecordingProgress progress;
        // The scripted moments are offsets from here, so the cases do not depend on where the
        // virtual clock starts.
        const int64_t start = CurrentClock().NowMilliseconds();
        scene.fInterface.fLostAt = c.fLostAt < 0 ? -1 : start + c.fLostAt;
        progress.fCancelAt = c.fCancelAt < 0 ? -1 : start + c.fCancelAt;
        scene.fUser.AddAnswer(true);
        EXPECT_EQ(scene.fCamera.CheckBackFirmware(&progress, image.data(), int32_t(image.size())), c.fResult);
        // Each command takes a moment of its own on top of the waits.
        const uint32_t elapsed = uint32_t(CurrentClock().NowMilliseconds() - start);
        EXPECT_GE(elapsed, c.fElapsed);
        EXPECT_LT(elapsed, c.fElapsed + 300);

        // The header (length rounded to the sector, byte sum), the blocks, the close.
        EXPECT_EQ(scene.WriteSelectors(), "20 13 14 150");
        const std::vector<std::vector<uint8_t>>& header = scene.fInterface.fData[20];
        ASSERT_EQ(header.size(), 1u);
        // The sum runs over the image as built, without the padding, while the length in the
        // header includes it.
        uint32_t sum = 0;
        for (uint8_t byte : image)
            sum += byte;
        // 1568 bytes become 2079 / 512 = 4 sectors, so 2048 bytes, and the header starts with 00
        // 08 00 00. The sum follows in four bytes, lowest first.
        const size_t sent = (image.size() + 511) / 512 * 512;   // whole sectors in normal mode
        const std::vector<uint8_t> expected = {
            uint8_t(sent), uint8_t(sent >> 8), uint8_t(sent >> 16), 0,
            uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)};
        EXPECT_EQ(header[0], expected);

        EXPECT_EQ(scene.Back().fOpens, c.fOpens);
        // Start is called just once for the whole download. Device type 4 gets a range of 0, since
        // its wait ends with an event and not after a known time.
        EXPECT_EQ(progress.fMaximums, std::vector<int32_t>{c.fDeviceType == 4 ? 0 : 1000});
        ASSERT_GE(progress.fTexts.size(), 3u);
        EXPECT_EQ(progress.fTexts[0], "CameraProgress#40");
        EXPECT_EQ(progress.fTexts[1], "CameraProgress#41");
        EXPECT_EQ(progress.fTexts[2], "CameraProgress#42");
        EXPECT_GE(progress.fStops, 1);
        EXPECT_FALSE(progress.IsCancelEnabled());
        EXPECT_FALSE(scene.fCamera.IsBusy());
        // Device types up to 3 are told first that the back restarts.
        std::vector<std::string> alerts;
        // The order counts: the notice of the restart comes before the two alerts that leave the
        // restart to the photographer. Device type 4 gets none of them.
        if (c.fDeviceType <= 3)
            alerts.push_back("Camera#16");
        if (c.fRestartNeeded) {
            alerts.push_back("Camera#12");
            alerts.push_back("Camera#13");
        }
        EXPECT_EQ(scene.fMessages.fAlerts, alerts);
        if (c.fDeviceType != 4 && !c.fRestartFlag) {
            // The restart wait climbs from 0.1 to 0.6 of 1000, the reconnect wait on to 0.6 +
            // 0.4 x 41.9/45, and the end is 1000.
            ASSERT_FALSE(progress.fValues.empty());
            EXPECT_EQ(progress.fValues.back(), 1000);
            EXPECT_NE(std::find(progress.fValues.begin(), progress.fValues.end(), 600), progress.fValues.end());
            // 41.9 / 45 is 0.931, times 0.4 gives 0.372, and with the 0.6 already reached that is
            // 972 of 1000.
            EXPECT_NE(std::find(progress.fValues.begin(), progress.fValues.end(), 972), progress.fValues.end());
        }
    }
}

TEST(BackFirmwareCamera, ARefusedImageIsAFailureThatTheInitialisationSees)
{
    sScene scene;
    scene.Back().fValues = {{19, 300}};
    const std::vector<uint8_t> image = CheckImage({{68, 310}});
    // The header and the first block are taken and the second block fails. The download must then
    // end with -2 before the transport is closed, and stop the progress exactly once.
    scene.fInterface.fRefusedSelector = 14;
    scene.fUser.AddAnswer(true);
    CRecordingProgress progress;
    EXPECT_EQ(scene.fCamera.CheckBackFirmware(&progress, image.data(), int32_t(image.size())), -2);
    EXPECT_TRUE(scene.Back().fOpens.empty());
    EXPECT_EQ(progress.fStops, 1);

    // Without a progress object and restart flag a taken image ends at once.
    scene.fInterface.fRefusedSelector = -1;
    // Both start as true, so the call has to clear them. It goes straight to the download, without
    // the check and the question.
    bool started = true, needed = true;
    EXPECT_EQ(scene.fCamera.DownloadBackFirmware(nullptr, &started, &needed, false, image.data(),
                                                 int32_t(image.size())),
              0);
    EXPECT_FALSE(started);
    EXPECT_FALSE(needed);
}

// The initialisation downloads component 25 from the support folder only when the check finds
// it different; a refused download leaves the step failed.
TEST(BackFirmwareCamera, TheInitialisationChecksTheInstalledComponent)
{
    CInstalledStreamFactory factory;
    struct sCase {
        const char* fName;
        std::vector<uint8_t> fComponent;      // empty: none installed
        bool fNoUpdateKey;
        int fRefusedSelector;
        bool fResult;
        const char* fWrites;
    };
    // The back reports 300, so an image with 310 is sent and one with 300 is not. A damaged
    // component counts as nothing to do and the step succeeds. In the refused case the list stops
    // at 13, which shows that neither the second block nor the close follows a failed block.
    const sCase cases[] = {
        {"no component", {}, false, -1, true, ""},
        {"differing", CheckImage({{68, 310}}), false, -1, true, "20 13 14 150"},
        {"matching", CheckImage({{68, 300}}), false, -1, true, ""},
        {"damaged", std::vector<uint8_t>(600, 0x55), false, -1, true, ""},
        {"refused", CheckImage({{68, 310}}), false, 13, false, "20 13"},
        {"service key", CheckImage({{68, 310}}), true, -1, true, ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sScene scene;
        const std::string folder = gSupportFolderSpec.GetPath();   // the debug manager's
        // An empty vector writes no file at all, so "no component" tests an absent file and not an
        // empty one.
        if (!c.fComponent.empty())
            std::ofstream(folder + "/QUELLX29.CIM", std::ios::binary)
                .write(reinterpret_cast<const char*>(c.fComponent.data()), std::streamsize(c.fComponent.size()));
        if (c.fNoUpdateKey)
            std::ofstream(folder + "/Calibration.txt") << "NOFIRMWAREUPDATE\n";
        scene.Back().fValues = {{19, 300}};
        scene.fInterface.fRefusedSelector = c.fRefusedSelector;
        bool restart = false, failed = false;
        EXPECT_EQ(scene.fCamera.InitCtrl(nullptr, restart, failed, false), c.fResult);
        EXPECT_EQ(scene.WriteSelectors(), c.fWrites);
        EXPECT_FALSE(restart);
    }
}

}  // namespace
