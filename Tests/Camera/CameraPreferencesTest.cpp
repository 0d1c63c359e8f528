/*
 * Checks the values and arithmetic of the camera preferences: the table of defaults, the colour
 * matrices and the multi-shot matrix tied to them, the tone and curve functions, and the use of
 * the capture and stream files. The tests build their own CCameraPreferences, change it through
 * its methods or public fields and read the fields back, so none depends on another's state.
 * Expected numbers are either literals or are worked out again from the formula the method has to
 * follow. Only the stream-file test touches the disk, in a temporary folder and with a stream
 * factory installed.
 */
#include "UCameraPreferences.h"

#include "InstalledStreamFactory.h"
#include "MemoryKeyCoder.h"
#include "TemporarySupportFolder.h"
#include "UMatrix3x3.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace {
// Compares nine floats in row order, element [r][c] at 3r + c. `expected` is indexed without a
// size check, so a caller must pass at least nine values.
void ExpectMatrix(const float* actual, const std::vector<float>& expected)
{
    for (size_t i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(actual[i], expected[i]) << "element " << i;
}

// Lifts a stored float matrix into Matrix3x3, so that a test can multiply, invert and index by
// (row, column).
Matrix3x3 MatrixOf(const float* values)
{
    return Matrix3x3::FromFloats(values);
}
}   // namespace

