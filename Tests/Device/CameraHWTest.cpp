/*
 * Checks CCameraHW, the base class of the camera drivers, with no device attached. Plain objects
 * show the answers a driver inherits when it overrides nothing. Small derived drivers supply
 * records, a sensor type or a date through virtual functions, and the tests then read what the
 * base derives from them. Most tests are tables of inputs and expected results, with rows on both
 * sides of a limit. Time comes from a tick set by hand or a virtual clock, so no test waits, and a
 * count of live mutexes shows who owns one during a driver takeover.
 */
#include "InstalledStreamFactory.h"
#include "TemporarySupportFolder.h"
#include "UCameraHW.h"
#include "UCaptureTimingLog.h"
#include "UClock.h"
#include "UDateTime.h"
#include "UMutex.h"
#include "USensorArea.h"
#include "USystemHelpers.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <fstream>
#include <vector>

namespace {

// A driver with the four records, as a generation driver keeps them, and access to the state
// the base reads.
class CRecordDriver : public CCameraHW {
public:
    CRecordDriver() = default;
    // The predecessor comes by non-const reference because its owned parts pass to the new driver.
    // Afterwards the predecessor can be deleted while the mutex, timing log and time source stay
    // usable here, which TakeoverKeepsTheOwnedParts checks.
    explicit CRecordDriver(CCameraHW& predecessor) : CCameraHW(predecessor, "Qlm") {}

    // The base reaches the records through these four virtual getters, whose own versions answer
    // nullptr. The pointers refer to members of this driver, so they are valid as long as it lives
    // and must not be deleted by the caller.
    sDeviceInfo* GetDeviceInfo() override { return &fDevice; }
    sBackInfo* GetBackInfo() override { return &fBack; }
    sCaptureRecord* GetCaptureRecord() override { return &fCapture; }
    sPollRecord* GetPollRecord() override { return &fPoll; }
    int32_t GetSensorType() override { return fSensorType; }
    // Kind 34 comes from the test because the feature bit 0x20000000 depends on it. Other kinds go
    // on to the base, so kind 19 still yields the firmware revision from the device record.
    int32_t GetDeviceValue(int32_t kind) override { return kind == 34 ? fValue34 : CCameraHW::GetDeviceValue(kind); }

    // Sets both conditions the base needs before it reads the device record: the identified flag
    // and the record's own validity. Serial, product code and hardware level keep what the test
    // stored before, so a test may fill the record first and identify afterwards.
    void Identify(int32_t mode, int32_t type, uint32_t revision)
    {
        fConnectionMode = mode;
        fDeviceType = type;
        fIdentified = true;
        fDevice.fValid = 1;
        fDevice.fFirmwareRevision = revision;
    }
    void SetInquiry(const char* text)
    {
        // Clearing first removes the tail of a longer inquiry set earlier, which would otherwise
        // follow the new text. The terminator is not copied, so the zeros also end the string. The
        // text has to fit in fInquiryData.
        std::memset(fInquiryData, 0, sizeof(fInquiryData));
        std::memcpy(fInquiryData, text, std::strlen(text));
        fHasInquiry = true;
    }
    // Changes the mode without identifying the driver, for results that depend on the connection
    // alone, such as the tether code and the lower window edge.
    void SetConnectionMode(int32_t mode) { fConnectionMode = mode; }
    void ForbidFullCorrection() { fNoFullCorrection = true; }
    void MarkEEPROMChanged() { fEEPROMChanged = true; }

    // The records are public so that tests can fill them directly and also see what the setters of
    // the base stored in them.
    sDeviceInfo fDevice;
    sBackInfo fBack;
    sCaptureRecord fCapture;
    sPollRecord fPoll;
    int32_t fSensorType = 0;
    int32_t fValue34 = 0;
};

// Shared by the tests that install ManualClock and not reset between them, so a test sets it
// before it checks a time that depends on it.
uint32_t gTick = 0;
uint32_t ManualClock()
{
    return gTick;
}

// Counts the mutexes alive, so that a test sees which object released one.
int32_t gLiveMutexes = 0;
// Locks nothing and reports success at once, since the tests use one thread and care only about
// lifetime. The destructor can be marked override because that of CXMutex is virtual, so deletion
// through the base pointer still lowers the count.
class CCountingMutex : public CXMutex {
public:
    CCountingMutex() { ++gLiveMutexes; }
    ~CCountingMutex() override { --gLiveMutexes; }
    bool Lock(bool) override { return true; }
    void Unlock() override {}
};

}  // namespace

