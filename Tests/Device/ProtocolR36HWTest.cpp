// The second-generation driver against a simulated second-generation back on the virtual clock:
// its identity answers, the CCD readout options and host captures as the capture page receives
// them, the back information and the EEPROM set-up, image reads that learn the picture's final
// size while it arrives, log data, and live-video windows around the stitch row against an
// independent model.
#include "DriverTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesAux.h"
#include "UModePagesCapture.h"
#include "UProtocolR36HW.h"
#include "USensorArea.h"
#include "USimPagesAux.h"
#include "USimPagesCapture.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimSecondGeneration.h"
#include "USimSlots.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Makes inherited members of the driver public, so a test can set up a state directly and look at
// the result. Attach() stands in for the identification of a device; PutEntry() stands in for the
// table entries that the driver would otherwise build from the back's slot records.
class CR36Driver : public CProtocolR36HW {
public:
    using CProtocolR36HW::CProtocolR36HW;
    using CProtocolR36HW::fBackInfo;
    using CProtocolR36HW::fBody;
    using CProtocolR36HW::fBodyStatus;
    using CProtocolR36HW::fCaptureRecord;
    using CProtocolR36HW::fDataSource;
    using CProtocolR36HW::fEEPROMWritePending;
    using CProtocolR36HW::fLastRemotePoll;
    using CProtocolR36HW::fReadTrace;
    using CProtocolR36HW::fReadoutMode;
    using CProtocolR36HW::fRemotePolling;
    using CProtocolR36HW::fStorage;

    // Sets the fields that mark a device as connected and identified, with no command sent to the
    // back. The sensor type and revision have to agree with the simulated back's configuration,
    // since the driver decides by these copies; sR36Scene passes the same two numbers to both.
    void Attach(int32_t sensorType, uint32_t revision)
    {
        fConnectionMode = 1;
        fDeviceType = 3;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = sensorType;
    }
    void SetDeviceType(int32_t type) { fDeviceType = type; }
    void SetInquiry(uint8_t byte38, uint8_t b43, uint8_t b44, uint8_t b45)
    {
        fInquiryData[38] = byte38;
        fInquiryData[43] = b43;
        fInquiryData[44] = b44;
        fInquiryData[45] = b45;
    }
    // Replaces the revision that Attach() stored, so later calls in the same test see the new one.
    void SetDeviceValues(uint32_t value19Revision, uint32_t value26)
    {
        fDeviceInfo.fFirmwareRevision = value19Revision;
        fDeviceInfo.fValue26 = value26;
    }
    // A slot table entry at `position`.
    void PutEntry(int32_t position, int32_t slot, uint32_t id, uint32_t total, uint32_t current, bool finished,
                  bool done = true)
    {
        // A finished picture has its final size; a done one has state 2 in its record. The two are
        // separate, so a test can put in a picture that may be read (done) while it is still
        // growing (not finished).
        sSlotRecord record;
        record.fState = done ? 2 : 1;
        record.fTotalSize = total;
        record.fCurrentSize = current;
        record.fImageId = id;
        record.fFinished = finished;
        // The entry, its exposure time and the newest id change under one hold of the mutex, so
        // code that takes the same mutex does not see one without the others.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        InsertSlotEntry(position, slot, record);
        fSlots.fEntries[position].fExposureTime = 0;
        // The newest id moves up only: putting in id 5 after id 9 leaves it at 9.
        fSlots.fNewestId = std::max(fSlots.fNewestId, int32_t(id));
    }
};

// The configuration of a back that speaks the second generation's protocol and serves no system
// status page.
sSimBackConfig SecondGeneration(int32_t sensorType, uint16_t revision)
{
    sSimBackConfig config;
    config.fGeneration = eSimGeneration::kR36;
    config.fSensorType = sensorType;
    config.fFirmwareRevision = revision;
    config.fSystemStatusPage = false;
    return config;
}

// The driver, its camera and the simulated back joined together. The constructor configures the
// back, installs the driver and then attaches it with the same sensor type and revision, so both
// sides agree from the start.
struct sR36Scene {
    explicit sR36Scene(int32_t sensorType = 8, uint16_t revision = 200) : fSim(SecondGeneration(sensorType, revision))
    {
        fDriver = InstallDriver<CR36Driver>(fCamera, fHw);
        fDriver->Attach(sensorType, revision);
        fSim.Clock().Advance(1000);
    }
    CSimBack& Back() { return fSim.Back(); }
    CSimSecondGeneration& Second() { return *fSim.Back().SecondGeneration(); }
    sSimEEPROM& EEPROM() { return SimAux(Back()).fEEPROM; }
    // Returns a copy, so call it again after each command; EEPROM() above returns a reference that
    // follows the back's state.
    sSimCaptureSettings Capture() { return SimCaptureSettings(Back()); }
    // The picture of `bytes` bytes in `slot`, current on the back and entry 0 of the table.
    std::vector<uint8_t> PutPicture(uint32_t slot, uint32_t bytes, uint32_t id = 7)
    {
        std::vector<uint8_t> picture(bytes);
        // i * 29 alone repeats after 256 bytes. Adding i >> 9 raises the pattern by one for each
        // 512 bytes, so byte 0 is 0 and byte 512 is 1, and data read from a wrong block does not
        // compare equal.
        for (uint32_t i = 0; i < bytes; ++i)
            picture[i] = uint8_t(i * 29 + (i >> 9));
        Back().Reads().SetPicture(slot, picture);
        // The slots below the wanted one exist but are empty, so the picture's slot number is its
        // index in the list.
        std::vector<sSimSlot> slots(slot + 1, sSimSlot{0, 0, 0, 0, 0, 0});
        slots[slot] = sSimSlot{2, bytes, bytes, id, 0, CSimSlots::kFinishedFlag};
        Back().Slots().SetSlots(slots);
        // The driver's table has to name the same slot, id and sizes as the back. The slot command
        // then makes the picture current, and the capture record with data source 1 tells
        // ReadData() that it reads a picture of known size.
        fDriver->PutEntry(0, int32_t(slot), id, bytes, bytes, true);
        EXPECT_EQ(fDriver->SendSlotCommand(true, int32_t(slot)), 0);
        fDriver->fCaptureRecord.fDataLength = bytes;
        fDriver->fDataSource = 1;
        return picture;
    }

    // Members are built in this order and destroyed in reverse: the debug manager and the
    // preferences are there before the back, the transport and the camera, and outlive them.
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CR36Driver* fDriver = nullptr;
};