// Pins every literal of a fresh object, so a changed default fails here by name or index. Other
// tests lean on these numbers, such as 1.6405 for the first element of matrix 0.
TEST(CameraPreferences, DefaultsAreTheTable)
{
    const CCameraPreferences p;
    EXPECT_TRUE(CCameraPreferences::IsDefault(p));
    EXPECT_EQ(p.GetSubVersion(), 9);

    EXPECT_FLOAT_EQ(p.fBaseIsoGains[0], 1.201054f);
    EXPECT_FLOAT_EQ(p.fBaseIsoGains[1], 1.1f);
    EXPECT_FLOAT_EQ(p.fBaseIsoGains[2], 1.4461223f);
    // The position in this list is the matrix index that SetColorMatrix takes, 0 to 9. Entries 3
    // and 4 hold the same nine values.
    const std::vector<std::vector<float>> matrices = {
        {1.6405f, -0.9672f, 0.3262f, -0.3644f, 1.8143f, -0.4504f, -0.0015f, -0.7549f, 1.7559f},
        {1.6829f, -1.0597f, 0.3768f, -0.0335f, 1.9389f, -0.9054f, -0.0198f, -0.9829f, 2.0026f},
        {1.8012f, -0.9515f, 0.1504f, -0.6453f, 2.0369f, -0.3915f, 0.2442f, -0.8241f, 1.5799f},
        {1.513f, -0.5955f, 0.1021f, -0.2605f, 1.1933f, 0.0672f, -0.4944f, -0.0443f, 1.5387f},
        {1.513f, -0.5955f, 0.1021f, -0.2605f, 1.1933f, 0.0672f, -0.4944f, -0.0443f, 1.5387f},
        {1.5882f, -0.8131f, 0.1249f, 0.0401f, 0.8326f, -0.1228f, -0.2506f, -0.0404f, 1.0409f},
        {1.5772f, -0.2097f, -0.3676f, -0.0962f, 1.1905f, -0.0943f, -0.2216f, -0.3618f, 1.5834f},
        {1.0252f, 0.0503f, -0.0754f, -0.1111f, 1.2391f, -0.128f, 0.0037f, -0.97f, 1.9663f},
        {2.042f, -1.2196f, 0.1775f, -0.0962f, 1.1905f, -0.0943f, -0.9802f, 0.5369f, 1.4432f},
        {1.6822f, -0.4497f, -0.2326f, -0.2462f, 1.1005f, 0.1457f, -0.0216f, -0.5368f, 1.5584f},
    };
    for (size_t m = 0; m < matrices.size(); ++m) {
        SCOPED_TRACE("matrix " + std::to_string(m));
        ExpectMatrix(p.fColorMatrices[m], matrices[m]);
    }
    EXPECT_FLOAT_EQ(p.fToneParameters[0], 0.76f);
    EXPECT_FLOAT_EQ(p.fToneParameters[1], 4.1f);
    EXPECT_FLOAT_EQ(p.fToneParameters[2], 48.0f);
    ExpectMatrix(p.fMultiShotColorMatrix, {0.5652f, 0.2839f, 0.1514f, 0.2822f, 0.5864f, 0.132f, -0.015f, 0.0353f, 0.9804f});
    EXPECT_FLOAT_EQ(p.fLuminanceWeights[0], 0.299f);
    EXPECT_FLOAT_EQ(p.fLuminanceWeights[1], 0.587f);
    EXPECT_FLOAT_EQ(p.fLuminanceWeights[2], 0.114f);
    EXPECT_FLOAT_EQ(p.fMultiShotThresholdLow, 0.15f);
    EXPECT_FLOAT_EQ(p.fMultiShotThresholdHigh, 0.3f);

    // Switches, factors and masks are widened to int64_t so that one loop can compare them all.
    // The name is there only for the failure message; the pairing with `expected` is by position,
    // so a field added here needs its value at the same place there.
    const std::vector<std::pair<const char*, int64_t>> scalars = {
        {"fStreamedGroupA", p.fStreamedGroupA}, {"fStreamedGroupB", p.fStreamedGroupB},
        {"fShotRepairMode", p.fShotRepairMode}, {"fMultiShotColumnRepair", p.fMultiShotColumnRepair},
        {"fMultiShotFixBlemishes", p.fMultiShotFixBlemishes}, {"fWorkWithoutDevice", p.fWorkWithoutDevice},
        {"fBrightColumnFactor", p.fBrightColumnFactor}, {"fCaptureOption", p.fCaptureOption},
        {"fCaptureFileOn", p.fCaptureFileOn}, {"fStreamFileOn", p.fStreamFileOn},
        {"fNoStreamedCorrectionSwitches", p.fNoStreamedCorrectionSwitches},
        {"fKeepMultiShotMatrix", p.fKeepMultiShotMatrix}, {"fMultiShotUseColorMatrix", p.fMultiShotUseColorMatrix},
        {"fMultiShotSharpening", p.fMultiShotSharpening}, {"fStreamedGroupC", p.fStreamedGroupC},
        {"fMicroShotSecondPass", p.fMicroShotSecondPass}, {"fMultiShotSharpenFlag", p.fMultiShotSharpenFlag},
        {"fCameraBodyOverride", p.fCameraBodyOverride}, {"fLiveVideoLevelOffset", p.fLiveVideoLevelOffset},
        {"fExtraSharpenMode", p.fExtraSharpenMode}, {"fLegacyRawLoadFlag", p.fLegacyRawLoadFlag},
        {"fMultiShotPassMask", p.fMultiShotPassMask}, {"fDumpHardwarePreview", p.fDumpHardwarePreview},
        {"fSimulateColumnDefects", p.fSimulateColumnDefects}, {"fMultiShotDarkLevel", p.fMultiShotDarkLevel},
        {"fStreamedLevelFactor", p.fStreamedLevelFactor},
        {"fCalibrationCorrectionMask", p.fCalibrationCorrectionMask}, {"fLensOption", p.fLensOption},
    };
    // Counting from 0, place 6 is fBrightColumnFactor (768), place 21 fMultiShotPassMask (31) and
    // place 26 fCalibrationCorrectionMask. That last one is -1, which survives the widening only
    // if the field is signed.
    const std::vector<int64_t> expected = {1, 1, 5, 1, 1, 0, 768, 1, 0, 0, 0, 0, 1, 1,
                                           1, 1, 0, 0, 150, 2, 0, 31, 0, 0, 1200, 32, -1, 0};
    // Stops the test before the loop could index past the shorter list.
    ASSERT_EQ(scalars.size(), expected.size());
    for (size_t i = 0; i < scalars.size(); ++i)
        EXPECT_EQ(scalars[i].second, expected[i]) << scalars[i].first;
    EXPECT_TRUE(p.fCaptureFile.GetPath().empty());
    EXPECT_TRUE(p.fStreamFile.GetPath().empty());
    EXPECT_EQ(p.fStreamFileStream, nullptr);
}

