// The capture and buffer records the camera fills: from its raw buffer and protocol object
// (against a simulated back, identity words as the back reports them, the record written and
// read back), and from a camera-storage image record (clamps, back type, settings, capture
// modes, white levels, shot positions), with the source record and the storage document built
// on it.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "TestMessageFactory.h"
#include "UBodySettings.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "URawCaptureInfo.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "UX12_ImageData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Plug gives the simulated back this key, and Attach looks for the same key among the scanned
// devices. The two must agree, or Attach finds no device and returns false.
constexpr uint64_t kRecordGuid = 0x0050C50000004157ull;

// A free function, so its address can be handed to SetTimeSource. It reads the current clock on
// each call, so a virtual clock installed by a scene also drives the camera.
uint32_t RecordTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

class CRecordCamera : public CCamera {
public:
    // The time source goes to the protocol object the base class already holds. An object passed
    // to SetHW later replaces that one and does not get this time source.
    CRecordCamera() { fHW->SetTimeSource(&RecordTicks); }
    uint32_t GetMilliseconds() override { return RecordTicks(); }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    // Takes ownership and drops the previous protocol object. The new one is built with a pointer
    // to the camera, so the camera has to exist first.
    void SetHW(std::unique_ptr<CCameraHW> hw) { fHW = std::move(hw); }
};

// A protocol object whose back answers with a serial and back flags of the test's.
class CBackFlagsHW : public CCameraHW {
public:
    CBackFlagsHW(CCamera* camera, int32_t serial, uint16_t flags) : CCameraHW(camera), fSerial(serial), fFlags(flags) {}
    int32_t GetBackSerial() override { return fSerial; }
    uint16_t GetBackFlags() override { return fFlags; }

private:
    int32_t fSerial;
    uint16_t fFlags;
};

// ---- camera-storage image records, built as the back stores them

// The logical bytes of an image record block of record version 1 with no preview; the storage
// keeps them swapped in pairs.
class CStoredImageRecord {
public:
    // Offsets in the setters below are logical ones, before the pair swap that Record applies. The
    // size has to stay even for that swap. Bytes that no setter touches are 0.
    CStoredImageRecord() : fLogical(320, 0)
    {
        U8(0, 1);               // record version
        U8(1, 1);               // single capture
        U32(6, 4711);           // image id
        U32(54, 77001);         // controller serial
        U32(58, 2345);          // back serial
        U16(92, 231);           // first firmware number: the software text
        U8(100, 130);           // body type
        U8(101, 9);             // CCD type
        // 31.75 x 256 is exactly 8128, so the cast drops no fraction.
        U16(102, uint16_t(31.75 * 256));
        U16(104, 25 * 256);
        U8(106, 56);            // aperture code
        U8(107, 97);            // exposure code
        // Stored in 1/64 degree: 90 x 64 = 5760, which the capture record gives back as 90.0.
        U16(112, 90 * 64);      // rotation
        // Width, height, left border, top border, then the right and bottom edges of the image
        // area. The last two are positions, not sizes: the right border comes out as 7400 - 7282 =
        // 118 and the bottom one as 5500 - 5450 = 50.
        const uint16_t geometry[6] = {7400, 5500, 66, 38, 7282, 5450};
        for (int32_t i = 0; i < 6; ++i)
            U16(120 + 2 * i, geometry[i]);
        U16(202, 200);          // ISO
        // The two top bits are flags and the low 14 bits hold the temperature, so 0xC000 | 5200
        // reads back as 5200.
        U16(204, 0xC000 | 5200);   // the record's own gains, 5200 K
        // Fixed point with 4096 as 1.0: these words read back as the white gains 2.0, 1.0 and 1.5.
        const uint16_t gains[3] = {2 * 4096, 4096, 6144};
        for (int32_t i = 0; i < 3; ++i)
            U16(206 + 2 * i, gains[i]);
        U8(246, 11);            // back model
        U8(247, 7);             // the byte after it
    }
    // The setters return the record, so a test can chain them and replace just the defaults it
    // cares about. The offset is not range-checked; it must lie within the 320 bytes.
    CStoredImageRecord& U8(size_t at, uint8_t value)
    {
        fLogical[at] = value;
        return *this;
    }
    // Low byte first in the logical layout. U32 builds on this with the low word first, so 4711
    // (0x1267) is laid down as 67 12 00 00.
    CStoredImageRecord& U16(size_t at, uint16_t value)
    {
        fLogical[at] = uint8_t(value);
        fLogical[at + 1] = uint8_t(value >> 8);
        return *this;
    }
    CStoredImageRecord& U32(size_t at, uint32_t value)
    {
        U16(at, uint16_t(value));
        return U16(at + 2, uint16_t(value >> 16));
    }
    // Sixteen (x, y) shot positions.
    CStoredImageRecord& Positions(const std::vector<uint16_t>& xy)
    {
        // x and y alternate from byte 132 on, and 32 values end at byte 195, before the ISO word
        // at 202. A shorter list leaves the remaining positions at (0, 0); values past the 32nd
        // are ignored.
        for (size_t i = 0; i < xy.size() && i < 32; ++i)
            U16(132 + 2 * i, xy[i]);
        return *this;
    }
    std::unique_ptr<CX12_ImageData> Record() const
    {
        // k ^ 1 exchanges the two bytes of each pair (0 with 1, 2 with 3), which turns the logical
        // bytes into the stored order Unpack is given here.
        std::vector<uint8_t> stored(fLogical.size());
        for (size_t k = 0; k < stored.size(); ++k)
            stored[k] = fLogical[k ^ 1];
        auto record = std::make_unique<CX12_ImageData>();
        // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns
        // void. After a failed unpack the record is still returned and the test goes on.
        EXPECT_TRUE(record->Unpack(stored.data(), uint32_t(stored.size()), false));
        return record;
    }

private:
    std::vector<uint8_t> fLogical;
};