// Runs the model on one case a line; its answer lines.
std::vector<std::string> RunModel(const char* mode, const std::vector<std::string>& cases)
{
    // The process id is in the name so that test processes running side by side do not overwrite
    // each other's cases.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("r36-cases-" + std::to_string(getpid()) + ".txt");
    {
        // The block around the stream matters: leaving it closes the file, so the model finds all
        // lines written when it starts.
        std::ofstream out(file);
        for (const std::string& line : cases)
            out << line << '\n';
    }
    const sCommandResult result =
        RunCommand(std::string(kSystemPython) + " '" ZR_R36_MODEL "' " + mode + " '" + file.string() + "'");
    std::filesystem::remove(file);
    EXPECT_EQ(result.fStatus, 0) << result.fOutput;
    std::vector<std::string> lines;
    std::istringstream in(result.fOutput);
    // Empty lines are dropped so that answer i belongs to case i. The callers compare the counts
    // before they index.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity answers.

TEST(ProtocolR36HW, IdentityAnswersBySensorType)
{
    sR36Scene scene;
    CR36Driver& d = *scene.fDriver;
    EXPECT_STREQ(std::string(d.GetDeviceId(), 3).c_str(), "R36");
    // Types 12 and 14 share a factor and are the two without a preview stream; type 15 is the one
    // in family 6. The type is changed in the driver's back information alone, which is where
    // these answers come from.
    const struct {
        int32_t fType;
        double fFactor;
        int32_t fFamily;
        bool fPreviewStream;
    } cases[] = {{8, 0.553, 5, true},  {9, 0.556, 5, true},  {10, 1.0, 5, true},
                 {11, 0.7, 5, true},   {12, 0.6676737160120846, 5, false},
                 {13, 0.7, 5, true},   {14, 0.6676737160120846, 5, false},
                 {15, 1.0, 6, true},   {7, 1.0, 5, true}};
    for (const auto& c : cases) {
        d.fBackInfo.fSensorType = c.fType;
        EXPECT_DOUBLE_EQ(d.GetSensorTypeFactor(), c.fFactor) << c.fType;
        EXPECT_EQ(d.GetSensorFamily(), c.fFamily) << c.fType;
        EXPECT_EQ(d.SupportsPreviewStream(), c.fPreviewStream) << c.fType;
    }
    EXPECT_FALSE(d.CheckBackTypeClass(17));

    // The link speed from INQUIRY byte 38, the revision code from bytes 43-45.
    d.SetInquiry(0x04, 0, 0, 0);
    EXPECT_EQ(d.GetLinkSpeed(), 400);
    d.SetInquiry(0x0E, 0x83, 0x13, 6);
    EXPECT_EQ(d.GetLinkSpeed(), 12800);
    // With bytes 43 to 45 filled, the code comes from the INQUIRY data: here it is byte 45.
    EXPECT_EQ(d.GetInquiryCode(false), 6);
    // With bytes 43 to 45 at zero, the code is guessed from the sensor type, the two device values
    // and the flag. For type 11 revision 361 gives 7 and 360 gives -1; the other rows show that
    // another sensor type or a false flag gives -1 as well.
    const struct {
        int32_t fType;
        uint32_t fValue19, fValue26;
        bool fFlag;
        int32_t fCode;
    } guesses[] = {{11, 361, 34, true, 7}, {13, 400, 33, true, -1}, {11, 360, 34, true, -1},
                   {12, 400, 40, true, -1}, {11, 400, 40, false, -1}};
    for (const auto& g : guesses) {
        d.SetInquiry(0x04, 0, 0, 0);
        d.fBackInfo.fSensorType = g.fType;
        d.SetDeviceValues(g.fValue19, g.fValue26);
        EXPECT_EQ(d.GetInquiryCode(g.fFlag), g.fCode) << g.fType << " " << g.fValue19 << " " << g.fValue26;
    }
}

TEST(ProtocolR36HW, LiveVideoSupportAndAlternateSensorType)
{
    sR36Scene scene(12);
    CR36Driver& d = *scene.fDriver;
    // Live video needs both a suitable body type and a capability of 1. Each is spoilt on its own
    // below while the other stays good, and each time the answer drops to 0.
    d.fBodyStatus.SetType(143);
    d.fBody.fLvCap = 1;
    EXPECT_EQ(d.GetLiveVideoSupport(), 2);
    d.fBody.fLvCap = 2;
    EXPECT_EQ(d.GetLiveVideoSupport(), 0);
    d.fBody.fLvCap = 1;
    d.fBodyStatus.SetType(250);
    EXPECT_EQ(d.GetLiveVideoSupport(), 0);

    // The alternate type turns 12 into 14 and back. The driver has to remember that it made the
    // change, because a back whose own type is 14 looks the same afterwards.
    EXPECT_EQ(d.SetAlternateSensorType(true), 0);
    EXPECT_EQ(d.GetSensorType(), 14);
    EXPECT_EQ(d.SetAlternateSensorType(false), 0);
    EXPECT_EQ(d.GetSensorType(), 12);
    // Cleared without having been set: a type 14 stays.
    d.fBackInfo.fSensorType = 14;
    EXPECT_EQ(d.SetAlternateSensorType(false), 0);
    EXPECT_EQ(d.GetSensorType(), 14);
}

// ---------------------------------------------------------------------------------------------
// Readout options and host captures.

TEST(ProtocolR36HW, VerticalClockScaleTableAndModel)
{
    sR36Scene scene(12);
    CR36Driver& d = *scene.fDriver;
    // The scale is kept as a fraction, numerator in the high byte and denominator in the low byte:
    // 1.5 is 3/2, so 0x0302. The smallest ratio two such bytes can express is 1/255, about 0.0039,
    // and 0.001 is refused. A ratio of 1 is stored as 0, not as 0x0101.
    EXPECT_EQ(d.SetVerticalClockScale(1.5), 0);
    EXPECT_EQ(d.GetVerticalClockScale(), 0x0302);
    EXPECT_EQ(scene.Capture().fVerticalClockScale, 0x0302u);
    EXPECT_EQ(d.SetVerticalClockScale(0.001), -4);
    EXPECT_EQ(scene.Capture().fVerticalClockScale, 0x0302u) << "nothing written";
    EXPECT_EQ(d.SetVerticalClockScale(1.0), 0);
    EXPECT_EQ(d.GetVerticalClockScale(), 0);
    EXPECT_EQ(scene.Capture().fVerticalClockScale, 0u);

    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is needed for the model";
    // Values around the limits: zero and below, very small ratios, thirds that no double holds
    // exactly, neighbours of 1, and both sides of 254.5.
    std::vector<double> ratios = {-1.0, 0.0, 0.00196, 0.002, 0.5, 0.75, 1.0 / 3, 2.0 / 3, 0.999, 1.001, 3.14159,
                                  17.2, 200.0, 254.0, 254.49, 254.5, 300.0};
    // The squares spread the ratios from 0.0173 to 249.12, close together where they are small and
    // wide apart where they are large.
    for (int i = 1; i <= 120; ++i)
        ratios.push_back(0.0173 * i * i);
    std::vector<std::string> cases;
    std::vector<int32_t> driver;
    for (double r : ratios) {
        char line[64];
        // Seventeen significant digits bring back the same double in the model, so both sides
        // start from an identical ratio.
        snprintf(line, sizeof line, "%.17g", r);
        cases.push_back(line);
        const int32_t result = d.SetVerticalClockScale(r);
        // Error codes are negative and fractions are not, so one number a case can hold either and
        // be compared with the model's.
        driver.push_back(result == 0 ? int32_t(d.GetVerticalClockScale()) : result);
    }
    const std::vector<std::string> model = RunModel("fraction", cases);
    ASSERT_EQ(model.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(driver[i], std::stoi(model[i])) << "ratio " << cases[i];
}

TEST(ProtocolR36HW, ReadoutOptionsNeedTheirSensorAndField)
{
    // Readout mode: the two clamps, and refusals.
    {
        sR36Scene scene(12);
        CR36Driver& d = *scene.fDriver;
        // The back receives the low byte, the driver keeps the whole mode. With 0x2000 set the low
        // byte is held to 12: 0x2020 asks for 32 and becomes 0x200C. Without a high bit it is held
        // to 175: 0x00B5 is 181 and becomes 0x00AF. With 0x8000 set, 181 passes unchanged.
        const struct {
            int32_t fMode;
            uint32_t fStored;
            int32_t fKept;
        } cases[] = {{0x2020, 12, 0x200C}, {0x00B5, 175, 0x00AF}, {0x200B, 11, 0x200B}, {0x80B5, 0xB5, 0x80B5},
                     {0x00A5, 0xA5, 0x00A5}};
        for (const auto& c : cases) {
            EXPECT_EQ(d.SetReadoutMode(c.fMode), 0) << c.fMode;
            EXPECT_EQ(scene.Capture().fReadoutMode, c.fStored) << c.fMode;
            EXPECT_EQ(d.GetReadoutMode(), c.fKept) << c.fMode;
        }
        EXPECT_EQ(d.SetHorizontalClockScale(3), 0);
        EXPECT_EQ(scene.Capture().fHorizontalClockScale, 3u);
        EXPECT_EQ(d.SetHorizontalClockScale(7), -3);
        EXPECT_EQ(d.SetFlushMode(2), 0);
        EXPECT_EQ(scene.Capture().fFlushMode, 2u);
        EXPECT_EQ(d.GetFlushMode(), 2);
        EXPECT_EQ(d.SetFlushMode(4), -4) << "not a supported flush mode";
        EXPECT_EQ(d.GetFlushMode(), 4) << "kept whatever the back said";
    }
    // Other sensor types have no readout mode or horizontal scale; a short capture page has no
    // readout mode and no vertical scale.
    {
        sR36Scene scene(8);
        EXPECT_EQ(scene.fDriver->SetReadoutMode(0x20), -3);
        EXPECT_EQ(scene.fDriver->SetHorizontalClockScale(2), -3);
    }
    {
        sR36Scene scene(12, 120);
        EXPECT_EQ(scene.fDriver->SetReadoutMode(0x20), -3);
        EXPECT_EQ(scene.fDriver->SetVerticalClockScale(1.5), -3);
    }
}

TEST(ProtocolR36HW, HostCaptureWritesShotKindOutputAndReadoutSettings)
{
    // The shot kind depends on the number of shots and the sign of the interval: 16 shots give 4
    // with a negative interval but 7 with 0 or 500. Type 8 selects output 16 where the other types
    // get 0x60, and types 13 and 7 skip the vertical shift.
    const struct {
        int32_t fSensor, fType, fShots, fInterval;
        uint32_t fShotKind, fOutput, fMode, fSkipVShift;
    } cases[] = {
        {8, 1, 16, -1, 4, 0x60, 1, 0},   {8, 1, 16, 0, 7, 0x60, 1, 0},   {8, 1, 16, 500, 7, 0x60, 1, 0},
        {8, 1, 6, -1, 8, 0x60, 1, 0},    {8, 1, 4, 10, 6, 0x60, 1, 0},   {8, 0, 1, 0, 2, 0x60, 0, 0},
        {8, 13, 1, 0, 1, 0x60, 2, 1},    {8, 4, 1, 0, 1, 0x60, 0x8001, 0}, {8, 8, 1, 0, 1, 16, 0, 0},
        {8, 14, 1, 0, 1, 0x60, 3, 0},    {8, 7, 1, 0, 1, 0x60, 0, 1},
    };
    for (const auto& c : cases) {
        // A new scene for each case, so a setting left by the case before cannot make a check
        // pass.
        sR36Scene scene(c.fSensor);
        SCOPED_TRACE(testing::Message() << "type " << c.fType << " shots " << c.fShots << " interval " << c.fInterval);
        sSimCaptureReport report = SimCaptureReport(scene.Back());
        // A selected output has to be among the bits the back reports. 0x70 contains both outputs
        // the table expects: 0x60 and 16.
        report.fSupportedOutputs = 0x70;
        SetSimCaptureReport(scene.Back(), report);
        ASSERT_EQ(scene.fDriver->TakePicture(c.fType, 33, 5, c.fShots, c.fInterval, true), 0);
        const sSimCaptureSettings s = scene.Capture();
        EXPECT_EQ(s.fShotKind, c.fShotKind);
        EXPECT_EQ(s.fSelectedOutput, c.fOutput);
        EXPECT_EQ(s.fCaptureMode, c.fMode);
        EXPECT_EQ(s.fSkipVerticalShift, c.fSkipVShift);
        // The shot parameter 5 reaches the page only for a series and the host value 33 only for
        // type 0; otherwise the fields are written as 0.
        EXPECT_EQ(s.fShotParameter, c.fShots > 1 ? 5u : 0u);
        EXPECT_EQ(s.fHostValue, c.fType == 0 ? 33u : 0u);
        // A partial read is ruled out when the interval is zero or more and there are at least
        // four shots: 4 shots at interval 10 are not partial, 16 shots at -1 are.
        EXPECT_EQ(scene.fDriver->IsPartialRead(), c.fInterval < 0 || c.fShots < 4);
        EXPECT_EQ(scene.fDriver->GetDataSource(), 1);
    }
    // The kept readout options reach the capture page; a sensor with its own output selection.
    sR36Scene scene(12);
    CR36Driver& d = *scene.fDriver;
    ASSERT_EQ(d.SetVerticalClockScale(0.75), 0);
    ASSERT_EQ(d.SetReadoutMode(0x2020), 0);
    ASSERT_EQ(d.SetFlushMode(2), 0);
    sSimCaptureReport report = SimCaptureReport(scene.Back());
    report.fSupportedOutputs = 0x78;
    SetSimCaptureReport(scene.Back(), report);
    ASSERT_EQ(d.TakePicture(1, 0, 0, 1, 0, true), 0);
    const sSimCaptureSettings s = scene.Capture();
    // 0.75 is stored as 3/4, and the readout mode 0x2020 arrives as its clamped low byte, 12. The
    // horizontal scale is 5 although this test did not set one.
    EXPECT_EQ(s.fVerticalClockScale, 0x0304u);
    EXPECT_EQ(s.fHorizontalClockScale, 5u);
    EXPECT_EQ(s.fReadoutMode, 12u);
    EXPECT_EQ(s.fFlushMode, 2u);
    EXPECT_EQ(s.fSelectedOutput, 8u);
    EXPECT_EQ(d.GetReadoutMarkers(), 0u);
    // An output the back does not have: left as it was, the capture goes on.
    report.fSupportedOutputs = 0x70;
    SetSimCaptureReport(scene.Back(), report);
    // Sensor type 9 asks for an output outside 0x70, so the page keeps the 8 which the capture
    // before it selected.
    d.fBackInfo.fSensorType = 9;
    EXPECT_EQ(d.TakePicture(1, 0, 0, 1, 0, true), 0);
    EXPECT_EQ(scene.Capture().fSelectedOutput, 8u);
}

TEST(ProtocolR36HW, RemoteCaptureWithoutAPictureFails)
{
    sR36Scene scene;
    // Type 5 takes over a picture the camera made instead of exposing one. With no slot filled
    // there is nothing to take, so the call fails and the back counts no host exposure.
    EXPECT_EQ(scene.fDriver->TakePicture(5, 0, 0, 1, 0, false), -2);
    EXPECT_EQ(scene.Back().Slots().HostExposures(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Back information and EEPROM.

TEST(ProtocolR36HW, BackInformationForcesRowsOfTheLargeSensors)
{
    // For sensor types 9 and 11 to 14 the driver puts in its own number of rows and orientation 0;
    // types 8 and 15 keep what the EEPROM says. Each EEPROM holds the same shift entry, yet
    // whether the shift counts as present differs from case to case.
    const struct {
        int32_t fSensor;
        uint8_t fBackType;
        uint16_t fRows;
        uint8_t fOrientation;
        bool fShift;
    } cases[] = {{9, 17, 7680, 0, true},  {11, 24, 8704, 0, true}, {12, 5, 9216, 0, false},
                 {14, 52, 9216, 0, true}, {13, 3, 7936, 0, false}, {8, 17, 5000, 1, true},
                 {15, 12, 5000, 1, false}};
    for (const auto& c : cases) {
        sR36Scene scene(c.fSensor);
        sSimEEPROM& e = scene.EEPROM();
        e.fSensorType = uint8_t(c.fSensor);
        e.fBackType = c.fBackType;
        // 5000 is none of the forced row counts, so seeing it in the result proves that the number
        // came from the EEPROM.
        e.fSensorRows = 5000;
        e.fShift[0].fX = 9;
        // Not programmed as the first generation counts it: no defaults here.
        e.fBackFlags = 0xFFFF;
        ASSERT_EQ(scene.fDriver->ReadBackInfo(), 0) << c.fSensor;
        const sQlmBackInfo& info = scene.fDriver->fBackInfo;
        EXPECT_EQ(info.fSensorRows, c.fRows) << c.fSensor;
        EXPECT_EQ(info.fOrientation, c.fOrientation) << c.fSensor;
        EXPECT_EQ(info.fShift.fPresent != 0, c.fShift) << c.fSensor;
        EXPECT_EQ(info.fBackProductCode, c.fBackType);
        EXPECT_EQ(info.fBackFlags, 0xFFFF);
        EXPECT_EQ(scene.fDriver->fEEPROMWritePending, 0);
    }
    sR36Scene scene;
    // A check condition on page 0x24 makes the back information unreadable. The call has to return
    // -1 and also mark the information invalid, so that values from Attach() are not taken for the
    // back's.
    scene.Back().Faults().Add(sSimFault{-1, 0x24, -1, 0, eSimFaultKind::kCheckCondition, 3, 0x11, 0, -1});
    EXPECT_EQ(scene.fDriver->ReadBackInfo(), -1);
    EXPECT_EQ(scene.fDriver->fBackInfo.fValid, 0);
}

TEST(ProtocolR36HW, EEPROMSetUpWritesNameDimensionsAndClosingValue)
{
    sR36Scene scene(11);
    CR36Driver& d = *scene.fDriver;
    d.fBackInfo.fBackSerial = 4321;
    d.fBackInfo.fGainWords[1] = 300;
    // The EEPROM already holds the sensor and back type that are about to be written. That is what
    // makes this first write one without a restart; the second write below changes the sensor type
    // from 11 to 13.
    scene.EEPROM().fSensorType = 11;
    scene.EEPROM().fBackType = 24;
    ASSERT_EQ(d.WriteBackEEPROM(nullptr, 24, 11, 3, nullptr, 1, nullptr, nullptr, 0x1234), 0);
    const sSimEEPROM& e = scene.EEPROM();
    EXPECT_EQ(e.fSensorRows, 8704);
    EXPECT_EQ(e.fSecondDimension, 6272);
    // The driver's gain word 0 goes to A and word 1 to B, so the 300 set above appears in B.
    EXPECT_EQ(e.fGainWordA, 200);
    EXPECT_EQ(e.fGainWordB, 300);
    EXPECT_EQ(e.fBackSetting, 0x1234);
    EXPECT_EQ(e.fSensorVariant, 3);
    EXPECT_EQ(scene.Back().BackSerial(), 4321u) << "the digits of the serial name";
    EXPECT_TRUE(scene.Back().ResetCodes().empty()) << "nothing changed: no restart";
    EXPECT_TRUE(d.TakeEEPROMChanged());

    // A negative closing value leaves bytes 150-151; a changed sensor type restarts the back.
    ASSERT_EQ(d.WriteBackEEPROM(nullptr, 24, 13, 0, nullptr, 0, nullptr, nullptr, 0x8000), 0);
    // 0x8000 has the sign bit of a 16-bit number set and so counts as negative: the 0x1234 of the
    // first write stays.
    EXPECT_EQ(scene.EEPROM().fBackSetting, 0x1234);
    EXPECT_EQ(scene.EEPROM().fSensorRows, 7936) << "dimensions also without the reset flag";
    EXPECT_EQ(scene.Back().ResetCodes().size(), 1u);

    // The back setting alone.
    ASSERT_EQ(d.WriteBackSetting(77), 0);
    EXPECT_EQ(scene.EEPROM().fBackSetting, 77);
}

TEST(ProtocolR36HW, EEPROMThatCannotBeReadIsReportedAndStaysPending)
{
    // Once the identity page is written the EEPROM cannot be read: the failure is reported, the
    // write stays pending and the back is not restarted.
    sR36Scene scene(8);
    CR36Driver& d = *scene.fDriver;
    // Set by hand as if an earlier write had not been completed. Both failures below have to leave
    // it at 1, and the success at the end has to clear it.
    d.fEEPROMWritePending = 1;
    scene.Back().Faults().Add(sSimFault{-1, -1, -1, 0, eSimFaultKind::kEEPROMUnreadableAfterDeviceID2, 0, 0, 0, -1});
    EXPECT_EQ(d.WriteBackEEPROM(nullptr, 2, 8, 0, nullptr, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(d.fEEPROMWritePending, 1);
    EXPECT_TRUE(scene.Back().ResetCodes().empty());
    // The faults stay in force until they are cleared; without this, the next case would meet the
    // first fault and not its own.
    scene.Back().Faults().Clear();

    // A refused EEPROM write: its failure, still pending, no restart.
    scene.Back().Faults().Add(sSimFault{-1, -1, -1, 0, eSimFaultKind::kEEPROMWriteFails, 0, 0, 0, -1});
    EXPECT_LT(d.WriteBackEEPROM(nullptr, 2, 8, 0, nullptr, 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(d.fEEPROMWritePending, 1);
    EXPECT_TRUE(scene.Back().ResetCodes().empty());
    scene.Back().Faults().Clear();

    // Written: no longer pending, and the pending write restarts the back.
    EXPECT_EQ(d.WriteBackEEPROM(nullptr, 2, 8, 0, nullptr, 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(d.fEEPROMWritePending, 0);
    EXPECT_EQ(scene.Back().ResetCodes().size(), 1u);
}

TEST(ProtocolR36HW, SerialNumberAndGainSettings)
{
    sR36Scene scene;
    CR36Driver& d = *scene.fDriver;
    // Leading letters are skipped and the number ends at the first character that is not a digit,
    // so "12x34" gives 12. No digits give 0. The fourteen nines come out as 999999999, which still
    // fits the int32_t that GetBackSerial() returns.
    const struct {
        const char* fText;
        uint32_t fSerial;
    } cases[] = {{"CF00012345", 12345}, {"abc", 0}, {"12x34", 12}, {"99999999999999", 999999999}};
    for (const auto& c : cases) {
        EXPECT_EQ(d.WriteSerialNumber(c.fText, nullptr), 0) << c.fText;
        EXPECT_EQ(scene.Back().BackSerial(), c.fSerial) << c.fText;
        EXPECT_EQ(d.GetBackSerial(), int32_t(c.fSerial));
    }
    sUnitName name;
    // Eight letters are copied without a closing zero: the name has a fixed length and is not a C
    // string.
    std::memcpy(name.fName, "UNITNAME", 8);
    name.fWord = 'Z';
    EXPECT_EQ(d.WriteSerialNumber("7", &name), 0);
    EXPECT_EQ(scene.Back().Identification().substr(0, 8), "UNITNAME");

    // This generation's ADC path is the base's, which refuses: the words go into the EEPROM.
    EXPECT_EQ(d.WriteGainSettings(321, 123), 0);
    // The arguments cross over: the first, 321, ends in word B and fGainWords[1], the second, 123,
    // in word A and fGainWords[0].
    EXPECT_EQ(scene.EEPROM().fGainWordA, 123);
    EXPECT_EQ(scene.EEPROM().fGainWordB, 321);
    EXPECT_EQ(d.fBackInfo.fGainWords[0], 123);
    EXPECT_EQ(d.fBackInfo.fGainWords[1], 321);
}

// ---------------------------------------------------------------------------------------------
// Data.

TEST(ProtocolR36HW, KnownSizeLastBlockSyncReleasesAsyncDoesNot)
{
    for (bool async : {false, true}) {
        sR36Scene scene;
        scene.PutPicture(1, 4096);
        // Empties the log so that the entries taken after the read belong to that read alone.
        TakeLogEntries();
        std::vector<uint8_t> buffer(8192);
        int32_t length = 4096;
        bool last = false;
        const int32_t result = scene.fDriver->ReadData(buffer.data(), &length, true, &last, async, false);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(last) << async;
        EXPECT_TRUE(LogHas(log, "ReadData() lastBlock1 ")) << async;
        EXPECT_EQ(length, 4096);
        // An asynchronous read returns 1 while its data are still on the way. The last flag is
        // already set, but the slot must stay: releasing it now could take the picture away under
        // the running transfer.
        if (async) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(scene.Back().Slots().Released(), 0u);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(scene.Back().Slots().Released(), 1u);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4096), scene.Back().Reads().Picture(1));
        }
    }
}

// A read of no bytes without a buffer and with the last flag set ends the picture before any of
// it was read: its slot is freed. Bytes asked for without a buffer are refused.
TEST(ProtocolR36HW, AReadOfNoBytesWithTheLastFlagEndsThePicture)
{
    sR36Scene scene;
    scene.PutPicture(1, 4096);
    int32_t length = 512;
    // The last flag is read as well as written: true on entry says that the caller is finished.
    // The first call still fails, because 512 bytes without a buffer are an error whatever the
    // flag says, and the slot is kept.
    bool last = true;
    EXPECT_EQ(scene.fDriver->ReadData(nullptr, &length, false, &last, false, false), -2);
    EXPECT_EQ(scene.Back().Slots().Released(), 0u);
    length = 0;
    EXPECT_EQ(scene.fDriver->ReadData(nullptr, &length, false, &last, false, false), 0);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(last);
    EXPECT_EQ(scene.Back().Slots().Released(), 1u);
}

TEST(ProtocolR36HW, PictureLearntWhileReadArrivesWhole)
{
    sR36Scene scene;
    const uint32_t size = 40000;
    std::vector<uint8_t> picture(size);
    for (uint32_t i = 0; i < size; ++i)
        picture[i] = uint8_t(i * 13 + (i >> 10));
    // The slot list comes first, then the growing picture goes into slot 2 of it. In the other
    // order SetSlots() would overwrite the picture's record.
    std::vector<sSimSlot> slots(3, sSimSlot{0, 0, 0, 0, 0, 0});
    scene.Back().Slots().SetSlots(slots);
    scene.Second().SetGrowingPicture(2, 11, picture, 8192, 30);
    scene.fDriver->PutEntry(0, 2, 11, size, 8192, false, false);
    ASSERT_EQ(scene.fDriver->SendSlotCommand(true, 2), 0);
    // A data length of 0 means that the size is not known yet. The driver has to find it from the
    // slot's record while it reads, and the check after the loop shows that it did.
    scene.fDriver->fCaptureRecord.fDataLength = 0;
    scene.fDriver->fDataSource = 1;

    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(16384);
    bool last = false;
    bool first = true;
    // The limit on the rounds turns a driver that never reports the last block into a failed test
    // instead of an endless loop.
    for (int round = 0; round < 200 && !last; ++round) {
        // Set again in each round, because ReadData() replaces the wanted length with the
        // delivered one.
        int32_t length = 16384;
        ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, first, &last, false, false), 0) << round;
        first = false;
        received.insert(received.end(), buffer.begin(), buffer.begin() + std::min<int32_t>(length, 16384));
        scene.fSim.Clock().Advance(10);
    }
    EXPECT_TRUE(last);
    EXPECT_EQ(scene.fDriver->fCaptureRecord.fDataLength, size) << "the size was learnt";
    ASSERT_GE(received.size(), size);
    // The last read may run past the picture's end to fill a block, so the surplus is cut off
    // before the comparison.
    received.resize(size);
    EXPECT_EQ(received, picture);
    EXPECT_EQ(scene.Back().Slots().Released(), 1u);
    char status[CProtocolR36HW::kTextSize];
    ASSERT_TRUE(scene.fDriver->GetReadStatusText(status, sizeof status));
    EXPECT_NE(std::string(status).find("ReadData("), std::string::npos);
}

// A picture the back hands over before its size is final is read as the back stores it, however
// slowly, while its stored size grows within the 40 s the back is given after 0xE1 (here every
// 39 s, for longer than that wait in all). Once it has not grown for that long the read fails with
// a line in the log, and the picture stays in its slot on the back.
TEST(ProtocolR36HW, APictureReadBeforeItsSizeIsFinalFailsOnlyWhenItsStoringStops)
{
    for (bool stops : {false, true}) {
        SCOPED_TRACE(stops);
        sR36Scene scene;
        const uint32_t size = 20000;
        std::vector<uint8_t> picture(size);
        for (uint32_t i = 0; i < size; ++i)
            picture[i] = uint8_t(i * 17 + (i >> 9));
        scene.Back().Reads().SetPicture(1, picture);
        scene.Back().Slots().SetSlots(std::vector<sSimSlot>(2, sSimSlot{0, 0, 0, 0, 0, 0}));
        // Writes the slot's record with a new stored size. The finished flag appears only when all
        // bytes are stored; until then the driver has to take the size as not final.
        const auto store = [&scene](uint32_t bytes) {
            const uint8_t flags = bytes == size ? CSimSlots::kFinishedFlag : 0;
            scene.Back().Slots().UpdateSlot(1, sSimSlot{2u, size, bytes, 7, 0, flags});
        };
        uint32_t stored = 4096;
        store(stored);
        scene.fDriver->PutEntry(0, 1, 7, size, stored, false);
        ASSERT_EQ(scene.fDriver->SendSlotCommand(true, 1), 0);
        // Size unknown again, so the driver follows the stored size in the slot's record.
        scene.fDriver->fCaptureRecord.fDataLength = 0;
        scene.fDriver->fDataSource = 1;
        const auto now = [&scene] { return uint64_t(scene.fSim.Clock().Peek()); };

        TakeLogEntries();
        std::vector<uint8_t> received;
        std::vector<uint8_t> buffer(8192);
        bool last = false;
        int32_t result = 0;
        uint64_t grown = now();
        for (int32_t round = 0; round < 200 && !last && result == 0; ++round) {
            int32_t length = 8192;
            result = scene.fDriver->ReadData(buffer.data(), &length, round == 0, &last, false, false);
            // Leaves before the append: a failed read delivers nothing that belongs to the
            // picture.
            if (result != 0)
                break;
            received.insert(received.end(), buffer.begin(), buffer.begin() + length);
            // Each growth comes 39 s after the one before, just inside the 40 s wait: 4096, 8192,
            // 12288, 16384, then 20000. That takes four waits, 156 s in all, so a driver that
            // counted from the start of the read would fail. With stops set the growth ends at
            // 16384.
            if (now() - grown >= 39000 && (!stops || stored < 16384)) {
                stored = std::min(size, stored + 4096);
                store(stored);
                grown = now();
            } else {
                scene.fSim.Clock().Advance(3000);
            }
        }
        const std::vector<std::string> log = TakeLogEntries();
        if (!stops) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(last);
            EXPECT_EQ(scene.fDriver->fCaptureRecord.fDataLength, size);
            ASSERT_GE(received.size(), size_t(size));
            received.resize(size);
            EXPECT_EQ(received, picture);
            EXPECT_EQ(scene.Back().Slots().Released(), 1u);
            EXPECT_FALSE(LogHas(log, "stopped at"));
        } else {
            EXPECT_EQ(result, -2);
            EXPECT_FALSE(last);
            EXPECT_GE(now() - grown, 40000u);
            // The clock moves in steps of 3 s, so the failure may be noticed somewhat after 40 s;
            // two steps are allowed for that.
            EXPECT_LT(now() - grown, 40000u + 2 * 3000);
            // What was stored before the stop has been delivered completely and in order.
            EXPECT_EQ(received, std::vector<uint8_t>(picture.begin(), picture.begin() + 16384));
            EXPECT_EQ(scene.Back().Slots().Released(), 0u);
            EXPECT_TRUE(LogHas(log, "CProtocolR36HW::ReadData() image 7 stopped at 16384 bytes, nothing more for "));
        }
    }
}

// A back that stops answering for the slot of a picture read before its size is final: the reads
// get nothing while it fails, and once it has failed for the 40 s the back is given after 0xE1
// the read fails with a line in the log; the picture stays in its slot. A record that answers
// again in time lets the read go on.
TEST(ProtocolR36HW, ASlotRecordThatCannotBeReadFailsTheReadAfterTheSlotWait)
{
    for (bool recovers : {false, true}) {
        SCOPED_TRACE(recovers);
        sR36Scene scene;
        const uint32_t size = 20000;
        scene.PutPicture(1, size);
        // PutPicture() stored a finished picture. This takes the record back to 4096 stored bytes
        // without the finished flag, while the picture's bytes stay in place for the later
        // recovery.
        scene.Back().Slots().UpdateSlot(1, sSimSlot{2u, size, 4096, 7, 0, 0});
        scene.fDriver->PutEntry(0, 1, 7, size, 4096, false);
        ASSERT_EQ(scene.fDriver->SendSlotCommand(true, 1), 0);
        scene.fDriver->fCaptureRecord.fDataLength = 0;
        scene.fDriver->fDataSource = 1;
        std::vector<uint8_t> buffer(8192);
        bool last = false;
        int32_t length = 8192;
        ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, false), 0);
        // The first read gets the 4096 stored bytes, not the 8192 asked for. From here on the
        // driver needs the slot's record to know whether more has come.
        EXPECT_EQ(length, 4096);
        // The slot records travel in the memory page, so a fault on that page alone makes them
        // unreadable while other commands still work.
        scene.Back().Faults().Add(
            sSimFault{-1, kModePageMemory, -1, 0, eSimFaultKind::kCheckCondition, 4, 0x44, 0, -1});
        TakeLogEntries();
        const uint64_t since = scene.fSim.Clock().Peek();
        int32_t result = 0;
        for (int32_t round = 0; round < 40 && result == 0 && !last; ++round) {
            // Recovery comes after 30 s, inside the 40 s wait. The record then shows the whole
            // picture, so the remaining 15904 bytes take two more reads.
            if (recovers && scene.fSim.Clock().Peek() - since >= 30000) {
                scene.Back().Faults().Clear();
                scene.Back().Slots().UpdateSlot(1, sSimSlot{2u, size, size, 7, 0, CSimSlots::kFinishedFlag});
            }
            length = 8192;
            result = scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false);
            scene.fSim.Clock().Advance(3000);
        }
        const std::vector<std::string> log = TakeLogEntries();
        if (recovers) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(last);
            EXPECT_FALSE(LogHas(log, "unreadable"));
        } else {
            EXPECT_EQ(result, -2);
            EXPECT_EQ(length, 0);
            EXPECT_FALSE(last);
            EXPECT_GE(scene.fSim.Clock().Peek() - since, 40000u);
            EXPECT_EQ(scene.Back().Slots().Released(), 0u);
            EXPECT_TRUE(LogHas(log, "CProtocolR36HW::ReadData() image 7: its slot record unreadable for "));
        }
    }
}

TEST(ProtocolR36HW, PreviewOfAWaitingPictureComesFirst)
{
    sR36Scene scene;
    CR36Driver& d = *scene.fDriver;
    scene.PutPicture(1, 20000, 7);
    const std::vector<uint8_t> header = CSimReads::MakeHeader(sSimHeaderSpec{true, 9});
    scene.Back().Reads().SetHeader(2, header);
    std::vector<sSimSlot> slots(3, sSimSlot{0, 0, 0, 0, 0, 0});
    slots[1] = sSimSlot{2, 20000, 20000, 7, 0, CSimSlots::kFinishedFlag};
    slots[2] = sSimSlot{2, 30000, 30000, 9, 0, CSimSlots::kFinishedFlag};
    scene.Back().Slots().SetSlots(slots);
    // The slot list was replaced after PutPicture(), so slot 1 is made current again before the
    // read.
    ASSERT_EQ(d.SendSlotCommand(true, 1), 0);
    d.PutEntry(1, 2, 9, 30000, 30000, true);
    d.fStorage.fHeaderSize = uint32_t(header.size());
    // A new picture is announced and the last poll lies 900 ms back, so the first ReadData() finds
    // a poll due and fetches the waiting picture's header before it reads on.
    d.fRemotePolling = 1;
    d.fLastRemotePoll = d.Now() - 900;

    std::vector<uint8_t> buffer(65536);
    int32_t length = 8192;
    bool last = false;
    const int32_t result = d.ReadData(buffer.data(), &length, false, &last, false, true);
    // A negative result is no failure here. It says that the buffer holds another picture's
    // preview, and length then carries that picture's id, 9, instead of a number of bytes.
    EXPECT_TRUE(result == -16 || result == -9) << result;
    EXPECT_EQ(length, 9) << "the waiting picture's id";
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + header.size()), header);
    EXPECT_EQ(d.GetReadLocation(), 0u) << "the picture's own data comes with a later call";
    // Its poll is fresh now: the next call reads the picture.
    length = 8192;
    EXPECT_EQ(d.ReadData(buffer.data(), &length, false, &last, false, true), 0);
    EXPECT_EQ(length, 8192);
    const std::vector<uint8_t> picture = scene.Back().Reads().Picture(1);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8192),
              std::vector<uint8_t>(picture.begin(), picture.begin() + 8192));
}

