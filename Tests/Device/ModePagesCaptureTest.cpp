// The capture page 0x23 in its three layouts: every field at its bytes, the fields the firmware
// added present only on a page long enough to hold them, the orientation and shot-kind rules,
// and the clock-scale fraction against an independent model.
#include "ExternalProgram.h"
#include "PageFieldTable.h"
#include "PageSim.h"
#include "UModePagesCapture.h"
#include "USimPagesCapture.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace {

using P2 = CModePageCapture2;

// A Capture2 page that takes its length from the device, holding `used` bytes.
struct sDevicePage {
    // The member initializer builds the page in its device-length form before this body runs, so
    // SetUsedLength acts on a finished page. The length counts the 8 header bytes as well: 104
    // here means 96 page bytes.
    explicit sDevicePage(uint32_t used) { fPage.SetUsedLength(used); }
    P2 fPage{true};
};

// Gives what GetCaptureMode should return for the raw word at bytes 4-5: 0x8001 becomes 1.
// GetCaptureModeWord has no such function in its row because it returns the word with bit 15 still
// in it.
uint64_t WithoutBit15(uint64_t raw)
{
    return raw & 0x7FFF;
}

// One row per field: name, page offset, width, the used length from which the field exists, the
// value read when it does not, getter and setter. An empty getter or setter marks a direction that
// the table does not check. The optional last entries turn raw bytes into the value expected from
// the getter, or reduce what a setter stores, as LowByte does for value 70 and the readout mode.
std::vector<sPageField<P2>> Capture2Fields()
{
    // GetValues30 hands out four neighbouring values in one call, the first as its result and the
    // others through pointers. This wrapper makes a separate getter for each, so that each can
    // have its own row and its own offset.
    auto value = [](uint32_t which) {
        return [which](const P2& page) -> uint64_t {
            uint32_t v34 = 0, v38 = 0, v42 = 0;
            const uint32_t v30 = page.GetValues30(&v34, &v38, &v42);
            return which == 30 ? v30 : which == 34 ? v34 : which == 38 ? v38 : v42;
        };
    };
    // The fourth column is offset + width + 8, the 8 being the header in front of the page. The
    // capture flags at byte 51 need 51 + 4 + 8 = 63, and the readout mode at byte 94 needs 94 + 2
    // + 8 = 104. A new row has to follow the same sum, or the length check will look for the field
    // at the wrong size.
    return {
        {"layout version", 3, 1, 12, 0, Get(&P2::GetLayoutVersion), {}},
        {"capture mode", 4, 2, 14, 0, Get(&P2::GetCaptureMode), Set(&P2::SetCaptureMode), WithoutBit15},
        {"capture mode word", 4, 2, 14, 0, Get(&P2::GetCaptureModeWord), {}},
        {"picture dimension 1", 6, 2, 16, 0, Get(&P2::GetPictureDimension1), {}},
        {"picture dimension 2", 8, 2, 18, 0, Get(&P2::GetPictureDimension2), {}},
        {"picture data size", 10, 4, 22, 0, Get(&P2::GetPictureDataSize), {}},
        {"value 16", 16, 1, 25, 0, Get(&P2::GetValue16), {}},
        {"value 18", 18, 2, 28, 0, Get(&P2::GetValue18), {}},
        {"value 20", 20, 2, 30, 0, Get(&P2::GetValue20), {}},
        {"exposure time", 22, 4, 34, 0, Get(&P2::GetExposureTime), Set(&P2::SetExposureTime)},
        {"value 26", 26, 4, 38, 0, Get(&P2::GetValue26), {}},
        {"value 30", 30, 4, 42, 0, value(30), {}},
        {"value 34", 34, 4, 46, 0, value(34), {}},
        {"value 38", 38, 4, 50, 0, value(38), {}},
        {"value 42", 42, 4, 54, 0, value(42), {}},
        {"ISO", 46, 2, 56, 0, Get(&P2::GetIso), Set(&P2::SetIso)},
        {"value 48", 48, 2, 58, 0, Get(&P2::GetValue48), Set(&P2::SetValue48)},
        // From here on the needs are the firmware's; the defaults are what a back without the
        // field stands for. The pattern's capture mode is not 0.
        {"capture flags", 51, 4, 63, 0x5FE, Get(&P2::GetCaptureFlags), Set(&P2::SetCaptureFlags)},
        {"shot kind", 55, 1, 64, 0xFF, Get(&P2::GetShotKind), Set(&P2::SetShotKind)},
        {"shot parameter", 56, 1, 65, 0, {}, Set(&P2::SetShotParameter)},
        {"storage target", 62, 2, 72, 0, {}, Set(&P2::SetStorageTarget)},
        {"shot interval", 64, 2, 74, 0, Get(&P2::GetShotInterval), Set(&P2::SetShotInterval)},
        {"host value", 66, 2, 76, 0, {}, Set(&P2::SetHostValue)},
        {"value 70", 70, 2, 80, 0, {}, Set(&P2::SetValue70), {}, LowByte},
        {"base ISO", 72, 2, 82, 0, Get(&P2::GetBaseIso), {}},
        {"ISO factor", 74, 2, 84, 0, Get(&P2::GetIsoFactor), {}},
        {"skip vertical shift", 76, 2, 86, 0, Get(&P2::GetSkipVerticalShift), Set(&P2::SetSkipVerticalShift)},
        {"supported outputs", 78, 2, 88, 0, Get(&P2::GetSupportedOutputs), {}},
        {"selected output", 80, 2, 90, 0, Get(&P2::GetSelectedOutput), Set(&P2::SetSelectedOutput)},
        {"supported flush modes", 82, 2, 92, 0, Get(&P2::GetSupportedFlushModes), {}},
        {"flush mode", 84, 2, 94, 0, Get(&P2::GetFlushMode), Set(&P2::SetFlushMode)},
        {"vertical clock scale", 86, 2, 96, 0xFFFF, Get(&P2::GetVerticalClockScale), Set(&P2::SetVerticalClockScale)},
        {"horizontal clock scale", 88, 2, 98, 0xFFFF, Get(&P2::GetHorizontalClockScale),
         Set(&P2::SetHorizontalClockScale)},
        {"timing word 1", 90, 2, 100, 0xFFFF, Get(&P2::GetTimingWord1), Set(&P2::SetTimingWord1)},
        {"timing word 2", 92, 2, 102, 0xFFFF, Get(&P2::GetTimingWord2), Set(&P2::SetTimingWord2)},
        {"readout mode", 94, 2, 104, 0, Get(&P2::GetReadoutMode), Set(&P2::SetReadoutMode), {}, LowByte},
    };
}

}   // namespace