// Pins the value each inherited operation answers, grouped by that value. A driver overrides only
// what its hardware can do, and callers tell the cases apart by these answers, so a changed
// default changes the behaviour of drivers that rely on it.
TEST(CameraHW, EveryVirtualOperationAnswersItsNoDeviceDefault)
{
    CCameraHW hw;
    uint8_t buffer[64] = {};
    char text[64] = "untouched";
    // The starting values are markers. The variables are handed to many calls below and compared
    // near the end, so an operation that writes to its output without a device shows up there.
    int32_t number = 7;
    int32_t numbers[4] = {1, 2, 3, 4};
    uint16_t adcs[4] = {1, 2, 3, 4};
    uint32_t words[4] = {5, 6, 7, 8};
    CDateTime date;
    sLiveVideoParameters live;

    // nothing
    hw.UpdateFromStatusBits(1u);
    hw.StatusHook();
    // Filled by no one before the call, so that the check near the end shows the base adds no
    // entries of its own.
    std::map<int32_t, int32_t> valueMap;
    hw.GetDeviceValueMap(valueMap);
    // Both start as true because a false written by the base would go unnoticed if they started as
    // false.
    bool flags[2] = {true, true};
    hw.GetOutputFlags(&flags[0], &flags[1]);
    hw.SetCaptureTiming(1, 1);
    hw.SetBodyControl(1);
    hw.SpareHookA();
    hw.SpareHookB();
    hw.ClearImageTable();
    hw.NextRemote(-1);
    hw.DeleteImage(1, 1);
    hw.DeleteImages(nullptr, 0);
    hw.SpareHookC();
    hw.SetImageAttribute(1, 1);
    hw.SpareHookD();
    hw.ReadImageDirectory(nullptr);
    hw.ClearBodyEvent();
    hw.SetBodyStepOffset(1);
    hw.ReconnectCameraBody();
    hw.SetReadOffset(1u);
    hw.FlushReadCache(1u);
    hw.SetStorageChanged(false);
    hw.ReleaseBuffers();
    hw.ReadLogicalDisk(nullptr, true);
    // -1
    EXPECT_EQ(hw.PollStatus(1, 0, nullptr), -1);
    EXPECT_EQ(hw.ReadCameraSettings(), -1);
    EXPECT_EQ(hw.GetInquiryCode(false), -1);
    EXPECT_EQ(hw.GetOptionalValue(1, &number), -1);
    EXPECT_EQ(hw.ResetCameraState(), -1);
    EXPECT_EQ(hw.WriteCameraBodyType(1, false), -1);
    EXPECT_EQ(hw.TakePicture(1, 0, 0, 1, 0, false), -1);
    EXPECT_EQ(hw.WriteBackEEPROM(nullptr, 1, 1, 0, nullptr, 1, nullptr, nullptr, 0), -1);
    // One variable can serve for both 16-bit outputs here, because the base is expected to write
    // neither.
    int16_t shortWord = 7;
    EXPECT_EQ(hw.ReadCaptureState(words, &shortWord, &shortWord, 1), -1);
    EXPECT_EQ(hw.ReadSerialNumbers(&number, nullptr), -1);
    EXPECT_EQ(hw.WriteSerialNumber("1", nullptr), -1);
    EXPECT_EQ(hw.SpareCommandD(), -1);
    EXPECT_EQ(hw.WriteCaptureFlags(1), -1);
    EXPECT_EQ(hw.SpareCommandH(), -1);
    EXPECT_EQ(hw.SpareCommandI(), -1);
    EXPECT_EQ(hw.WriteBackType(1), -1);
    // true
    EXPECT_TRUE(hw.RefreshStatusPage());
    EXPECT_TRUE(hw.IsReadyForCapture());
    EXPECT_TRUE(hw.CheckReadoutMarkers(nullptr, 0));
    EXPECT_TRUE(hw.CheckBodyLink(true));
    // false
    EXPECT_FALSE(hw.SupportsLiveVideoMode(1));
    EXPECT_FALSE(hw.BodySupportsFeature(1));
    EXPECT_FALSE(hw.GetReadStatusText(text, 1));
    EXPECT_FALSE(hw.HasPendingEEPROMWrite());
    EXPECT_FALSE(hw.CopyCameraBodyStatus(buffer));
    EXPECT_FALSE(hw.IsCameraLinkActive());
    EXPECT_FALSE(hw.AbleToShoot(0, false, nullptr, 0, 0));
    EXPECT_FALSE(hw.HasBackCalibration());
    EXPECT_FALSE(hw.IsCalibrationMode());
    EXPECT_FALSE(hw.QueryServiceFlag(1));
    EXPECT_FALSE(hw.TakeStatusToggle());
    EXPECT_FALSE(hw.TakeStatusEvent());
    EXPECT_FALSE(hw.SupportsPreviewMode(1));
    EXPECT_FALSE(hw.HasShiftTable());
    EXPECT_FALSE(hw.IsZumkoGeneration());
    EXPECT_FALSE(hw.HasCameraStorage());
    EXPECT_FALSE(hw.CheckBackTypeClass(1));
    EXPECT_FALSE(hw.HasBodyTable());
    EXPECT_FALSE(hw.SupportsPreviewStream());
    EXPECT_FALSE(hw.CanReleaseFromHost());
    EXPECT_FALSE(hw.IsCaptureComplete(true));
    int32_t readyStatus = 0, percent = 0;
    EXPECT_FALSE(hw.PictureReady(readyStatus, percent));
    EXPECT_FALSE(hw.IsBodyOptionA());
    EXPECT_FALSE(hw.IsBodyOptionB());
    EXPECT_FALSE(hw.SupportsBodyEvents());
    EXPECT_FALSE(hw.HasBodyCapability());
    int32_t bodyCode = 1;
    EXPECT_FALSE(hw.CheckBodyType(&bodyCode, true));
    EXPECT_FALSE(hw.LiveVideoReady());
    EXPECT_FALSE(hw.IsSingleFrameLiveVideo());
    EXPECT_FALSE(hw.HasPendingRemoteCapture());
    EXPECT_FALSE(hw.IsEEPROMCurrent());
    EXPECT_FALSE(hw.SupportsRegisterAccess());
    // -8
    EXPECT_EQ(hw.ReadLoopBlock(0, 0, 1, 1, buffer, nullptr), -8);
    EXPECT_EQ(hw.WriteLoopBlock(0, 0, 1, 1, buffer), -8);
    EXPECT_EQ(hw.ResetCaptureMode(), -8);
    EXPECT_EQ(hw.SpareCommandA(), -8);
    EXPECT_EQ(hw.SetHostName("host"), -8);
    EXPECT_EQ(hw.GetCameraDateTime(date), -8);
    EXPECT_EQ(hw.SetCameraDateTime(date), -8);
    EXPECT_EQ(hw.TakePictureFromCamera(), -8);
    sUnitName unitName;
    EXPECT_EQ(hw.GetUnitName(&unitName), -8);
    EXPECT_EQ(hw.SendDiagnostic(1), -8);
    EXPECT_EQ(hw.SelectStorageImage(1, 0), -8);
    EXPECT_EQ(hw.ReadDeviceValues(), -8);
    EXPECT_EQ(hw.RunStopLiveVideo(false), -8);
    EXPECT_EQ(hw.WriteBackFlags(1, 1), -8);
    EXPECT_EQ(hw.WriteBodyData(buffer, 1), -8);
    sEEPROMRecord eepromRecord;
    EXPECT_EQ(hw.ReadEEPROM(&eepromRecord), -8);
    EXPECT_EQ(hw.ReadBodyRegisters(words, 4, 1), -8);
    EXPECT_EQ(hw.WriteBodyRegisters(words, 4, 1), -8);
    // 0.0
    EXPECT_EQ(hw.GetTransferRate(), 0.0);
    EXPECT_EQ(hw.GetOrientationAngle(), 0.0);
    // 0
    EXPECT_EQ(hw.GetLinkSpeed(), 0);
    EXPECT_EQ(hw.GetSensorFamily(), 0);
    EXPECT_EQ(hw.GetNextRemoteImageId(), 0);
    EXPECT_EQ(hw.GetBackType(), 0);
    EXPECT_EQ(hw.GetBackLevelWord(), 0);
    EXPECT_EQ(hw.GetShortStatus(), 0);
    EXPECT_EQ(hw.GetAuxiliaryStatus(), 0);
    EXPECT_EQ(hw.GetSensorVariant(), 0);
    EXPECT_EQ(hw.GetSensorType(), 0);
    EXPECT_EQ(hw.GetSensorRows(), 0);
    EXPECT_EQ(hw.ReadBodyParameter(1, &number), 0);
    EXPECT_EQ(hw.WriteBodyParameter(1, 1), 0);
    uint8_t codes[2][16] = {};
    EXPECT_FALSE(hw.GetShiftPattern(codes[0], codes[1]));
    EXPECT_EQ(hw.GetLiveVideoSupport(), 0);
    EXPECT_EQ(hw.GetLiveVideoFormat(), 0);
    EXPECT_EQ(hw.SpareQueryA(), 0);
    uint32_t cardWords[18] = {};
    EXPECT_FALSE(hw.ReadCardInfo(cardWords, true));
    EXPECT_EQ(hw.GetStorageFileCount(true), 0);
    EXPECT_EQ(hw.GetDirectoryEntrySize(), 0);
    EXPECT_EQ(hw.GetReadoutMode(), 0);
    EXPECT_EQ(hw.MaxBlockSize(), 0);
    EXPECT_EQ(hw.GetTransferUnit(), 0);
    EXPECT_EQ(hw.GetTransferSize(), 0);
    EXPECT_EQ(hw.GetTransferUnitCount(), 0);
    EXPECT_FALSE(hw.PollForRemoteExposures(true, &number));
    EXPECT_EQ(hw.CountRemoteImages(false, &number, &number), 0);
    EXPECT_FALSE(hw.ReadDeviceId());
    int32_t readLength = 1;
    bool readLast = false;
    EXPECT_EQ(hw.ReadData(buffer, &readLength, true, &readLast, false, false), 0);
    EXPECT_FALSE(hw.EnableBodyEvents());
    EXPECT_EQ(hw.GetImageSlotCount(), 0);
    EXPECT_EQ(hw.SpareQueryB(), 0);
    EXPECT_EQ(hw.SpareQueryC(), 0);
    EXPECT_EQ(hw.SpareQueryD(), 0);
    EXPECT_EQ(hw.SpareQueryE(), 0);
    EXPECT_FALSE(hw.DiscardImage(1));
    EXPECT_EQ(hw.GetBodyVariant(), 0);
    std::unique_ptr<uint8_t[]> storageEntries;
    // Starts at -1 so that the 0 expected afterwards proves the call wrote the count. A caller may
    // thus loop over the count even when the answer is false.
    int32_t storageCount = -1;
    EXPECT_FALSE(hw.ReadStorageEntries(storageEntries, storageCount));
    EXPECT_EQ(storageCount, 0);
    EXPECT_EQ(hw.PrepareReadoutMarkers(), 0);
    EXPECT_EQ(hw.SpareQueryF(), 0);
    int32_t logLength = 1;
    EXPECT_EQ(hw.ReadCameraLog(&logLength), nullptr);
    EXPECT_EQ(hw.GetSensorLimits(0, &number, &number), 0);
    EXPECT_FALSE(hw.WriteBodyTimeout(1));
    // Unlike most outputs in this test the limit is overwritten: 7 becomes 0 along with the
    // returned 0.
    int32_t limit = 7;
    EXPECT_EQ(hw.AdjustCameraAperture(&limit, 1.5), 0u);
    EXPECT_EQ(limit, 0);
    EXPECT_FALSE(hw.GetCurrentMemorySlotState(nullptr));
    EXPECT_EQ(hw.GetBodyRevision(), 0);
    // 1.0
    EXPECT_EQ(hw.GetSensorTypeFactor(), 1.0);
    EXPECT_EQ(hw.GetAnalogGain(), 1.0);
    EXPECT_EQ(hw.GetGainFactor(false), 1.0);
    // 16
    EXPECT_EQ(hw.GetSampleBits(), 16);
    // nullptr
    EXPECT_FALSE(hw.GetImageNamePrefix(text, sizeof(text)));
    EXPECT_EQ(hw.GetCameraBodyStatus(true), nullptr);
    sBackCalibrationRecord calibration;
    EXPECT_FALSE(hw.GetBackCalibrationRecord(&calibration, true));
    EXPECT_EQ(hw.GetStorageInfo(), nullptr);
    EXPECT_EQ(hw.GetStorageRecord(), nullptr);
    char message[8] = {};
    EXPECT_FALSE(hw.GetPendingMessage(message, sizeof message));
    EXPECT_EQ(hw.GetImageDirectory(), nullptr);
    EXPECT_EQ(hw.GetBackInfo(), nullptr);
    EXPECT_EQ(hw.GetDeviceInfo(), nullptr);
    EXPECT_EQ(hw.GetCaptureRecord(), nullptr);
    EXPECT_EQ(hw.GetPollRecord(), nullptr);
    // -2
    EXPECT_EQ(hw.ReadDataBlock(1, buffer, 1, 0, 0), -2);
    int32_t writeLength = 1;
    EXPECT_EQ(hw.WriteCalibrationData(0u, 10, buffer, &writeLength), -2);
    bool previewFlag = false;
    EXPECT_EQ(hw.ReadImageHeaderBlock(buffer, &previewFlag, 0), -2);
    EXPECT_EQ(hw.SpareCommandB(), -2);
    EXPECT_EQ(hw.SpareCommandC(), -2);
    EXPECT_EQ(hw.WriteCameraApertureRational(1u, true), -2);
    EXPECT_EQ(hw.WriteCameraShutterRational(1u), -2);
    int32_t calibrationLength = 1;
    EXPECT_EQ(hw.ReadCalibrationHeader(buffer, &calibrationLength, 0, nullptr), -2);
    EXPECT_EQ(hw.WriteCalibrationBlock(buffer, 1, nullptr), -2);
    // -3
    EXPECT_EQ(hw.SetFlushMode(1), -3);
    EXPECT_EQ(hw.GetFlushMode(), -3);
    EXPECT_EQ(hw.SetVerticalClockScale(1.0), -3);
    EXPECT_EQ(hw.SetHorizontalClockScale(1), -3);
    EXPECT_EQ(hw.SetReadoutMode(1), -3);
    EXPECT_EQ(hw.ReadLevelSensor(nullptr, nullptr, nullptr), -3);
    EXPECT_EQ(hw.GetAccessoryFlags(words), -3);
    EXPECT_EQ(hw.SetAccessoryFlags(1u), -3);
    EXPECT_EQ(hw.ReadDisplaySetup(), -3);
    EXPECT_EQ(hw.WriteBackSetting(1), -3);
    EXPECT_EQ(hw.WriteGainSettings(1, 1), -3);
    EXPECT_EQ(hw.Write4ADCs(adcs, adcs, adcs), -3);
    EXPECT_EQ(hw.Read4ADCs(adcs, adcs, adcs), -3);
    EXPECT_EQ(hw.SetBodyMode(1), -3);
    EXPECT_EQ(hw.GetBodyMode(&number), -3);
    EXPECT_EQ(hw.WriteEEPROMValue(1), -3);
    EXPECT_EQ(hw.WriteExposureMode(1), -3);
    EXPECT_EQ(hw.WriteCameraStep(1), -3);
    EXPECT_EQ(hw.WriteMirrorPosition(1), -3);
    EXPECT_EQ(hw.WriteLightmeterMode(1), -3);
    EXPECT_EQ(hw.WriteFocusMode(1), -3);
    EXPECT_EQ(hw.WriteEvAdjust(1.0), -3);
    EXPECT_EQ(hw.WriteCaptureSettings(), -3);
    EXPECT_EQ(hw.SpareCommandE(), -3);
    EXPECT_EQ(hw.SpareCommandF(), -3);
    EXPECT_EQ(hw.SpareCommandG(), -3);
    EXPECT_EQ(hw.SelectCaptureBuffer(1), -3);
    EXPECT_EQ(hw.WriteCardSetup(1, 0, 0, 0, nullptr), -3);
    EXPECT_EQ(hw.SetStorageTarget(1), -3);
    EXPECT_EQ(hw.SetCaptureOption(true), -3);
    EXPECT_EQ(hw.SetCaptureFileType(1, 0, 0), -3);
    // 99
    EXPECT_EQ(hw.GetCameraBodyType(), 99);
    // -4
    EXPECT_EQ(hw.WriteLiveVideoParameters(live), -4);

    // Operations that leave their outputs alone.
    EXPECT_EQ(number, 7);
    EXPECT_EQ(words[0], 5u);
    EXPECT_STREQ(text, "untouched");
    EXPECT_TRUE(valueMap.empty());
    EXPECT_TRUE(flags[0] && flags[1]);

    // Operations with behaviour of their own, on the plain object.
    uint32_t state = 11;
    int16_t first = 12, second = 13;
    EXPECT_EQ(hw.ReadCaptureState(&state, &first, &second, 100), -1);
    EXPECT_EQ(state, 11u);
    EXPECT_EQ(first, 12);
    EXPECT_EQ(second, 13);
    // Here the failure code comes with a cleared status: 9 turns to 0 although the call answers
    // -1.
    int32_t status = 9;
    int32_t wanted = 4;
    EXPECT_EQ(hw.ReadStatusMeasurements(&status, numbers, &wanted), -1);
    EXPECT_EQ(status, 0);
    // A failed reading must not leave an old temperature behind, so both the temperature and the
    // count are expected to be 0 next to the -3.
    double temperature = 20;
    int32_t count = 3;
    EXPECT_EQ(hw.ReadTemperature(&temperature, &count), -3);
    EXPECT_EQ(temperature, 0);
    EXPECT_EQ(count, 0);
    temperature = 20;
    EXPECT_EQ(hw.GetTemperature(&temperature, &count), -3);
    EXPECT_EQ(temperature, 0);
    EXPECT_EQ(hw.GetBackSerial(), 0);
    EXPECT_EQ(hw.GetBackFlags(), 0);
    EXPECT_EQ(hw.GetDeviceValue(19), 0);
    // The plain object gets the factor 1.5. A driver identified with mode 1 and type 1 gets 1.0,
    // as IdentityFromTheRecords shows.
    EXPECT_DOUBLE_EQ(hw.GetExposureScale(), 1.5 / 32768);
    EXPECT_EQ(hw.ReadDeviceInfo(), -8);
    EXPECT_EQ(hw.RefreshDeviceInfo(), -8);
    EXPECT_EQ(hw.ReadBackInfo(), -1);
    // Starts as true so that the false below proves it was written. Without a device record this
    // second level has nothing to wait for and reports success, whereas InitCameraLevel1 answers
    // -1.
    bool notReady = true;
    EXPECT_TRUE(hw.InitCameraLevel2(19, &notReady));
    EXPECT_FALSE(notReady);
    EXPECT_EQ(hw.MaxBufferSize(), 0);
    EXPECT_EQ(hw.ReadBodySettings(true, false), -1);
    EXPECT_EQ(hw.ReadCaptureStateFlags(&state, 100), -1);
    EXPECT_EQ(hw.GetRemoteStatus(), 0u);
    EXPECT_EQ(hw.GetCaptureDuration(), 0);
    EXPECT_FALSE(hw.TakeEEPROMChanged());
    EXPECT_FALSE(hw.CheckDevice(false));
    EXPECT_EQ(hw.OpenInterface(false), -1);
    EXPECT_EQ(hw.InitCameraLevel1(0, 1, &notReady), -1);
    // Setting the mode answers 0 on an object with connection mode 0, while the direct tether
    // calls answer -1. TetherTextWithoutDevice shows the same call answering -1 in mode 2.
    EXPECT_EQ(hw.SetTetherMode(1, true), 0);
    EXPECT_EQ(hw.TetherDirect(0, false), -1);
    EXPECT_EQ(hw.Tether(0, false), -1);
    uint32_t vendorWord = 0;
    EXPECT_EQ(hw.ReadVendorWord(&vendorWord), -1);
    // Setters of records the plain object does not have do nothing.
    hw.SetBackExposure(1000);
    hw.SetStatusByte(1);
    hw.DiscardPendingImages();
    hw.SetRemoteCapture(1);
    EXPECT_EQ(hw.GetBackExposure(), 0u);
    EXPECT_FALSE(hw.HasStatusByte());
}