TEST(ProtocolR36HW, ReadTraceDropsItsHeadAndIsHandedOutOnce)
{
    sR36Scene scene;
    CR36Driver& d = *scene.fDriver;
    scene.PutPicture(1, 4096);
    // The trace is filled with 151 characters so that adding to it makes it drop its head. Fifty
    // characters go, which leaves the 101 checked below in front of the new entry.
    std::memset(d.fReadTrace, 'a', 151);
    d.fReadTrace[151] = 0;
    std::vector<uint8_t> buffer(4096);
    int32_t length = 4096;
    bool last = false;
    ASSERT_EQ(d.ReadData(buffer.data(), &length, true, &last, false, false), 0);
    char trace[400];
    ASSERT_TRUE(d.GetPendingMessage(trace, sizeof trace));
    const std::string text = trace;
    // rfind() from position 0 finds the text only at the very start, so this is a test for a
    // prefix.
    EXPECT_EQ(text.rfind(std::string(101, 'a') + "RD(4096 T F)", 0), 0u) << text;
    EXPECT_FALSE(d.GetPendingMessage(trace, sizeof trace)) << "handed out once";
}

TEST(ProtocolR36HW, LogDataReadsToItsSize)
{
    sR36Scene scene;
    CR36Driver& d = *scene.fDriver;
    std::vector<uint8_t> log(1500);
    for (size_t i = 0; i < log.size(); ++i)
        log[i] = uint8_t('A' + i % 26);
    scene.Second().SetLogData(log);
    // Source 4 makes ReadData() fetch log data instead of a picture from a slot.
    d.fDataSource = 4;
    d.fCaptureRecord.fDataLength = 1500;
    d.SetReadOffset(0);
    std::vector<uint8_t> buffer(4096);
    int32_t length = 1024;
    bool last = false;
    EXPECT_EQ(d.ReadData(buffer.data(), &length, true, &last, false, false), 0);
    EXPECT_EQ(length, 1024);
    length = 4096;
    EXPECT_EQ(d.ReadData(buffer.data() + 1024, &length, false, &last, false, false), 0);
    // After 1024 of the 1500 bytes 476 are left. The reported length is 476 + 511 = 987, so a
    // caller has to cut at the known size, as the comparison below does.
    EXPECT_EQ(length, 476 + 511) << "the rest and up to a block more";
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 1500), log);
    length = 4096;
    EXPECT_EQ(d.ReadData(buffer.data(), &length, false, &last, false, false), 0);
    EXPECT_EQ(length, 0);
    // The third call was at the end already and answered 0 bytes without another command to the
    // back.
    EXPECT_EQ(scene.Second().LogDataReads(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Live video.

TEST(ProtocolR36HW, LiveVideoWindowsAgreeWithAnIndependentModel)
{
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is needed for the model";
    // One call of the driver with what went in, what came out, what the page then held and the
    // limits it worked with. The cases are collected first and compared afterwards, so that the
    // model is started once for all of them.
    struct sCase {
        int32_t fSensor;
        sLiveVideoParameters fIn, fOut;
        int32_t fResult = 0;
        int32_t fFirst = 0, fLast = 0, fRowStep = 0;
        int32_t fTop = 0, fBottom = 0, fStitch = 0;
    };
    std::vector<sCase> cases;
    std::vector<std::string> lines;
    for (int32_t sensor : {12, 14, 15}) {
        sR36Scene scene(sensor);
        CR36Driver& d = *scene.fDriver;
        d.fBodyStatus.SetType(143);
        d.fBody.fLvCap = 1;
        const int32_t top = d.GetWindowTop(1);
        const int32_t bottom = d.GetWindowBottom(true);
        const int32_t h = CSensorArea::GetFirstStitchRow(sensor);
        // Window tops count from the window area's first row, the stitch row from the sensor's, so
        // the difference puts the shapes below where they are meant to be.
        const int32_t hr = h - top;   // the stitch row in window rows
        // A window {hr - 50, 120} has 50 rows above the stitch row and 70 below it; {bottom - top
        // - 40, 120} reaches 80 rows past the end. The last shape has three windows at once:
        // above, straddling and below.
        const std::vector<std::vector<std::pair<int32_t, int32_t>>> shapes = {
            {{100, 300}},                           // above the stitch row
            {{hr + 200, 300}},                      // below it
            {{hr - 50, 120}},                       // straddling it
            {{bottom - top - 40, 120}},             // past the sensor's bottom
            {{-5, 64}},                             // a negative top
            {{100, 101}, {hr - 30, 90}, {hr + 400, 50}},
        };
        for (int32_t sampling : {1, 3, 5, 2}) {
            for (const auto& windows : shapes) {
                // Several windows are tried without sampling only. That gives 6 cases for sampling
                // 1 and 5 for each of the other three factors, 21 for a sensor and 63 in all.
                if (sampling > 1 && windows.size() > 1)
                    continue;
                sCase c;
                c.fSensor = sensor;
                c.fIn.fSamplingFactor = sampling;
                c.fIn.fInterval = 200;
                c.fIn.fWindowCount = int32_t(windows.size());
                for (size_t i = 0; i < windows.size(); ++i) {
                    c.fIn.fWindowTops[i] = windows[i].first;
                    c.fIn.fWindowHeights[i] = windows[i].second;
                    c.fIn.fWindowWidths[i] = 640;
                }
                // The driver changes its argument in place. The copy keeps the input, which the
                // model needs unchanged.
                c.fOut = c.fIn;
                c.fTop = top;
                c.fBottom = bottom;
                c.fStitch = h;
                c.fResult = d.WriteLiveVideoParameters(c.fOut);
                // After a refused call these are still the values of an earlier case, which is why
                // the comparison with the model looks at them only when the result is 0.
                c.fFirst = SimAux(scene.Back()).fLiveVideo.fFirstRow;
                c.fLast = SimAux(scene.Back()).fLiveVideo.fLastRow;
                c.fRowStep = SimAux(scene.Back()).fLiveVideo.fRowStep;
                if (c.fResult == 0) {
                    CModePageLiveVideoCF page;
                    ASSERT_EQ(d.ReadModePage(page, kModePageLiveVideo), 0);
                    // The page has one first image row, but the driver reports it in two places:
                    // as fFirstImageRow without sampling, and as fReferenceRowCount with it. The
                    // other one is 0.
                    EXPECT_EQ(c.fOut.fFirstImageRow, sampling == 1 ? page.GetFirstImageRow() : 0);
                    EXPECT_EQ(c.fOut.fReferenceRowCount, sampling == 1 ? 0 : page.GetFirstImageRow());
                    EXPECT_EQ(uint32_t(c.fOut.fFrameBytes), page.GetFrameBytes());
                    EXPECT_EQ(c.fOut.fDeviceValue, 16);
                    EXPECT_EQ(c.fRowStep, CSensorArea::GetStitchMode(sensor) * sampling);
                }
                // The model's input: sensor, sampling and window count, three pairs of top and
                // height whatever the count, then top, bottom and stitch row. The model reads by
                // position, so the order must stay.
                std::ostringstream line;
                line << sensor << ' ' << sampling << ' ' << c.fIn.fWindowCount;
                for (int32_t i = 0; i < 3; ++i)
                    line << ' ' << c.fIn.fWindowTops[i] << ' ' << c.fIn.fWindowHeights[i];
                line << ' ' << top << ' ' << bottom << ' ' << h;
                lines.push_back(line.str());
                cases.push_back(c);
            }
        }
    }
    const std::vector<std::string> model = RunModel("live", lines);
    ASSERT_EQ(model.size(), cases.size());
    bool trimmed = false, refused = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const sCase& c = cases[i];
        std::istringstream in(model[i]);
        // An answer is eleven numbers: first and last row, three pairs of top and height, trim,
        // phase and result. A line with fewer fails the check on the stream.
        int32_t first, last, tops[3], heights[3], trim, phase, result;
        in >> first >> last >> tops[0] >> heights[0] >> tops[1] >> heights[1] >> tops[2] >> heights[2] >> trim >>
            phase >> result;
        ASSERT_TRUE(in) << model[i];
        const std::string where = lines[i];
        EXPECT_EQ(c.fResult, result) << where;
        // The page is written only without an error; a refused case leaves the page as it was.
        if (result == 0) {
            // The page holds 16 bits a row, so the model's number is cut to the same width before
            // the comparison.
            EXPECT_EQ(c.fFirst, uint16_t(first)) << where;
            EXPECT_EQ(c.fLast, uint16_t(last)) << where;
        }
        for (int32_t w = 0; w < c.fIn.fWindowCount; ++w) {
            EXPECT_EQ(c.fOut.fWindowTops[w], tops[w]) << where << " window " << w;
            EXPECT_EQ(c.fOut.fWindowHeights[w], heights[w]) << where << " window " << w;
        }
        EXPECT_EQ(c.fOut.fVerticalTrim, trim) << where;
        // A negative phase means that the model has no answer for this case.
        if (phase >= 0)
            EXPECT_EQ(c.fOut.fPhaseFlags, phase) << where;
        if (c.fSensor != 15) {
            EXPECT_EQ(c.fOut.fQuadrantSplitRow, c.fStitch) << where;
            EXPECT_EQ(c.fOut.fSplitPosition, CSensorArea::GetFirstStitchColumn(c.fSensor)) << where;
            EXPECT_EQ(c.fOut.fReadoutPattern, 7) << where;
        } else {
            EXPECT_EQ(c.fOut.fQuadrantSplitRow, 0) << where;
        }
        // Collected over all cases to prove that the shapes reached both branches. Without this, a
        // change in the limits could leave them untested and the test would still pass.
        trimmed = trimmed || trim != 0;
        refused = refused || result != 0;
    }
    EXPECT_TRUE(trimmed) << "some window straddled the stitch row";
    EXPECT_TRUE(refused) << "even sampling was refused";
}

TEST(ProtocolR36HW, LiveVideoNeedsALiveVideoBody)
{
    sR36Scene scene(12);
    sLiveVideoParameters p;
    p.fWindowCount = 1;
    p.fWindowHeights[0] = 100;
    // The scene sets no body type or capability, and the parameters themselves are plausible, so
    // -8 is the answer to the body that is not there.
    EXPECT_EQ(scene.fDriver->WriteLiveVideoParameters(p), -8);
}

TEST(ProtocolR36HW, StatusTextIsLoggedOnItsEventsAndAtMostEvery126Ms)
{
    sR36Scene scene;
    SetDebugKey(scene.fDebug.fManager, "capturetiming", 0);
    scene.PutPicture(1, 64 * 1024);
    std::vector<uint8_t> buffer(8192);
    // Reads one block and answers how many log entries carry its status text. Taking the entries
    // empties the log, so each call counts its own.
    auto read = [&](bool first) {
        int32_t length = 8192;
        bool last = false;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, first, &last, false, false), 0);
        int32_t logged = 0;
        for (const std::string& entry : TakeLogEntries())
            logged += entry.find("ReadData(8192 sync F)") != std::string::npos ? 1 : 0;
        return logged;
    };
    TakeLogEntries();
    EXPECT_EQ(read(true), 1) << "a first block";
    EXPECT_EQ(read(false), 0) << "within 126 ms of the last";
    // Exactly 126 ms is enough for the next entry. The read after it comes at once and is silent
    // again.
    scene.fSim.Clock().Advance(126);
    EXPECT_EQ(read(false), 1);
    EXPECT_EQ(read(false), 0);
    // A positive "capturetiming" logs every block.
    SetDebugKey(scene.fDebug.fManager, "capturetiming", 1);
    EXPECT_EQ(read(false), 1);
    EXPECT_EQ(read(false), 1);
    char status[CProtocolR36HW::kTextSize];
    ASSERT_TRUE(scene.fDriver->GetReadStatusText(status, sizeof status));
    // This was the sixth read of 8192 bytes. Its location is where the block began, 5 * 8192 =
    // 40960, and the data size is the whole picture's 64 * 1024.
    EXPECT_EQ(std::string(status).rfind("ReadData(8192 sync F) Loc=40960 dSz=65536", 0), 0u) << status;
}