// Serialises a record so that two can be compared byte for byte. This covers whatever WriteTo puts
// out, without a comparison of each field.
std::vector<uint8_t> Written(const CStreamable& record)
{
    CMemoryFileStream stream(true);
    record.WriteTo(stream);
    return stream.Bytes();
}

// ---- a camera driving a simulated back

// A first-generation back on the simulated bus, attached through the device manager and
// initialised as the device list does it.
struct sSimRecordScene {
    explicit sSimRecordScene(const sSimBackConfig& config)
    {
        fMessages.AddText("Device#0", "No camera back");
        CScsiTaskRegistry::Instance().Reset();
        // The back is built before Plug, which takes it by reference. The registry is a shared
        // instance, so it is reset first to drop what an earlier test may have left there.
        fBack = std::make_unique<CSimBack>(config);
        fBus.Plug(*fBack, kRecordGuid);
    }
    ~sSimRecordScene()
    {
        // The manager goes first, while the camera and the bus it was given pointers to are still
        // running. Then the bus stops, and last the shared registry is emptied for the next test.
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    // A copy would hold a manager that points at the camera and bus of another scene, so copying
    // is ruled out.
    sSimRecordScene(const sSimRecordScene&) = delete;
    sSimRecordScene& operator=(const sSimRecordScene&) = delete;

    // Builds the manager on the scene's camera and bus, scans, and picks the device whose key is
    // the plugged GUID. InitCamera runs only after SelectIndex, as it works on the selected
    // device. Returns false, with the camera not initialised, if the scan does not show the back.
    bool Attach()
    {
        fManager = std::make_unique<CDeviceManagerMac>(&fCamera, &fBus);
        fManager->Rescan(false, nullptr);
        // A device may have no interface, so the pointer is tested before its key is read.
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface();
                device && device->GetDeviceKey() == kRecordGuid) {
                fManager->SelectIndex(i);
                fCamera.InitCamera(nullptr, nullptr);
                return true;
            }
        return false;
    }

    // Members are built in this order and destroyed in reverse. The debug manager, message texts
    // and virtual clock therefore exist before the camera and bus are built, and are still there
    // while those are torn down.
    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    std::unique_ptr<CSimBack> fBack;   // before the bus: it outlives it
    CSimBus fBus;
    CRecordCamera fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
};

// A small four-shot raw buffer with every value the record takes set.
std::unique_ptr<CRawImageBuffer> FourShotBuffer()
{
    auto buffer = std::make_unique<CRawImageBuffer>(64, 48);
    // The order is left, right, top, bottom. The four values all differ, so a record that mixed up
    // two sides would fail the test.
    buffer->RestoreBorders(3, 7, 6, 4);
    buffer->SetShotCount(4);
    const int32_t levels[3] = {1200, 2400, 1800};
    buffer->SetShotLevels(0, levels);
    buffer->SetLevelCode(20);
    buffer->SetBlackStdDev(9);
    buffer->SetInfoValue(256);
    const double gains[3] = {1.5, 1.0, 1.25}, preview[3] = {2.0, 1.0, 1.5};
    buffer->SetChannelGains(gains);
    buffer->SetPreviewGains(preview);
    // Gives the shots (0, 0), (1, 0), (1, -1), (0, -1). The negative values exercise the packing
    // of -1 as 3.
    const int8_t dx[4] = {0, 1, 1, 0}, dy[4] = {0, 0, -1, -1};
    buffer->SetShotOffsets(CRawImageBuffer::kFourShotOffsets, dx, dy);
    buffer->SetHeaderValue(4242);
    // Differs from the 90 degrees passed to FillFromCamera, so the test can tell which of the two
    // rotations the record took.
    buffer->SetRotation(270);
    return buffer;
}

}   // namespace

