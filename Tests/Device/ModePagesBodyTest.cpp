// The camera body page 0x25 in its three layouts: every field at its bytes, the later fields of
// CameraBody2 only on a page long enough, the layout rules and change bits of the first link's
// page, and the exposure and aperture conversions against an independent model.
#include "ExternalProgram.h"
#include "PageFieldTable.h"
#include "PageSim.h"
#include "UModePagesBody.h"
#include "USimPagesCapture.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

using P2 = CModePageCameraBody2;

// A page set up as one received from a back, cut to a chosen used length. The length counts 8
// bytes ahead of the page's own bytes, so 103 leaves page bytes 0 to 94.
struct sDevicePage {
    explicit sDevicePage(uint32_t used) { fPage.SetUsedLength(used); }
    P2 fPage{false};
};

// Turns the stored bytes into what the body value's getter returns, which has bit 7 set whatever
// was stored: 0x0000 reads as 0x80.
uint64_t WithBit7(uint64_t raw)
{
    return raw | 0x80;
}

// One row per plain field: name, offset within the page, width, and the used length from which the
// field counts as present. That length is normally 8 + offset + width, so the exposure mode at 92
// with 2 bytes needs 102. An empty getter or setter means that direction isn't tested. The
// exposure compensation at 94 is left out because it converts to and from a double; it has its own
// test.
std::vector<sPageField<P2>> CameraBody2Fields()
{
    return {
        {"layout version", 3, 1, 12, 0, Get(&P2::GetLayoutVersion), {}},
        {"command mask", 4, 4, 16, 0, Get(&P2::GetCommandMask), Set(&P2::SetCommandMask)},
        {"body index", 8, 2, 18, 0, Get(&P2::GetBodyIndex), Set(&P2::SetBodyIndex)},
        {"family index", 10, 2, 20, 0, Get(&P2::GetFamilyIndex), {}},
        {"aperture requested", 12, 4, 24, 0, {}, Set(&P2::SetApertureRequested)},
        {"shutter requested", 16, 4, 28, 0, {}, Set(&P2::SetShutterRequested)},
        {"aperture reported", 20, 4, 32, 0, Get(&P2::GetApertureReported), {}},
        {"shutter reported", 24, 4, 36, 0, Get(&P2::GetShutterReported), {}},
        {"value 28", 28, 4, 40, 0, Get(&P2::GetValue28), {}},
        {"smallest aperture", 32, 4, 44, 0, Get(&P2::GetSmallestAperture), {}},
        {"largest aperture", 36, 4, 48, 0, Get(&P2::GetLargestAperture), {}},
        {"shortest shutter", 40, 4, 52, 0, Get(&P2::GetShortestShutter), {}},
        {"longest shutter", 44, 4, 56, 0, Get(&P2::GetLongestShutter), {}},
        {"shortest focal length", 48, 4, 60, 0, Get(&P2::GetShortestFocalLength), {}},
        {"longest focal length", 52, 4, 64, 0, Get(&P2::GetLongestFocalLength), {}},
        {"body time-out", 56, 2, 66, 0, {}, Set(&P2::SetBodyTimeout)},
        {"value 58", 58, 1, 67, 0, Get(&P2::GetValue58), {}},
        {"camera capabilities", 60, 4, 72, 0, Get(&P2::GetCameraCapabilities), {}},
        {"live-video capabilities", 64, 4, 76, 0, Get(&P2::GetLiveVideoCapabilities), {}},
        {"further capabilities", 68, 4, 80, 0, Get(&P2::GetFurtherCapabilities), {}},
        {"body identification 1", 72, 2, 82, 0, Get(&P2::GetBodyIdentification1), {}},
        {"body identification 2", 74, 2, 84, 0, Get(&P2::GetBodyIdentification2), {}},
        {"value 76", 76, 4, 88, 0, Get(&P2::GetValue76), {}},
        {"body events", 80, 4, 92, 0, Get(&P2::GetBodyEvents), {}},
        {"shutter time", 84, 4, 96, 0, Get(&P2::GetShutterTime), Set(&P2::SetShutterTime)},
        {"aperture", 88, 4, 100, 0, Get(&P2::GetAperture), Set(&P2::SetAperture)},
        {"exposure mode", 92, 2, 102, 0, Get(&P2::GetExposureMode), Set(&P2::SetExposureMode)},
        // The firmware's needs; the three 16-bit fields need a byte beyond their own.
        {"light-meter mode", 96, 4, 108, 0, Get(&P2::GetLightMeterMode), Set(&P2::SetLightMeterMode)},
        {"autofocus mode", 100, 4, 112, 0, Get(&P2::GetAutofocusMode), Set(&P2::SetAutofocusMode)},
        {"body value", 104, 2, 115, 0, Get(&P2::GetBodyValue), Set(&P2::SetBodyValue), WithBit7},
        {"mirror position", 106, 2, 117, 0, Get(&P2::GetMirrorPosition), Set(&P2::SetMirrorPosition)},
        {"camera step", 108, 2, 119, 0, Get(&P2::GetCameraStep), Set(&P2::SetCameraStep)},
        {"further capability bits", 110, 4, 122, 0, Get(&P2::GetFurtherCapabilityBits), {}},
    };
}

}   // namespace