TEST(ProtocolR36HW, RemoteCaptureTakesOverTheCamerasPicture)
{
    // Of 50000 bytes the back has stored 30000. A finished picture takes the stored size. An
    // unfinished one takes 0, not known yet, if partial reading is on, and the full 50000 if it is
    // off.
    const struct {
        bool fFinished;
        uint8_t fPartial;
        uint32_t fLength;
    } cases[] = {{true, 1, 30000}, {false, 1, 0}, {false, 0, 50000}};
    for (const auto& c : cases) {
        sR36Scene scene;
        std::vector<sSimSlot> slots(2, sSimSlot{0, 0, 0, 0, 0, 0});
        slots[1] = sSimSlot{2, 50000, 30000, 5, 0, uint8_t(c.fFinished ? CSimSlots::kFinishedFlag : 0)};
        scene.Back().Slots().SetSlots(slots);
        scene.fDriver->PutEntry(0, 1, 5, 50000, 30000, c.fFinished);
        scene.fDriver->SetBodyControl(c.fPartial);
        ASSERT_EQ(scene.fDriver->TakePicture(5, 0, 0, 1, 0, false), 0);
        EXPECT_EQ(scene.Back().Slots().CurrentImage(), 1);
        EXPECT_EQ(scene.fDriver->fCaptureRecord.fDataLength, c.fLength);
        EXPECT_EQ(scene.fDriver->GetDataSource(), 1);
    }
}

