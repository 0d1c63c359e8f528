// The camera controller's side of device attachment: checking a device (Validate), connecting,
// disconnecting and re-tethering after sleep, and the identity texts of the attached back.
#include "UCamera.h"

#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UCameraHW.h"
#include "UCameraUtility.h"
#include "UHWInterface.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// An interface that answers INQUIRY with the identification it is given and every other command
// with success, noting the opcodes.
class CIdentifyingInterface : public CHWInterface {
public:
    // Lays out a 36-byte INQUIRY answer: vendor from byte 8 (at most 8 characters), product from
    // byte 16 (at most 16), firmware from byte 32 (at most 4). Longer texts are cut and no
    // terminator is copied. The default "120" leaves byte 35 blank.
    CIdentifyingInterface(const char* vendor, const char* product, const char* firmware = "120")
    {
        // Blanks first, so that short texts end up padded; bytes 36 to 95 keep the zeros of the
        // member initialiser.
        std::memset(fAnswer, ' ', 36);
        fAnswer[0] = 0x01;
        std::memcpy(fAnswer + 8, vendor, std::min<size_t>(std::strlen(vendor), 8));
        std::memcpy(fAnswer + 16, product, std::min<size_t>(std::strlen(product), 16));
        std::memcpy(fAnswer + 32, firmware, std::min<size_t>(std::strlen(firmware), 4));
    }
    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool) override
    {
        // Noted before anything else, so even a command without a buffer leaves its mark in the
        // log.
        fOpcodes.push_back(cdb[0]);
        // The copy is bounded by both sizes: a caller asking for 36 bytes gets 36, one asking for
        // more than 96 gets 96 and the rest of its buffer stays untouched.
        if (cdb[0] == 0x12 && buffer)
            std::memcpy(buffer, fAnswer, std::min<size_t>(length, sizeof fAnswer));
        return 0;
    }
    uint8_t fAnswer[96] = {};
    std::vector<uint8_t> fOpcodes;
};

// A protocol object with records that a level-1 initialisation fills, and a log of the tether
// and display calls it was asked for.
class CRecordsHW : public CCameraHW {
public:
    using CCameraHW::CCameraHW;
    sDeviceInfo* GetDeviceInfo() override { return &fDevice; }
    sBackInfo* GetBackInfo() override { return &fBack; }
    // Null unless a test asks for the record, which lets ReTether be driven down both of its
    // paths.
    sPollRecord* GetPollRecord() override { return fWithPollRecord ? &fPoll : nullptr; }
    // Reports 0 until a level-1 initialisation has marked the back record valid.
    int32_t GetBackType() override { return fBack.fValid ? fBack.fBackProductCode : 0; }
    int32_t GetSensorType() override { return fSensorType; }
    int32_t GetLinkSpeed() override { return fLinkSpeed; }
    int32_t GetInquiryCode(bool) override { return fInquiryCode; }
    // The base initialisation runs first and the records are written after it, so the test's
    // values win over whatever it put there. They are filled even if the base reports an error,
    // and its result is passed on unchanged.
    int32_t InitCameraLevel1(uint32_t flags, int32_t tetherCode, bool* notReady) override
    {
        fCalls.push_back("init " + std::to_string(flags) + " " + std::to_string(tetherCode));
        const int32_t result = CCameraHW::InitCameraLevel1(flags, tetherCode, notReady);
        fDevice.fValid = 1;
        // The serials are copied at this moment; a test that changes them later sees the change
        // after the next initialisation.
        fDevice.fControllerSerial = fControllerSerial;
        fBack.fValid = 1;
        fBack.fBackSerial = fBackSerial;
        fBack.fBackProductCode = 1;
        fBack.fCalibrationIndex = 3;
        return result;
    }
    int32_t SetTetherMode(int32_t value) override
    {
        fCalls.push_back("mode " + std::to_string(value));
        return 0;
    }
    int32_t Tether(int32_t code, bool flag) override
    {
        // The flag is logged as a digit, so Tether(3, true) reads "tether 3 1".
        fCalls.push_back("tether " + std::to_string(code) + " " + std::to_string(flag));
        return 0;
    }
    int32_t ReadDisplaySetup() override
    {
        fCalls.push_back("display");
        return 0;
    }
    void ReadImageDirectory() override { fCalls.push_back("directory"); }
    // The state an identification of this kind leaves.
    void Identify(int32_t mode)
    {
        fConnectionMode = mode;
        fIdentified = true;
    }