// ---- the buffer record of a raw buffer

TEST(CaptureRecordCamera, ShotOffsetsPackTwoBitsEachWithMinusOneAsThree)
{
    struct sCase {
        int32_t fX0, fY0, fX1, fY1;
        uint8_t fByte;
    };
    // Each byte holds x0, y0, x1, y1 from the top bits down, and each value keeps its low two
    // bits. For (1, -1, -1, 1) that is 01 11 11 01 = 0x7D; 4, 5, 6, 7 wrap to 0, 1, 2, 3, which is
    // 00 01 10 11 = 0x1B.
    const sCase cases[] = {
        {0, 0, 0, 0, 0x00},  {1, 0, 0, 0, 0x40},  {0, 1, 0, 0, 0x10},  {0, 0, 1, 0, 0x04},
        {0, 0, 0, 1, 0x01},  {-1, 0, 0, 0, 0xC0}, {0, -1, 0, 0, 0x30}, {0, 0, -1, -1, 0x0F},
        {2, 3, 2, 3, 0xBB},  {4, 5, 6, 7, 0x1B},  {-2, -3, -4, -5, 0x93}, {1, -1, -1, 1, 0x7D},
    };
    for (const sCase& c : cases) {
        int32_t offsets[32] = {};
        // The same pair in the first and the last byte.
        for (const int32_t shot : {0, 14}) {
            // Shot 0 fills entries 0 to 3, which go to byte 0; shot 14 fills entries 28 to 31,
            // which go to byte 7.
            offsets[2 * shot] = c.fX0;
            offsets[2 * shot + 1] = c.fY0;
            offsets[2 * shot + 2] = c.fX1;
            offsets[2 * shot + 3] = c.fY1;
        }
        uint8_t packed[8];
        // The fill pattern shows that the packing writes all eight bytes: one it skipped would
        // stay 0xEE instead of the expected 0.
        std::memset(packed, 0xEE, sizeof packed);
        CRawImageBufferInfo::PackShotOffsets(offsets, packed);
        const uint8_t expected[8] = {c.fByte, 0, 0, 0, 0, 0, 0, c.fByte};
        EXPECT_EQ(std::vector<uint8_t>(packed, packed + 8), std::vector<uint8_t>(expected, expected + 8))
            << c.fX0 << " " << c.fY0 << " " << c.fX1 << " " << c.fY1;
    }
}

TEST(CaptureRecordCamera, MakeTakesTheRawBuffersValues)
{
    CInstalledDebugManager<> debug;
    const std::unique_ptr<CRawImageBuffer> buffer = FourShotBuffer();
    CRawImageBufferInfo info;
    ASSERT_TRUE(info.Make(*buffer));
    EXPECT_EQ(info.fInfoVersion, 5);
    EXPECT_EQ(info.fWidth, 64);
    EXPECT_EQ(info.fHeight, 48);
    EXPECT_EQ(info.fBorderLeft, 3);
    EXPECT_EQ(info.fBorderRight, 7);
    EXPECT_EQ(info.fBorderTop, 6);
    EXPECT_EQ(info.fBorderBottom, 4);
    EXPECT_EQ(info.fShotCount, 4);
    EXPECT_EQ(info.fLevelShot, 0);
    EXPECT_EQ(info.fChannelLevels[0], 1200);
    EXPECT_EQ(info.fChannelLevels[1], 2400);
    EXPECT_EQ(info.fChannelLevels[2], 1800);
    EXPECT_EQ(info.fLevelCode, 20);
    EXPECT_EQ(info.fBlackStdDev, 9);
    EXPECT_EQ(info.fBlackLevel, 256);
    EXPECT_EQ(info.fChannelGains[0], 1.5);
    EXPECT_EQ(info.fChannelGains[2], 1.25);
    EXPECT_EQ(info.fWhiteGains[0], 2.0);
    EXPECT_EQ(info.fWhiteGains[2], 1.5);
    // Shots (0, 0), (1, 0), (1, -1), (0, -1).
    const uint8_t offsets[8] = {0x04, 0x73, 0, 0, 0, 0, 0, 0};
    // Shots 0 and 1 pack as 00 00 01 00 = 0x04, shots 2 and 3 as 01 11 00 11 = 0x73. The twelve
    // unused shots stay 0.
    EXPECT_EQ(std::vector<uint8_t>(info.fShotOffsets, info.fShotOffsets + 8), std::vector<uint8_t>(offsets, offsets + 8));

    // Without an offset table the offsets are 0, even where the buffer knows default positions.
    CRawImageBuffer plain(64, 48);
    plain.SetShotCount(4);
    // The same record is made a second time, so Make has to clear the offsets left from the first
    // buffer and not just skip them.
    ASSERT_TRUE(info.Make(plain));
    EXPECT_EQ(std::vector<uint8_t>(info.fShotOffsets, info.fShotOffsets + 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(info.fShotCount, 4);
}

TEST(CaptureRecordCamera, MakeRefusesABorderNoReaderWouldAccept)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t fLeft, fRight, fTop, fBottom;
        bool fMade;
    };
    // The limits are -20000 and 20000, both still accepted. Each refused case puts one side out of
    // range, so every side is seen to be checked.
    const sCase cases[] = {{20001, 4, 4, 4, false},  {4, -20001, 4, 4, false}, {4, 4, 30000, 4, false},
                           {4, 4, 4, -20001, false}, {20000, -20000, 4, 4, true}};
    for (const sCase& c : cases) {
        const std::unique_ptr<CRawImageBuffer> buffer = FourShotBuffer();
        buffer->RestoreBorders(c.fLeft, c.fRight, c.fTop, c.fBottom);
        CRawImageBufferInfo info;
        info.fWidth = 99;   // a record filled before
        // Empties the log, so the entries taken after Make can only come from Make.
        TakeLogEntries();
        EXPECT_EQ(info.Make(*buffer), c.fMade) << c.fLeft << " " << c.fRight << " " << c.fTop << " " << c.fBottom;
        const std::vector<std::string> log = TakeLogEntries();
        if (c.fMade) {
            EXPECT_EQ(info.fBorderLeft, c.fLeft);
            EXPECT_FALSE(LogHas(log, "CRawImageBufferInfo::Make()"));
            continue;
        }
        EXPECT_TRUE(LogHas(log, "CRawImageBufferInfo::Make() border")) << c.fLeft;
        // A refused Make resets the record: the width of 99 set before is gone, and it writes the
        // same bytes as a new one. None of the buffer's values may remain either, such as its
        // black level of 256.
        EXPECT_EQ(Written(info), Written(CRawImageBufferInfo()));
        EXPECT_EQ(info.fBlackLevel, 0);
    }
}