TEST(ProtocolR36HW, PictureReadyRefreshesTheTableFromTheMemoryPage)
{
    sR36Scene scene;
    CR36Driver& d = *scene.fDriver;
    sSimCaptureReport report = SimCaptureReport(scene.Back());
    report.fPictureDimension1 = 100;
    report.fPictureDimension2 = 80;
    // The size agrees with the dimensions at two bytes a value: 100 * 80 * 2 = 16000.
    report.fPictureDataSize = 16000;
    SetSimCaptureReport(scene.Back(), report);
    std::vector<sSimSlot> slots(3, sSimSlot{0, 0, 0, 0, 0, 0});
    slots[2] = sSimSlot{2, 16000, 16000, 4, 0, CSimSlots::kFinishedFlag};
    scene.Back().Slots().SetSlots(slots);
    // The driver's entry is out of date on purpose: 100 bytes, not finished, not done, while the
    // back's slot is complete. PictureReady() has to bring it up to the back's record.
    d.PutEntry(0, 2, 4, 16000, 100, false, false);
    d.fRemotePolling = 1;
    int32_t status = 0, percent = 0;
    EXPECT_TRUE(d.PictureReady(status, percent));
    const sImageSlotTable table = d.GetImageTable();
    ASSERT_GE(table.fCount, 1);
    EXPECT_EQ(table.fEntries[0].fCurrentSize, 16000u);
    EXPECT_EQ(table.fEntries[0].fFinished, 1);
    EXPECT_EQ(table.fEntries[0].fDone, 1);
    // The lowest valid id becomes one more than the id of the picture just reported, 4 + 1.
    EXPECT_EQ(table.fLowestValidId, 5);
    EXPECT_EQ(d.fRemotePolling, 0) << "a picture ready takes the new-picture flag";

    // A record still being stored: not ready, the flag stays.
    slots[2] = sSimSlot{1, 16000, 9000, 4, 0, 0};
    scene.Back().Slots().SetSlots(slots);
    // Clears the entry which the first part completed, so the next one starts out of date again.
    d.ClearImageTable();
    d.PutEntry(0, 2, 4, 16000, 100, false, false);
    d.fRemotePolling = 1;
    EXPECT_FALSE(d.PictureReady(status, percent));
    // The stored size is refreshed even though the picture is not ready, so progress can be seen
    // before the end.
    EXPECT_EQ(d.GetImageTable().fEntries[0].fCurrentSize, 9000u);
    EXPECT_EQ(d.fRemotePolling, 1);
}