// Covers the identity getters, which fall back to fixed values instead of failing, so callers need
// no check for a missing record before they ask.
TEST(CameraHW, NoDeviceIdentityAndIso)
{
    CCameraHW hw;
    EXPECT_STREQ(hw.GetDeviceId(), "Bas");
    EXPECT_TRUE(hw.IsBaseDriver());
    EXPECT_FALSE(hw.IsOpen());
    EXPECT_EQ(hw.GetConnectionMode(false), 0);
    EXPECT_EQ(hw.GetControllerSerial(), 0);
    EXPECT_EQ(hw.GetControllerProductCode(), 0);
    EXPECT_EQ(hw.GetFirmwareRevision(), 0u);
    EXPECT_EQ(hw.GetControllerHardwareLevel(), 0u);
    EXPECT_EQ(hw.GetBackSerial(), 0);
    EXPECT_EQ(hw.GetBackProductCode(), 0);
    EXPECT_EQ(hw.GetBackCalibrationIndex(), 0);
    EXPECT_EQ(hw.GetSensorType(), 0);
    // Shifting an unsigned value drops the top bit at the end, so the loop visits all 32 single
    // bits and stops when the value becomes 0.
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
        EXPECT_FALSE(hw.SupportsFeature(bit)) << bit;
    EXPECT_EQ(hw.GetCameraBodyType(), 99);
    EXPECT_EQ(hw.GetBaseIso(), 50);
    EXPECT_EQ(hw.GetMaxIso(), 400);
    EXPECT_EQ(hw.GetIsoList(), (std::vector<double>{50, 100, 200, 400}));
    // Filled beforehand to show that the text is emptied even when the answer is false, so a
    // caller can print it without looking at the answer.
    char text[12] = "junk";
    EXPECT_FALSE(hw.GetFirmwareText(text));
    EXPECT_STREQ(text, "");
    EXPECT_EQ(CCameraHW::SensorGeometryChanged(), -3);
    EXPECT_EQ(hw.GetTimingLog(), nullptr);
    EXPECT_FALSE(hw.UseFullRawCorrection());
    // With no capture record there is no interval to keep, and the answer has to be true or a
    // capture would wait forever.
    EXPECT_TRUE(hw.CaptureIntervalElapsed());
}