// ---- the capture record of the camera

TEST(CaptureRecordCamera, FillFromCameraOnASimulatedBackKeepsEveryFieldThroughTheFile)
{
    // The configuration is completed before the scene is built, because the scene's constructor
    // creates the back from it.
    sSimBackConfig config;
    config.fGeneration = eSimGeneration::kFirstGeneration;
    config.fBackSerial = 34567;
    config.fProductCode = 0x0123;
    config.fFirmwareRevision = 152;
    config.fBackType = 11;
    config.fSensorType = 9;
    sSimRecordScene scene(config);
    ASSERT_TRUE(scene.Attach());
    CCameraHW* hw = scene.fCamera.GetHW();
    ASSERT_TRUE(hw->IsOpen());

    const std::unique_ptr<CRawImageBuffer> buffer = FourShotBuffer();
    CRawCaptureInfo info;
    // The order is shutter, aperture, second shutter. Three different values show that none is
    // stored in another's field.
    const uint8_t indices[3] = {27, 12, 28};
    ASSERT_TRUE(info.FillFromCamera(scene.fCamera, buffer.get(), indices, 0x0500, 31, 90.0f));

    // The identity words as the back reported them.
    EXPECT_EQ(info.fControllerProductCode, 0x0123);
    EXPECT_EQ(info.fFirmwareRevision, 152);
    EXPECT_EQ(info.fBackSerial, 34567);
    EXPECT_EQ(info.fCCDType, 9);
    // The configuration above does not set the controller serial, nor the firmware, product code
    // and level words below, so these are compared with what the protocol object reports and not
    // with constants.
    EXPECT_EQ(info.fControllerSerial, hw->GetControllerSerial());
    EXPECT_EQ(info.fBackFirmware, int16_t(hw->GetBackFirmware()));
    EXPECT_EQ(info.fBackProductCode, int16_t(hw->GetBackProductCode()));
    EXPECT_EQ(info.fControllerHardwareLevel, int32_t(hw->GetControllerHardwareLevel()));
    EXPECT_EQ(info.fBackType, hw->GetBackType());
    EXPECT_EQ(info.fBackValue, uint16_t(hw->GetBackLevelWord()));
    // From the arguments, the buffer and the camera.
    EXPECT_EQ(info.fInfoVersion, 15);
    EXPECT_EQ(info.fShutterIndex, 27);
    EXPECT_EQ(info.fApertureIndex, 12);
    EXPECT_EQ(info.fShutterIndex2, 28);
    EXPECT_EQ(info.GetShotFlags(), 0x0500);
    EXPECT_EQ(info.fBodyValueCode, 31);
    EXPECT_EQ(info.fRotation, 270.0f);      // the buffer's, given a buffer
    // The number the buffer was given through SetHeaderValue.
    EXPECT_EQ(info.fImageNumber, 4242);
    EXPECT_EQ(info.fISOValue, uint16_t(scene.fCamera.GetISO()));
    EXPECT_EQ(info.fSensitivityGain, float(scene.fCamera.GetCalibrationGain(-1)));
    CRawImageBufferInfo made;
    ASSERT_TRUE(made.Make(*buffer));
    // The embedded buffer record has to equal one made directly from the same buffer, byte for
    // byte.
    EXPECT_EQ(Written(info.fBufferInfo), Written(made));

    // Written as version 15 and read back, every field stays.
    info.fCorrectionInfo[8] = 3;
    const std::vector<uint8_t> bytes = Written(info);
    CMemoryFileStream stream(true, bytes);
    CRawCaptureInfo read;
    ASSERT_TRUE(read.ReadFrom(stream));
    // Writing the record that was read and comparing it with the first bytes checks all written
    // fields at once. The checks after it name a few values, so a failure is easier to place.
    EXPECT_EQ(Written(read), bytes);
    EXPECT_EQ(read.fControllerSerial, info.fControllerSerial);
    EXPECT_EQ(read.fBackSerial, 34567);
    EXPECT_EQ(read.GetBufferInfo().fShotOffsets[1], 0x73);

    // Without a buffer of its own the camera's raw buffer is made into the record, and the
    // rotation is the one given.
    CRawCaptureInfo own;
    // The result reports whether a buffer record could be made. The other fields are filled either
    // way, so the rotation is checked before looking at the result.
    const bool made2 = own.FillFromCamera(scene.fCamera, nullptr, indices, 0x0100, 25, 90.0f);
    EXPECT_EQ(own.fRotation, 90.0f);
    // Whether the camera holds a raw buffer after initialisation is left open here. With one, the
    // record takes its size; without one, the call returns false and the buffer record stays as
    // new.
    if (CRawImageBuffer* cameraBuffer = scene.fCamera.GetRawBuffer()) {
        EXPECT_TRUE(made2);
        EXPECT_EQ(own.GetBufferInfo().fWidth, cameraBuffer->GetWidth());
    } else {
        EXPECT_FALSE(made2);
        EXPECT_EQ(Written(own.GetBufferInfo()), Written(CRawImageBufferInfo()));
    }
}

