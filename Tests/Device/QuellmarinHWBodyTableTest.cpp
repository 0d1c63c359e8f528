// The first-generation driver's camera-body table and body setting writes against a simulated
// back on the virtual clock: the table read in pieces and widened from the older record form,
// the limits on its counts, body identification and selection with the camera-system fallback,
// the feature levels of a body, and the aperture, shutter and single-setting writes.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraBodyStatus.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesBody.h"
#include "UQuellmarinHW.h"
#include "USimBody.h"
#include "USimBodyTable.h"
#include "USimCdbLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t Rational(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

class CBodyDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBody;
    using CQuellmarinHW::fBodyPresent;
    using CQuellmarinHW::fBodySettingsChanged;
    using CQuellmarinHW::fBodyStatus;
    using CQuellmarinHW::fCaptureRecord;
    using CQuellmarinHW::fLiveVideoRunning;
    using CQuellmarinHW::fStepOffset;
    void Detach() { fIdentified = false; }
    // With fKeepApertureHere the aperture writes are recorded and kept, not sent to the body.
    int32_t WriteCameraApertureRational(uint32_t rational, bool send) override
    {
        fApertureWrites.emplace_back(rational, send);
        return CQuellmarinHW::WriteCameraApertureRational(rational, send && !fKeepApertureHere);
    }
    bool fKeepApertureHere = false;
    std::vector<std::pair<uint32_t, bool>> fApertureWrites;
    // A body of the camera system with the house code and version word.
    void PutBody(int32_t type, uint32_t houseCode, uint32_t version)
    {
        fBodyStatus.SetType(type);
        fBody.fHouseCode = houseCode;
        fBody.fBv = version;
    }
};

sSimBodyRecord Record(const char* make, const char* model, uint32_t flags = 0, uint16_t value = 0)
{
    sSimBodyRecord record;
    record.fValue = value;
    record.fMake = make;
    record.fModel = model;
    record.fFlags = flags;
    return record;
}

sSimBackConfig BackConfig(bool systemStatus)
{
    sSimBackConfig config;
    config.fSystemStatusPage = systemStatus;
    return config;
}

// A back with a table of three families and six bodies. Without its system status page the
// back's status polls report no aperture or shutter of their own.
struct sBodyScene {
    explicit sBodyScene(uint32_t revision = 250, bool systemStatus = true)
        : fSim(BackConfig(systemStatus)), fTable(fSim.Back())
    {
        fDriver = InstallDriver<CBodyDriver>(fCamera, fHw);
        fDriver->Attach(1, revision);
        fSim.Back().SetFirmwareRevision(uint16_t(revision));
        fSim.Clock().Advance(1000);
        fTable.AddFamily(Record("Mamiya", "RZ67", 0, 1));
        fTable.AddFamily(Record("Quellmarin", "Ostra1D", 0, 2));
        fTable.AddFamily(Record("Fuji", "GX680", 0, 3));
        fTable.AddBody(Record("Mamiya", "RZ67", 0, 10));
        fTable.AddBody(Record("Quellmarin", "Ostra Series", 0x4, 11));   // not selectable
        fTable.AddBody(Record("Quellmarin", "Ostra2", 0, 12));
        fTable.AddBody(Record("", "Black Box", 0, 13));
        fTable.AddBody(Record("Quellmarin", "Ennick II", 0x3, 14));
        fTable.AddBody(Record("Mamiya", "RZ67", 0x14, 15));               // the last RZ67 record, not selectable
        fTable.Register();
    }
    int32_t Load() { return fDriver->LoadBodyTable(fTable.FamilyCount(), fTable.BodyCount()); }
    // The selector-82 reads the back received: their addresses and lengths.
    std::vector<std::pair<uint32_t, uint32_t>> TableReads()
    {
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        for (const std::string& line : fSim.Log().Lines()) {
            unsigned long long ms = 0;
            char kind = 0, direction = 0;
            char cdb[64] = {};
            unsigned length = 0;
            if (sscanf(line.c_str(), "%llu %c %63s %c %u", &ms, &kind, cdb, &direction, &length) == 5 &&
                strncmp(cdb, "280052", 6) == 0)
                reads.emplace_back(uint32_t(strtoul(std::string(cdb + 6, 6).c_str(), nullptr, 16)), length);
        }
        return reads;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CBodyDriver* fDriver = nullptr;
    CSimBodyTable fTable;
};

std::vector<uint8_t> TableBytes(const CQuellmarinHW& driver, int32_t families, int32_t bodies)
{
    std::vector<uint8_t> bytes;
    for (int32_t i = 0; i < families; ++i)
        bytes.insert(bytes.end(), driver.FamilyRecord(i), driver.FamilyRecord(i) + CQuellmarinHW::kBodyRecordSize);
    for (int32_t i = 0; i < bodies; ++i)
        bytes.insert(bytes.end(), driver.BodyRecord(i), driver.BodyRecord(i) + CQuellmarinHW::kBodyRecordSize);
    return bytes;
}

}  // namespace