// Follows the two conditions on the device record, identification and validity, and the single
// validity flag of the back record, first with the records usable and then after each is marked
// invalid.
TEST(CameraHW, IdentityFromTheRecords)
{
    CRecordDriver hw;
    // The order is validity, serial, product code, firmware revision and hardware word. The
    // hardware level is the top 12 bits of that word: 0xABC00000 shifted right by 20 gives 0xABC.
    hw.fDevice = {1, 1234, 77, 300, 0xABC00000u};
    hw.fBack.fValid = 1;
    hw.fBack.fBackSerial = 4321;
    hw.fBack.fBackProductCode = 50;
    hw.fBack.fBackFirmware = 9;
    hw.fBack.fCalibrationIndex = 3;
    hw.fBack.fOrientation = 0x04;
    hw.fBack.fOrientationNext = 0x01;
    // Not identified: the device record is not read; the back record is.
    EXPECT_EQ(hw.GetControllerSerial(), 0);
    EXPECT_EQ(hw.GetBackSerial(), 4321);
    // The two orientation bytes are read as one 16-bit word in memory order. Building the expected
    // value with memcpy keeps the check right on hosts of either byte order.
    uint8_t flagBytes[2] = {0x04, 0x01};
    uint16_t flags = 0;
    std::memcpy(&flags, flagBytes, 2);
    EXPECT_EQ(hw.GetBackFlags(), flags);

    hw.Identify(1, 1, 300);
    hw.fDevice.fControllerSerial = 1234;
    EXPECT_EQ(hw.GetControllerSerial(), 1234);
    EXPECT_EQ(hw.GetControllerProductCode(), 77);
    EXPECT_EQ(hw.GetFirmwareRevision(), 300u);
    EXPECT_EQ(hw.GetControllerHardwareLevel(), 0xABCu);
    EXPECT_EQ(hw.GetDeviceValue(19), 300);
    EXPECT_EQ(hw.GetDeviceValue(18), 0);
    EXPECT_DOUBLE_EQ(hw.GetExposureScale(), 1.0 / 32768);
    char text[12];
    EXPECT_TRUE(hw.GetFirmwareText(text));
    EXPECT_STREQ(text, "300");
    hw.SetInquiry("");
    // Copies the terminator too, so the buffer holds a proper old string that the next call has to
    // replace.
    std::memcpy(text, "x", 2);
    EXPECT_TRUE(hw.GetFirmwareText(text));
    EXPECT_STREQ(text, "");

    // The back record's validity gates serial, product code, firmware and flags, not the index.
    hw.fBack.fValid = 0;
    EXPECT_EQ(hw.GetBackSerial(), 0);
    EXPECT_EQ(hw.GetBackProductCode(), 0);
    EXPECT_EQ(hw.GetBackFirmware(), 0);
    EXPECT_EQ(hw.GetBackFlags(), 0);
    EXPECT_EQ(hw.GetBackCalibrationIndex(), 3);

    // Reading the records again without a device marks them invalid.
    EXPECT_EQ(hw.ReadDeviceInfo(), -8);
    EXPECT_EQ(hw.fDevice.fValid, 0);
    hw.fBack.fValid = 1;
    EXPECT_EQ(hw.ReadBackInfo(), -1);
    EXPECT_EQ(hw.fBack.fValid, 0);
    bool notReady = true;
    EXPECT_TRUE(hw.InitCameraLevel2(19, &notReady));   // the record is no longer valid
    EXPECT_FALSE(notReady);
}

// The inquiry text takes precedence over the number in the device record: revision 300 is set, yet
// the text found in the inquiry is returned.
TEST(CameraHW, FirmwareTextFromInquiry)
{
    CRecordDriver hw;
    hw.Identify(1, 1, 300);
    // The firmware text starts at offset 32. The 32 letters before it would show up in the result
    // if the offset were wrong, and the zeros left in the array end the copied text after 36
    // bytes.
    char inquiry[40] = {};
    std::memset(inquiry, 'A', 32);
    std::memcpy(inquiry + 32, "2.15", 4);
    hw.SetInquiry(inquiry);
    char text[12];
    EXPECT_TRUE(hw.GetFirmwareText(text));
    EXPECT_STREQ(text, "2.15");
    // A blank belongs to the text; a control byte ends it.
    std::memcpy(inquiry + 32, "R1 x", 4);
    hw.SetInquiry(inquiry);
    EXPECT_TRUE(hw.GetFirmwareText(text));
    EXPECT_STREQ(text, "R1 x");
    std::memcpy(inquiry + 32, "R1\nx", 4);
    hw.SetInquiry(inquiry);
    EXPECT_TRUE(hw.GetFirmwareText(text));
    EXPECT_STREQ(text, "R1");
}