    sDeviceInfo fDevice;
    sBackInfo fBack;
    sPollRecord fPoll;
    bool fWithPollRecord = false;
    int32_t fControllerSerial = 4242;
    int32_t fBackSerial = 1001;
    int32_t fSensorType = 8;
    int32_t fLinkSpeed = 0;
    // With -1 the Connect trace carries no revision text.
    int32_t fInquiryCode = -1;
    std::vector<std::string> fCalls;
};

// A camera whose surroundings are fixed: the clock stands at fNow until a test moves it, the host
// version is empty and no fallback calibration can be opened.
class CConnectionCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return fNow; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

    // Replaces the camera's protocol object. The camera owns the new one, so the reference holds
    // only as long as that object stays in place; call this before setting up anything on the
    // protocol object.
    CRecordsHW& UseRecords()
    {
        fHW = std::make_unique<CRecordsHW>(this);
        return static_cast<CRecordsHW&>(*fHW);
    }
    // Hands out the trace and empties it, so each check sees just the text added since the
    // previous one.
    std::string TakeTrace() { return std::exchange(fInitDebug, std::string()); }
    uint32_t fNow = 0;
};

// Members are built in this order and destroyed in reverse, so the debug manager and the message
// factory exist for the camera's whole life.
struct sConnectionScene {
    sConnectionScene()
    {
        fMessages.AddText("Camera#6", "Back without serial");
        fMessages.AddText("Camera#7", "Back in loader mode");
    }
    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CConnectionCamera fCamera;
};

// Copies the bytes out of a temporary interface, giving the same layout a device of that name
// would answer with.
std::vector<uint8_t> Inquiry(const char* vendor, const char* product)
{
    CIdentifyingInterface answer(vendor, product);
    return std::vector<uint8_t>(answer.fAnswer, answer.fAnswer + 96);
}

} // namespace

// The vendor is compared without regard to case, as "quellmar" passes, while the product must
// match exactly: "quellmar" and "QuellmarZ" are both turned down.
TEST(CameraConnection, ValidateTakesOnlyTheMakersVendorsAndProducts)
{
    const struct {
        const char* fVendor;
        const char* fProduct;
        bool fLooksFurther;
    } cases[] = {
        {"QUELLMAR", "Morvane X29", true},  {"QUELLMAR", "Ostra Camera", true}, {"QUELLMAR", "Quellmarin R36", true},
        {"QUELLMAR", "Quellmar", true},     {"TARVEX", "Quellmar", true},       {"quellmar", "Quellmar", true},
        {"LEICA", "Quellmar", false},       {"OTHER", "Quellmar", false},       {"QUELLMAR", "quellmar", false},
        {"QUELLMAR", "QuellmarZ", false},   {"QUELLMAR", "Scanner", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.fVendor) + " / " + entry.fProduct);
        sConnectionScene scene;
        scene.fCamera.UseRecords();
        CIdentifyingInterface device(entry.fVendor, entry.fProduct);
        const std::vector<uint8_t> inquiry = Inquiry(entry.fVendor, entry.fProduct);
        // Filled beforehand to show that a refusal clears both texts instead of leaving them
        // alone.
        char serial[60] = "old", name[60] = "old";
        const bool valid = scene.fCamera.Validate(&device, inquiry.data(), serial, 60, name, 60);
        // A device of another vendor or product is not even asked.
        EXPECT_EQ(!device.fOpcodes.empty(), entry.fLooksFurther);
        // For accepted names this test stops at the device having been asked; the result itself is
        // checked in the next test.
        if (!entry.fLooksFurther) {
            EXPECT_FALSE(valid);
            EXPECT_STREQ(serial, "");
            EXPECT_STREQ(name, "");
            EXPECT_EQ(scene.fCamera.TakeTrace(), "");
        }
    }
}