TEST(QuellmarinHWBodyTable, TableIsReadInPiecesAndNamesTheBodies)
{
    sBodyScene scene;
    scene.fSim.Log().Clear();
    ASSERT_EQ(scene.Load(), 0);
    // 9 records of 88 bytes, rounded up to 1024 bytes: one piece at address 0.
    EXPECT_EQ(scene.TableReads(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1024}}));
    CBodyDriver& driver = *scene.fDriver;

    EXPECT_EQ(driver.FindBodyTypeCode(0), 101);
    EXPECT_EQ(driver.FindBodyTypeCode(1), 143);
    EXPECT_EQ(driver.FindBodyTypeCode(2), 128);
    EXPECT_EQ(driver.FindBodyTypeCode(3), 250);
    EXPECT_EQ(driver.FindBodyTypeCode(4), 120);
    EXPECT_EQ(driver.FindBodyTypeCode(6), 99) << "outside the table";
    EXPECT_EQ(driver.FindBodyTypeCode(-1), 99);
    // The last record naming a body is the one selected; 99 names none.
    EXPECT_EQ(driver.FindBodyRecord(101), 5);
    EXPECT_EQ(driver.FindBodyRecord(128), 2);
    EXPECT_EQ(driver.FindBodyRecord(135), -1);
    EXPECT_EQ(driver.FindBodyRecord(99), -1);
    EXPECT_EQ(driver.FindBodyVariant(0), 1);
    EXPECT_EQ(driver.FindBodyVariant(1), 10);
    EXPECT_EQ(driver.FindBodyVariant(2), 3);
    EXPECT_EQ(driver.FindBodyVariant(3), 0);
    EXPECT_TRUE(CQuellmarinHW::BodyRecordMatches(driver.FamilyRecord(2), 99, 3));
    EXPECT_FALSE(CQuellmarinHW::BodyRecordMatches(driver.FamilyRecord(2), 99, 0));

    uint32_t words[22] = {};
    ASSERT_TRUE(driver.CopyBodyRecord(words, 101));
    EXPECT_EQ(words[0] & 0xFFFF, 15u);
    EXPECT_EQ(words[21], 0x14u) << "the flag word";
    EXPECT_FALSE(driver.CopyBodyRecord(words, 135));

    // A larger table takes several pieces, each asked for at address 0.
    for (int i = 0; i < 12; ++i)
        scene.fTable.AddBody(Record("Contax", "645"));
    scene.fSim.Log().Clear();
    ASSERT_EQ(scene.Load(), 0);
    EXPECT_EQ(scene.TableReads(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1024}, {0, 1024}}));
    EXPECT_EQ(driver.FindBodyRecord(131), 17);
    // Each piece right after a status poll, so that the back is known idle when it is asked.
    std::string previous;
    size_t pieces = 0;
    for (const std::string& line : scene.fSim.Log().Lines()) {
        unsigned long long ms = 0;
        char kind = 0;
        char cdb[64] = {};
        if (sscanf(line.c_str(), "%llu %c %63s", &ms, &kind, cdb) != 3)
            continue;
        if (strncmp(cdb, "280052", 6) == 0) {
            ++pieces;
            EXPECT_EQ(previous.substr(0, 2), "DF") << line;
        }
        previous = cdb;
    }
    EXPECT_EQ(pieces, 2u);
}