// Each feature bit has its own rule on mode, type and revision. The rows mostly come in pairs
// around a threshold, so a comparison that is off by one fails: bit 0x1 in mode 1 with type 1 is
// absent at 164 and present at 165.
TEST(CameraHW, FeatureGateAtItsBoundaries)
{
    const struct {
        // One row is one question to SupportsFeature. Not every limit is a minimum: bit 0x200 is
        // present at revision 159 and gone at 160. For bit 0x800 type 4 needs at least 0x32000,
        // and type 1 is refused even at 0x40000.
        uint32_t fBit;
        int32_t fMode, fType;
        uint32_t fRevision;
        bool fExpected;
    } cases[] = {
        {0x1, 2, 1, 0, true},          {0x1, 1, 1, 164, false},        {0x1, 1, 1, 165, true},
        {0x1, 1, 4, 0, true},          {0x4, 1, 1, 125, false},        {0x4, 1, 1, 126, true},
        {0x4, 1, 4, 300, false},       {0x8, 1, 1, 254, false},        {0x8, 1, 1, 255, true},
        {0x8, 2, 4, 0, true},          {0x10, 1, 1, 229, false},       {0x10, 1, 1, 230, true},
        {0x10, 2, 1, 300, false},      {0x20, 1, 1, 165, false},       {0x20, 1, 1, 166, true},
        {0x40, 1, 1, 164, false},      {0x40, 1, 1, 165, true},        {0x40, 1, 4, 300, false},
        {0x80, 1, 1, 161, false},      {0x80, 1, 1, 162, true},        {0x100, 1, 4, 0, true},
        {0x100000, 2, 1, 162, true},   {0x200000, 1, 1, 161, false},   {0x200, 1, 1, 159, true},
        {0x200, 1, 1, 160, false},     {0x200, 2, 1, 100, false},      {0x400, 1, 1, 133, false},
        {0x400, 1, 1, 134, true},      {0x800, 1, 4, 0x31FFF, false},  {0x800, 1, 4, 0x32000, true},
        {0x800, 1, 1, 0x40000, false}, {0x1000000, 2, 4, 0x32000, true}, {0x1000, 1, 1, 182, false},
        {0x1000, 1, 1, 183, true},     {0x2000, 1, 1, 211, false},     {0x2000, 1, 1, 212, true},
        {0x2000, 2, 1, 300, false},    {0x2000, 2, 4, 0, true},        {0x4000, 1, 1, 237, false},
        {0x4000, 1, 1, 238, true},     {0x8000, 1, 1, 243, false},     {0x8000, 1, 1, 244, true},
        {0x10000, 1, 3, 344, false},   {0x10000, 1, 3, 345, true},     {0x10000, 2, 3, 400, false},
        {0x10000, 2, 1, 257, false},   {0x10000, 2, 1, 258, true},     {0x10000, 1, 4, 0, true},
        {0x20000, 1, 1, 233, false},   {0x20000, 1, 1, 234, true},     {0x40000, 1, 4, 167, false},
        {0x40000, 1, 4, 168, true},    {0x40000, 1, 1, 0, true},       {0x80000, 1, 4, 161, false},
        {0x80000, 1, 4, 162, true},    {0x400000, 1, 1, 167, false},   {0x400000, 1, 1, 168, true},
        {0x800000, 1, 1, 143, false},  {0x800000, 1, 1, 144, true},    {0x2000000, 1, 4, 0x31DFF, false},
        {0x2000000, 1, 4, 0x31E00, true}, {0x4000000, 2, 4, 0x31E00, false}, {0x8000000, 1, 4, 0x31EFF, false},
        {0x8000000, 1, 4, 0x31F00, true}, {0x10000000, 1, 3, 0, false}, {0x10000000, 2, 4, 0, true},
        {0x2, 1, 4, 0xFFFFF, false},   {0x40000000, 1, 4, 0xFFFFF, false},
    };
    for (const auto& c : cases) {
        CRecordDriver hw;
        hw.Identify(c.fMode, c.fType, c.fRevision);
        EXPECT_EQ(hw.SupportsFeature(c.fBit), c.fExpected)
            << std::hex << c.fBit << std::dec << " M " << c.fMode << " T " << c.fType << " R " << c.fRevision;
        // Validity comes before every rule, so even the bits that need no minimum revision are
        // refused once the record is invalid.
        hw.fDevice.fValid = 0;
        EXPECT_FALSE(hw.SupportsFeature(c.fBit));
    }
    // The last bit reads device value 34.
    CRecordDriver hw;
    // For type 4 the limit lies between 0x20500FF and 0x2050100. The last check keeps the
    // sufficient value and changes the type to 3, which shows that the value alone is not enough.
    hw.Identify(1, 4, 0);
    hw.fValue34 = 0x20500FF;
    EXPECT_FALSE(hw.SupportsFeature(0x20000000));
    hw.fValue34 = 0x2050100;
    EXPECT_TRUE(hw.SupportsFeature(0x20000000));
    hw.Identify(1, 3, 0);
    EXPECT_FALSE(hw.SupportsFeature(0x20000000));
}

// The sensor type picks the base ISO, and type 12 also looks at the back's product code: 50 gives
// 80, while 49 gives 50. Type 6 with the same code 50 stays at 50, so the code matters only
// together with the sensor.
TEST(CameraHW, IsoBySensorAndBack)
{
    const struct {
        int32_t fSensorType;
        int32_t fBackProduct;
        int32_t fBase;
    } cases[] = {{7, 0, 100}, {8, 0, 100}, {13, 0, 100}, {15, 0, 100}, {14, 0, 80},
                 {12, 50, 80}, {12, 49, 50}, {6, 50, 50}, {0, 0, 50}};
    for (const auto& c : cases) {
        CRecordDriver hw;
        hw.fSensorType = c.fSensorType;
        hw.fBack.fBackProductCode = c.fBackProduct;
        EXPECT_EQ(hw.GetBaseIso(), c.fBase) << c.fSensorType;
        // The maximum is three doublings above the base, which is why the list further down has
        // four entries: 80, 160, 320 and 640.
        EXPECT_EQ(hw.GetMaxIso(), 8 * c.fBase);
    }
    CRecordDriver hw;
    hw.fSensorType = 14;
    EXPECT_EQ(hw.GetIsoList(), (std::vector<double>{80, 160, 320, 640}));
}