// ---- records of the camera's storage

TEST(CaptureRecordCamera, FromAStorageRecordTakesTheRecordsValues)
{
    CInstalledDebugManager<> debug;
    // The unchanged defaults of CStoredImageRecord; the expected numbers below come from its
    // constructor.
    const std::unique_ptr<CX12_ImageData> record = CStoredImageRecord().Record();
    const CRawCaptureInfo info(*record, nullptr);
    EXPECT_EQ(info.fInfoVersion, 15);
    EXPECT_EQ(info.fCameraType, 130);
    EXPECT_EQ(info.fShutterIndex, 20);       // code 97: 6 steps of ten and 7 tenths
    EXPECT_EQ(info.fShutterIndex2, 20);
    EXPECT_EQ(info.fApertureIndex, 10);      // code 56
    EXPECT_EQ(uint32_t(info.fExposureTime), record->GetExposureTime());
    EXPECT_EQ(uint32_t(info.fAperture), record->GetFNumber());
    EXPECT_NE(info.fExposureTime, 0);
    EXPECT_EQ(info.GetShotFlags(), 0x100);
    EXPECT_EQ(info.fBodyValueCode, 31);
    EXPECT_EQ(info.fControllerSerial, 77001);
    EXPECT_EQ(info.fBackSerial, 2345);
    EXPECT_EQ(info.fImageNumber, 4711);
    EXPECT_EQ(info.fCCDType, 9);
    EXPECT_EQ(info.fRotation, 90.0f);
    EXPECT_EQ(info.fColorTemperature, 5200);
    EXPECT_EQ(info.fBackValue, 7);
    EXPECT_EQ(info.fISOValue, 200);
    EXPECT_EQ(info.fBackType, 11);
    EXPECT_EQ(info.fIRFilter, 1);
    EXPECT_EQ(info.fFilmCurve, 2);           // "231": bits 5 to 7 set
    EXPECT_EQ(info.fRawCorrectionFlags, ~uint64_t(0));
    EXPECT_EQ(info.fSensitivityGain, 1.0f);
    EXPECT_EQ(info.fSettingsKind, 0);
    // Without a camera there are no identity words.
    EXPECT_EQ(info.fFirmwareRevision, 0);
    EXPECT_EQ(info.fControllerProductCode, 0);
    EXPECT_EQ(info.fBackFirmware, 0);
    EXPECT_EQ(info.fBackProductCode, 0);
    EXPECT_EQ(info.fControllerHardwareLevel, 0);

    const CRawImageBufferInfo& buffer = info.GetBufferInfo();
    EXPECT_EQ(buffer.fInfoVersion, 5);
    EXPECT_EQ(buffer.fWidth, 7400);
    EXPECT_EQ(buffer.fHeight, 5500);
    EXPECT_EQ(buffer.fBorderLeft, 66);
    EXPECT_EQ(buffer.fBorderTop, 38);
    // The fifth geometry word is the right edge of the image area, so the left border of 66 is not
    // subtracted again.
    EXPECT_EQ(buffer.fBorderRight, 7400 - 7282);
    EXPECT_EQ(buffer.fBorderBottom, 50);
    EXPECT_EQ(buffer.fShotCount, 1);
    EXPECT_EQ(buffer.fLevelCode, 1100);
    EXPECT_EQ(buffer.fChannelGains[1], 1.0);
    EXPECT_EQ(buffer.fWhiteGains[0], 2.0);
    EXPECT_EQ(buffer.fWhiteGains[2], 1.5);

    // A record kept in a file reads back as it was made.
    const std::vector<uint8_t> bytes = Written(info);
    CMemoryFileStream stream(true, bytes);
    CRawCaptureInfo read;
    ASSERT_TRUE(read.ReadFrom(stream));
    EXPECT_EQ(Written(read), bytes);
}

