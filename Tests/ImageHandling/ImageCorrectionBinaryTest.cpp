/*
 * Checks the binary form of a CImageCorrection record, in both byte orders, against bytes put
 * together by hand. CFixture appends typed values to a byte vector, CommonRows lays down the part
 * that the records of versions 1, 4 and 11 built here share, and Version11 adds the rows of the
 * later versions after it. BinaryRecord sets the same values through the setters, so the write
 * test compares its output with Version11 and the read test feeds Version11 in. A value changed in
 * one of the two must be changed in the other and in the read test's expectations. The last tests
 * read older and damaged records.
 */
#include "HexBytes.h"
#include "MemoryFileStream.h"
#include "UCurve.h"
#include "UImageCorrection.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace {
// Fixture bytes written field by field as the layout gives them, in either byte order.
class CFixture {
public:
    explicit CFixture(bool bigEndian) : fBigEndian(bigEndian) {}
    CFixture& U8(int32_t value)
    {
        // The cast keeps the low eight bits, so a negative value goes in as two's complement: -12
        // becomes F4.
        fBytes.push_back(uint8_t(value));
        return *this;
    }
    CFixture& I16(int32_t value) { return Put(uint32_t(value), 2); }
    CFixture& I32(int32_t value) { return Put(uint32_t(value), 4); }
    CFixture& F32(float value) { return Put(std::bit_cast<uint32_t>(value), 4); }
    CFixture& Text(const char* text)
    {
        // The extra 1 copies the terminating zero, which ends the text in the record; no length is
        // written before it.
        fBytes.insert(fBytes.end(), text, text + std::strlen(text) + 1);
        return *this;
    }
    // A point curve with its class tag: version 1, the count, X, Y and DY per point, tag -1.
    CFixture& Curve(std::initializer_list<std::pair<int32_t, int32_t>> points)
    {
        // The leading 3 is the class tag. A curve takes 7 bytes plus 6 per point, so three points
        // make 25 bytes and two make 19.
        I16(3).U8(1).I16(int32_t(points.size()));
        for (const auto& [x, y] : points)
            U8(x).U8(y).F32(1.0f);
        return I16(-1);
    }
    CFixture& Diagonal() { return Curve({{0, 0}, {255, 255}}); }

    std::vector<uint8_t> fBytes;

private:
    // Appends the low `width` bytes of the value, with the byte order decided by the shifts alone.
    // For the value 3 in two bytes, big-endian shifts by 8 and then 0 and gives 00 03;
    // little-endian shifts by 0 and then 8 and gives 03 00. Floats come here as their bit pattern,
    // so they follow the same order.
    CFixture& Put(uint32_t value, int32_t width)
    {
        for (int32_t i = 0; i < width; ++i) {
            const int32_t shift = fBigEndian ? 8 * (width - 1 - i) : 8 * i;
            fBytes.push_back(uint8_t(value >> shift));
        }
        return *this;
    }
    bool fBigEndian;
};

// Rows 1 to 18 of the layout for the record that BinaryRecord makes.
CFixture& CommonRows(CFixture& f, int32_t version, const char* inputName, int32_t convert)
{
    // Curve 0 has the extra point that BinaryRecord adds. The loop starts at 1 because the other
    // six curves stay diagonal, as in a record whose curves were not touched.
    f.U8(version).Curve({{0, 0}, {128, 140}, {255, 255}});
    for (int32_t i = 1; i < 7; ++i)
        f.Diagonal();
    f.U8(-12).U8(33).F32(1.75f);
    for (int32_t ch = 0; ch < 4; ++ch)
        f.U8(10 + ch).U8(120 + ch).U8(250);           // 650 + 64 ch and 16010, divided by 64
    // The matrix goes row by row with indices from 1; the first value is 10 - 1 = 9 and the last
    // 60 - 6 = 54.
    for (int32_t row = 1; row <= 6; ++row)
        for (int32_t column = 1; column <= 6; ++column)
            f.I16(row * 10 - column);
    f.U8(0);                                          // ApplyCC
    f.I16(150).I16(4).I16(12);                        // USM amount, dark limit, radius
    f.U8(3).U8(-4).U8(1).U8(0);                       // auto shadow and highlight, cast removal
    // The first byte of each dot colour is channel 0, which BinaryRecord does not set, so the
    // write test also relies on it being 0 in a new record.
    f.U8(0).U8(1).U8(2).U8(3).U8(0);                  // shadow dot colour, end point 0
    f.U8(0).U8(249).U8(248).U8(247).U8(2);            // highlight dot colour, end point 2
    // The profiles stand here by file name only, although BinaryRecord sets them with a directory.
    f.U8(convert).Text(inputName).Text("Wide RGB.icc");
    return f.U8(1).U8(0).U8(0);                       // Soft proof, ignored, ApplyUSM
}