// Uses one driver all the way through, so the steps build on each other: the release delay set
// first enters every duration until SetCameraDelay replaces it.
TEST(CameraHW, CaptureRecordTimings)
{
    CRecordDriver hw;
    hw.SetTimeSource(&ManualClock);
    hw.fCapture.fReleaseDelay = 80;
    hw.SetBackExposure(1000);
    // The 1000 ms exposure and the 80 ms delay leave 200 ms on top. That extra part grows with the
    // exposure: it is 25 ms at 100 ms and 2900 ms at 10000 ms.
    EXPECT_EQ(hw.GetCaptureDuration(), 1280);
    hw.SetBackExposureCode(21);   // 125 ms
    EXPECT_EQ(hw.GetBackExposure(), 125u);
    hw.SetBackExposure(100);
    EXPECT_EQ(hw.GetCaptureDuration(), 205);
    hw.SetBackExposure(10000);   // 10000 + 80 + 2900
    EXPECT_EQ(hw.GetCaptureDuration(), 12980);
    // Exposure and delay alone, 10000 + 80, without the extra 2900 ms that the duration above
    // contains.
    EXPECT_EQ(hw.GetCaptureDelayAndExposure(), 10080u);

    // The argument is in seconds and the record in milliseconds, so 1.5 is stored as 1500.
    hw.SetMinimumCaptureInterval(1.5);
    EXPECT_EQ(hw.fCapture.fMinimumInterval, 1500u);
    // No capture start has been recorded yet, so nothing has to be waited for.
    EXPECT_TRUE(hw.CaptureIntervalElapsed());
    // With a start at 1000 and an interval of 1500 the wait ends at tick 2500 exactly: 2499 is too
    // early, 2500 is enough.
    hw.fCapture.fLastCaptureStart = 1000;
    gTick = 2499;
    EXPECT_FALSE(hw.CaptureIntervalElapsed());
    gTick = 2500;
    EXPECT_TRUE(hw.CaptureIntervalElapsed());
    // A negative interval is stored as 0. Converted directly to an unsigned tick it could become a
    // very long wait.
    hw.SetMinimumCaptureInterval(-1);
    EXPECT_EQ(hw.fCapture.fMinimumInterval, 0u);
    hw.SetMinimumCaptureInterval(1e12);   // beyond the tick range: the longest interval
    EXPECT_EQ(hw.fCapture.fMinimumInterval, 0xFFFFFFFFu);

    // The answer -3 does not mean that nothing happened: the delay is still stored in the capture
    // record and counts in later durations.
    EXPECT_EQ(hw.SetCameraDelay(120), -3);
    EXPECT_EQ(hw.fCapture.fReleaseDelay, 120u);
    hw.SetDataLength(4096);
    EXPECT_EQ(hw.DataLength(), 4096u);

    // The poll record: status, remote capture and settings flags, tether mode.
    hw.SetStatusByte(0x12);
    hw.SetRemoteCapture(1);
    hw.SetSettingsChanged(1);
    EXPECT_TRUE(hw.HasStatusByte());
    // The status byte 0x12 sits in bits 16 to 23 and the next two bytes hold 1 each. The highest
    // of them starts at bit 32, so the result must be kept in more than 32 bits.
    EXPECT_EQ(hw.GetRemoteStatus(), 0x0101120000ull);
    hw.DiscardPendingImages();
    EXPECT_EQ(hw.fPoll.fRemoteCapture, 0);
    // 0xA is bit 3 plus the value 2 in the low bits, and the mode is the low part alone. The
    // unconfirmed state needs both: 0x8 has no mode and 0x3 has no bit 3, so both answer false.
    hw.fPoll.fTetherMode = 0xA;
    EXPECT_EQ(hw.GetTetherMode(), 2);
    EXPECT_TRUE(hw.IsTetheredUnconfirmed());
    hw.fPoll.fTetherMode = 0x8;
    EXPECT_FALSE(hw.IsTetheredUnconfirmed());
    hw.fPoll.fTetherMode = 0x3;
    EXPECT_FALSE(hw.IsTetheredUnconfirmed());

    hw.MarkEEPROMChanged();
    // Taking the flag also clears it, so a change is reported once and the second call answers
    // false.
    EXPECT_TRUE(hw.TakeEEPROMChanged());
    EXPECT_FALSE(hw.TakeEEPROMChanged());
}

// The capture record keeps 32-bit ticks of the driver's time source, which wrap about every 49
// days: the minimum interval is measured across the wrap, not ended by it.
TEST(CameraHW, CaptureIntervalIsMeasuredAcrossTheTickWrap)
{
    // Starts ten ticks before the 32-bit value returns to 0, so the 20 ms interval set below
    // begins before the wrap and ends after it.
    CScopedVirtualClock clock((int64_t(1) << 32) - 10, CVirtualClock::eMode::kManual);
    CRecordDriver hw;
    hw.SetTimeSource(&ClockMilliseconds);
    hw.SetMinimumCaptureInterval(0.02);
    hw.fCapture.fLastCaptureStart = ClockMilliseconds();
    ASSERT_EQ(hw.fCapture.fLastCaptureStart, 0xFFFFFFF6u);
    // The advances add up, so the rows stand at 0, 5, 19, 20 and 120 ms after the start. At tick 9
    // the unsigned difference to 0xFFFFFFF6 is 19, still too short; at tick 10 it is 20. Comparing
    // the tick with start plus interval as plain numbers would not hold across the wrap.
    const struct {
        int64_t fAdvance;
        uint32_t fTick;
        bool fElapsed;
    } steps[] = {{0, 0xFFFFFFF6u, false}, {5, 0xFFFFFFFBu, false}, {14, 9, false}, {1, 10, true}, {100, 110, true}};
    for (const auto& step : steps) {
        clock->Advance(step.fAdvance);
        EXPECT_EQ(ClockMilliseconds(), step.fTick);
        EXPECT_EQ(hw.CaptureIntervalElapsed(), step.fElapsed) << step.fTick;
    }
}

// Each tether attempt leaves a short text with its arguments and answer, and the time of the
// attempt, even when it fails. That makes a failed attempt traceable afterwards.
TEST(CameraHW, TetherTextWithoutDevice)
{
    CRecordDriver hw;
    hw.SetTimeSource(&ManualClock);
    gTick = 4242;
    // The driver is not identified, only its mode is set, so the attempt fails with -1 and still
    // reaches the point where the text is written.
    hw.SetConnectionMode(2);
    EXPECT_EQ(hw.Tether(0, false), -1);
    char text[40];
    EXPECT_EQ(hw.GetLastTetherText(text, sizeof(text)), 4242u);
    EXPECT_STREQ(text, "Tether(0 F)-1 ");
    // Mode 2 tethers with code 1 whatever the value.
    EXPECT_EQ(hw.SetTetherMode(5, true), -1);
    hw.GetLastTetherText(text, sizeof(text));
    EXPECT_STREQ(text, "Tether(1 T)-1 ");
}

// Checks body type tables for both listed and unlisted types. Types 99 and 111 show the default
// pair of 80 and 80, and 99 is also the body type reported without a device.
TEST(CameraHW, BodyTypesAndTimingPairs)
{
    CCameraHW hw;
    const struct {
        int32_t fBody;
        int16_t fFirst, fSecond;
    } pairs[] = {{100, 95, 33},  {119, 95, 33},  {101, 166, 166}, {102, 200, 200}, {114, 200, 200}, {115, 200, 200},
                 {108, 45, 45},  {117, 45, 45},  {118, 45, 45},   {110, 88, 88},   {112, 106, 94},  {121, 106, 94},
                 {129, 106, 94}, {130, 106, 94}, {131, 106, 94},  {113, 301, 170}, {116, 309, 309}, {120, 135, 33},
                 {122, 154, 154}, {128, 0, 0},   {134, 0, 0},     {135, 0, 0},     {99, 80, 80},    {111, 80, 80}};
    for (const auto& p : pairs) {
        // Starting at -1 separates a pair that is really 0 and 0, as for types 128, 134 and 135,
        // from outputs that were never written.
        int16_t first = -1, second = -1;
        hw.GetBodyTimingPair(p.fBody, first, second);
        EXPECT_EQ(first, p.fFirst) << p.fBody;
        EXPECT_EQ(second, p.fSecond) << p.fBody;
    }
    // Walks a range wider than the known types, so a type added to a group by mistake is found
    // too. Group B contains all of group A and four more types, which the definition of b
    // expresses directly.
    for (int32_t body = 90; body < 140; ++body) {
        const bool a = body == 108 || body == 116 || body == 117 || body == 118;
        const bool b = a || body == 123 || body == 128 || body == 134 || body == 135;
        EXPECT_EQ(hw.IsBodyTypeInGroupA(body), a) << body;
        EXPECT_EQ(hw.IsBodyTypeInGroupB(body), b) << body;
    }
}