TEST(ProtocolR36HW, GainWordsThroughTheADCs)
{
    // A generation whose ADCs take the words: the three sets as written, the EEPROM only marked.
    class CAdcDriver : public CR36Driver {
    public:
        using CR36Driver::CR36Driver;
        int32_t Read4ADCs(uint16_t* a, uint16_t* b, uint16_t* c) override
        {
            // The three sets get different values, and the third differs from ADC to ADC. This
            // shows which set the driver replaces and which it writes back as it read it.
            for (int i = 0; i < 4; ++i)
                a[i] = 1, b[i] = 2, c[i] = uint16_t(30 + i);
            return fReadResult;
        }
        int32_t Write4ADCs(const uint16_t* a, const uint16_t* b, const uint16_t* c) override
        {
            fWritten.assign(a, a + 4);
            fWritten.insert(fWritten.end(), b, b + 4);
            fWritten.insert(fWritten.end(), c, c + 4);
            return 0;
        }
        int32_t fReadResult = 0;
        std::vector<uint16_t> fWritten;
    };
    sR36Scene scene;
    // A second driver for the same camera. scene.fDriver still points to the first one, so the
    // test goes on with d.
    auto* d = InstallDriver<CAdcDriver>(scene.fCamera, scene.fHw);
    d->Attach(8, 200);
    scene.EEPROM().fGainWordA = 1;
    scene.EEPROM().fGainWordB = 2;
    EXPECT_EQ(d->WriteGainSettings(500, 600), 0);
    // The first argument fills the first set, the second argument the second set, and the third
    // set goes back as it was read: 30 to 33.
    EXPECT_EQ(d->fWritten, (std::vector<uint16_t>{500, 500, 500, 500, 600, 600, 600, 600, 30, 31, 32, 33}));
    EXPECT_EQ(scene.EEPROM().fGainWordA, 1) << "the page is not written when the ADCs took the words";
    EXPECT_EQ(d->fBackInfo.fGainWords[0], 600);
    EXPECT_EQ(d->fBackInfo.fGainWords[1], 500);
    EXPECT_TRUE(d->TakeEEPROMChanged());
    // ADCs that cannot be read: nothing written to them, the EEPROM keeps the words.
    d->fReadResult = -8;
    d->fWritten.clear();
    EXPECT_EQ(d->WriteGainSettings(700, 800), 0);
    EXPECT_TRUE(d->fWritten.empty());
    EXPECT_EQ(scene.EEPROM().fGainWordA, 800);
    EXPECT_EQ(scene.EEPROM().fGainWordB, 700);
}