// The whole key list is compared, not just looked up, so encoding one more field fails here as a
// change of the stored form.
TEST(CameraPreferences, StoredFormsHoldOnlyTheVersion)
{
    const CCameraPreferences p;
    CMemoryKeyCoder coder;
    p.Encode(coder);
    EXPECT_EQ(coder.GetKeys(), std::vector<std::string>{"streamableVersion"});
    EXPECT_EQ(coder.GetInt("streamableVersion"), 1);
    EXPECT_EQ(p.GetStreamSize(false), 1u);
}

// IsDefault covers only part of the object: a true result does not mean that every field holds its
// default. The last three rows change fields it passes over and still expect true.
TEST(CameraPreferences, IsDefaultLooksAtTheFieldsBeforeTheThirdGroup)
{
    const struct {
        const char* fWhat;
        // The lambdas capture nothing and so convert to this plain function pointer; each changes
        // a single field, which ties the result to that field.
        void (*fChange)(CCameraPreferences&);
        bool fDefault;
    } cases[] = {
        {"a base gain", [](CCameraPreferences& p) { p.fBaseIsoGains[2] = 1.5f; }, false},
        {"an element of the last matrix", [](CCameraPreferences& p) { p.fColorMatrices[9][8] = 1; }, false},
        {"the capture file's name", [](CCameraPreferences& p) { p.fCaptureFile = CFileSpec("/tmp/x.raw"); }, false},
        {"the bright-column factor", [](CCameraPreferences& p) { p.fBrightColumnFactor = 512; }, false},
        {"the last compared field", [](CCameraPreferences& p) { p.fMultiShotSharpening = false; }, false},
        {"the third streamed group", [](CCameraPreferences& p) { p.fStreamedGroupC = false; }, true},
        {"the lens option", [](CCameraPreferences& p) { p.fLensOption = 3; }, true},
        {"the tone state", [](CCameraPreferences& p) { p.fToneState.fLevel = 1; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CCameraPreferences p;
        c.fChange(p);
        EXPECT_EQ(CCameraPreferences::IsDefault(p), c.fDefault);
        p.SetDefaults();
        EXPECT_TRUE(CCameraPreferences::IsDefault(p));
    }
}

// A change of a linked matrix carries the multi-shot matrix along: new multi = multi * (old
// inverse * new). Setting a matrix to the value it already has gives the identity as factor and
// leaves multi as it was.
TEST(CameraPreferences, MultiShotMatrixFollowsMatricesZeroThreeSixNine)
{
    const double wanted[9] = {1.4, -0.3, -0.1, -0.2, 1.3, -0.1, 0.0, -0.5, 1.5};
    {
        CCameraPreferences p;
        // Both matrices must be read before SetColorMatrix overwrites them, since the expected
        // product needs the old values.
        const Matrix3x3 old = MatrixOf(p.fColorMatrices[3]);
        const Matrix3x3 multi = MatrixOf(p.fMultiShotColorMatrix);
        ASSERT_TRUE(p.SetColorMatrix(3, wanted));
        const Matrix3x3 expected = multi * (old.Inverse() * Matrix3x3(wanted));
        for (int32_t i = 0; i < 9; ++i) {
            EXPECT_NEAR(p.fMultiShotColorMatrix[i], expected.fElement[i], 1e-5) << i;
            EXPECT_FLOAT_EQ(p.fColorMatrices[3][i], float(wanted[i]));
        }
        double back[9];
        ASSERT_TRUE(p.GetColorMatrix(3, back));
        EXPECT_FLOAT_EQ(float(back[4]), 1.3f);
    }
    {
        // Matrix 1 is not linked: it is stored, while the multi-shot matrix and the neighbours 0
        // and 2 keep their defaults.
        CCameraPreferences p;
        ASSERT_TRUE(p.SetColorMatrix(1, wanted));
        EXPECT_TRUE(std::equal(p.fMultiShotColorMatrix, p.fMultiShotColorMatrix + 9, CCameraPreferences().fMultiShotColorMatrix));
        EXPECT_FLOAT_EQ(p.fColorMatrices[1][0], 1.4f);
        EXPECT_FLOAT_EQ(p.fColorMatrices[0][0], 1.6405f);
        EXPECT_FLOAT_EQ(p.fColorMatrices[2][0], 1.8012f);
    }
    {
        // With this switch on, even a linked matrix is stored without moving the multi-shot
        // matrix.
        CCameraPreferences p;
        p.fKeepMultiShotMatrix = true;
        ASSERT_TRUE(p.SetColorMatrix(9, wanted));
        EXPECT_TRUE(std::equal(p.fMultiShotColorMatrix, p.fMultiShotColorMatrix + 9, CCameraPreferences().fMultiShotColorMatrix));
        EXPECT_FLOAT_EQ(p.fColorMatrices[9][0], 1.4f);
    }
    // Indices run from 0 to 9. One outside is refused with false, and the refused calls leave the
    // preferences at their defaults.
    CCameraPreferences p;
    double out[9];
    EXPECT_FALSE(p.SetColorMatrix(10, wanted));
    EXPECT_FALSE(p.SetColorMatrix(-1, wanted));
    EXPECT_FALSE(p.GetColorMatrix(10, out));
    EXPECT_TRUE(CCameraPreferences::IsDefault(p));
}

// The first argument is the column, the other three the amounts for rows 0 to 2. What a column
// gains, the other two lose in equal halves: row 0 goes from 1.6405, -0.9672, 0.3262 to 1.5405,
// -0.7672, 0.2262 and still sums to 0.9995. Rows with amount 0 stay put, and column 3 is refused.
TEST(CameraPreferences, ShiftKeepsRowSums)
{
    CCameraPreferences p;
    const Matrix3x3 before = MatrixOf(p.fColorMatrices[0]);
    ASSERT_TRUE(p.ShiftColorMatrix(1, 0.2, 0, 0));
    const Matrix3x3 after = MatrixOf(p.fColorMatrices[0]);
    EXPECT_NEAR(after(0, 1) - before(0, 1), 0.2, 1e-6);
    EXPECT_NEAR(after(0, 0) - before(0, 0), -0.1, 1e-6);
    EXPECT_NEAR(after(0, 2) - before(0, 2), -0.1, 1e-6);
    for (int32_t row = 0; row < 3; ++row) {
        EXPECT_NEAR(after(row, 0) + after(row, 1) + after(row, 2), before(row, 0) + before(row, 1) + before(row, 2), 1e-6);
        if (row > 0) {
            for (int32_t column = 0; column < 3; ++column)
                EXPECT_FLOAT_EQ(float(after(row, column)), float(before(row, column)));
        }
    }
    EXPECT_FALSE(p.ShiftColorMatrix(3, 0.2, 0, 0));
}

// The argument is the share of matrix 0 that is kept: 1 leaves it alone, 0 turns each row into the
// luminance weights. The order matters, as the first check needs the default matrix still in
// place.
TEST(CameraPreferences, BlendWithGray)
{
    CCameraPreferences p;
    p.BlendColorMatrixWithGray(1);
    ExpectMatrix(p.fColorMatrices[0], {1.6405f, -0.9672f, 0.3262f, -0.3644f, 1.8143f, -0.4504f, -0.0015f, -0.7549f, 1.7559f});
    p.BlendColorMatrixWithGray(0);
    ExpectMatrix(p.fColorMatrices[0], {0.299f, 0.587f, 0.114f, 0.299f, 0.587f, 0.114f, 0.299f, 0.587f, 0.114f});
}

// A grey matrix 0 cannot be inverted; a later change of it must not fill the multi-shot matrix
// with infinities.
TEST(CameraPreferences, SingularMatrixLeavesMultiShotMatrixFinite)
{
    CCameraPreferences p;
    // Three equal rows make the determinant zero, so there is no inverse to build the multi-shot
    // factor from.
    p.BlendColorMatrixWithGray(0);
    float before[9];
    // Copied after the blend, so the comparison below shows the effect of the shift alone.
    std::copy_n(p.fMultiShotColorMatrix, 9, before);
    ASSERT_TRUE(p.ShiftColorMatrix(0, 0.1, 0.1, 0.1));
    for (int32_t i = 0; i < 9; ++i) {
        EXPECT_TRUE(std::isfinite(p.fMultiShotColorMatrix[i])) << i;
        EXPECT_FLOAT_EQ(p.fMultiShotColorMatrix[i], before[i]) << i;
    }
    // The shift itself still takes effect although the multi-shot matrix is left out: 0.299 + 0.1
    // = 0.399.
    EXPECT_NEAR(p.fColorMatrices[0][0], 0.399, 1e-6);
    p.ResetMultiShotColorMatrix();
    EXPECT_FLOAT_EQ(p.fMultiShotColorMatrix[0], 0.5652f);
}

// Kinds 0, 1 and 2 have their own triples; other kinds, here 5 and -1, fall back to 1.8, 0, 1.
TEST(CameraPreferences, ToneParameters)
{
    const struct { int32_t fKind; double fA, fB, fC; } cases[] = {
        {0, 1.8, 1.8, 1.0}, {1, 1.8, 20.0, 1.0}, {2, 1.8, 20.0, 2.0}, {5, 1.8, 0.0, 1.0}, {-1, 1.8, 0.0, 1.0},
    };
    for (const auto& c : cases) {
        CCameraPreferences p;
        // Starts from values that differ from the reset ones, so the checks below can only pass if
        // the reset writes the tone state too.
        p.fToneState = {true, true, 10, 20, 30};
        p.ResetToneParameters(c.fKind);
        double a, b, cc;
        p.GetToneParameters(a, b, cc);
        EXPECT_FLOAT_EQ(float(a), float(c.fA)) << c.fKind;
        EXPECT_FLOAT_EQ(float(b), float(c.fB)) << c.fKind;
        EXPECT_FLOAT_EQ(float(cc), float(c.fC)) << c.fKind;
        EXPECT_FALSE(p.fToneState.fSwitchA || p.fToneState.fSwitchB);
        EXPECT_EQ(p.fToneState.fLowerLimit, 0);
        EXPECT_EQ(p.fToneState.fUpperLimit, 65535.0);
        EXPECT_EQ(p.fToneState.fLevel, 145.0);
    }
}

TEST(CameraPreferences, CurveFunctions)
{
    // a < b: a moves toward b by base^power.
    EXPECT_NEAR(CCameraPreferences::CurveExponent(0.5, 1, 1, 0.25), std::pow(0.25, 1 / 0.625), 1e-12);
    // Here a is already above b and stays 2, which gives 0.25^(1/2) = 0.5.
    EXPECT_NEAR(CCameraPreferences::CurveExponent(2, 1, 1, 0.25), 0.5, 1e-12);
    EXPECT_EQ(CCameraPreferences::CurveExponent(2, 1, 1, 4), 1);   // base clamped to 1
    double scale = 0, exponent = 0;
    // The scale is the density that belongs to the base: 2^(7.5 * log10(d)) with d = 10^(-1/7.5)
    // gives 2^-1 = 0.5. It comes back both as the result and in `scale`, while `exponent` gets
    // 0.5^(1/2).
    EXPECT_NEAR(CCameraPreferences::CurveExponentAndScale(scale, exponent, 2, 1, 1, 0.5), std::pow(10, -1 / 7.5), 1e-12);
    EXPECT_NEAR(scale, std::pow(10, -1 / 7.5), 1e-12);
    EXPECT_NEAR(exponent, std::sqrt(0.5), 1e-12);
    // Density 0.1 is base 2^-7.5; a density above 1 counts as 1.
    EXPECT_NEAR(CCameraPreferences::CurveExponentFromDensity(2, 1, 1, 0.1), std::pow(2, -3.75), 1e-12);
    EXPECT_EQ(CCameraPreferences::CurveExponentFromDensity(2, 1, 1, 5), 1);
    // A density below zero has no logarithm; the result is 0.
    EXPECT_EQ(CCameraPreferences::CurveExponentFromDensity(2, 1, 1, -1), 0);
    EXPECT_NEAR(CCameraPreferences::DensityToLinear(7.5), 10, 1e-12);
    // With a equal to b no power can change the curve, and 1 is returned.
    EXPECT_EQ(CCameraPreferences::CurveShape(0.5, 0.5, 1, 1), 1);
    // CurveShape solves for the power that CurveExponent takes. f is the logarithm of the base for
    // density 0.5, about -1.565. Reaching 0.25 needs a moved a of f / ln 0.25, about 1.129; from 0
    // toward 2 that is 2 * base^power, so base^power is about 0.564 and the power about 0.365.
    const double f = std::log(std::pow(2.0, 7.5 * std::log10(0.5)));
    EXPECT_NEAR(CCameraPreferences::CurveShape(0.5, 0.25, 0, 2), std::log((f / std::log(0.25)) / 2) / f, 1e-12);
}

TEST(CameraPreferences, CaptureAndStreamFileUse)
{
    CCameraPreferences p;
    p.fCaptureFileOn = true;
    p.fStreamFileOn = true;
    // Both switches are on, so only the missing file name can make these false.
    EXPECT_FALSE(p.UsesCaptureFile(7)) << "an empty name names no file";
    EXPECT_FALSE(p.UsesStreamFile(0));
    p.fCaptureFile = CFileSpec("/tmp/capture.raw");
    p.fStreamFile = CFileSpec("/tmp/stream.raw");
    // The four answers differ by type: 7 uses the capture file but not the stream file, and 6 has
    // the capture option but not the one for series.
    const struct { int32_t fType; bool fCapture, fStream, fOption, fSeries; } cases[] = {
        {0, true, true, false, false}, {1, true, true, true, true},   {2, true, true, false, true},
        {3, false, false, false, false}, {6, false, false, true, false}, {7, true, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.UsesCaptureFile(c.fType), c.fCapture) << c.fType;
        EXPECT_EQ(p.UsesStreamFile(c.fType), c.fStream) << c.fType;
        EXPECT_EQ(p.CaptureOptionFor(c.fType), c.fOption) << c.fType;
        EXPECT_EQ(p.CaptureOptionForSeries(c.fType), c.fSeries) << c.fType;
    }
    // The file name stays set, so the switch alone must turn the capture file off. Types 0 and 1
    // are asked because the table above expects true for them.
    p.fCaptureFileOn = false;
    p.fCaptureOption = false;
    EXPECT_FALSE(p.UsesCaptureFile(0));
    EXPECT_FALSE(p.CaptureOptionFor(1));
    EXPECT_FALSE(p.CaptureOptionForSeries(1));
}

TEST(CameraPreferences, StreamFileWritesThroughTheFactory)
{
    // Declared before the folder and the preferences, so it is destroyed after both and outlasts
    // any stream they still hold.
    CInstalledStreamFactory factory;
    CTemporarySupportFolder folder;
    const std::string path = folder.Path() + "/stream.raw";
    CCameraPreferences p;
    p.WriteStreamFile("lost", 4);   // no stream yet: nothing happens
    p.fStreamFile = CFileSpec(path.c_str());
    p.OpenStreamFile();
    ASSERT_NE(p.fStreamFileStream, nullptr);
    p.WriteStreamFile("abc", 3);
    p.OpenStreamFile();             // the first stream is flushed and closed first
    // Closing comes before the read, so that buffered bytes are in the file, and it clears the
    // pointer.
    p.CloseStreamFile();
    EXPECT_EQ(p.fStreamFileStream, nullptr);
    std::ifstream in(path, std::ios::binary);
    // The exact content shows that "lost" went nowhere and that opening the file a second time did
    // not empty it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}