TEST(CameraHW, SharedHelpers)
{
    // Three codes double the time: 21 gives 125 ms and 30, nine codes later, gives 1000 ms. Code
    // 45 is the last one accepted here; 46, 0 and negative codes fall back to 125 ms.
    const struct {
        int32_t fCode;
        uint32_t fMilliseconds;
    } codes[] = {{21, 125}, {22, 157}, {30, 1000}, {45, 32000}, {46, 125}, {0, 125}, {-3, 125}};
    for (const auto& c : codes)
        EXPECT_EQ(CCameraHW::ExposureCodeToMilliseconds(c.fCode), c.fMilliseconds) << c.fCode;

    // Builds a rational in the packed form the helper takes, numerator in the upper 16 bits and
    // denominator in the lower 16.
    const auto r = [](uint32_t num, uint32_t den) { return num << 16 | den; };
    EXPECT_EQ(CCameraHW::MedianRational(r(2, 1), r(1, 1), r(3, 1)), r(2, 1));
    EXPECT_EQ(CCameraHW::MedianRational(r(3, 1), r(1, 1), r(2, 1)), r(2, 1));
    EXPECT_EQ(CCameraHW::MedianRational(r(1, 1), r(3, 1), r(2, 1)), r(2, 1));
    // Fractions must be compared by value. Their packed forms differ only in the denominator, so
    // ordering the raw words would rank 1/8 above 1/2.
    EXPECT_EQ(CCameraHW::MedianRational(r(1, 2), r(1, 4), r(1, 8)), r(1, 4));
    // A zero denominator marks a value that cannot take part. With two usable values left 5/1 is
    // answered wherever the unusable one stands, with one left that one is answered, and with none
    // the second argument comes back.
    EXPECT_EQ(CCameraHW::MedianRational(r(1, 0), r(5, 1), r(3, 1)), r(5, 1));
    EXPECT_EQ(CCameraHW::MedianRational(r(5, 1), r(1, 0), r(3, 1)), r(5, 1));
    EXPECT_EQ(CCameraHW::MedianRational(r(1, 0), r(1, 0), r(3, 1)), r(3, 1));
    EXPECT_EQ(CCameraHW::MedianRational(r(1, 0), r(2, 0), r(3, 0)), r(2, 0));

    EXPECT_EQ(CCameraHW::RoundDown(1000, 512), 512u);
    EXPECT_EQ(CCameraHW::RoundUp(1000, 512), 1024u);
    // A value already on a multiple stays where it is and is not moved up to the next one.
    EXPECT_EQ(CCameraHW::RoundUp(1024, 512), 1024u);

    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // The length is odd on purpose: two pairs are swapped and the fifth byte has no partner, so it
    // stays in place.
    CCameraHW::SwapBytes16(bytes, 5);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{2, 1, 4, 3, 5}));

    uint32_t percent = 0;
    // The return value is the total, raised to the part when the part is larger, as with 300 of
    // 200. The percentage is cut, not rounded: 25 of 200 is 12.5 and gives 12. An empty total
    // counts as complete with 100.
    EXPECT_EQ(CCameraHW::PercentOf(25, 200, percent), 200u);
    EXPECT_EQ(percent, 12u);
    EXPECT_EQ(CCameraHW::PercentOf(300, 200, percent), 300u);
    EXPECT_EQ(percent, 100u);
    EXPECT_EQ(CCameraHW::PercentOf(0, 0, percent), 0u);
    EXPECT_EQ(percent, 100u);
    // Multiplying this part by 100 does not fit in 32 bits. The expected 99 fails if the product
    // wraps around.
    EXPECT_EQ(CCameraHW::PercentOf(0xFFFFFFFEu, 0xFFFFFFFFu, percent), 0xFFFFFFFFu);
    EXPECT_EQ(percent, 99u);
}