TEST(ModePageCameraBody2, FieldsSitAtTheirBytes)
{
    P2 page(true);
    // 8 bytes ahead of the page plus 140 page bytes. The table's largest need is 122, so no field
    // is gated off here.
    ASSERT_EQ(page.GetUsedLength(), 148u);
    CheckFields(page, CameraBody2Fields());
}

TEST(ModePageCameraBody2, LaterFieldsNeedALongEnoughPage)
{
    // Starts from the full length, above every need in the table, so that each gate can be met by
    // shortening the page.
    sDevicePage page(148);
    CheckGates(page.fPage, CameraBody2Fields());
}

TEST(ModePageCameraBody2, ExposureCompensationInTwelfths)
{
    // Below its needs the field reads 0.0 and takes nothing.
    sDevicePage shortPage(103);
    // The pattern has no zero bytes, so a 0 read back can only come from the length check and not
    // from an empty field.
    FillPattern(shortPage.fPage);
    EXPECT_EQ(shortPage.fPage.GetExposureCompensation(), 0.0);
    EXPECT_EQ(shortPage.fPage.GetLightMeterMode(), 0u);
    EXPECT_EQ(shortPage.fPage.GetAutofocusMode(), 0u);
    // The compensation needs 8 + 94 + 2 = 104 bytes, one more than this page has, and the mirror
    // position needs 117. Both setters must therefore leave the transfer bytes as they are.
    const std::vector<uint8_t> before = TransferBytes(shortPage.fPage);
    shortPage.fPage.SetExposureCompensation(1.0);
    shortPage.fPage.SetMirrorPosition(3);
    EXPECT_EQ(TransferBytes(shortPage.fPage), before);

    // Long enough for the compensation (104) and the light-meter mode (108), but one byte short of
    // the autofocus mode (112).
    sDevicePage page(111);
    FillPattern(page.fPage);
    EXPECT_EQ(page.fPage.GetLightMeterMode(), ReadLE(page.fPage, 96, 4));
    EXPECT_EQ(page.fPage.GetAutofocusMode(), 0u);
    // The stored value is the exposure value times 12, rounded to the nearest whole number: 0.125
    // gives 1.5 and is stored as 2, 0.04 gives 0.48 and is stored as 0, 0.0417 gives 0.5004 and is
    // stored as 1. Results outside 16 bits stop at the limits, as 5000 * 12 = 60000 does at 32767,
    // and NaN is stored as 0.
    const struct {
        double fEv;
        int16_t fStored;
    } cases[] = {
        {0.125, 2}, {-0.125, -2}, {1.0, 12},   {-2.5, -30},     {1.0 / 3.0, 4},  {0.0, 0},
        {0.04, 0},  {-0.04, 0},   {0.0417, 1}, {5000.0, 32767}, {-5000, -32768}, {NAN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fEv);
        // Refilled for each case, so that the previous result can't pass for this one and a write
        // outside bytes 94 and 95 shows.
        FillPattern(page.fPage);
        std::vector<uint8_t> expected = TransferBytes(page.fPage);
        // Low byte first, in two's complement: -30 is 0xFFE2 and goes out as 0xE2, 0xFF.
        expected[8 + 94] = uint8_t(uint16_t(c.fStored));
        expected[8 + 95] = uint8_t(uint16_t(c.fStored) >> 8);
        page.fPage.SetExposureCompensation(c.fEv);
        EXPECT_EQ(TransferBytes(page.fPage), expected);
        // What comes back is the rounded value, not the input: 0.125 was stored as 2 and reads as
        // 2 / 12, about 0.167.
        EXPECT_DOUBLE_EQ(page.fPage.GetExposureCompensation(), c.fStored / 12.0);
    }
}