TEST(CaptureRecordCamera, StorageCodesClampToTheStepRange)
{
    struct sCase {
        uint8_t fExposureCode, fApertureCode;
        uint8_t fShutterIndex, fApertureIndex;
    };
    // Exposure codes count from 30 and aperture codes from 20, with three index steps for each
    // ten. Exposure 100 is 7 tens above its start, giving 21; aperture 75 is 5 tens and 5, giving
    // 15 + 1 = 16. Codes below the start give 0, and those above the top stay at 45 and 33.
    const sCase cases[] = {
        {0, 0, 0, 0},      {30, 20, 0, 0},     {31, 21, 0, 0},    {33, 23, 1, 1},   {37, 27, 2, 2},
        {40, 30, 3, 3},    {179, 129, 44, 32}, {180, 130, 45, 33}, {255, 255, 45, 33}, {100, 75, 21, 16},
    };
    for (const sCase& c : cases) {
        const std::unique_ptr<CX12_ImageData> record =
            CStoredImageRecord().U8(107, c.fExposureCode).U8(106, c.fApertureCode).Record();
        const CRawCaptureInfo info(*record, nullptr);
        EXPECT_EQ(info.fShutterIndex, c.fShutterIndex) << int(c.fExposureCode);
        EXPECT_EQ(info.fShutterIndex2, c.fShutterIndex) << int(c.fExposureCode);
        EXPECT_EQ(info.fApertureIndex, c.fApertureIndex) << int(c.fApertureCode);
    }
}

TEST(CaptureRecordCamera, BackTypeEightBecomesNineOnlyForTheCamerasOwnFlaggedBack)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        uint8_t fBackModel;
        bool fCamera;
        int32_t fSerial;
        uint16_t fFlags;
        int32_t fBackType, fIRFilter;
    };
    // Type 8 becomes 9 only if a camera is given, its back serial equals the record's 2345, and
    // flag 0x04 is set. 0xFB has every low bit except that one, and 2346 is another back, so both
    // keep 8. Other types pass through unchanged; 13 is the one here with filter value 3.
    const sCase cases[] = {
        {8, true, 2345, 0x04, 9, 1},  {8, true, 2345, 0xFFFF, 9, 1}, {8, true, 2346, 0x04, 8, 1},
        {8, true, 2345, 0xFB, 8, 1},  {8, false, 2345, 0x04, 8, 1},  {11, true, 2345, 0x04, 11, 1},
        {13, true, 2345, 0x04, 13, 3}, {9, true, 2345, 0, 9, 1},
    };
    for (const sCase& c : cases) {
        const std::unique_ptr<CX12_ImageData> record = CStoredImageRecord().U8(246, c.fBackModel).Record();
        CRecordCamera camera;
        // Replaces the protocol object the camera was built with, so the serial and flags come
        // from the case at hand.
        camera.SetHW(std::make_unique<CBackFlagsHW>(&camera, c.fSerial, c.fFlags));
        const CRawCaptureInfo info(*record, c.fCamera ? &camera : nullptr);
        EXPECT_EQ(info.fBackType, c.fBackType) << int(c.fBackModel) << " " << c.fSerial << " " << c.fFlags;
        EXPECT_EQ(info.fIRFilter, c.fIRFilter) << int(c.fBackModel);
    }
}