TEST(QuellmarinHWBodyTable, OlderRecordsAreWidenedToTheFullForm)
{
    sBodyScene wide(250);
    ASSERT_EQ(wide.Load(), 0);
    sBodyScene narrow(133);
    ASSERT_EQ(narrow.Load(), 0);
    // 9 records of 72 bytes: 648 bytes, read as 1024.
    EXPECT_EQ(narrow.TableReads(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1024}}));
    const std::vector<uint8_t> fromWide = TableBytes(*wide.fDriver, 3, 6);
    const std::vector<uint8_t> fromNarrow = TableBytes(*narrow.fDriver, 3, 6);
    EXPECT_EQ(fromNarrow, fromWide);
    const uint8_t* record = narrow.fDriver->BodyRecord(1);
    EXPECT_EQ(std::vector<uint8_t>(record + 66, record + 82), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(record[84], 0x4);

    // From revision 134 the records come in the full form.
    sBodyScene newer(134);
    ASSERT_EQ(newer.Load(), 0);
    EXPECT_EQ(TableBytes(*newer.fDriver, 3, 6), fromWide);
}

TEST(QuellmarinHWBodyTable, CountsBeyondTheLimitsAndFailedPiecesLeaveNoTable)
{
    sBodyScene scene;
    ASSERT_EQ(scene.Load(), 0);
    struct sCase {
        int32_t families, bodies, result;
    };
    for (const sCase& c : {sCase{100, 0, -4}, sCase{0, 500, -4}, sCase{-1, 3, -4}, sCase{99, 499, 0}}) {
        scene.fSim.Log().Clear();
        EXPECT_EQ(scene.fDriver->LoadBodyTable(c.families, c.bodies), c.result) << c.families << " " << c.bodies;
        if (c.result != 0) {
            EXPECT_TRUE(scene.TableReads().empty());
            EXPECT_EQ(scene.fDriver->BodyRecord(0), nullptr);
            EXPECT_EQ(scene.fDriver->FindBodyTypeCode(0), 99);
            EXPECT_EQ(scene.fDriver->FindBodyVariant(0), 0);
        } else {
            // (99 + 499) * 88 bytes rounded up to 512: 52,736 bytes in 52 pieces.
            EXPECT_EQ(scene.TableReads().size(), 52u);
            EXPECT_NE(scene.fDriver->BodyRecord(498), nullptr);
            EXPECT_EQ(scene.fDriver->BodyRecord(499), nullptr);
        }
    }

    // Counts the body page reports are bounded too.
    {
        sBodyScene fresh;
        sSimCameraBody settings = fresh.fSim.Back().Body().Settings();
        settings.fIdentification1 = 100;
        fresh.fSim.Back().Body().SetSettings(settings);
        CModePageCameraBody2 page(true);
        fresh.fDriver->ReadLensCapabilities(page);
        EXPECT_EQ(fresh.fDriver->ReadBodyPageAndTable(page), -4);
        EXPECT_EQ(fresh.fTable.Reads(), 0u);
    }

    // The second piece fails: the read's status, and no table.
    for (int i = 0; i < 12; ++i)
        scene.fTable.AddBody(Record("Contax", "645"));
    sSimFault fault;
    fault.fOpcode = 0x28;
    fault.fSelector = 82;
    fault.fSkip = 1;
    fault.fKind = eSimFaultKind::kCheckCondition;
    fault.fSenseKey = 5;
    fault.fAsc = 0x24;
    scene.fSim.Back().Faults().Add(fault);
    EXPECT_NE(scene.Load(), 0);
    EXPECT_EQ(scene.fDriver->BodyRecord(0), nullptr);
    EXPECT_EQ(scene.fDriver->FindBodyRecord(101), -1);
}