TEST(CameraConnection, ValidateIdentifiesTheBackAndPutsThePreviousInterfaceBack)
{
    sConnectionScene scene;
    CRecordsHW& hw = scene.fCamera.UseRecords();
    // Interfaces of other ids reach other devices: each is identified anew.
    CIdentifyingInterface previous("QUELLMAR", "Quellmar");
    previous.SetDeviceID(CDeviceID(9, 0));
    scene.fCamera.SetDevice(&previous, false);
    // Drops whatever SetDevice traced, so the comparison below sees Validate's text alone.
    scene.fCamera.TakeTrace();
    scene.fCamera.fNow = 2500;

    CIdentifyingInterface device("QUELLMAR", "Quellmar");
    device.SetDeviceID(CDeviceID(9, 1));
    // The escape ends at "r", which is no hex digit, so the product field holds "Quellmar", one
    // control character and "rest": 13 characters, within the 16 available.
    std::vector<uint8_t> inquiry = Inquiry("QUELLMAR", "Quellmar\x01rest");
    char serial[60], name[60];
    EXPECT_TRUE(scene.fCamera.Validate(&device, inquiry.data(), serial, 60, name, 60));
    // Back serial 1001 is padded to eight digits behind "MV".
    EXPECT_STREQ(serial, "MV00001001");
    EXPECT_EQ(name, BackTypeName(1, 8));
    ASSERT_FALSE(device.fOpcodes.empty());
    // The device is asked for its own INQUIRY although the caller already passed one in.
    EXPECT_EQ(device.fOpcodes.front(), 0x12);
    EXPECT_EQ(hw.GetInterface(), &previous);
    // The fields stop at the first control character.
    EXPECT_EQ(scene.fCamera.TakeTrace(), " Validate(2.500 \"QUELLMAR\" \"Quellmar\")");

    // Without a controller serial the back is not taken; the texts are cut to their room.
    hw.fControllerSerial = 0;
    // Room for five characters and the terminator, so "MV00001001" becomes "MV000". Unlike a
    // refusal by name, this one still delivers the serial text.
    char small[6];
    EXPECT_FALSE(scene.fCamera.Validate(&device, inquiry.data(), small, sizeof small, name, 60));
    EXPECT_STREQ(small, "MV000");
    EXPECT_EQ(hw.GetInterface(), &previous);

    // A back in its loader is taken whatever its serials, under the loader text.
    CIdentifyingInterface loader("QUELLMAR", "Morvane X29", "050");
    loader.SetDeviceID(CDeviceID(9, 2));
    inquiry = Inquiry("QUELLMAR", "Morvane X29");
    // The controller serial is still 0 from the step before, which alone made the other back fail.
    EXPECT_TRUE(scene.fCamera.Validate(&loader, inquiry.data(), serial, 60, name, 60));
    EXPECT_STREQ(name, "Back in loader mode");
    EXPECT_STREQ(serial, "");
}

// Link speed and revision are each left out when unknown. At 1250 ms, speed 800 and code 6 give
// "1.250 FW800 revD"; code 5 has no letter and appears as the number.
TEST(CameraConnection, ConnectTracesTheLinkAndTethersUnlessBusy)
{
    const struct {
        int32_t fSpeed;
        int32_t fCode;
        const char* fTrace;
    } cases[] = {
        {0, -1, " Connect(1.250)"},        {400, -1, " Connect(1.250 FW400)"}, {0, 4, " Connect(1.250 revC)"},
        {800, 6, " Connect(1.250 FW800 revD)"}, {0, 7, " Connect(1.250 revE)"}, {0, 5, " Connect(1.250 rev5)"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.fTrace);
        sConnectionScene scene;
        CRecordsHW& hw = scene.fCamera.UseRecords();
        hw.fLinkSpeed = entry.fSpeed;
        hw.fInquiryCode = entry.fCode;
        scene.fCamera.fNow = 1250;
        scene.fCamera.Connect();
        EXPECT_EQ(scene.fCamera.TakeTrace(), entry.fTrace);
        // Exactly one protocol call is expected, and the busy state must be released again
        // afterwards.
        EXPECT_EQ(hw.fCalls, std::vector<std::string>{"mode 1"});
        EXPECT_FALSE(scene.fCamera.IsBusy());
    }

    // While busy nothing happens at all.
    sConnectionScene scene;
    CRecordsHW& hw = scene.fCamera.UseRecords();
    scene.fCamera.SetBusy(true);
    scene.fCamera.Connect();
    EXPECT_EQ(scene.fCamera.TakeTrace(), "");
    EXPECT_TRUE(hw.fCalls.empty());

    // The plain protocol object of a camera without a device.
    sConnectionScene plain;
    // No UseRecords here, and the clock still stands at 0.
    plain.fCamera.Connect();
    EXPECT_EQ(plain.fCamera.TakeTrace(), " Connect(0.000)");
}