// Packs known samples with a simple bit loop and lets the helper unpack them, so the two
// directions are computed independently.
TEST(CameraHW, Unpack14BitRow)
{
    // Samples 0x3FFF, 0x0001, 0x2AAA, 0x1555, 0x0000 packed as a big-endian bit stream.
    const uint16_t samples[] = {0x3FFF, 0x0001, 0x2AAA, 0x1555, 0x0000, 0x3001, 0x0FF0};
    const int32_t count = 7;
    // Sized for the unpacked row of 14 bytes, although seven samples of 14 bits fill only 98 bits.
    // The rest stays 0.
    uint8_t packed[2 * count] = {};
    for (int32_t i = 0; i < count; ++i)
        for (int32_t b = 0; b < 14; ++b)
            if (samples[i] >> (13 - b) & 1) {
                // Bit b counts from the top of the sample. For sample 1, value 0x0001, only b = 13
                // is set: 14 + 13 = 27, which is byte 3 with mask 0x10.
                const int32_t bit = 14 * i + b;
                packed[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
    // Packed input and unpacked output share this buffer. Sample 0 fills bits 0 to 15 of the
    // output while sample 1 begins at packed bit 14, so the order in which the helper works
    // through the row matters.
    uint16_t row[count];
    std::memcpy(row, packed, sizeof(row));
    CCameraHW::Unpack14BitRow(row, count);
    // The output is looked at as bytes because each sample is stored with its high byte first,
    // whatever the host's order. The 14 bits end up at the top of the word: 0x3FFF becomes 0xFFFC.
    const uint8_t* out = reinterpret_cast<const uint8_t*>(row);
    for (int32_t i = 0; i < count; ++i)
        EXPECT_EQ(out[2 * i] << 8 | out[2 * i + 1], samples[i] << 2) << i;
}

// Turns live video windows, each a top and a height, into zones with a start and an end. Windows
// may come in any order, and neighbours that touch share a zone.
TEST(CameraHW, MergeReadoutWindows)
{
    const struct {
        // With sampling factor 3 only the first window is used: the second row gives two windows
        // and gets false, yet zone 100 to 150 is still filled in. With factor 1 all three windows
        // are accepted.
        int32_t fSampling, fCount;
        int32_t fTops[3], fHeights[3];
        bool fAnswer;
        int32_t fZones;
        int32_t fStarts[3], fEnds[3];
    } cases[] = {
        {3, 1, {100, 0, 0}, {50, 0, 0}, true, 1, {100}, {150}},
        {3, 2, {100, 10, 0}, {50, 5, 0}, false, 1, {100}, {150}},
        {1, 1, {10, 0, 0}, {20, 0, 0}, true, 1, {10}, {30}},
        // Taken by their tops; a window starting inside (or at the end of) the last zone extends it.
        {1, 3, {500, 10, 25}, {100, 20, 50}, true, 2, {10, 500}, {75, 600}},
        {1, 2, {10, 30, 0}, {20, 5, 0}, true, 1, {10}, {35}},
        {1, 2, {10, 31, 0}, {20, 5, 0}, true, 2, {10, 31}, {30, 36}},
        // A window inside the last zone still sets its end: the rule, not the union.
        {1, 2, {10, 12, 0}, {20, 2, 0}, true, 1, {10}, {14}},
    };
    for (const auto& c : cases) {
        sLiveVideoParameters p;
        p.fSamplingFactor = c.fSampling;
        p.fWindowCount = c.fCount;
        for (int32_t i = 0; i < 3; ++i) {
            p.fWindowTops[i] = c.fTops[i];
            p.fWindowHeights[i] = c.fHeights[i];
        }
        EXPECT_EQ(CCameraHW::MergeReadoutWindows(p), c.fAnswer);
        // An assertion that ends the test here, because the loop below uses the expected count as
        // the bound for reading the zones.
        ASSERT_EQ(p.fZoneCount, c.fZones);
        for (int32_t i = 0; i < c.fZones; ++i) {
            EXPECT_EQ(p.fZoneStarts[i], c.fStarts[i]);
            EXPECT_EQ(p.fZoneEnds[i], c.fEnds[i]);
        }
    }
    sLiveVideoParameters none;
    // Four windows are more than the helper accepts, and the refusal leaves no zone at all, unlike
    // the refusal with sampling factor 3.
    none.fWindowCount = 4;
    EXPECT_FALSE(CCameraHW::MergeReadoutWindows(none));
    EXPECT_EQ(none.fZoneCount, 0);
}

namespace {

// Supplies the one virtual function the seconds conversion depends on, with a fixed date or with
// the same -8 the base answers when there is no clock.
class CClockDriver : public CCameraHW {
public:
    int32_t GetCameraDateTime(CDateTime& dateTime) override
    {
        if (!fHasClock)
            return -8;
        dateTime.Set(2001, 2, 3, 4, 5, 6, 0);
        return 0;
    }
    bool fHasClock = true;
};

}  // namespace

TEST(CameraHW, SecondsSince2000)
{
    CClockDriver hw;
    // The marker 77 shows later that a failed query leaves the caller's value unchanged.
    uint32_t seconds = 77;
    EXPECT_EQ(hw.SecondsSince2000(seconds), 0);
    // Every month counts as 31 days. February 2001 is 13 months after January 2000, so the 3rd
    // gives 13 * 31 + 2 = 405 days, where the calendar has 399. The result grows with the date but
    // is not a true count of elapsed seconds, so do not compare it with one.
    EXPECT_EQ(seconds, static_cast<uint32_t>((((13 * 31 + 2) * 24 + 4) * 60 + 5) * 60 + 6));
    hw.fHasClock = false;
    seconds = 77;
    // The error of the clock query is passed on as it is.
    EXPECT_EQ(hw.SecondsSince2000(seconds), -8);
    EXPECT_EQ(seconds, 77u);
    CCameraHW plain;
    EXPECT_EQ(plain.SecondsSince2000(seconds), -8);
}

// Checks the window edges against CSensorArea, which supplies the left and top positions, so the
// tables here hold only the sizes added to them.
TEST(CameraHW, SensorWindowsByTypeAndMode)
{
    const struct {
        // The two widths belong to arguments 0 and 1 of GetWindowRight, which correspond to false
        // and true in CSensorArea. Types 3 and 0 have width 0, so their right edge equals the left
        // one.
        int32_t fType, fWidth0, fWidth1;
    } rights[] = {{4, 4080, 4088}, {6, 4080, 4088}, {7, 3876, 3880}, {8, 6496, 6518},  {9, 7216, 7238},
                  {11, 8176, 8228}, {12, 8956, 9000}, {14, 8956, 9000}, {13, 7304, 7356}, {15, 8272, 8322},
                  {3, 0, 0},        {0, 0, 0}};
    for (const auto& c : rights) {
        CRecordDriver hw;
        hw.fSensorType = c.fType;
        EXPECT_EQ(hw.GetWindowRight(0), CSensorArea::GetWindowLeft(c.fType, false) + c.fWidth0) << c.fType;
        EXPECT_EQ(hw.GetWindowRight(1), CSensorArea::GetWindowLeft(c.fType, true) + c.fWidth1) << c.fType;
        EXPECT_EQ(hw.GetWindowLeft(1), CSensorArea::GetWindowLeft(c.fType, true));
        EXPECT_EQ(hw.GetWindowTop(0), CSensorArea::GetWindowTop(c.fType, false));
        EXPECT_EQ(hw.GetRawWidth(), CSensorArea::GetRawWidth(c.fType));
        EXPECT_EQ(hw.GetRawHeight(), CSensorArea::GetRawHeight(c.fType));
        EXPECT_EQ(hw.GetLineLength(), CSensorArea::GetLineLength(c.fType));
    }
    const struct {
        // Types without an entry, here 12 and 0, answer 0.
        int32_t fType, fValue;
    } readout[] = {{4, 22}, {6, 22}, {7, 29}, {8, 19}, {9, 19}, {11, 31}, {13, 31}, {12, 0}, {0, 0}};
    for (const auto& c : readout) {
        CRecordDriver hw;
        hw.fSensorType = c.fType;
        EXPECT_EQ(hw.GetReadoutParameter(), c.fValue) << c.fType;
    }
    const struct {
        // For some types the height depends on the connection mode: type 4 has 4096 lines in mode
        // 1 and 4090 in mode 0, type 6 has 5456 in mode 1 and 5450 in mode 2. Types 0 and 16 get
        // the default 2060.
        int32_t fType, fMode, fFull, fTrimmed;
    } bottoms[] = {{3, 0, 4090, 4090},  {4, 1, 4096, 4088},  {4, 0, 4090, 4082},  {5, 0, 2060, 2060},
                   {10, 0, 2060, 2060}, {6, 1, 5456, 5448},  {6, 2, 5450, 5442},  {7, 0, 2592, 2588},
                   {8, 0, 4916, 4892},  {9, 0, 5456, 5432},  {11, 0, 6240, 6148}, {12, 0, 6732, 6720},
                   {14, 0, 6732, 6720}, {13, 0, 5586, 5494}, {1, 0, 6304, 6304},  {2, 0, 6304, 6304},
                   {15, 0, 6304, 6300}, {0, 0, 2060, 2060},  {16, 0, 2060, 2060}};
    for (const auto& c : bottoms) {
        CRecordDriver hw;
        hw.fSensorType = c.fType;
        hw.SetConnectionMode(c.fMode);
        // The same top serves both checks: the trimmed bottom is measured from the full window's
        // top, not from the trimmed one. Type 7 thus ends at top + 2592 or top + 2588.
        const int32_t top = CSensorArea::GetWindowTop(c.fType, true);
        EXPECT_EQ(hw.GetWindowBottom(true), top + c.fFull) << c.fType << " mode " << c.fMode;
        EXPECT_EQ(hw.GetWindowBottom(false), top + c.fTrimmed) << c.fType << " mode " << c.fMode;
    }
}

// Runs the change from a base object to a driver and on to a second driver, deleting each
// predecessor. The mutex must exist exactly once throughout and disappear with the last owner.
TEST(CameraHW, TakeoverKeepsTheOwnedParts)
{
    // Reset here so the counts below do not depend on what ran before.
    gLiveMutexes = 0;
    auto* base = new CCameraHW;
    // The driver becomes the owner of the mutex, so the test never deletes it.
    base->SetHWMutex(new CCountingMutex);
    EXPECT_EQ(gLiveMutexes, 1);
    base->SetHWMutex(new CCountingMutex);   // the previous one is deleted
    EXPECT_EQ(gLiveMutexes, 1);
    base->SetTimeSource(&ManualClock);
    CXMutex* mutex = base->GetHWMutex();
    CCaptureTimingLog* log = base->GetTimingLog();
    ASSERT_NE(log, nullptr);
    // An entry made before the takeover proves later that the log itself moved on with its content
    // and was not created anew.
    log->AddEntry(1, 5);

    auto* driver = new CRecordDriver(*base);
    // If the predecessor still owned the mutex, this would destroy it and the count would fall to
    // 0 while the new driver held a dangling pointer.
    delete base;
    EXPECT_EQ(gLiveMutexes, 1);
    EXPECT_STREQ(driver->GetDeviceId(), "Qlm");
    EXPECT_FALSE(driver->IsBaseDriver());
    EXPECT_EQ(driver->GetHWMutex(), mutex);
    EXPECT_EQ(driver->GetTimingLog(), log);
    EXPECT_EQ(driver->GetTimeSource(), &ManualClock);
    EXPECT_EQ(log->FindEntry(5), 0);

    // A second generation takes over from the first.
    auto* next = new CRecordDriver(static_cast<CCameraHW&>(*driver));
    delete driver;
    EXPECT_EQ(next->GetHWMutex(), mutex);
    delete next;
    EXPECT_EQ(gLiveMutexes, 0);
}

// Service keywords in a support file switch options on, and a driver can still refuse one of them
// through its own flag.
TEST(CameraHW, ServiceKeywordsAndTheDriversVeto)
{
    // The factory and the folder stay alive for the whole test, and the file is written before the
    // driver is asked for any option.
    CInstalledStreamFactory factory;
    CTemporarySupportFolder folder;
    // The stream is a temporary, so the file is closed and complete at the end of this statement.
    // Binary mode keeps each line end a single byte on every platform.
    std::ofstream(folder.Path() + "/Calibration.txt", std::ios::binary)
        << "FULLRAWCORRECTION\nDUMPBACKDATA 1\nCASTSHOT 12a3\n";
    CRecordDriver hw;
    EXPECT_TRUE(hw.UseFullRawCorrection());
    EXPECT_TRUE(hw.DumpBackData());
    // This keyword is not in the file, so the option stays off.
    EXPECT_FALSE(hw.NoFirmwareUpdate());
    // The number is made of the digits alone: the letter in 12a3 is skipped and does not end it,
    // which gives 123 and not 12.
    EXPECT_EQ(hw.CastShotNumber(), 123);
    // The keyword is still in the file, so the false that follows comes from the driver's flag,
    // which wins over it.
    hw.ForbidFullCorrection();
    EXPECT_FALSE(hw.UseFullRawCorrection());
}