TEST(ProtocolR36HW, CameraLogFromItsAlignedBlock)
{
    // The log feature is the newest generation's; the reading is this generation's.
    sR36Scene scene(8, 200);
    scene.fDriver->Attach(8, 0x32000);
    scene.fDriver->SetDeviceType(4);
    scene.Back().SetPageLength(0x21, 64);
    const std::string text(1500, 'L');
    scene.Back().Reads().SetLog(text);
    // Length goes in as the least number of bytes wanted and comes out as the number read; here
    // anything will do.
    int32_t length = 0;
    std::unique_ptr<char[]> log = scene.fDriver->ReadCameraLog(&length);
    ASSERT_NE(log, nullptr);
    // The 1500 bytes are read in blocks of 512, so three blocks or 1536 bytes come back. The
    // comparison below stops at the first zero behind the text.
    EXPECT_EQ(length, 1536);
    EXPECT_EQ(std::string(log.get()), text);
    // A log shorter than the least wanted: none; and none on a back without the feature.
    length = 4096;
    EXPECT_EQ(scene.fDriver->ReadCameraLog(&length), nullptr);
    EXPECT_EQ(length, 0);
    scene.fDriver->SetDeviceType(3);
    length = 0;
    EXPECT_EQ(scene.fDriver->ReadCameraLog(&length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(ProtocolR36HW, FinalSizeFromTheTableAndTheClosingCalls)
{
    std::vector<uint8_t> buffer(16384);
    // The table knows the picture is finished although its size was not known at the capture:
    // the size is learnt and the block that reaches it is the last ('Y').
    {
        sR36Scene scene;
        const std::vector<uint8_t> picture = scene.PutPicture(1, 8192);
        // Forgets the size that PutPicture() noted, which leaves the finished table entry as the
        // source for it.
        scene.fDriver->fCaptureRecord.fDataLength = 0;
        TakeLogEntries();
        int32_t length = 8192;
        bool last = false;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, false, false), 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "ReadData() lastBlock1 Y"));
        EXPECT_TRUE(last);
        EXPECT_EQ(length, 8192);
        EXPECT_EQ(scene.fDriver->fCaptureRecord.fDataLength, 8192u);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8192), picture);
    }
    // A closing call asking for nothing at the end of such a picture gives its slot back.
    {
        sR36Scene scene;
        scene.PutPicture(1, 8192);
        scene.fDriver->fCaptureRecord.fDataLength = 0;
        // Puts the read position at the end without reading, so the closing call is tested on its
        // own.
        scene.fDriver->SetReadOffset(8192);
        TakeLogEntries();
        int32_t length = 0;
        bool last = false;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, false, false), 0);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "ReadData() lastBlock0 Y"));
        EXPECT_TRUE(LogHas(log, "ReadData() final size = 8192 0"));
        EXPECT_TRUE(last);
        EXPECT_EQ(scene.Back().Slots().Released(), 1u);
    }
    // An asynchronous block that reaches the known size before the picture's total: pending, and
    // the next call closes the read.
    {
        sR36Scene scene;
        scene.PutPicture(1, 8192);
        // The driver knows 8192 bytes from the capture record, but the table now says 20000 in
        // total and not finished. The block therefore reaches the known size without being the
        // last.
        scene.fDriver->PutEntry(0, 1, 7, 20000, 8192, false);
        int32_t length = 8192;
        bool last = false;
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, true, &last, true, false), 1);
        EXPECT_FALSE(last);
        // Lets the pending command finish on the virtual clock before the next call. The finished
        // transfer alone does not release the slot.
        while (scene.fDriver->PollAsyncCommand())
            scene.fSim.Clock().Advance(1);
        EXPECT_EQ(scene.Back().Slots().Released(), 0u);
        length = 8192;
        // With the known size already read this call sends for no more data: it reports the end
        // with length 0 and releases the slot.
        EXPECT_EQ(scene.fDriver->ReadData(buffer.data(), &length, false, &last, true, false), 0);
        EXPECT_TRUE(last);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(scene.Back().Slots().Released(), 1u);
    }
}