// The rows are appended in the order of the versions that brought them in. Each version only adds
// at the end, which is why an older record is a shorter one with the same start.
std::vector<uint8_t> Version11(bool bigEndian)
{
    CFixture f(bigEndian);
    CommonRows(f, 11, "Quellmarin L* RGB", 1);
    f.U8(1).I16(-20).I16(77);                         // version 2: mode, saturation, threshold
    f.U8(9).I16(90).I16(80).I16(70);                  // version 3: noise limit, colour factors
    f.U8(0);                                          // version 4
    f.U8(1);                                          // version 5: embed profile, ignored values,
    // Three pairs of a 16-bit and a 32-bit zero, 18 bytes, lie between the embed flag and the CMYK
    // path.
    for (int32_t i = 0; i < 3; ++i)
        f.I16(0).I32(0);
    f.Text("/profiles/Press.icc");                    // and the CMYK profile's whole path
    f.I16(0);                                         // version 6
    f.U8(-5).U8(20).U8(3).U8(1).U8(2).U8(3);          // version 7: slider bytes
    f.I16(0).I16(0).I16(0);                           // version 8
    f.U8(0);                                          // version 9: the binary-only flag
    f.U8(0).I16(0);                                   // version 10
    f.Text("Gray 2.2.icc").I16(0).I32(0);             // version 11
    return f.fBytes;
}

// Everything the binary form carries, and some things it does not.
void BinaryRecord(CImageCorrection& c)
{
    c.GetGradation(0)->AddPointXY(128, 140, 1.0);
    c.SetContrast(-12);
    c.SetBrightness(33);
    c.SetGamma(1.75f);
    for (int32_t ch = 0; ch < 4; ++ch) {
        // 650 is not a multiple of 64 on purpose: 650 / 64 gives the byte 10, which reads back as
        // 640, so the rounding shows. The highlight 16010 likewise becomes 250 and then 16000.
        c.SetShadow(ch, uint16_t(650 + 64 * ch));
        c.SetGray(ch, uint16_t(120 + ch));
        c.SetHighlight(ch, 16010);
    }
    for (int32_t row = 1; row <= 6; ++row)
        for (int32_t column = 1; column <= 6; ++column)
            c.SetColorCorr(row, column, int16_t(row * 10 - column));
    c.SetApplyCC(false);
    c.SetUSMAmount(150);
    c.SetUSMDarkLimit(4);
    c.SetUSMRadius(12);
    c.SetAutoShadow(3);
    c.SetAutoHighlight(-4);
    c.SetRemoveCastShadow(true);
    for (int32_t ch = 1; ch <= 3; ++ch) {
        c.SetDotColor(0, ch, uint8_t(ch));
        c.SetDotColor(1, ch, uint8_t(250 - ch));
    }
    c.SetDotColor(0, 5, 77);                           // not in the binary form
    c.SetEndPoint(0, 0);
    c.SetEndPoint(1, 2);
    c.SetConvert(true);
    c.SetInputProfile(CFileSpec("/icc/Quellmarin L* RGB"));
    c.SetRGBProfile(CFileSpec("/profiles/Wide RGB.icc"));
    c.SetSoftProof(true);
    c.SetApplyUSM(false);
    c.SetMode(1);
    c.SetSaturation(-20);
    c.SetThreshold(77);
    c.SetUSMNoiseLimit(9);
    c.SetUSMColFactor(1, 90);
    c.SetUSMColFactor(2, 80);
    c.SetUSMColFactor(3, 70);
    c.SetEmbedProfile(true);
    c.SetCMYKProfile(CFileSpec("/profiles/Press.icc"));
    const int8_t sliders[] = {-5, 20, 3, 1, 2, 3};
    for (int32_t i = 0; i < 6; ++i)
        c.SetGradationSlider(i, sliders[i]);
    c.SetBinaryFlag(false);
    c.SetGrayProfile(CFileSpec("/profiles/Gray 2.2.icc"));
    c.SetEV(2.0);                                      // not in the binary form
}
}   // namespace