TEST(CaptureRecordCamera, SettingsOfTheStorageRecordAsObjectOrBlock)
{
    CInstalledDebugManager<> debug;
    // Kind 1: a body that reports its settings, in the short layout (status low nibble 2).
    const uint8_t body[16] = {0x82, 0x12, 0x34, 0x56, 0x07, 0x08, 0x09, 0x30, 0x9A, 0x00, 0x48, 1, 2, 3, 4, 5};
    CStoredImageRecord stored;
    stored.U8(100, 128);
    // The sixteen settings bytes go to logical offsets 248 to 263, right after the back model and
    // the byte that follows it.
    for (size_t i = 0; i < sizeof body; ++i)
        stored.U8(248 + i, body[i]);
    const std::unique_ptr<CX12_ImageData> withObject = stored.Record();
    // Stops here if the body bytes were not recognised, since the checks below need settings of
    // kind 1.
    ASSERT_EQ(withObject->GetBodySettings().kind, 1);
    const CRawCaptureInfo first(*withObject, nullptr);
    EXPECT_EQ(first.GetSettingsKind(), 1);
    ASSERT_NE(first.GetBodySettings(), nullptr);
    int32_t program = -1, metering = -1;
    ASSERT_TRUE(first.GetExposureProgram(program));
    ASSERT_TRUE(first.GetMeteringMode(metering));
    EXPECT_EQ(program, 2);    // body code 3: program
    EXPECT_EQ(metering, 2);
    uint8_t expected[sBodySettings::kLongFormBytes] = {};
    // Write returns the number of bytes it produced, and only that many are compared with the
    // block in the record.
    const int32_t length = withObject->GetBodySettings().Write(expected);
    EXPECT_EQ(first.fSettingsLength, length);
    EXPECT_EQ(std::memcmp(first.fSettingsBlock, expected, size_t(length)), 0);
    {   // and it survives the file
        const std::vector<uint8_t> bytes = Written(first);
        CMemoryFileStream stream(true, bytes);
        CRawCaptureInfo read;
        ASSERT_TRUE(read.ReadFrom(stream));
        EXPECT_EQ(Written(read), bytes);
        ASSERT_TRUE(read.GetExposureProgram(program));
        EXPECT_EQ(program, 2);
    }

    // Kind 2: the inline block of a capture header, 46 bytes copied.
    const std::unique_ptr<CX12_ImageData> withBlock = CStoredImageRecord().Record();
    sBodySettings settings;
    settings.kind = 2;
    // Gives 3, 8, 13 and so on up to 228 at index 45, with no repeats, so a shifted copy would not
    // compare equal.
    for (int32_t i = 0; i < sBodySettings::kBodyBytes; ++i)
        settings.body[i] = uint8_t(5 * i + 3);
    withBlock->SetBodySettings(settings);
    const CRawCaptureInfo second(*withBlock, nullptr);
    EXPECT_EQ(second.GetSettingsKind(), 2);
    EXPECT_EQ(second.fSettingsLength, 46);
    EXPECT_EQ(std::memcmp(second.fSettingsBlock, settings.body, 46), 0);
    EXPECT_EQ(second.fSettingsBlock[46], 0);
    // Only kind 1 yields a settings object. For kind 2 the bytes are reached through
    // GetCameraSettingsBlock.
    EXPECT_EQ(second.GetBodySettings(), nullptr);
    uint8_t block[CRawCaptureInfo::kCameraSettingsBlockBytes];
    ASSERT_TRUE(second.GetCameraSettingsBlock(block));
    // The camera settings block starts at the second byte of the inline block, so its first value
    // is 8 and not 3.
    EXPECT_EQ(block[0], settings.body[1]);
}