TEST(ModePageCapture2, FieldsSitAtTheirBytes)
{
    // 104 is the largest need in the table, that of the readout mode, so no field is missing. A
    // field added behind it needs a larger number here and in the next test.
    sDevicePage full(104);
    CheckFields(full.fPage, Capture2Fields());
}

TEST(ModePageCapture2, LaterFieldsNeedALongEnoughPage)
{
    // Starts from a length at which each row's field is present; the fourth and fifth columns then
    // say where a field disappears and what its getter returns from there on.
    sDevicePage page(104);
    CheckGates(page.fPage, Capture2Fields());
}

TEST(ModePageCapture2, ShortPageStandsInForTheFlagWord)
{
    // The fixed form ends at byte 50, and 51 + 8 gives the used length of 59. The flag word would
    // start at byte 51, the first byte this form lacks, so GetCaptureFlags has to answer without
    // stored data.
    P2 page(false);   // 51 bytes
    ASSERT_EQ(page.GetUsedLength(), 59u);
    FillPattern(page);
    page.SetCaptureMode(1);
    EXPECT_EQ(page.GetCaptureFlags(), 0x5FEu);
    page.SetCaptureMode(0x8001);
    EXPECT_EQ(page.GetCaptureFlags(), 0x5FEu);
    page.SetCaptureMode(0);
    EXPECT_EQ(page.GetCaptureFlags(), 0u);

    // What the drivers do before every capture changes nothing on such a page.
    page.SetCaptureMode(1);
    // The snapshot comes after the mode is set, so the comparison covers the flag setter alone.
    const std::vector<uint8_t> before = TransferBytes(page);
    // Bit 11 is already clear in 0x5FE, so the argument is 0x5FE again. The setter must drop it,
    // because storing four bytes at 51-54 would run past the end of the page.
    page.SetCaptureFlags(page.GetCaptureFlags() & ~0x800u);
    EXPECT_EQ(TransferBytes(page), before);
    EXPECT_EQ(page.GetBaseIso(), 0);
    EXPECT_EQ(page.GetIsoFactor(), 0);
    EXPECT_EQ(page.GetVerticalClockScale(), 0xFFFF);
    EXPECT_EQ(page.GetHorizontalClockScale(), 0xFFFF);
    EXPECT_EQ(page.GetShotKind(), 0xFF);
}