TEST(QuellmarinHWBodyTable, SelectableBodiesAndTheCameraSystemFallback)
{
    sBodyScene scene;
    CBodyDriver& driver = *scene.fDriver;
    int32_t code = 128;
    EXPECT_FALSE(driver.CheckBodyType(&code, true)) << "no table yet";
    ASSERT_EQ(scene.Load(), 0);

    struct sCase {
        int32_t code;
        bool family;
        bool result;
        int32_t after;
    };
    const sCase cases[] = {
        {128, false, true, 128},
        {101, false, true, 101},     // its first record is selectable, its last is not
        {120, true, true, 120},      // flag bits 0 and 1 do not matter
        {143, false, false, 143},    // its only record has flag bit 2
        {143, true, true, 128},      // the first usable body of the camera system
        {135, true, true, 128},
        {131, true, false, 131},     // no record, and not a body of the camera system
        {250, false, true, 250},     // the black-box body is always there
        {99, true, false, 99},
    };
    for (const sCase& c : cases) {
        code = c.code;
        EXPECT_EQ(driver.CheckBodyType(&code, c.family), c.result) << c.code;
        EXPECT_EQ(code, c.after) << c.code;
    }

    // Choosing the body: a camera-system body the back cannot select becomes the one it can.
    EXPECT_EQ(driver.WriteCameraBodyType(143, true), 0);
    EXPECT_EQ(driver.GetCameraBodyType(), 128);
    EXPECT_EQ(driver.fBody.fHouseCode, 128u);
    EXPECT_EQ(driver.WriteCameraBodyType(128, true), -1) << "already that body";
    EXPECT_EQ(driver.WriteCameraBodyType(131, true), -1);
    EXPECT_EQ(driver.GetCameraBodyType(), 128);

    // Without a valid device nothing is selectable, not even the black-box body.
    driver.Detach();
    code = 250;
    EXPECT_FALSE(driver.CheckBodyType(&code, true));
    EXPECT_EQ(driver.WriteCameraBodyType(250, true), -1);
}

TEST(QuellmarinHWBodyTable, FeatureLevelsFollowTheBodysHouseCodeAndVersion)
{
    struct sCase {
        uint32_t revision;
        int32_t type;
        uint32_t house;
        uint32_t version;
        bool levels[4];
    };
    const sCase cases[] = {
        {250, 143, 144, 0xFFFF, {false, false, false, false}},
        {250, 143, 144, 0x10000, {true, true, true, false}},          // version not above 0x20000
        {250, 143, 144, 0x20001, {true, true, true, true}},
        {250, 143, 120, 0x10100, {true, true, true, false}},
        {250, 143, 120, 0x6FFFF, {true, true, true, true}},
        {250, 143, 120, 0x70000, {false, false, false, false}},
        {250, 143, 120, 0x902FF, {false, false, false, false}},
        {250, 143, 120, 0x90300, {true, true, true, true}},
        {250, 143, 120, 0xFF810100, {true, true, true, false}},       // the top 9 bits do not count
        {250, 143, 147, 0x30000, {false, false, false, false}},
        {250, 143, 99, 0x30000, {false, false, false, false}},
        {250, 128, 120, 0x30000, {false, false, false, false}},       // not the writable body
        {240, 143, 120, 0x30000, {true, true, true, false}},          // no step feature
        {230, 143, 120, 0x30000, {true, true, false, false}},         // no extras feature
        {200, 143, 120, 0x30000, {false, false, false, false}},       // no body settings at all
    };
    sBodyScene scene;
    for (const sCase& c : cases) {
        scene.fDriver->Attach(1, c.revision);
        scene.fDriver->PutBody(c.type, c.house, c.version);
        for (int32_t level = 0; level < 4; ++level) {
            scene.fDriver->fBodySettingsChanged = 1;
            EXPECT_EQ(scene.fDriver->BodySupportsFeature(level), c.levels[level])
                << c.revision << " " << c.type << " " << c.house << " 0x" << std::hex << c.version << " " << level;
            // A body of the system that does not qualify forgets its pending change.
            const bool system = c.revision > 211 && c.type == 143;
            const bool qualifies = c.levels[0];
            EXPECT_EQ(scene.fDriver->fBodySettingsChanged, system && !qualifies ? 0 : 1) << level;
        }
    }
}