TEST(CaptureRecordCamera, CaptureModesAndWhiteLevelsOfTheBufferRecord)
{
    struct sMode {
        int32_t fMode;
        int16_t fShots;
    };
    // Modes 3, 4 and 8 stand for 4, 16 and 6 shots. Modes 5 and 0 have no count of their own and
    // fall back to a single shot, like mode 1.
    for (const sMode& m : {sMode{1, 1}, sMode{3, 4}, sMode{4, 16}, sMode{8, 6}, sMode{5, 1}, sMode{0, 1}}) {
        const std::unique_ptr<CX12_ImageData> record = CStoredImageRecord().Record();
        record->SetSequence(m.fMode);
        EXPECT_EQ(CRawImageBufferInfo(*record).fShotCount, m.fShots) << m.fMode;
    }
    struct sWhite {
        uint16_t fLevel;
        double fGain;
    };
    // A white level of 0 would give infinite gains; it counts as none.
    for (const sWhite& w : {sWhite{65535, 1.0}, sWhite{16383, 65535.0 / 16383}, sWhite{0, 1.0}}) {
        const std::unique_ptr<CX12_ImageData> record = CStoredImageRecord().Record();
        record->SetWhiteLevel(w.fLevel);
        // The gain is 65535 divided by the white level, the same for the three channels: 65535
        // gives 1.0 and 16383 about 4.0002. The comparison is exact, so the division has to be
        // done in double.
        const CRawImageBufferInfo info(*record);
        for (int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(info.fChannelGains[i], w.fGain) << w.fLevel;
    }
}

TEST(CaptureRecordCamera, ShotPositionsBecomeOffsetsByTheirSpan)
{
    struct sCase {
        const char* fName;
        std::vector<uint16_t> fPositions;
        std::vector<uint8_t> fBytes;
    };
    // Four shots one pixel apart: (0,0) (1,0) (1,1) (0,1) among twelve more at (0,0). The span is
    // 1, so a position of 1 gives (1 + 0 - 0) x 3 / 1 = 3.
    // Spread over 0 ... 300 in x: (v + 50) x 3 / 300 gives 0, 1, 2, 3 at 0, 100, 200, 300, and
    // 40 ... 300 in y (span 260, a sixth 43): 40 -> 0, 120 -> 1, 215 -> 2, 300 -> 3.
    std::vector<uint16_t> spread(32, 0);
    // x runs through its four values within each row of ys, so the sixteen shots form a 4 x 4 grid
    // and each pair of offsets occurs once.
    const uint16_t xs[16] = {0, 100, 200, 300, 0, 100, 200, 300, 0, 100, 200, 300, 0, 100, 200, 300};
    const uint16_t ys[16] = {40, 40, 40, 40, 120, 120, 120, 120, 215, 215, 215, 215, 300, 300, 300, 300};
    for (int32_t i = 0; i < 16; ++i) {
        spread[2 * i] = xs[i];
        spread[2 * i + 1] = ys[i];
    }
    // With all positions equal the span is 0, and the offsets must come out as 0 without dividing
    // by it. In the four-shot case the shots become (0, 0), (3, 0), (3, 3), (0, 3), packed as 00
    // 00 11 00 = 0x0C and 11 11 00 11 = 0xF3.
    const sCase cases[] = {
        {"all equal", std::vector<uint16_t>(32, 512), std::vector<uint8_t>(8, 0)},
        {"none", std::vector<uint16_t>(32, 0), std::vector<uint8_t>(8, 0)},
        {"four shots", {0, 0, 1, 0, 1, 1, 0, 1}, {0x0C, 0xF3, 0, 0, 0, 0, 0, 0}},
        {"spread", spread, {0x04, 0x8C, 0x15, 0x9D, 0x26, 0xAE, 0x37, 0xBF}},
    };
    for (const sCase& c : cases) {
        const std::unique_ptr<CX12_ImageData> record = CStoredImageRecord().Positions(c.fPositions).Record();
        const CRawImageBufferInfo info(*record);
        EXPECT_EQ(std::vector<uint8_t>(info.fShotOffsets, info.fShotOffsets + 8), c.fBytes) << c.fName;
    }
}

TEST(CaptureRecordCamera, TheStorageDocumentsSourceHoldsTheRecordsCaptureRecord)
{
    CInstalledDebugManager<> debug;
    const std::unique_ptr<CX12_ImageData> record = CStoredImageRecord().Record();
    // Set before the source and the document's copy are made, as both take their date from the
    // record.
    record->SetDate(CX12_Date(2026, 11, 3, 14, 5, 9));
    const CSourceInfo source(*record);
    EXPECT_EQ(source.GetSourceType(), 1);
    ASSERT_NE(source.GetCaptureInfo(), nullptr);
    // The source builds its capture record without a camera, so it matches one constructed with a
    // null camera.
    EXPECT_EQ(Written(*source.GetCaptureInfo()), Written(CRawCaptureInfo(*record, nullptr)));
    EXPECT_EQ(source.fApproval, 1);

    const std::vector<uint8_t> expected = Written(CRawCaptureInfo(*record, nullptr));
    // The document owns the record it is given, so it gets a copy on the heap and the test's own
    // record stays valid.
    CRawImageFile document(new CX12_ImageData(*record));   // takes the copy
    CSourceInfo* held = document.GetSourceInfo();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->GetSourceType(), 1);
    ASSERT_NE(held->GetCaptureInfo(), nullptr);
    EXPECT_EQ(Written(*held->GetCaptureInfo()), expected);
    EXPECT_EQ(held->GetCaptureInfo()->fImageNumber, 4711);
    const CDateTime date = held->GetDateTime();
    EXPECT_EQ(Written(date), Written(CDateTime(2026, 11, 3, 14, 5, 9, 0)));
    // The document's capture date and the date of its source have to agree, compared here through
    // their written bytes.
    EXPECT_EQ(Written(date), Written(document.GetCaptureDate()));
}