TEST(CameraConnection, DisconnectTracesAndLeavesTetheredMode)
{
    sConnectionScene scene;
    CRecordsHW& hw = scene.fCamera.UseRecords();
    scene.fCamera.fNow = 3000;
    scene.fCamera.Disconnect();
    EXPECT_EQ(scene.fCamera.TakeTrace(), " Disconnect(3.000)");
    EXPECT_EQ(hw.fCalls, std::vector<std::string>{"mode 0"});
    EXPECT_EQ(scene.fCamera.GetCaptureStatusBits(), 0);
}

// The word is traced in hex in every row. Those with bit 0x08 re-tether with the remaining value
// as code: 0x0B is 8 + 3 and gives code 3, 0x09 is 8 + 1 and gives code 1. The display setup is
// read between the call with the flag set and the one with it cleared. 0x03 lacks the bit, so
// nothing is called.
TEST(CameraConnection, ReTetherFollowsThePollRecord)
{
    const struct {
        uint32_t fTetherWord;
        const char* fTrace;
        std::vector<std::string> fCalls;
    } cases[] = {
        {0x0B, " 0xb", {"tether 3 1", "display", "tether 3 0"}},
        {0x09, " 0x9", {"tether 1 1", "display", "tether 1 0"}},
        {0x03, " 0x3", {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.fTrace);
        sConnectionScene scene;
        CRecordsHW& hw = scene.fCamera.UseRecords();
        hw.fWithPollRecord = true;
        hw.fPoll.fTetherMode = entry.fTetherWord;
        scene.fCamera.ReTether();
        EXPECT_EQ(scene.fCamera.TakeTrace(), entry.fTrace);
        EXPECT_EQ(hw.fCalls, entry.fCalls);
    }

    // Without a poll record the trace names the protocol object and the missing record.
    sConnectionScene scene;
    scene.fCamera.fNow = 500;
    scene.fCamera.ReTether();
    char expected[80];
    // How %p prints a pointer depends on the platform, so the expected text is formatted at run
    // time rather than written out.
    std::snprintf(expected, sizeof expected, " ReTether(0.500) %p %p", static_cast<void*>(scene.fCamera.GetHW()),
                  static_cast<void*>(nullptr));
    EXPECT_EQ(scene.fCamera.TakeTrace(), expected);
}

// Mode 1 gives the padded "MV" serial, mode 3 the back serial joined to calibration index 3 as
// "1001_3". In mode 3 the name follows the sensor type, though the record's product code is 1
// throughout. With back serial 0, the controller serial decides between the "without serial" text
// and two empty ones.
TEST(CameraConnection, BackIdentityByConnectionMode)
{
    const struct {
        int32_t fMode;
        int32_t fBackSerial;
        int32_t fControllerSerial;
        int32_t fSensorType;
        std::string fSerial;
        std::string fName;
    } cases[] = {
        {2, 1001, 4242, 8, "", "Back in loader mode"},
        {1, 1001, 4242, 8, "MV00001001", BackTypeName(1, 8)},
        {3, 1001, 4242, 8, "1001_3", BackTypeName(4, 8)},
        {3, 1001, 4242, 3, "1001_3", BackTypeName(6, 3)},
        {3, 0, 4242, 8, "", "Back without serial"},
        {3, 0, 0, 8, "", ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.fMode);
        sConnectionScene scene;
        CRecordsHW& hw = scene.fCamera.UseRecords();
        // These must be set before the initialisation below, which copies the serials into the
        // records.
        hw.fControllerSerial = entry.fControllerSerial;
        hw.fBackSerial = entry.fBackSerial;
        hw.fSensorType = entry.fSensorType;
        hw.InitCameraLevel1(0, 0, nullptr);     // fills the records
        // Comes after the initialisation so that the mode of the row is the last one written.
        hw.Identify(entry.fMode);
        char serial[60] = "old", name[60] = "old";
        scene.fCamera.GetBackIdentity(serial, 60, name, 60, false);
        EXPECT_EQ(serial, entry.fSerial);
        EXPECT_EQ(name, entry.fName);
    }
}