TEST(ModePageCameraBody2, MirrorOnAFullPageChangesItsTwoBytesOnly)
{
    P2 page(true);
    // Gives the field right behind the mirror position a value other than zero, so that a write
    // running past bytes 106 and 107 would be noticed. The mirror position needs one byte more
    // than its own to be present, but that byte belongs to the camera step.
    page.SetCameraStep(0x0102);
    const std::vector<uint8_t> before = TransferBytes(page);
    page.SetMirrorPosition(0x0304);
    std::vector<uint8_t> expected = before;
    expected[8 + 106] = 0x04;
    expected[8 + 107] = 0x03;
    EXPECT_EQ(TransferBytes(page), expected);
    EXPECT_EQ(page.GetCameraStep(), 0x0102);
    EXPECT_EQ(page.GetBodyValue(), 0x80);   // present, whatever it holds
}

namespace {

using PB = CModePageCameraBody;

// A CameraBody page of a layout version with both step modes set, so that every setter acts.
void Layout(PB& page, uint8_t version, uint8_t apertureStep, uint8_t shutterStep)
{
    // GetData() starts 8 bytes ahead of the page, hence the 8 added to each page offset.
    page.GetData()[8 + 3] = version;
    page.GetData()[8 + 19] = apertureStep;
    page.GetData()[8 + 32] = shutterStep;
}

}   // namespace

TEST(ModePageCameraBody, FieldsSitAtTheirBytes)
{
    PB page;
    // 8 bytes ahead of the page plus 34 page bytes; value 33 is the last of them.
    ASSERT_EQ(page.GetUsedLength(), 42u);
    // Layout version and step modes are bytes of the pattern: 0x11 + (11 * 37) % 0xDD etc. The
    // getters and setters that depend on them are checked below; here every field is plain.
    const std::vector<sPageField<PB>> plain = {
        {"layout version", 3, 1, 0, 0, Get(&PB::GetLayoutVersion), {}},
        {"aperture step mode", 19, 1, 0, 0, Get(&PB::GetApertureStepMode), {}},
        {"shutter step mode", 32, 1, 0, 0, Get(&PB::GetShutterStepMode), {}},
        {"value 33", 33, 1, 0, 0, Get(&PB::GetValue33), {}},
    };
    // These four read the same on any layout version. The pattern leaves 203 in the version byte
    // (407 % 221 + 17), which is no real precondition for them.
    CheckFields(page, plain);

    // Fields that exist only from layout version 2 on. Several start at odd offsets, so the
    // expected value is put together from single bytes.
    const struct {
        const char* fName;
        uint32_t fOffset, fWidth;
        std::function<uint64_t(const PB&)> fGet;
    } layout2[] = {
        {"change bits", 4, 2, Get(&PB::GetChangeBits)}, {"value 7", 7, 2, Get(&PB::GetValue7)},
        {"value 9", 9, 4, Get(&PB::GetValue9)},         {"value 13", 13, 2, Get(&PB::GetValue13)},
        {"value 15", 15, 2, Get(&PB::GetValue15)},      {"value 17", 17, 2, Get(&PB::GetValue17)},
        {"value 20", 20, 4, Get(&PB::GetValue20)},      {"value 24", 24, 4, Get(&PB::GetValue24)},
        {"value 28", 28, 4, Get(&PB::GetValue28)},
    };
    // Versions on both sides of the threshold: 0 and 1 must read as 0, 2 and 3 as the stored
    // bytes.
    for (uint8_t version : {0, 1, 2, 3}) {
        for (const auto& field : layout2) {
            SCOPED_TRACE(std::string(field.fName) + " layout " + std::to_string(version));
            // The fill has to come first: it overwrites the version and step-mode bytes that
            // Layout then sets.
            FillPattern(page);
            Layout(page, version, 1, 1);
            // The pattern bytes are in place on the old layouts too, so the 0 expected there
            // proves that the getter looks at the version.
            EXPECT_EQ(field.fGet(page), version >= 2 ? ReadLE(page, field.fOffset, field.fWidth) : 0);
        }
    }
}