// The type sits at byte 57 and the two values at 58-59 and 60-61, which gives needs of 57 + 1 + 8
// = 66, 58 + 2 + 8 = 68 and 60 + 2 + 8 = 70. Each part is stored or skipped on its own. At lengths
// 67 and 69 just half of the next word fits, and that half must stay untouched.
TEST(ModePageCapture2, FileTypeStoresEachFieldItsPageHolds)
{
    const struct {
        uint32_t fUsed;
        bool fType, fValue1, fValue2;
    } cases[] = {
        {65, false, false, false}, {66, true, false, false}, {67, true, false, false},
        {68, true, true, false},   {69, true, true, false},  {70, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fUsed);
        sDevicePage page(c.fUsed);
        FillPattern(page.fPage);
        // The expectation is a copy of the whole filled page with the stored bytes patched in, so
        // a stray write anywhere in the used length fails the test too.
        std::vector<uint8_t> expected = TransferBytes(page.fPage);
        page.fPage.SetFileType(2, 0x1234, 0x5678);
        // The condition also keeps the index in range: at a used length of 65 the last element is
        // 64, while byte 57 would be element 65.
        if (c.fType)
            expected[8 + 57] = 2;
        if (c.fValue1) {
            expected[8 + 58] = 0x34;
            expected[8 + 59] = 0x12;
        }
        if (c.fValue2) {
            expected[8 + 60] = 0x78;
            expected[8 + 61] = 0x56;
        }
        EXPECT_EQ(TransferBytes(page.fPage), expected);
    }
}

// The cases stand on both sides of each boundary: 0-44 gives 1, 45-134 gives 2, 135-224 gives 3
// and 225-314 gives 4. Angles are not wrapped, so -1, 315, 360 and -360 give 0 rather than the
// code of an equivalent angle.
TEST(ModePageCapture2, OrientationOptionIsTheQuadrantOfTheAngle)
{
    const struct {
        int32_t fDegrees;
        uint8_t fCode;
    } cases[] = {{-1, 0},  {0, 1},   {44, 1},  {45, 2},  {134, 2}, {135, 3},
                 {224, 3}, {225, 4}, {314, 4}, {315, 0}, {360, 0}, {-360, 0}};
    sDevicePage page(104);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fDegrees);
        // Refilled for each case, so that a code left by the case before cannot pass for a fresh
        // store. The field is two bytes wide, and its high byte has to become 0 over the pattern.
        FillPattern(page.fPage);
        std::vector<uint8_t> expected = TransferBytes(page.fPage);
        expected[8 + 68] = c.fCode;
        expected[8 + 69] = 0;
        page.fPage.SetOrientationOption(c.fDegrees);
        EXPECT_EQ(TransferBytes(page.fPage), expected);
    }
    // The option at bytes 68-69 needs 68 + 2 + 8 = 78. At 77 its low byte would fit but the word
    // does not, so the call for 90 degrees, code 2 on a longer page, must write nothing.
    sDevicePage shortPage(77);
    FillPattern(shortPage.fPage);
    const std::vector<uint8_t> before = TransferBytes(shortPage.fPage);
    shortPage.fPage.SetOrientationOption(90);
    EXPECT_EQ(TransferBytes(shortPage.fPage), before);
}