TEST(QuellmarinHWBodyTable, PinholeBodyBecomesTheBlackBoxUnderTheServiceKeyword)
{
    for (const bool keyword : {false, true}) {
        sBodyScene scene;
        if (keyword)
            std::ofstream(scene.fDebug.fFolder.Path() + "/Calibration.txt", std::ios::binary)
                << "ISDPIQVDQCCCUUBVBF\n";
        CBodyDriver& driver = *scene.fDriver;
        driver.fBody.fCCap = 0x1234;
        driver.fBody.fFurther[0] = 5;
        driver.fStepOffset = 2;
        driver.fBodyPresent = 1;
        driver.SetBodyTypeCode(126);
        EXPECT_EQ(driver.GetCameraBodyType(), keyword ? 250 : 126);
        EXPECT_EQ(driver.fBody.fHouseCode, keyword ? 250u : 126u);
        EXPECT_EQ(driver.fBodyPresent, 0);
        // The black-box body keeps its capabilities; its two further words and step offset start over.
        EXPECT_EQ(driver.fBody.fCCap, keyword ? 0x1234u : 0u);
        EXPECT_EQ(driver.fBody.fFurther[0], keyword ? 0u : 5u);
        EXPECT_EQ(driver.fStepOffset, keyword ? 0 : 2);
        if (!keyword)
            continue;
        // No body write reaches the black box.
        scene.fSim.Log().Clear();
        EXPECT_EQ(driver.WriteExposureMode(1), -4);
        EXPECT_EQ(driver.WriteCameraStep(1), -4);
        EXPECT_EQ(driver.WriteMirrorPosition(1), -4);
        EXPECT_EQ(driver.WriteLightmeterMode(1), -4);
        EXPECT_EQ(driver.WriteFocusMode(1), -4);
        EXPECT_EQ(driver.WriteEvAdjust(0.5), -4);
        EXPECT_EQ(driver.WriteCameraShutterRational(Rational(1, 60)), -1);
        EXPECT_EQ(driver.WriteCameraApertureRational(Rational(80, 10), true), 0);
        int32_t limit = 7;
        EXPECT_EQ(driver.AdjustCameraAperture(&limit, 2.0), 0u);
        EXPECT_EQ(limit, 0);
        EXPECT_EQ(scene.fSim.Log().Count(), 0u);
        // Set again, the black box stays as it is.
        driver.fBody.fFurther[0] = 9;
        driver.SetBodyTypeCode(126);
        EXPECT_EQ(driver.fBody.fFurther[0], 9u);
    }
}