TEST(ProtocolR36HW, HostPictureArrivesAsTheBackStoredIt)
{
    // The host takes a picture on a second-generation back: once it is ready, the table holds
    // its slot and the data read from it are the generator's capture the back stored.
    sR36Scene scene(8);
    CSimPictures pictures(scene.Back());
    pictures.SetReadoutTime(300);
    scene.Back().Slots().SetSlotCount(4);
    // A chosen id makes the result easy to tell: the table has to show 41, and the lowest valid id
    // then becomes 42.
    scene.Back().Slots().SetNextImageId(41);
    scene.fDriver->SetBackExposure(250);
    ASSERT_EQ(scene.fDriver->TakePicture(1, 0, 0, 1, 0, false), 0);
    int32_t status = 0, percent = 0;
    // Polling moves the clock by 50 ms a round, 5 s at most, well beyond the 250 exposure and 300
    // readout set above.
    for (int i = 0; i < 100 && !scene.fDriver->PictureReady(status, percent); ++i)
        scene.fSim.Clock().Advance(50);
    ASSERT_EQ(pictures.Taken().size(), 1u);
    const sSimPicture taken = pictures.Taken()[0];
    const sImageSlotTable table = scene.fDriver->GetImageTable();
    ASSERT_GE(table.fCount, 1);
    EXPECT_EQ(table.fEntries[0].fSlot, taken.fSlot);
    EXPECT_EQ(table.fEntries[0].fImageId, 41);
    EXPECT_EQ(table.fLowestValidId, 42);
    const std::vector<uint8_t> stored = scene.Back().Reads().Picture(uint32_t(taken.fSlot));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(scene.fDriver->fCaptureRecord.fDataLength, stored.size());

    // ReadData() reads the current slot, so the slot that the back chose for the picture is
    // selected first.
    ASSERT_EQ(scene.fDriver->SendSlotCommand(true, taken.fSlot), 0);
    std::vector<uint8_t> buffer(256 * 1024);
    std::vector<uint8_t> received;
    bool last = false;
    for (int round = 0; round < 400 && !last; ++round) {
        int32_t length = int32_t(buffer.size());
        ASSERT_EQ(scene.fDriver->ReadData(buffer.data(), &length, round == 0, &last, false, false), 0) << round;
        received.insert(received.end(), buffer.begin(), buffer.begin() + length);
    }
    EXPECT_TRUE(last);
    ASSERT_GE(received.size(), stored.size());
    // The last block may bring more bytes than the picture has; the surplus is cut before the
    // comparison.
    received.resize(stored.size());
    EXPECT_EQ(received, stored);
    EXPECT_EQ(scene.Back().Slots().Released(), 1u);
    EXPECT_GT(scene.fDriver->GetTransferRate(), 0.0);
}