TEST(ModePageCameraBody, SettersFollowLayoutStepModesAndChangeBits)
{
    // One setter call on a page prepared with the given version and step modes. Bytes missing from
    // fBytes must stay as they were, so an empty map says that the call is ignored.
    struct sCase {
        const char* fWhat;
        uint8_t fVersion, fApertureStep, fShutterStep;
        std::function<void(PB&)> fSet;
        std::map<uint32_t, uint8_t> fBytes;   // page bytes that change, with their new values
    };
    // Byte 6 is written on either layout; from layout 2 on, a new value also sets change bit 0x01,
    // while writing the same value sets nothing. Bytes 7-8 need layout 2 and an aperture step mode
    // other than 0, and set bit 0x02. Bytes 9-12 need layout 2 and a shutter step mode other than
    // 0, and set bit 0x04. The change bits themselves can be set only from layout 2 on.
    const sCase cases[] = {
        {"byte 6 on layout 1", 1, 1, 1, [](PB& p) { p.SetBodyValue(0x5A); }, {{6, 0x5A}}},
        {"bytes 7-8 on layout 1", 1, 1, 1, [](PB& p) { p.SetValue7(0x1234); }, {}},
        {"bytes 9-12 on layout 1", 1, 1, 1, [](PB& p) { p.SetValue9(0x12345678); }, {}},
        {"change bits on layout 1", 1, 1, 1, [](PB& p) { p.SetChangeBits(0xFFFF); }, {}},
        {"byte 6 on layout 2", 2, 0, 0, [](PB& p) { p.SetBodyValue(0x5A); }, {{6, 0x5A}, {4, 0x01}}},
        {"byte 6 unchanged on layout 2", 2, 0, 0, [](PB& p) { p.SetBodyValue(0x33); }, {{6, 0x33}}},
        {"bytes 7-8 without aperture step", 2, 0, 1, [](PB& p) { p.SetValue7(0x1234); }, {}},
        {"bytes 7-8 with aperture step",
         2,
         3,
         0,
         [](PB& p) { p.SetValue7(0x1234); },
         {{7, 0x34}, {8, 0x12}, {4, 0x02}}},
        {"bytes 9-12 without shutter step", 3, 1, 0, [](PB& p) { p.SetValue9(0x12345678); }, {}},
        {"bytes 9-12 with shutter step",
         3,
         0,
         2,
         [](PB& p) { p.SetValue9(0x12345678); },
         {{9, 0x78}, {10, 0x56}, {11, 0x34}, {12, 0x12}, {4, 0x04}}},
        {"change bits on layout 2", 2, 0, 0, [](PB& p) { p.SetChangeBits(0xA5C3); }, {{4, 0xC3}, {5, 0xA5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        PB page;
        Layout(page, c.fVersion, c.fApertureStep, c.fShutterStep);
        // The value that the "unchanged" case writes again; for the other cases 0x5A is a real
        // change.
        page.GetData()[8 + 6] = 0x33;
        // Taken after the preparation, so only the effect of the setter under test can make a
        // difference.
        std::vector<uint8_t> expected = TransferBytes(page);
        for (const auto& [offset, value] : c.fBytes)
            expected[8 + offset] = value;
        c.fSet(page);
        EXPECT_EQ(TransferBytes(page), expected);
    }
}

TEST(ModePageLeicaBody, FieldsSitAtTheirBytes)
{
    using P = CModePageLeicaBody;
    P page;
    // 8 bytes ahead of the page plus 18 page bytes, ending with value 17.
    ASSERT_EQ(page.GetUsedLength(), 26u);
    CheckFields(page, std::vector<sPageField<P>>{
                          {"layout version", 3, 1, 0, 0, Get(&P::GetLayoutVersion), {}},
                          {"value 10", 10, 2, 0, 0, Get(&P::GetValue10), {}},
                          {"value 14", 14, 2, 0, 0, Get(&P::GetValue14), {}},
                          {"value 16", 16, 1, 0, 0, Get(&P::GetValue16), {}},
                          {"value 17", 17, 1, 0, 0, Get(&P::GetValue17), Set(&P::SetValue17)},
                      });
    // The converted fields: bytes 4-7 as a time, 8-9 as an f-number, 12-13 in tenths.
    auto put16 = [&](uint32_t offset, uint16_t value) {
        page.GetData()[8 + offset] = uint8_t(value);
        page.GetData()[8 + offset + 1] = uint8_t(value >> 8);
    };
    // Numerator 1 in bytes 4-5 and denominator 500 in bytes 6-7, so 1/500 s. That lies between the
    // limits 3/2000 and 3/1000 of the next test, which makes the code 40.
    put16(4, 1);
    put16(6, 500);
    put16(8, 80);
    put16(12, 125);
    double seconds = 0;
    EXPECT_EQ(page.GetExposureCode(&seconds), 40);
    EXPECT_DOUBLE_EQ(seconds, 0.002);
    EXPECT_EQ(page.GetApertureCode(), 60);
    EXPECT_DOUBLE_EQ(page.GetValue12(), 12.5);
}

TEST(ModePageLeicaBody, ExposureTimeToCodeAtEveryLimit)
{
    using P = CModePageLeicaBody;
    // The ends of the scale: a zero time and 1/8000 s lie below the first limit and give 0, 30 s
    // is still below the last limit of 45 s and gives 180, and longer times give 254. A zero
    // denominator also gives 254.
    const struct {
        uint16_t fNumerator, fDenominator;
        uint8_t fCode;
    } named[] = {{1, 0, 254}, {1, 500, 40}, {1, 8000, 0}, {30, 1, 180}, {60, 1, 254}, {0, 7, 0}, {65535, 1, 254}};
    for (const auto& c : named)
        EXPECT_EQ(P::ExposureTimeToCode(c.fNumerator, c.fDenominator), c.fCode)
            << c.fNumerator << "/" << c.fDenominator;
    // Starts at a value the function can't return for a time, to show that it writes 0.0 seconds
    // even when the denominator is zero.
    double seconds = -1;
    EXPECT_EQ(P::ExposureTimeToCode(1, 0, &seconds), 254);
    EXPECT_EQ(seconds, 0.0);

    // Each limit as an exact fraction: a time at the limit takes the next code, a time just below
    // it (the largest fraction below with a 16-bit denominator of the same family) this one.
    const struct {
        uint16_t fNumerator, fDenominator;
        uint8_t fBelow;
    } limits[] = {
        {1, 5000, 0},   {3, 10000, 10}, {7, 10000, 20}, {3, 2000, 30},  {3, 1000, 40},  {6, 1000, 50},  {11, 1000, 60},
        {22, 1000, 70}, {45, 1000, 80}, {9, 100, 90},   {18, 100, 100}, {36, 100, 110}, {71, 100, 120}, {14, 10, 130},
        {28, 10, 140},  {56, 10, 150},  {11, 1, 160},   {22, 1, 170},   {45, 1, 180},
    };
    for (size_t i = 0; i < std::size(limits); ++i) {
        const auto& limit = limits[i];
        // The code at a limit is the one listed for the next row; from the last limit, 45 s, it is
        // 254.
        const uint8_t atLimit = i + 1 < std::size(limits) ? limits[i + 1].fBelow : 254;
        // The largest factor that keeps both parts within 16 bits, so that taking 1 off the
        // numerator makes the smallest step this fraction allows. For 3/2000 it is min(32, 21845)
        // = 32: 96/64000 is the limit itself, and 95/64000 lies just below it and must still give
        // 30.
        const uint32_t scale = std::min(65535 / limit.fDenominator, 65535 / limit.fNumerator);
        SCOPED_TRACE(std::to_string(limit.fNumerator) + "/" + std::to_string(limit.fDenominator));
        EXPECT_EQ(P::ExposureTimeToCode(limit.fNumerator, limit.fDenominator), atLimit);
        EXPECT_EQ(P::ExposureTimeToCode(uint16_t(limit.fNumerator * scale - 1), uint16_t(limit.fDenominator * scale)),
                  limit.fBelow);
    }
}

TEST(ModePageBodyConversions, AgreeWithAnIndependentModel)
{
    // A machine without Python skips only this comparison; NamedCases below still runs there.
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is needed for the model";
    // The quotes keep a model path with spaces in one piece.
    const sCommandResult model = RunCommand(std::string(kSystemPython) + " '" ZR_MODE_PAGES_MODEL "'");
    ASSERT_EQ(model.fStatus, 0) << model.fOutput;
    std::istringstream lines(model.fOutput);
    // Counts the compared lines of each kind, so that a model that prints too little can't pass
    // for one that agrees.
    std::map<std::string, int32_t> checked;
    PB page;
    int32_t disagreements = 0;
    // Every case is checked; the first few that differ are shown.
    auto agree = [&](bool same, const std::string& what) {
        if (!same && ++disagreements <= 10)
            ADD_FAILURE() << what;
    };
    // Each line is a letter for the conversion, then its inputs and the expected result as decimal
    // numbers.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "A") {
            int32_t raw = 0, code = 0;
            fields >> raw >> code;
            // The casts take the low 16 bits as a signed number, so 65535 is tested as -1.
            agree(CModePageLeicaBody::ApertureToCode(int16_t(uint16_t(raw))) == code,
                  "aperture " + std::to_string(raw));
        } else if (kind == "R") {
            int32_t tenths = 0;
            uint32_t numerator = 0, denominator = 0;
            fields >> tenths >> numerator >> denominator;
            // A rational holds its numerator in the upper 16 bits and its denominator in the lower
            // 16. The parentheses are needed because == binds tighter than |.
            agree(PB::ApertureTenthsToRational(tenths) == (numerator << 16 | denominator),
                  "rational " + std::to_string(tenths));
        } else if (kind == "C") {
            int32_t tenths = 0, code = 0;
            fields >> tenths >> code;
            agree(PB::ApertureTenthsToCode(tenths) == code, "code " + std::to_string(tenths));
        } else if (kind == "B") {
            int32_t mode = 0, code = 0, tenths = 0;
            fields >> mode >> code >> tenths;
            // The conversion takes its step mode from page byte 19, not from an argument. The page
            // is shared by all lines, so the mode must be set anew before each call.
            page.GetData()[8 + 19] = uint8_t(mode);
            agree(page.ApertureCodeToTenths(uint8_t(code)) == tenths,
                  "mode " + std::to_string(mode) + " code " + std::to_string(code));
        } else if (kind == "T") {
            uint32_t numerator = 0, denominator = 0;
            int32_t tenths = 0;
            fields >> numerator >> denominator >> tenths;
            agree(PB::RationalToTenths(numerator << 16 | denominator) == tenths,
                  std::to_string(numerator) + "/" + std::to_string(denominator));
        } else if (kind == "U") {
            int32_t mode = 0, code = 0;
            uint32_t microseconds = 0;
            fields >> mode >> microseconds >> code;
            // As above, but the shutter step mode in page byte 32.
            page.GetData()[8 + 32] = uint8_t(mode);
            agree(page.ExposureMicrosecondsToCode(microseconds) == code,
                  "mode " + std::to_string(mode) + " " + std::to_string(microseconds) + " us");
        } else {
            continue;   // the capture page's lines
        }
        // Reached only for the kinds handled above; the continue keeps foreign lines out of the
        // count.
        ++checked[kind];
    }
    EXPECT_EQ(disagreements, 0);
    // As many lines as there are 16-bit values.
    EXPECT_EQ(checked["A"], 65536);
    // A kind the model never printed is created here with a count of 0 and so fails.
    for (const char* kind : {"R", "C", "B", "T", "U"})
        EXPECT_GT(checked[kind], 50) << kind;
}

TEST(ModePageBodyConversions, NamedCases)
{
    // Fixed points that hold without the model: both sides of the steps from 0 to 5 and from 130
    // to 135, and negative inputs, which all give 0.
    EXPECT_EQ(CModePageLeicaBody::ApertureToCode(10), 0);
    EXPECT_EQ(CModePageLeicaBody::ApertureToCode(11), 5);
    EXPECT_EQ(CModePageLeicaBody::ApertureToCode(80), 60);
    EXPECT_EQ(CModePageLeicaBody::ApertureToCode(986), 130);
    EXPECT_EQ(CModePageLeicaBody::ApertureToCode(987), 135);
    EXPECT_EQ(CModePageLeicaBody::ApertureToCode(-1), 0);
    EXPECT_EQ(CModePageLeicaBody::ApertureToCode(-32768), 0);
    EXPECT_EQ(PB::RationalToTenths(0x00050000), 0);   // no denominator: no value, no trap
}

// ---- through the simulated back ----

namespace {

// Reads the back's body page, sets a mask and whatever `change` does, and writes the page in the
// form settings are pushed in.
void Push(sPageSim& sim, uint32_t mask, const std::function<void(P2&)>& change)
{
    // The form with 140 page bytes, whatever length the back itself sends.
    P2 page(true);
    // A failed ASSERT here leaves only Push; the calling test goes on and its own checks then run
    // against an unwritten page.
    ASSERT_EQ(sim.Read(page), 0);
    change(page);
    // Set last, so that neither the page just read nor the change can decide which fields the back
    // takes.
    page.SetCommandMask(mask);
    ASSERT_EQ(sim.Write(page), 0);
}

}   // namespace

TEST(ModePageCameraBody2Sim, WriteChangesOnlyTheMaskedFields)
{
    // Every case sends the same new values, so the mask alone accounts for what differs in the
    // back.
    auto changeEverything = [](P2& page) {
        page.SetBodyIndex(9);
        page.SetApertureRequested(11u << 16 | 1);
        page.SetShutterRequested(1u << 16 | 60);
        page.SetExposureMode(4);
        page.SetExposureCompensation(-1.0);
        page.SetLightMeterMode(3);
        page.SetAutofocusMode(2);
        page.SetMirrorPosition(2);
        page.SetCameraStep(5);
    };
    const struct {
        const char* fWhat;
        uint32_t fMask;
        std::function<void(sSimCameraBody&)> fChanged;
    } cases[] = {
        {"mirror", P2::kMaskMirrorPosition, [](sSimCameraBody& b) { b.fMirrorPosition = 2; }},
        {"nothing", 0, [](sSimCameraBody&) {}},
        {"body index", P2::kMaskBodyIndex, [](sSimCameraBody& b) { b.fBodyIndex = 9; }},
        {"aperture requested", P2::kMaskApertureRequested, [](sSimCameraBody& b) { b.fAperture = 11u << 16 | 1; }},
        {"exposure mode and compensation", P2::kMaskExposureMode | P2::kMaskExposureCompensation,
         [](sSimCameraBody& b) {
             b.fExposureMode = 4;
             b.fExposureCompensation = 0xFFF4;   // -12
         }},
        {"light meter, focus, step", P2::kMaskLightMeterMode | P2::kMaskAutofocusMode | P2::kMaskCameraStep,
         [](sSimCameraBody& b) {
             b.fLightMeterMode = 3;
             b.fAutofocusMode = 2;
             b.fCameraStep = 5;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // A new back per case, so that the write count expected below is 1 and no earlier change
        // is left over.
        sPageSim sim;
        sSimCameraBody expected = SimCameraBody(sim.Back());
        Push(sim, c.fMask, changeEverything);
        c.fChanged(expected);
        // A write with an empty mask counts too, while the read that Push makes first doesn't.
        expected.fWrites = 1;
        expected.fLastMask = c.fMask;
        // Compares the whole state, so a field taken without its mask bit fails the case as well.
        EXPECT_TRUE(SimCameraBody(sim.Back()) == expected);
    }
}

TEST(ModePageCameraBody2Sim, RequestsMakeTheNextReadReport)
{
    sPageSim sim;
    // The back's own state, for comparison with what the pages carry. The writes below only
    // request reports and change none of these values.
    const sSimCameraBody body = SimCameraBody(sim.Back());
    P2 plain(false);
    ASSERT_EQ(sim.Read(plain), 0);
    EXPECT_EQ(plain.GetUsedLength(), 148u);
    EXPECT_EQ(plain.GetBodyIndex(), body.fBodyIndex);
    EXPECT_EQ(plain.GetApertureReported(), body.fAperture);
    // The ranges, capabilities and settings read as 0 until they are requested, although the page
    // already has its full length.
    EXPECT_EQ(plain.GetSmallestAperture(), 0u);
    EXPECT_EQ(plain.GetCameraCapabilities(), 0u);
    EXPECT_EQ(plain.GetExposureMode(), 0);

    // A write that changes nothing and only requests the ranges. The settings stay at 0.
    Push(sim, P2::kMaskReportRanges, [](P2&) {});
    P2 ranges(false);
    ASSERT_EQ(sim.Read(ranges), 0);
    EXPECT_EQ(ranges.GetSmallestAperture(), body.fSmallestAperture);
    EXPECT_EQ(ranges.GetLargestAperture(), body.fLargestAperture);
    EXPECT_EQ(ranges.GetShortestShutter(), body.fShortestShutter);
    EXPECT_EQ(ranges.GetLongestFocalLength(), body.fLongestFocalLength);
    EXPECT_EQ(ranges.GetCameraCapabilities(), body.fCameraCapabilities);
    EXPECT_EQ(ranges.GetLiveVideoCapabilities(), body.fLiveVideoCapabilities);
    EXPECT_EQ(ranges.GetExposureMode(), 0);
    // A second read without a write in between still carries the ranges: reading doesn't use up
    // the request.
    P2 still(false);
    ASSERT_EQ(sim.Read(still), 0);
    EXPECT_EQ(still.GetCameraCapabilities(), body.fCameraCapabilities);

    Push(sim, P2::kMaskReportSettings, [](P2&) {});
    P2 settings(false);
    ASSERT_EQ(sim.Read(settings), 0);
    EXPECT_EQ(settings.GetExposureMode(), body.fExposureMode);
    EXPECT_EQ(settings.GetLightMeterMode(), body.fLightMeterMode);
    EXPECT_EQ(settings.GetCameraStep(), body.fCameraStep);
    EXPECT_EQ(settings.GetShutterTime(), body.fShutter);
    EXPECT_EQ(settings.GetSmallestAperture(), body.fSmallestAperture);   // everything, the ranges too

    // Each write replaces the earlier request, so an empty mask turns the reports off again.
    Push(sim, 0, [](P2&) {});
    P2 after(false);
    ASSERT_EQ(sim.Read(after), 0);
    EXPECT_EQ(after.GetExposureMode(), 0);
}

TEST(ModePageCameraBody2Sim, EnabledEventsAreReportedWithTheSettingsUntilAWrite)
{
    sPageSim sim;
    sSimCameraBody body = SimCameraBody(sim.Back());
    body.fEvents = 0x200;   // the mirror moved
    body.fMirrorPosition = 1;
    // Puts the event straight into the back, before the host has enabled events.
    SetSimCameraBody(sim.Back(), body);
    P2 before(false);
    ASSERT_EQ(sim.Read(before), 0);
    EXPECT_EQ(before.GetBodyEvents(), 0u);   // not enabled yet

    // The enabling write doesn't discard the event that was already waiting. The next read carries
    // it together with the mirror position, though kMaskReportSettings was never sent.
    Push(sim, P2::kMaskBodyEvents, [](P2&) {});
    P2 page(false);
    ASSERT_EQ(sim.Read(page), 0);
    EXPECT_EQ(page.GetBodyEvents(), 0x200u);
    EXPECT_EQ(page.GetMirrorPosition(), 1);
    Push(sim, 0, [](P2&) {});   // the host has seen them
    P2 next(false);
    ASSERT_EQ(sim.Read(next), 0);
    EXPECT_EQ(next.GetBodyEvents(), 0u);
    // The settings came only with the event, so this field is back to 0 as well.
    EXPECT_EQ(next.GetMirrorPosition(), 0);
}

TEST(ModePageCameraBody2Sim, OlderBacksSendShorterPagesAndKeepWhatTheyLack)
{
    // The lengths lie around the fields' needs: 103 holds the exposure mode (102) but not the
    // compensation (104), 111 holds the compensation but not the autofocus mode (112), and 119
    // holds both.
    const struct {
        uint16_t fRevision;
        uint32_t fUsed;
        bool fCompensation, fAutofocus;
    } cases[] = {{100, 103, false, false}, {115, 111, true, false}, {125, 119, true, true}, {140, 148, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fRevision);
        sPageSim sim(BackOfRevision(c.fRevision));
        P2 device(false);
        ASSERT_EQ(sim.Read(device), 0);
        EXPECT_EQ(device.GetUsedLength(), c.fUsed);
        // Settings go out in the 140-byte form; the back takes the fields it has.
        Push(sim, P2::kMaskExposureCompensation | P2::kMaskAutofocusMode | P2::kMaskExposureMode, [](P2& page) {
            page.SetExposureCompensation(0.5);
            page.SetAutofocusMode(7);
            page.SetExposureMode(3);
        });
        // Looks at the back directly, since a short page couldn't show the fields it lacks.
        const sSimCameraBody held = SimCameraBody(sim.Back());
        EXPECT_EQ(held.fExposureMode, 3u);
        // 0.5 is stored as 6 twelfths. A back without the field keeps its 0, and for the autofocus
        // mode below its 1.
        EXPECT_EQ(held.fExposureCompensation, c.fCompensation ? 6u : 0u);
        EXPECT_EQ(held.fAutofocusMode, c.fAutofocus ? 7u : 1u);
    }
    // A configured length wins over the revision's.
    sPageSim configured(BackOfRevision(100, 0x25, 144));
    P2 page(false);
    ASSERT_EQ(configured.Read(page), 0);
    // 144 configured page bytes plus the 8 ahead of them, where revision 100 alone would give 103.
    EXPECT_EQ(page.GetUsedLength(), 152u);
}