TEST(QuellmarinHWBodyTable, ApertureStepsAreClampedIntoTheBodysRange)
{
    struct sCase {
        uint32_t cCap;
        uint32_t aperture;
        double factor;
        uint32_t range[2];
        uint32_t result;
        int32_t limit;
    };
    const uint32_t wide[2] = {Rational(28, 10), Rational(320, 10)};
    const sCase cases[] = {
        {0, Rational(80, 10), 1.5, {wide[0], wide[1]}, Rational(113, 10), 0},
        {1u << 23, Rational(80, 10), 1.5, {wide[0], wide[1]}, Rational(101, 10), 0},
        {0, Rational(80, 10), 3.0, {wide[0], wide[1]}, Rational(240, 10), 0},
        {0, Rational(80, 10), 0.75, {wide[0], wide[1]}, Rational(57, 10), 0},
        {1u << 23, Rational(80, 10), 0.75, {wide[0], wide[1]}, Rational(63, 10), 0},
        {0, Rational(8, 1), 0.25, {wide[0], wide[1]}, wide[0], -1},
        {0, Rational(80, 10), 3.0, {wide[0], Rational(220, 10)}, Rational(220, 10), 1},
        {0, Rational(220, 10), 1.2, {wide[0], Rational(220, 10)}, Rational(220, 10), 1},
        {0, Rational(80, 10), 1.0, {wide[0], wide[1]}, 0, 0},
        {0, Rational(8, 0), 2.0, {wide[0], wide[1]}, 0, 0},        // no aperture to scale
    };
    for (const sCase& c : cases) {
        sBodyScene scene;
        CBodyDriver& driver = *scene.fDriver;
        driver.PutBody(128, 128, 0);
        driver.fBody.fCCap = c.cCap;
        driver.fBody.fAperture = c.aperture;
        driver.fBody.fApertureRange[0] = c.range[0];
        driver.fBody.fApertureRange[1] = c.range[1];
        driver.fKeepApertureHere = true;
        int32_t limit = 7;
        EXPECT_EQ(driver.AdjustCameraAperture(&limit, c.factor), c.result) << c.factor << " " << (c.result >> 16);
        EXPECT_EQ(limit, c.limit) << c.factor;
        EXPECT_EQ(driver.fBody.fAperture, c.result == 0 ? c.aperture : c.result);
        // The new aperture is sent, or nothing at all for a factor of 1.
        EXPECT_EQ(driver.fApertureWrites.size(), c.result == 0 ? 0u : 1u);
        if (!driver.fApertureWrites.empty())
            EXPECT_TRUE(driver.fApertureWrites[0].second);
    }
}

TEST(QuellmarinHWBodyTable, ApertureAndShutterWritesReachTheBody)
{
    sBodyScene scene(260, false);
    CBodyDriver& driver = *scene.fDriver;
    CSimBody& body = scene.fSim.Back().Body();
    driver.PutBody(143, 120, 0x30000);
    driver.fBody.fApertureRange[0] = Rational(28, 10);
    driver.fBody.fApertureRange[1] = Rational(22, 1);
    driver.fBody.fShutterRange[0] = Rational(1, 4000);
    driver.fBody.fShutterRange[1] = Rational(32, 1);
    driver.fBody.fAperture = Rational(8, 1);

    // Apertures: a zero denominator is refused; the rest is clamped, kept, and sent when asked.
    scene.fSim.Log().Clear();
    EXPECT_EQ(driver.WriteCameraApertureRational(Rational(8, 0), true), -4);
    EXPECT_EQ(driver.WriteCameraApertureRational(Rational(45, 1), false), 0);
    EXPECT_EQ(driver.fBody.fAperture, Rational(22, 1));
    EXPECT_EQ(scene.fSim.Log().Count(), 0u);
    EXPECT_EQ(driver.WriteCameraApertureRational(Rational(1, 1), true), 0);
    EXPECT_EQ(driver.fBody.fAperture, Rational(28, 10));
    EXPECT_EQ(body.Settings().fAperture, Rational(28, 10));
    EXPECT_EQ(body.Settings().fLastMask, 0x8000u);
    SetDebugKey(scene.fDebug.fManager, "SynchCamera");
    SetDebugKey(scene.fDebug.fManager, "livevideotimer");
    TakeLogEntries();
    int32_t limit = 0;
    EXPECT_EQ(driver.AdjustCameraAperture(&limit, 1.5), Rational(39, 10));
    EXPECT_EQ(body.Settings().fAperture, Rational(39, 10));
    driver.fLiveVideoRunning = 1;
    EXPECT_EQ(driver.WriteCameraApertureRational(Rational(56, 10), false), 0);
    driver.fLiveVideoRunning = 0;
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "AdjustCameraAperture(1.50)"));
    EXPECT_FALSE(LogHas(entries, "WriteCameraApertureRational(39/10"));
    EXPECT_TRUE(LogHas(entries, "CQuellmarinHW::WriteCameraApertureRational(56/10 F) Time="));

    // Shutter times: 1/0 and 3/0 are the body's own values and leave the back's exposure time.
    struct sCase {
        uint32_t shutter;
        bool refused;
        uint32_t backExposure;      // 0: unchanged
    };
    const sCase cases[] = {
        {Rational(3, 0), false, 0},
        {Rational(1, 0), false, 0},
        {Rational(5, 0), true, 0},
        {Rational(0, 0), true, 0},
        {Rational(1, 60), false, 125},
        {Rational(1, 4), false, 250},
        {Rational(2, 1), false, 2000},
    };
    for (const sCase& c : cases) {
        driver.fBody.fShutter = Rational(1, 125);
        driver.fCaptureRecord.fBackExposure = 777;
        const uint32_t writes = body.Settings().fWrites;
        const int32_t result = driver.WriteCameraShutterRational(c.shutter);
        EXPECT_EQ(result, c.refused ? -4 : 0) << std::hex << c.shutter;
        EXPECT_EQ(driver.fBody.fShutter, c.refused ? Rational(1, 125) : c.shutter) << std::hex << c.shutter;
        EXPECT_EQ(body.Settings().fWrites, writes + (c.refused ? 0 : 1));
        if (!c.refused) {
            EXPECT_EQ(body.Settings().fShutter, c.shutter) << std::hex << c.shutter;
            EXPECT_EQ(body.Settings().fLastMask, 0x4000u);
        }
        EXPECT_EQ(driver.fCaptureRecord.fBackExposure, c.backExposure == 0 ? 777u : c.backExposure)
            << std::hex << c.shutter;
    }

    // A body that takes no settings through the back reads its settings instead; the body's own
    // value stays as it was written.
    driver.PutBody(128, 128, 0);
    driver.WriteCameraShutterRational(Rational(3, 0));
    EXPECT_EQ(driver.fBody.fShutter, Rational(3, 0));
}