TEST(ImageCorrectionBinary, WritesTheLayoutInEitherByteOrder)
{
    const struct {
        bool fBigEndian;
        // Written out as literal text so that the fixture itself is checked, not only compared
        // with the writer.
        const char* fStart;        // the version and the first curve
    } orders[] = {
        {true, "0B 00 03 01 00 03 00 00 3F 80 00 00 80 8C 3F 80 00 00 FF FF 3F 80 00 00 FF FF"},
        {false, "0B 03 00 01 03 00 00 00 00 00 80 3F 80 8C 00 00 80 3F FF FF 00 00 80 3F FF FF"},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.fBigEndian ? "big-endian" : "little-endian");
        CImageCorrection record;
        BinaryRecord(record);
        CMemoryFileStream stream(order.fBigEndian);
        record.WriteTo(stream);
        const std::vector<uint8_t> expected = Version11(order.fBigEndian);
        EXPECT_EQ(ToHex(stream.Bytes().data(), stream.Bytes().size()), ToHex(expected.data(), expected.size()));
        // 26 bytes are the version byte and the 25 bytes of the three-point curve.
        EXPECT_EQ(ToHex(expected.data(), 26), order.fStart);
        // The announced size must match the bytes written, whichever the byte order.
        EXPECT_EQ(record.GetStreamSize(false), expected.size());
    }
}

TEST(ImageCorrectionBinary, ReadsBackEveryFieldOfTheLayout)
{
    for (const bool bigEndian : {true, false}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        CMemoryFileStream stream(bigEndian, Version11(bigEndian));
        CImageCorrection c;
        // These three are set before the read to values that tell what ReadFrom does with fields
        // outside the layout: the two switches must come back on, while the dot colour must stay
        // 77.
        c.SetApplyCurves(false);
        c.SetApplyEV(false);
        c.SetDotColor(0, 5, 77);
        ASSERT_TRUE(c.ReadFrom(stream));
        // Ending exactly at the end shows that each row was taken with its right width, including
        // the ignored ones.
        EXPECT_EQ(stream.GetPosition(), stream.GetSize());
        EXPECT_EQ(c.GetStreamedVersion(), 11);
        EXPECT_EQ(c.GetGradation(0)->GetNumPoints(), 3);
        EXPECT_EQ(c.GetGradation(0)->GetPoint(1).fY, 140);
        EXPECT_EQ(c.GetContrast(), -12);
        EXPECT_EQ(c.GetBrightness(), 33);
        EXPECT_EQ(c.GetGamma(), 1.75f);
        for (int32_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(c.GetShadow(ch), 640 + 64 * ch);       // rounded down to a multiple of 64
            EXPECT_EQ(c.GetGray(ch), 120 + ch);
            EXPECT_EQ(c.GetHighlight(ch), 16000);
        }
        // Row 6, column 1 is 60 - 1 = 59; with rows and columns swapped it would be 10 - 6 = 4.
        EXPECT_EQ(c.GetColorCorr(6, 1), 59);
        EXPECT_FALSE(c.GetApplyCC());
        EXPECT_EQ(c.GetUSMAmount(), 150);
        EXPECT_EQ(c.GetUSMDarkLimit(), 4);
        EXPECT_EQ(c.GetUSMRadius(), 12);
        EXPECT_EQ(c.GetAutoShadow(), 3);
        EXPECT_EQ(c.GetAutoHighlight(), -4);
        EXPECT_TRUE(c.GetRemoveCastShadow());
        EXPECT_FALSE(c.GetRemoveCastHighlight());
        EXPECT_EQ(c.GetDotColor(0, 3), 3);
        EXPECT_EQ(c.GetDotColor(1, 1), 249);
        EXPECT_EQ(c.GetDotColor(0, 5), 77);                  // not in the layout: kept
        EXPECT_EQ(c.GetEndPoint(0), 0);
        EXPECT_EQ(c.GetEndPoint(1), 2);
        EXPECT_TRUE(c.GetConvert());
        // The directory was never in the bytes, so the path is the bare name. The CMYK profile
        // below keeps its whole path.
        EXPECT_EQ(c.GetInputProfile().GetPath(), "Quellmarin L* RGB");
        EXPECT_EQ(c.GetRGBProfile().GetPath(), "Wide RGB.icc");
        EXPECT_TRUE(c.GetSoftProof());
        EXPECT_FALSE(c.GetApplyUSM());
        EXPECT_EQ(c.GetMode(), 1);
        EXPECT_EQ(c.GetSaturation(), -20);
        EXPECT_EQ(c.GetThreshold(), 77);
        EXPECT_EQ(c.GetUSMNoiseLimit(), 9);
        EXPECT_EQ(c.GetUSMColFactor(3), 70);
        EXPECT_TRUE(c.GetEmbedProfile());
        EXPECT_EQ(c.GetCMYKProfile().GetPath(), "/profiles/Press.icc");
        EXPECT_EQ(c.GetGradationSlider(0), -5);
        EXPECT_EQ(c.GetGradationSlider(5), 3);
        EXPECT_FALSE(c.GetBinaryFlag());
        EXPECT_EQ(c.GetGrayProfile().GetPath(), "Gray 2.2.icc");
        // The switches the binary form does not carry are turned on.
        EXPECT_TRUE(c.GetApplyCurves());
        EXPECT_TRUE(c.GetApplyEV());
    }
}