// Counts 16, 6 and 4 have kinds of their own. With 16 the shift decides between 4 and 7, and the
// host value makes no difference to the 7. With 6 the shift gives 8 and the host value without
// shift gives 9; with 4 the shift gives 3, otherwise 6. The remaining counts listed, including 0
// and -4, give 2 with a host value and 1 without.
TEST(ModePageCapture2, ShotKindFollowsCountShiftAndHostValue)
{
    const struct {
        int32_t fCount;
        bool fShift, fHostValue;
        uint8_t fKind;
    } cases[] = {
        {16, true, false, 4}, {16, false, false, 7}, {16, false, true, 7}, {6, true, false, 8},
        {6, false, true, 9},  {4, true, true, 3},    {4, false, false, 6}, {1, false, false, 1},
        {1, true, true, 2},   {2, false, true, 2},   {0, false, false, 1}, {-4, true, false, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(P2::ShotKind(c.fCount, c.fShift, c.fHostValue), c.fKind)
            << c.fCount << " " << c.fShift << " " << c.fHostValue;
}

TEST(ModePageCapture2, ClockScaleFractionsOfKnownRatios)
{
    // The numerator goes into the high byte and the denominator into the low byte, in lowest
    // terms: 1.5 is 3/2, hence 0x0302, and 254.0 is 254/1, hence 0xFE01. A ratio of 1, zero, a
    // negative one and NaN count as found with scale 0. Ratios that two bytes cannot express, such
    // as 0.001 and 300, are reported as not found.
    const struct {
        double fRatio;
        bool fFound;
        uint16_t fScale;
    } cases[] = {
        {1.5, true, 0x0302}, {0.5, true, 0x0102},   // 1/2, not 2/4
        {1.0, true, 0},      {0.0, true, 0},      {-2.0, true, 0},      {254.0, true, 0xFE01}, {0.25, true, 0x0104},
        {0.001, false, 0},   {300.0, false, 0},   {INFINITY, false, 0}, {1e300, false, 0},     {NAN, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fRatio);
        // The start value is none of the expected scales, so the cases that expect 0 prove that
        // the function wrote the 0 itself. After a failure the test does not look at the scale.
        uint16_t scale = 0xAAAA;
        EXPECT_EQ(P2::ClockScaleFraction(c.fRatio, scale), c.fFound);
        if (c.fFound)
            EXPECT_EQ(scale, c.fScale);
    }
    sDevicePage page(104);
    uint16_t scale = 0;
    // Follows a fraction from the calculation to the page: 2/3 gives 0x0203, which must come back
    // from bytes 86-87 as the same little-endian word.
    ASSERT_TRUE(P2::ClockScaleFraction(2.0 / 3.0, scale));
    page.fPage.SetVerticalClockScale(scale);
    EXPECT_EQ(ReadLE(page.fPage, 86, 2), 0x0203u);
}

TEST(ModePageCapture2, ClockScaleFractionsAgreeWithAnIndependentModel)
{
    // A machine without the interpreter skips the test, whereas a model that starts and then fails
    // is an error; its output becomes the message.
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is needed for the model";
    // The model's path is a macro joined to the neighbouring literals at compile time, so the
    // build must define it as a string literal. The single quotes keep a path with spaces together
    // as one argument.
    const sCommandResult model = RunCommand(std::string(kSystemPython) + " '" ZR_MODE_PAGES_MODEL "'");
    ASSERT_EQ(model.fStatus, 0) << model.fOutput;
    std::istringstream lines(model.fOutput);
    int32_t checked = 0, disagreements = 0;
    for (std::string line; std::getline(lines, line);) {
        // Keeps just the lines that start with "F "; each carries a ratio and then either the word
        // none or the scale as a decimal number.
        if (line.rfind("F ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(2));
        std::string ratioText, expected;
        fields >> ratioText >> expected;
        const double ratio = std::stod(ratioText);
        uint16_t scale = 0;
        const bool found = P2::ClockScaleFraction(ratio, scale);
        // std::stoul throws on text that is not a number, so the comparison with none has to come
        // first. In the other branch a result of not found is a disagreement whatever the scale
        // holds.
        const bool agrees = expected == "none" ? !found : found && scale == std::stoul(expected);
        // The increment runs for each disagreement, but after ten the messages stop, so a broken
        // rule does not flood the log while the total below stays right.
        if (!agrees && ++disagreements <= 10)
            ADD_FAILURE() << ratioText << ": " << (found ? std::to_string(scale) : "none") << ", model " << expected;
        ++checked;
    }
    EXPECT_EQ(disagreements, 0);
    // Without this bound a model that printed nothing useful would let the test pass with no ratio
    // compared.
    EXPECT_GT(checked, 30000);
}

TEST(ModePageCapture, FieldsSitAtTheirBytes)
{
    using P = CModePageCapture;
    // This layout has a fixed length of 42 bytes, ending with the four-byte value 38, plus the
    // header. The table's need and default columns are therefore left at 0.
    P page;
    ASSERT_EQ(page.GetUsedLength(), 50u);
    // SetValues18 stores four words at once, while a table row checks one field. The wrapper reads
    // the current four, replaces one and writes them all back, so that the bytes of the other
    // three keep their content.
    auto values18 = [](uint32_t which) {
        return [which](P& p, uint64_t v) {
            uint16_t values[4] = {p.GetValue18(), p.GetValue20(), p.GetValue22(), p.GetValue24()};
            values[which] = uint16_t(v);
            p.SetValues18(values[0], values[1], values[2], values[3]);
        };
    };
    auto values32 = [](uint32_t which) {
        return [which](P& p, uint64_t v) {
            uint16_t values[2] = {p.GetValue32(), p.GetValue34()};
            values[which] = uint16_t(v);
            p.SetValues32(values[0], values[1]);
        };
    };
    CheckFields(page, std::vector<sPageField<P>>{
                          {"layout version", 3, 1, 0, 0, Get(&P::GetLayoutVersion), {}},
                          {"value 4", 4, 4, 0, 0, Get(&P::GetValue4), Set(&P::SetValue4)},
                          {"value 8", 8, 1, 0, 0, Get(&P::GetValue8), Set(&P::SetValue8)},
                          {"value 9", 9, 1, 0, 0, Get(&P::GetValue9), Set(&P::SetValue9)},
                          {"value 10", 10, 2, 0, 0, Get(&P::GetValue10), Set(&P::SetValue10)},
                          {"value 12", 12, 2, 0, 0, Get(&P::GetValue12), Set(&P::SetValue12)},
                          {"value 14", 14, 2, 0, 0, Get(&P::GetValue14), Set(&P::SetValue14)},
                          {"value 16", 16, 2, 0, 0, Get(&P::GetValue16), Set(&P::SetValue16)},
                          {"value 18", 18, 2, 0, 0, Get(&P::GetValue18), values18(0)},
                          {"value 20", 20, 2, 0, 0, Get(&P::GetValue20), values18(1)},
                          {"value 22", 22, 2, 0, 0, Get(&P::GetValue22), values18(2)},
                          {"value 24", 24, 2, 0, 0, Get(&P::GetValue24), values18(3)},
                          {"value 26", 26, 2, 0, 0, Get(&P::GetValue26), Set(&P::SetValue26)},
                          {"value 28", 28, 2, 0, 0, Get(&P::GetValue28), Set(&P::SetValue28)},
                          {"value 30", 30, 1, 0, 0, Get(&P::GetValue30), Set(&P::SetValue30)},
                          {"value 31", 31, 1, 0, 0, Get(&P::GetValue31), Set(&P::SetValue31)},
                          {"value 32", 32, 2, 0, 0, Get(&P::GetValue32), values32(0)},
                          {"value 34", 34, 2, 0, 0, Get(&P::GetValue34), values32(1)},
                          {"value 36", 36, 2, 0, 0, Get(&P::GetValue36), Set(&P::SetValue36)},
                          {"value 38", 38, 4, 0, 0, Get(&P::GetValue38), {}},
                      });
}

TEST(ModePageLeicaCapture, FieldsSitAtTheirBytes)
{
    using P = CModePageLeicaCapture;
    // 61 less the header leaves 53 bytes. The last is byte 52, which has no row here but is
    // written by SetCapture in the next test.
    P page;
    ASSERT_EQ(page.GetUsedLength(), 61u);
    auto value = [](uint32_t which) {
        return [which](const P& p) -> uint64_t {
            uint32_t v34 = 0, v38 = 0, v42 = 0;
            const uint32_t v30 = p.GetValues30(&v34, &v38, &v42);
            return which == 30 ? v30 : which == 34 ? v34 : which == 38 ? v38 : v42;
        };
    };
    // The capture mode has no setter in its row because the calls that store it also store the
    // exposure time, and for some arguments more. The next test covers them.
    CheckFields(page, std::vector<sPageField<P>>{
                          {"layout version", 3, 1, 0, 0, Get(&P::GetLayoutVersion), {}},
                          {"capture mode", 4, 2, 0, 0, Get(&P::GetCaptureMode), {}, WithoutBit15},
                          {"capture mode word", 4, 2, 0, 0, Get(&P::GetCaptureModeWord), {}},
                          {"picture dimension 1", 6, 2, 0, 0, Get(&P::GetPictureDimension1), {}},
                          {"picture dimension 2", 8, 2, 0, 0, Get(&P::GetPictureDimension2), {}},
                          {"picture data size", 10, 4, 0, 0, Get(&P::GetPictureDataSize), {}},
                          {"value 16", 16, 1, 0, 0, Get(&P::GetValue16), {}},
                          {"value 18", 18, 2, 0, 0, Get(&P::GetValue18), {}},
                          {"value 20", 20, 2, 0, 0, Get(&P::GetValue20), {}},
                          {"exposure time", 22, 4, 0, 0, Get(&P::GetExposureTime), Set(&P::SetExposureTime)},
                          {"value 26", 26, 4, 0, 0, Get(&P::GetValue26), {}},
                          {"value 30", 30, 4, 0, 0, value(30), {}},
                          {"value 34", 34, 4, 0, 0, value(34), {}},
                          {"value 38", 38, 4, 0, 0, value(38), {}},
                          {"value 42", 42, 4, 0, 0, value(42), {}},
                          {"ISO", 46, 2, 0, 0, Get(&P::GetIso), Set(&P::SetIso)},
                      });
}

TEST(ModePageLeicaCapture, SettersStoreByModeAndIso)
{
    // One run of bytes that a setter is expected to change: page offset, width and value, lowest
    // byte first. An ISO of 400 at byte 46 means 0x90 followed by 0x01.
    struct sStored {
        uint32_t fOffset, fWidth;
        uint64_t fValue;
    };
    // SetCapture stores more as the mode demands. Mode 0 keeps the old ISO and sets bytes 26-29 to
    // zero; mode 1 adds the ISO. Modes 2 and 0x8001 also store the third argument at 26, the
    // fourth at 48 and the last at 52. So 0x8001 does not act like mode 1, and the choice must use
    // the word with bit 15. In SetModeExposureIso an ISO of 0 means that the stored one stays.
    const struct {
        const char* fWhat;
        std::function<void(CModePageLeicaCapture&)> fSet;
        std::vector<sStored> fStored;
    } cases[] = {
        {"mode, exposure, ISO",
         [](auto& p) { p.SetModeExposureIso(1, 0x01020304, 400); },
         {{4, 2, 1}, {22, 4, 0x01020304}, {46, 2, 400}}},
        {"no ISO", [](auto& p) { p.SetModeExposureIso(2, 250, 0); }, {{4, 2, 2}, {22, 4, 250}}},
        {"mode 0", [](auto& p) { p.SetCapture(0, 500, 7, 8, 100, 9); }, {{4, 2, 0}, {22, 4, 500}, {26, 4, 0}}},
        {"mode 1",
         [](auto& p) { p.SetCapture(1, 500, 7, 8, 100, 9); },
         {{4, 2, 1}, {22, 4, 500}, {26, 4, 0}, {46, 2, 100}}},
        {"mode 2",
         [](auto& p) { p.SetCapture(2, 500, 7, 0xBEEF, 100, 9); },
         {{4, 2, 2}, {22, 4, 500}, {26, 4, 7}, {46, 2, 100}, {48, 4, 0xBEEF}, {52, 1, 9}}},
        {"mode 0x8001",
         [](auto& p) { p.SetCapture(0x8001, 500, 7, 8, 100, 9); },
         {{4, 2, 0x8001}, {22, 4, 500}, {26, 4, 7}, {46, 2, 100}, {48, 4, 8}, {52, 1, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CModePageLeicaCapture page;
        FillPattern(page);
        std::vector<uint8_t> expected = TransferBytes(page);
        // Bytes not named in the case keep the pattern, so the comparison also shows what a mode
        // must leave alone, such as the ISO in mode 0.
        for (const sStored& stored : c.fStored)
            for (uint32_t i = 0; i < stored.fWidth; ++i)
                expected[8 + stored.fOffset + i] = uint8_t(stored.fValue >> (8 * i));
        c.fSet(page);
        EXPECT_EQ(TransferBytes(page), expected);
    }
}

// ---- through the simulated back ----

TEST(ModePageCapture2Sim, RoundTripKeepsTheWrittenSettings)
{
    sPageSim sim;
    sSimCaptureReport report;
    report.fPictureDimension1 = 3120;
    report.fPictureDimension2 = 2060;
    report.fPictureDataSize = 3120u * 2060u * 2u;
    // The report has to be in the simulated back before the first read, as the page read next is
    // expected to carry its data size.
    SetSimCaptureReport(sim.Back(), report);

    P2 page(true);
    ASSERT_EQ(sim.Read(page), 0);
    EXPECT_EQ(page.GetUsedLength(), 104u);   // this revision's whole page
    EXPECT_EQ(page.GetPictureDataSize(), report.fPictureDataSize);
    EXPECT_EQ(page.GetBaseIso(), 50);
    EXPECT_EQ(page.GetIsoFactor(), 16);
    page.SetCaptureMode(1);
    page.SetExposureTime(250);
    page.SetIso(400);
    // The settings are changed on the page that was just read, so fields not set here go back with
    // the values the back sent.
    page.SetCaptureFlags(page.GetCaptureFlags() & ~0x800u);
    page.SetShotKind(P2::ShotKind(16, true, false));
    page.SetShotParameter(3);
    page.SetFileType(2, 17, 18);
    page.SetOrientationOption(180);
    uint16_t scale = 0;
    ASSERT_TRUE(P2::ClockScaleFraction(1.5, scale));
    page.SetVerticalClockScale(scale);
    page.SetReadoutMode(2);
    ASSERT_EQ(sim.Write(page), 0);

    const sSimCaptureSettings held = SimCaptureSettings(sim.Back());
    // Two calls have reached the back so far, a read and a write, and the count of 1 shows that
    // the read did not store anything.
    EXPECT_EQ(held.fWrites, 1u);
    EXPECT_EQ(held.fCaptureMode, 1u);
    EXPECT_EQ(held.fExposureTime, 250u);
    EXPECT_EQ(held.fIso, 400u);
    // The remaining values are the results of the calls above: 16 shots with shift is kind 4, 180
    // degrees is code 3, and 1.5 is 0x0302.
    EXPECT_EQ(held.fCaptureFlags, 0x5FEu);
    EXPECT_EQ(held.fShotKind, 4u);
    EXPECT_EQ(held.fShotParameter, 3u);
    EXPECT_EQ(held.fFileType, 2u);
    EXPECT_EQ(held.fFileValue2, 18u);
    EXPECT_EQ(held.fOrientationOption, 3u);
    EXPECT_EQ(held.fVerticalClockScale, 0x0302u);
    EXPECT_EQ(held.fReadoutMode, 2u);

    P2 again(true);
    ASSERT_EQ(sim.Read(again), 0);
    const std::vector<uint8_t> written = TransferBytes(page), read = TransferBytes(again);
    // The 8 header bytes are left out, since a write rebuilds them; what must match is the page
    // itself.
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 8, read.end()),
              std::vector<uint8_t>(written.begin() + 8, written.end()));
}

TEST(ModePageCapture2Sim, PageLengthFollowsRevisionAndConfiguration)
{
    // Used lengths are page lengths plus 8, so the revisions send 51, 63, 80 and 96 bytes. At
    // revision 115 the file type with both values still fits (need 70), but the storage target
    // (need 72) does not. A configured length overrides the revision and may exceed the 96 bytes
    // that the field table covers.
    const struct {
        const char* fWhat;
        sSimBackConfig fConfig;
        uint32_t fUsed;
    } cases[] = {
        {"revision 100", BackOfRevision(100), 59},
        {"revision 115", BackOfRevision(115), 71},
        {"revision 125", BackOfRevision(125), 88},
        {"revision 140", BackOfRevision(140), 104},
        {"configured 76 bytes", BackOfRevision(100, 0x23, 76), 84},
        {"configured 104 bytes", BackOfRevision(100, 0x23, 104), 112},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPageSim sim(c.fConfig);
        P2 device(true);
        ASSERT_EQ(sim.Read(device), 0);
        EXPECT_EQ(device.GetUsedLength(), c.fUsed);
        // The fixed form keeps its 51 bytes whatever the back would send, so its length says
        // nothing about the fields the back has.
        P2 fixed(false);
        ASSERT_EQ(sim.Read(fixed), 0);
        EXPECT_EQ(fixed.GetUsedLength(), 59u);
    }
}

TEST(ModePageCapture2Sim, ShortFormsWriteWhatTheyHold)
{
    // The host's 51-byte form on a back with the whole page: the later settings stay.
    sPageSim sim;
    P2 fixed(false);
    ASSERT_EQ(sim.Read(fixed), 0);
    fixed.SetExposureTime(2000);
    fixed.SetShotKind(9);   // not on this form
    ASSERT_EQ(sim.Write(fixed), 0);
    sSimCaptureSettings held = SimCaptureSettings(sim.Back());
    EXPECT_EQ(held.fExposureTime, 2000u);
    // The shot kind lies at byte 55, past the end of the short form, so the 9 was never stored.
    // The back must still hold its starting value, even though the write itself succeeded.
    EXPECT_EQ(held.fShotKind, sSimCaptureSettings().fShotKind);

    // An old back reads and writes its short page; its flag word is the stand-in.
    sPageSim old(BackOfRevision(100));
    P2 page(true);
    ASSERT_EQ(old.Read(page), 0);
    page.SetCaptureMode(2);
    EXPECT_EQ(page.GetCaptureFlags(), 0x5FEu);
    ASSERT_EQ(old.Write(page), 0);
    EXPECT_EQ(SimCaptureSettings(old.Back()).fCaptureMode, 2u);
}