TEST(QuellmarinHWBodyTable, SingleSettingsReachTheWritableBody)
{
    sBodyScene scene(260, false);
    CBodyDriver& driver = *scene.fDriver;
    CSimBody& body = scene.fSim.Back().Body();
    driver.PutBody(143, 120, 0x30000);
    EXPECT_EQ(driver.WriteExposureMode(3), 0);
    EXPECT_EQ(body.Settings().fLastMask, 0x2000u);
    EXPECT_EQ(driver.WriteCameraStep(2), 0);
    EXPECT_EQ(body.Settings().fLastMask, 0x200000u);
    EXPECT_EQ(driver.WriteMirrorPosition(1), 0);
    EXPECT_EQ(body.Settings().fLastMask, 0x100000u);
    EXPECT_EQ(driver.WriteLightmeterMode(4), 0);
    EXPECT_EQ(body.Settings().fLastMask, 0x20000u);
    EXPECT_EQ(driver.WriteFocusMode(5), 0);
    EXPECT_EQ(body.Settings().fLastMask, 0x80000u);
    EXPECT_EQ(driver.WriteEvAdjust(-1.5), 0);
    EXPECT_EQ(body.Settings().fLastMask, 0x40000u);
    const sSimCameraBody after = body.Settings();
    EXPECT_EQ(after.fExposureMode, 3u);
    EXPECT_EQ(after.fCameraStep, 2u);
    EXPECT_EQ(after.fMirrorPosition, 1u);
    EXPECT_EQ(after.fLightMeterMode, 4u);
    EXPECT_EQ(after.fAutofocusMode, 5u);
    EXPECT_EQ(after.fExposureCompensation, 0xFFEEu) << "-1.5 EV in twelfths";
    EXPECT_EQ(driver.fBodyStatus.fExposureMode, 3);
    EXPECT_EQ(driver.fBodyStatus.fStep, 2);
    EXPECT_EQ(driver.fBodyStatus.fMirrorPosition, 1);
    EXPECT_EQ(driver.fBodyStatus.fLightmeterMode, 4);
    EXPECT_EQ(driver.fBodyStatus.fFocusMode, 5);
    EXPECT_EQ(driver.fBodyStatus.fEvAdjust, -1.5);

    // A body that takes no settings through the back: nothing is kept in the record, nothing sent.
    driver.PutBody(128, 128, 0);
    const uint32_t writes = body.Settings().fWrites;
    EXPECT_EQ(driver.WriteExposureMode(1), -2);
    EXPECT_EQ(driver.fBodyStatus.fExposureMode, 3);
    EXPECT_EQ(body.Settings().fWrites, writes);

    // A body that stops answering: the write is not done.
    driver.PutBody(143, 120, 0x30000);
    body.StopAnswering();
    EXPECT_EQ(driver.WriteExposureMode(2), -2);
}