// Older records lack the later rows; what they lack takes the older meaning.
TEST(ImageCorrectionBinary, OlderVersionsFillWhatTheyLack)
{
    const struct {
        const char* fWhat;
        int32_t fVersion;
        // Written from version 2 on; the -1 of the version 1 case never reaches the bytes.
        int32_t fMode;
        // In each case this is the opposite of the expected fConvert, so a reader that simply
        // copied the byte would fail.
        int32_t fConvertByte;
        bool fConvert;
        // CommonRows writes 12 for every version, yet a version 1 record must give 10: the stored
        // radius does not count there.
        int32_t fRadius;
    } cases[] = {
        {"version 4 in CMYK", 4, 4, 0, true, 12},
        {"version 4 in RGB", 4, 1, 1, false, 12},
        {"version 1", 1, -1, 1, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CFixture f(true);
        CommonRows(f, c.fVersion, "BrisQuent Input", c.fConvertByte);
        // The conditions build up, so a version 4 record has the rows of versions 2 and 3 as well,
        // in that order.
        if (c.fVersion >= 2)
            f.U8(c.fMode).I16(-20).I16(77);
        if (c.fVersion >= 3)
            f.U8(9).I16(90).I16(80).I16(70);
        if (c.fVersion >= 4)
            f.U8(1);
        CMemoryFileStream stream(true, f.fBytes);
        CImageCorrection record;
        // Values other than the expected ones are set first, so the checks pass only if ReadFrom
        // overwrites fields that the record lacks instead of leaving them as they were.
        record.SetEmbedProfile(true);
        record.SetGradationSlider(4, 9);
        record.SetBinaryFlag(false);
        record.SetGrayProfile(CFileSpec("Gray"));
        record.SetUSMNoiseLimit(5);
        ASSERT_TRUE(record.ReadFrom(stream));
        EXPECT_EQ(stream.GetPosition(), stream.GetSize());
        EXPECT_EQ(record.GetConvert(), c.fConvert);
        EXPECT_FALSE(record.GetEmbedProfile());
        EXPECT_EQ(record.GetUSMRadius(), c.fRadius);
        // Version 3 brought the noise limit in, so the version 1 record must turn the 5 set above
        // into 0.
        EXPECT_EQ(record.GetUSMNoiseLimit(), c.fVersion >= 3 ? 9 : 0);
        EXPECT_EQ(record.GetGradationSlider(4), 0);
        EXPECT_TRUE(record.GetBinaryFlag());
        EXPECT_EQ(record.GetGrayProfile().GetPath(), "");
        EXPECT_EQ(record.GetCMYKProfile().GetPath(), "Wide RGB.icc");   // a copy of the RGB profile
        // The name went in with a capital Q inside it and must come out with a small one.
        EXPECT_EQ(record.GetInputProfile().GetPath(), "Brisquent Input");
    }
}

// A record cut short or with a damaged curve reads without touching memory it does not own.
TEST(ImageCorrectionBinary, DamagedRecordsReadSafely)
{
    std::vector<uint8_t> cut = Version11(true);
    // Cuts inside the third curve: the version and first curve take 26 bytes, the second ends at
    // 45, and byte 60 falls within the slope of the third curve's last point.
    cut.resize(60);
    std::vector<uint8_t> badCurve = Version11(true);
    // Byte 4 is the high byte of the first curve's count, after the version, the two tag bytes and
    // the curve's version; 00 03 becomes 7F 03.
    badCurve[4] = 0x7F;                                       // a point count of 32515
    std::vector<uint8_t> longName = Version11(true);
    const std::vector<uint8_t> name(600, 'n');
    // The input profile's name starts at offset 252, so the 600 letters go in after its first
    // character and make a name of 617. A row added or resized before the name moves this offset.
    longName.insert(longName.begin() + 253, name.begin(), name.end());
    for (auto* bytes : {&cut, &badCurve, &longName}) {
        CMemoryFileStream stream(true, *bytes);
        CImageCorrection record;
        // The result is not checked, as only the limits below matter here: the curve must stay
        // within kMaxPoints and the name within 256 characters.
        record.ReadFrom(stream);
        EXPECT_LE(record.GetGradation(0)->GetNumPoints(), CPointCurve::kMaxPoints);
        EXPECT_LE(record.GetInputProfile().GetPath().size(), 256u);
    }
}