TEST(QuellmarinHWBodyTable, ChosenBodyIsSelectedOnTheBackWithItsRanges)
{
    sBodyScene scene(260, false);
    CBodyDriver& driver = *scene.fDriver;
    CSimBody& body = scene.fSim.Back().Body();
    sSimCameraBody settings = body.Settings();
    settings.fIdentification1 = uint32_t(scene.fTable.FamilyCount());
    settings.fIdentification2 = uint32_t(scene.fTable.BodyCount());
    settings.fBodyIndex = 0;
    settings.fFamilyIndex = 1;
    settings.fSmallestAperture = 0;             // left open: the usual ends
    settings.fLargestAperture = Rational(22, 0);
    settings.fShortestShutter = Rational(0, 8);
    settings.fLongestShutter = 0;
    settings.fFurtherCapabilityBits = 0x7;
    body.SetSettings(settings);

    // The table comes with the page that names its counts (the body reports them with its ranges).
    CModePageCameraBody2 page(true);
    EXPECT_TRUE(driver.ReadLensCapabilities(page));
    ASSERT_EQ(driver.ReadBodyPageAndTable(page), 0);
    EXPECT_EQ(driver.FindBodyTypeCode(page.GetBodyIndex()), 101);
    const uint32_t tableReads = scene.fTable.Reads();
    ASSERT_EQ(driver.ReadBodyPageAndTable(page), 0);
    EXPECT_EQ(scene.fTable.Reads(), tableReads) << "read once";

    SetDebugKey(scene.fDebug.fManager, "SynchCamera");
    TakeLogEntries();
    EXPECT_EQ(driver.WriteCameraBodyType(128, false), 0);
    EXPECT_EQ(driver.GetCameraBodyType(), 128);
    EXPECT_EQ(body.Settings().fBodyIndex, 2u) << "the Ostra2 record";
    EXPECT_EQ(driver.fBody.fApertureRange[0], Rational(8, 1));
    EXPECT_EQ(driver.fBody.fApertureRange[1], Rational(8, 1));
    EXPECT_EQ(driver.fBody.fShutterRange[0], Rational(1, 250));
    EXPECT_EQ(driver.fBody.fShutterRange[1], Rational(32, 1));
    EXPECT_EQ(driver.fBody.fCCap, settings.fCameraCapabilities);
    EXPECT_EQ(driver.fBody.fFocusModeMask, 0x7u) << "kept from revision 258 on";
    EXPECT_TRUE(LogHas(TakeLogEntries(), "ReadLensCapabilities() cCap=0x80006602 lvCap=0x1 mCap=0x0 A[8/1 .. 8/1] "
                                         "S[1/250 .. 32/1] F[80/1 .. 80/1]"));

    // Before that revision the focus-mode mask is not kept.
    driver.Attach(1, 250);
    CModePageCameraBody2 again(true);
    ASSERT_EQ(scene.fTable.Reads(), tableReads);
    EXPECT_TRUE(driver.ReadLensCapabilities(again));
    EXPECT_EQ(driver.fBody.fFocusModeMask, 0u);
}
