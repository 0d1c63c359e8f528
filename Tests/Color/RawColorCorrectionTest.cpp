/*
 * Drives the raw colour correction from its factory functions to converted pixels. Tables of known
 * matrices and bent chroma grids are put into the colour table cache, corrections are created from
 * them, and both their inner state and their output are checked. Debug keys, mode, sensor type,
 * temperature, ISO factor and output space are varied one after the other. The integer matrix path
 * is compared with sums worked out by hand, the luma-chroma path with a numpy model. The last
 * tests cover threads sharing one correction, runs of doubled pixels and a table replaced while in
 * use.
 */
#include "ColorTableFixture.h"
#include "NumpyReference.h"
#include "UColorCalculator.h"
#include "UColorCorrection.h"
#include "UGradation.h"
#include "URawColorCorrection.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The two temperatures at which the test tables hold a matrix; values between them are
// interpolated. The numpy model uses the same constants.
constexpr int32_t kFlashTemperature = 5500;
constexpr int32_t kTungstenTemperature = 2850;

// A smooth, clearly non-identity grid over the table's ranges; `shift` tells two grids apart.
CXMLLut::tGrid BentGrid(const CXMLLut& table, double shift)
{
    // The order is cr outside, cb inside, then the pair of new cb and new cr, with both ends of
    // the ranges included. The numpy model reshapes the grid by this order, so the two have to
    // change together.
    CXMLLut::tGrid grid;
    for (int32_t cr = table.GetCrStart(); cr <= table.GetCrEnd(); ++cr)
        for (int32_t cb = table.GetCbStart(); cb <= table.GetCbEnd(); ++cb) {
            grid.push_back(cb * 1.1 + 3 * std::sin(cb / 10.0) + 0.05 * cr + shift);
            grid.push_back(cr * 0.9 + 2 * std::cos(cr / 7.0) - 0.03 * cb - shift);
        }
    return grid;
}

// Camera RGB to XYZ at flash and at tungsten light; the grids stay the identity unless bent.
std::shared_ptr<CXMLLut> MakeTable(bool bent)
{
    // The two matrices differ clearly, so a correction that takes the wrong one, or ignores the
    // temperature, gives other numbers.
    auto table = std::make_shared<CXMLLut>();
    table->SetFlashTemperature(kFlashTemperature);
    table->SetTungstenTemperature(kTungstenTemperature);
    table->SetLowTungstenTemperature(kTungstenTemperature);
    table->SetFlashMatrix(Matrix3x3(0.62, 0.28, 0.1, 0.26, 0.69, 0.05, 0.03, 0.09, 0.71));
    table->SetTungstenMatrix(Matrix3x3(0.55, 0.33, 0.14, 0.21, 0.74, 0.07, 0.01, 0.14, 0.95));
    if (bent) {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(table->SetFlashStdTable(BentGrid(*table, 0)));
        EXPECT_TRUE(table->SetTungstenStdTable(BentGrid(*table, 0)));
        // Shift 4 against 0 above: the reproduction grids can be told from the standard ones,
        // while flash and tungsten share a grid and leave the temperature to the matrices.
        EXPECT_TRUE(table->SetFlashReproTable(BentGrid(*table, 4)));
        EXPECT_TRUE(table->SetTungstenReproTable(BentGrid(*table, 4)));
    }
    return table;
}

std::vector<uint16_t> SeededPixels(int32_t count, uint32_t seed)
{
    std::vector<uint16_t> pixels(3 * size_t(count));
    // The same seed gives the same pixels throughout a build. The distributions are not fixed by
    // the standard, so another library may draw others; no test should rely on particular pixel
    // values.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> any(0, 65535), level(0, 50000), spread(-900, 900);
    for (int32_t p = 0; p < count; ++p) {
        uint16_t* px = &pixels[3 * size_t(p)];
        // The offset is at most 900 / 8000 of the base, about 11 percent either way: a base of
        // 8000 varies by up to 900. Grey protection ends at 7 percent in the numpy model, so these
        // pixels fall on both sides of that limit.
        if (p % 3 == 0) {   // near grey, where grey protection and desaturation work
            const int32_t base = level(random);
            for (int c = 0; c < 3; ++c)
                px[c] = uint16_t(std::clamp(base + spread(random) * base / 8000, 0, 65535));
        } else {
            // Shifting by 6 leaves 0 to 1023, a range that reaches both below and above the
            // default knee of 650. The last third of the pixels covers the full range.
            for (int c = 0; c < 3; ++c)
                px[c] = uint16_t(any(random) >> (p % 3 == 1 ? 6 : 0));   // some below the knee
        }
    }
    return pixels;
}

std::vector<uint16_t> ToneTable(eToneTable which)
{
    const uint16_t* table = GetToneTable(which);
    return std::vector<uint16_t>(table, table + CGradation::kEntries);
}

// A tolerance of 0 is allowed and asks for exactly equal elements; tests use it where a matrix
// must be passed on without further arithmetic.
void ExpectMatrixNear(const Matrix3x3& actual, const Matrix3x3& expected, double tolerance)
{
    for (int32_t i = 0; i < 9; ++i)
        EXPECT_NEAR(actual.GetElement(i), expected.GetElement(i), tolerance) << "element " << i;
}

// Colour tables of the test's own: a bent table for the sensor types used, the defaults (identity
// data) for every other key.
class RawColorCorrectionTest : public testing::Test {
protected:
    // The switch to the test's own tables comes first, so that the bent table is put into those.
    // Debug keys are set later by the tests themselves.
    RawColorCorrectionTest()
    {
        fFixture.UseOwnTables();
        fTable = MakeTable(true);
        Install(*fTable);
    }
    // Puts one table under the keys of sensor types 4, 5 and 12. Tests call it again to exchange
    // the table under corrections that already exist.
    void Install(const CXMLLut& table)
    {
        for (int32_t sensor : {4, 5, 12})
            CRawColorParams::Instance()->SetTable(table, ComposeColorTableKey(sensor, 0, false));
    }
    // The usual correction: the caller picks sensor, mode, temperature and output space. The final
    // 1.0 is the ISO factor, which stands for ISO 50.
    static std::unique_ptr<CRawColorCorrection> Standard(int32_t sensor, int32_t mode, double temperature = 5000,
                                                         int32_t outputSpace = 0)
    {
        return CRawColorCorrection::Create(sensor, 0, 2, mode, 0, outputSpace, temperature, 1.0);
    }
    // Writes into a separate buffer, so the input can be used again for comparison. The count
    // passed to Apply is in pixels, three values each.
    static std::vector<uint16_t> Applied(CRawColorCorrection& correction, const std::vector<uint16_t>& pixels)
    {
        std::vector<uint16_t> out(pixels.size());
        correction.Apply(out.data(), pixels.data(), int32_t(pixels.size() / 3));
        return out;
    }

    CColorTableFixture fFixture;
    // Kept so that tests can work out expected matrices and grids from the same data the
    // corrections use.
    std::shared_ptr<CXMLLut> fTable;
};

}   // namespace

TEST(RawColorCorrectionMethod, FollowsModeSensorAndDebugKeys)
{
    // The last one, 9, is no known mode and must end up at method 0 like mode 0.
    const int32_t modes[] = {0, 1, 2, 3, 9};
    const struct {
        std::vector<const char*> fKeys;
        int32_t fReproductionSensor[5];   // by mode, for sensor types 4, 6 and 12
        int32_t fOtherSensor[5];          // by mode, for sensor type 5
    } cases[] = {
        {{}, {0, 6, 8, 4, 0}, {0, 0, 8, 4, 0}},
        {{"CCNC"}, {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}},
        {{"CCMatrix"}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {{"CCDNGMatrix"}, {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}},
        {{"CCMatrix", "CCNC"}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {{"CCDNGMatrix", "CCMatrix", "CCNC"}, {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}},
    };
    for (const auto& c : cases) {
        // A fresh fixture for every case, so that keys set for one case do not reach the next.
        CColorTableFixture fixture;
        fixture.UseOwnTables();
        for (const char* key : c.fKeys)
            fixture.SetKey(key);
        for (int32_t sensor : {4, 5, 6, 12})
            for (int32_t m = 0; m < 5; ++m) {
                SCOPED_TRACE(testing::Message() << c.fKeys.size() << " keys, sensor " << sensor << ", mode " << modes[m]);
                const auto correction = CRawColorCorrection::Create(sensor, 0, 2, modes[m], 0, 0, 5000, 1.0);
                // Without keys the mode decides, and sensor type 5 differs in mode 1 alone, where
                // it gets method 0 instead of 6. With keys the mode no longer matters: CCDNGMatrix
                // wins over CCMatrix, and CCMatrix over CCNC.
                EXPECT_EQ(correction->GetMethod(), sensor == 5 ? c.fOtherSensor[m] : c.fReproductionSensor[m]);
            }
    }
}

TEST(RawColorCorrectionMethod, StaticAnswers)
{
    for (int32_t sensor = 0; sensor < 20; ++sensor) {
        // Sensor types below and above the supported ones are tried too, as are the gaps at 5, 7
        // and 10.
        const bool expected = sensor == 4 || sensor == 6 || sensor == 8 || sensor == 9 || (sensor >= 11 && sensor <= 15);
        EXPECT_EQ(CRawColorCorrection::SupportsReproduction(sensor), expected) << sensor;
    }
    // Spaces 1 to 5 are the L* ones. The values on either side, 0 and 6, and two far outside make
    // sure that nothing else is taken for one.
    for (int32_t space : {-1, 0, 1, 3, 5, 6, 99}) {
        const bool lStar = space >= 1 && space <= 5;
        EXPECT_EQ(CRawColorCorrection::IsLStarOutputSpace(space), lStar) << space;
        EXPECT_EQ(CRawColorCorrection::GetToneEncoding(space), lStar ? 2 : 1) << space;
    }
    EXPECT_FALSE(CRawColorCorrection::IsToneCurveActive(0));
    EXPECT_TRUE(CRawColorCorrection::IsToneCurveActive(7));
    EXPECT_EQ(CRawColorCorrection::GetDefaultToneTable(), GetToneTable(eToneTable::kMedium));

    Matrix3x3 fixed;
    CRawColorCorrection::GetFixedMatrix(&fixed);
    // Kept as float on purpose: widened to double, 1.5772f is not the double 1.5772, and the
    // comparison below is exact.
    const float expected[9] = {1.5772f, -0.2097f, -0.3676f, -0.0962f, 1.1905f, -0.0943f, -0.2216f, -0.3618f, 1.5834f};
    for (int32_t i = 0; i < 9; ++i)
        EXPECT_EQ(fixed.GetElement(i), double(expected[i])) << i;
    CRawColorCorrection::GetFixedMatrix(nullptr);   // nothing to write, nothing happens
}

TEST_F(RawColorCorrectionTest, ApplyFollowsTheMethodOfTheMoment)
{
    // The count of 999 is not a multiple of 8, so a run also has pixels left over after the last
    // full group.
    const std::vector<uint16_t> pixels = SeededPixels(999, 53);
    // Mode 1 on a sensor without reproduction grids is mode 0, byte for byte.
    const auto standard = Standard(5, 0);
    const auto reproduction = Standard(5, 1);
    const std::vector<uint16_t> corrected = Applied(*standard, pixels);
    EXPECT_EQ(Applied(*reproduction, pixels), corrected);
    // Makes the equality above meaningful: the correction does change these pixels.
    EXPECT_NE(corrected, pixels);
    // On a sensor with them it is not.
    EXPECT_NE(Applied(*Standard(4, 1), pixels), Applied(*Standard(4, 0), pixels));

    // Mode 3 copies, also in place.
    const auto none = Standard(5, 3);
    EXPECT_EQ(Applied(*none, pixels), pixels);
    std::vector<uint16_t> inPlace = pixels;
    none->Apply(inPlace.data(), inPlace.data(), int32_t(inPlace.size() / 3));
    EXPECT_EQ(inPlace, pixels);

    // A key set between two calls decides the next one, whatever the mode.
    fFixture.SetKey("CCNC");
    // Both corrections were created before the key was set, so Apply has to look at the keys on
    // every call and not just at creation.
    for (CRawColorCorrection* c : {standard.get(), reproduction.get()}) {
        EXPECT_EQ(Applied(*c, pixels), pixels);
        inPlace = pixels;
        c->Apply(inPlace.data(), inPlace.data(), int32_t(inPlace.size() / 3));
        EXPECT_EQ(inPlace, pixels);
    }
    // No count, no pixels: nothing is touched.
    std::vector<uint16_t> untouched(3, 7);
    standard->Apply(untouched.data(), pixels.data(), 0);
    standard->Apply(untouched.data(), pixels.data(), -5);
    EXPECT_EQ(untouched, std::vector<uint16_t>(3, 7));
}

TEST_F(RawColorCorrectionTest, SensorChoosesTheInverseOfTheLumaChromaMatrix)
{
    const Matrix3x3 standardInverse = Matrix3x3(kYCbCrMatrix).Inverse();
    const Matrix3x3 alternative(kAltYCbCrInverse);
    // Sensor type 4 takes the alternative inverse whatever the IR filter and even with forcecf.
    // Type 6 takes it with filters 0 and 1, but neither with filter 4 nor with forcecf. Types 5
    // and 12 keep the standard one.
    const struct {
        int32_t fSensor, fIRFilter, fMode;
        bool fForceKey, fAlternative;
    } cases[] = {
        {4, 0, 0, false, true},  {4, 4, 0, true, true},    {6, 1, 0, false, true}, {6, 0, 0, false, true},
        {6, 4, 0, false, false}, {6, 1, 0, true, false},   {5, 1, 0, false, false}, {12, 0, 0, false, false},
        // The reproduction method keeps the standard inverse on every sensor.
        {4, 0, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "sensor " << c.fSensor << " IR " << c.fIRFilter << " mode " << c.fMode
                                        << (c.fForceKey ? " forcecf" : ""));
        CColorTableFixture fixture;
        fixture.UseOwnTables();
        if (c.fForceKey)
            fixture.SetKey("forcecf");
        const auto correction = CRawColorCorrection::Create(c.fSensor, c.fIRFilter, 2, c.fMode, 0, 0, 5000, 1.0);
        ExpectMatrixNear(correction->GetFromYCbCr(), c.fAlternative ? alternative : standardInverse, 1e-12);
        // The matrix is held both by the correction and by the inner object that converts the
        // pixels. Zero tolerance, because the second must be a plain copy of the first.
        ExpectMatrixNear(correction->GetColorCorrection()->fFromYCbCr, correction->GetFromYCbCr(), 0);
    }
}

TEST_F(RawColorCorrectionTest, ReproductionScalesChromaAndTakesItsGridAndTone)
{
    const auto standard = Standard(4, 0);
    const auto reproduction = Standard(4, 1);
    ASSERT_EQ(reproduction->GetMethod(), 6);
    EXPECT_EQ(reproduction->GetChromaScale(), 1.7);
    EXPECT_EQ(standard->GetChromaScale(), 1.0);
    // The expected matrix is the standard one with every element times 1.7. Only the forward
    // matrix is compared here; the inverse has its own test above.
    ExpectMatrixNear(reproduction->GetToYCbCr(), standard->GetToYCbCr() * 1.7, 1e-12);

    const CColorCorrection& plain = *standard->GetColorCorrection();
    const CColorCorrection& repro = *reproduction->GetColorCorrection();
    // The grid is compared value by value without tolerance, so it has to arrive exactly as it was
    // put into the table.
    EXPECT_EQ(plain.fChromaGrid, BentGrid(*fTable, 0));
    EXPECT_FALSE(plain.fReproduction);
    EXPECT_EQ(plain.fToneTable, ToneTable(eToneTable::kMedium));
    EXPECT_EQ(repro.fChromaGrid, BentGrid(*fTable, 4));
    EXPECT_TRUE(repro.fReproduction);
    // The reproduction method replaces the medium curve the standard correction has by the plain
    // gamma table, although both were created with the same tone settings.
    EXPECT_EQ(repro.fToneTable, ToneTable(eToneTable::kGamma));

    // Back to standard colour, the caller's tone curve returns: the correction then writes what
    // a fresh standard one writes.
    const std::vector<uint16_t> pixels = SeededPixels(600, 7);
    // Switching the mode on a living object has to refill matrix, grid and tone table together;
    // comparing the output would show any of them left behind.
    reproduction->SetMode(0);
    EXPECT_EQ(reproduction->GetColorCorrection()->fToneTable, ToneTable(eToneTable::kMedium));
    EXPECT_EQ(Applied(*reproduction, pixels), Applied(*standard, pixels));
}

TEST_F(RawColorCorrectionTest, CallerTable)
{
    // Without a table the rebuild stops and the vector state stays as constructed.
    for (auto& correction : {CRawColorCorrection::CreateWithTable(5, 0, std::shared_ptr<const CXMLLut>(), 5000, 1.0),
                             CRawColorCorrection::Create(5, 0, 2, 2, 0, 0, 5000, 1.0)}) {
        ASSERT_EQ(correction->GetMethod(), 8);
        const CColorCorrection& cc = *correction->GetColorCorrection();
        ExpectMatrixNear(cc.fToYCbCr, Matrix3x3(), 0);
        ExpectMatrixNear(cc.fFromYCbCr, Matrix3x3(), 0);
        EXPECT_TRUE(cc.fChromaGrid.empty());
        // The tone table as constructed maps a value to itself.
        EXPECT_EQ(cc.fToneTable[1234], 1234);
        const std::vector<uint16_t> pixels = SeededPixels(30, 3);
        // The output is not checked here; the call just has to get through with an empty grid.
        Applied(*correction, pixels);   // defined, if plain
    }

    // With one: its matrix at the temperature, its reproduction grid, the kind-7 tone table.
    CXMLLut own;
    own.SetFlashTemperature(6000);
    own.SetTungstenTemperature(3000);
    own.SetLowTungstenTemperature(3000);
    own.SetFlashMatrix(Matrix3x3(0.7, 0.2, 0.1, 0.3, 0.6, 0.1, 0, 0.1, 0.8));
    ASSERT_TRUE(own.SetFlashReproTable(BentGrid(own, 9)));
    // Asked for at 6000, exactly the flash temperature, so the interpolation must answer the flash
    // matrix itself and the tolerance can be 0.
    const auto correction = CRawColorCorrection::CreateWithTable(5, 0, own, 6000, 1.0);
    EXPECT_EQ(correction->GetColorTable().get(), &own);
    ExpectMatrixNear(correction->GetCameraMatrix(), own.GetFlashMatrix(), 0);
    EXPECT_EQ(correction->GetColorCorrection()->fChromaGrid, BentGrid(own, 9));
    EXPECT_EQ(correction->GetColorCorrection()->fToneTable, ToneTable(eToneTable::kGamma));
}

TEST_F(RawColorCorrectionTest, TemperatureReachesTheTableTruncated)
{
    // Matrices for two neighbouring whole temperatures. They must differ, or the test could not
    // tell 5600 from 5601.
    double at5600[9], at5601[9];
    fTable->InterpolateMatrix(at5600, 5600);
    fTable->InterpolateMatrix(at5601, 5601);
    ASSERT_NE(Matrix3x3(at5600).GetElement(0), Matrix3x3(at5601).GetElement(0));

    const auto caller = CRawColorCorrection::CreateWithTable(5, 0, fTable, 5600.9, 1.0);
    const auto cached = Standard(5, 0, 5600.9);
    // A correction with the caller's table and one with the cached table must treat the
    // temperature alike.
    for (CRawColorCorrection* c : {caller.get(), cached.get()}) {
        // The getter keeps the fraction, while the table lookup and the inner object use the whole
        // number below it: 5600.9 gives the matrix for 5600, not the one for 5601.
        EXPECT_EQ(c->GetColorTemperature(), 5600.9);
        ExpectMatrixNear(c->GetCameraMatrix(), Matrix3x3(at5600), 0);
        EXPECT_EQ(c->GetColorCorrection()->fTemperature, 5600);
        c->SetColorTemperature(5601.7);
        ExpectMatrixNear(c->GetCameraMatrix(), Matrix3x3(at5601), 0);
        EXPECT_EQ(c->GetColorCorrection()->fTemperature, 5601);
    }
}

TEST_F(RawColorCorrectionTest, OutputSpaces)
{
    // The script finds its input by position: nine values of the luma-chroma matrix, nine for
    // ProPhoto, then the working spaces one after the other, each row by row.
    std::vector<double> data(kYCbCrMatrix, kYCbCrMatrix + 9);
    data.insert(data.end(), kXYZToProPhoto, kXYZToProPhoto + 9);
    for (int32_t i = 0; i < kWorkingSpaceCount; ++i)
        data.insert(data.end(), kWorkingSpaceMatrices[i], kWorkingSpaceMatrices[i] + 9);
    std::vector<double> reference;
    // Remembered instead of skipping at once, so that the tone table and flag checks run without
    // numpy too.
    const bool numpy = NumpyAvailable();
    if (numpy) {
        // Output space s maps working RGB (space 2) into its own RGB; 3 takes the matrix alone.
        ASSERT_TRUE(RunNumpy(R"(
ycc = data[0:9].reshape(3, 3); prophoto = data[9:18].reshape(3, 3)
E = [data[18 + 9 * i:27 + 9 * i].reshape(3, 3) for i in range(8)]
inv = np.linalg.inv; W = E[2]
spaces = [np.eye(3), inv(E[7]) @ W, prophoto @ W, inv(E[6]), inv(E[6]) @ W, inv(E[4]) @ W]
for s in spaces:
    out(s @ inv(ycc))
)",
                             data, reference));
        ASSERT_EQ(reference.size(), 6u * 9u);
    }
    for (int32_t space : {0, 1, 2, 3, 4, 5, 6, -1}) {
        SCOPED_TRACE(space);
        // Sensor type 5 uses the standard inverse, which is the one the script multiplies each
        // space with.
        const auto correction = Standard(5, 0, 5000, space);
        const CColorCorrection& cc = *correction->GetColorCorrection();
        const bool lStar = space >= 1 && space <= 5;
        EXPECT_EQ(cc.fToneTable, ToneTable(lStar ? eToneTable::kMediumLStar : eToneTable::kMedium));
        EXPECT_EQ(cc.fExpanded, space != 0);
        // Numbers outside 1 to 5 have no matrix of their own and are compared with row 0, the
        // working space unchanged. The expanded flag is still set for 6 and -1, since it only asks
        // whether the space is 0.
        const int32_t row = lStar ? space : 0;
        if (numpy)
            ExpectMatrixNear(correction->GetFromYCbCr(), Matrix3x3(&reference[9 * size_t(row)]), 1e-9);
    }
    if (!numpy)
        GTEST_SKIP() << "python3 with numpy is not installed: matrices not compared";
}

TEST_F(RawColorCorrectionTest, DesaturationByKeysAndIso)
{
    // The knee starts at 650 and rises by 500 for each doubling of the ISO, but only as far as
    // CCIsoLevel allows. Level 10 takes factor 8 in full: 650 + 500 x 3 = 2150. Level 5 takes half
    // of the excess, 1 + 7 / 2 = 4.5. CCDesat50 and CCDesat400 give the knees at ISO 50 and 400,
    // and factor 4 lies two thirds of the way between them: 600 + 600 x 2 / 3 = 1000.
    const struct {
        std::vector<std::pair<const char*, double>> fKeys;
        double fIsoFactor;
        int32_t fMode;
        double fKnee, fFull, fDepth;
    } cases[] = {
        {{}, 1, 0, 650, 15500, 0.887},
        {{}, 8, 0, 650, 15500, 0.887},
        {{}, 0.25, 0, 650, 15500, 0.887},
        {{{"CCIsoLevel", 10}}, 8, 0, 2150, 15500, 0.887},
        {{{"CCIsoLevel", 5}}, 8, 0, 650 + 500 * std::log2(4.5), 15500, 0.887},
        {{{"CCIsoCut", 800}}, 2, 0, 1300, 15500, 0.887},
        {{{"CCIsoCut", 0}}, 2, 0, 1150, 15500, 0.887},
        {{{"CCDesat50", 700}}, 8, 0, 700, 15500, 0.887},
        {{{"CCDesat400", 1500}, {"CCIsoLevel", 10}}, 8, 0, 1500, 15500, 0.887},
        {{{"CCDesat50", 600}, {"CCDesat400", 1200}, {"CCIsoLevel", 10}}, 4, 0, 1000, 15500, 0.887},
        {{{"CCIsoLevel", 10}}, 8, 1, 2150, 3150, 0.887},   // reproduction: full 1000 above the knee
        {{}, 1, 3, 1, 2, 1},                               // no correction
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fKeys.size() << " keys, ISO factor " << c.fIsoFactor << ", mode " << c.fMode);
        // The keys of one case must not act on the next, so each case gets a fixture of its own,
        // and the keys are set before the correction is created.
        CColorTableFixture fixture;
        fixture.UseOwnTables();
        for (const auto& [key, value] : c.fKeys)
            fixture.SetKey(key, value);
        const auto correction = CRawColorCorrection::Create(4, 0, 2, c.fMode, 0, 0, 5000, c.fIsoFactor);
        const CColorCorrection& cc = *correction->GetColorCorrection();
        // In the two CCIsoCut rows the cut replaces the starting 650: 800 + 500 = 1300 at factor
        // 2. A cut of 0 counts as not given and leaves 650 + 500 = 1150.
        EXPECT_NEAR(cc.fDesatKnee, c.fKnee, 1e-9);
        EXPECT_NEAR(cc.fDesatFull, c.fFull, 1e-9);
        // D at the knee from both sides, 1 at the full level.
        const auto parabola = [&cc](double y) { return cc.fDesatA * y * y + cc.fDesatB * y + cc.fDesatC; };
        // Below the knee the desaturation is a line through the origin, above it a parabola. Both
        // must give the same value at the knee, or brightness steps would show a jump in colour
        // there.
        EXPECT_NEAR(cc.fDesatSlope * cc.fDesatKnee, c.fDepth, 1e-12);
        EXPECT_NEAR(parabola(cc.fDesatKnee), c.fDepth, 1e-9);
        EXPECT_NEAR(parabola(cc.fDesatFull), 1, 1e-9);
    }
}

TEST_F(RawColorCorrectionTest, SetIsoRecomputesTheDesaturationOnly)
{
    // Without this key the ISO factor has no effect on the knee, and the checks below would see no
    // change.
    fFixture.SetKey("CCIsoLevel", 10);
    const auto correction = Standard(5, 0);
    CColorCorrection& cc = *correction->GetColorCorrection();
    // The starting point at ISO 50. The reference cc is taken once and must stay valid, as the
    // later checks read the same inner object.
    ASSERT_EQ(cc.fDesatKnee, 650);
    cc.fChromaGrid[0] = -1234;   // a mark: survives as long as nothing refills the grid

    // The factor is held as a whole ISO number: 1.005 x 50 = 50.25 counts as ISO 50, so the factor
    // read back is 1.0 and the knee stays.
    correction->SetIso(1.005);
    EXPECT_EQ(correction->GetIsoFactor(), 1.0);
    EXPECT_EQ(cc.fDesatKnee, 650);
    correction->SetIso(1.02);   // ISO 51
    EXPECT_EQ(correction->GetIsoFactor(), 1.02);
    // ISO 51 is the smallest step that shows: the knee moves by 500 x log2(1.02), about 14.3.
    EXPECT_NEAR(cc.fDesatKnee, 650 + 500 * std::log2(51.0 / 50), 1e-9);
    correction->SetIso(8);
    EXPECT_NEAR(cc.fDesatKnee, 2150, 1e-9);
    EXPECT_EQ(cc.fChromaGrid[0], -1234);

    // Factors that cannot be an ISO are refused and change nothing.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        correction->SetIso(bad);
        EXPECT_EQ(correction->GetIsoFactor(), 8);
        EXPECT_NEAR(cc.fDesatKnee, 2150, 1e-9);
        EXPECT_TRUE(std::isfinite(cc.fDesatSlope));
    }
    // And taken as ISO 50 on creation.
    const auto created = CRawColorCorrection::Create(5, 0, 2, 0, 0, 0, 5000, 0.0);
    EXPECT_EQ(created->GetIsoFactor(), 1.0);
    EXPECT_EQ(created->GetColorCorrection()->fDesatKnee, 650);

    // The reset takes ISO 50 and keeps the stored factor.
    correction->ResetIsoDesaturation();
    EXPECT_EQ(cc.fDesatKnee, 650);
    EXPECT_EQ(correction->GetIsoFactor(), 8);
    EXPECT_EQ(cc.fChromaGrid[0], -1234);
}

TEST_F(RawColorCorrectionTest, IntegerPath)
{
    // The camera matrix at 5500 K is chosen so that working RGB = T x camera RGB.
    const Matrix3x3 target(2.5, -0.25, -1.0, 0, 1, 0, 0.5, 0.5, 0);
    const std::shared_ptr<CXMLLut> table = MakeTable(false);
    table->SetFlashMatrix(Matrix3x3(kXYZToWorkingRGB).Inverse() * target);
    Install(*table);
    fFixture.SetKey("CCMatrix");
    // Created at the flash temperature so that the flash matrix is used as it is, without a share
    // of the tungsten one.
    const auto correction = Standard(5, 0, kFlashTemperature);
    ASSERT_EQ(correction->GetMethod(), 1);
    EXPECT_EQ(correction->GetShift(), 14);
    // (int)(B x 16384 + 0.5): negative coefficients truncate toward zero.
    const std::vector<int32_t> coefficients = {40960, -4095, -16383, 0, 16384, 0, 8192, 8192, 0};
    EXPECT_EQ(std::vector<int32_t>(correction->GetIntMatrix(), correction->GetIntMatrix() + 9), coefficients);

    // For red alone the first sum is 40960 x 65535 = 2684313600, more than a signed 32-bit number
    // holds. Shifted by 14 it is 163837 and is held at 65535. The third channel is 8192 x 65535 >>
    // 14 = 32767.
    const std::vector<uint16_t> pixels = {65535, 65535, 65535,   // sums far above 2^31 are held
                                          65535, 0,     0,       // 40960 x 65535 passes 31 bits
                                          0,     65535, 65535,   // negative: 0
                                          100,   0,     0,       // 250, 0, 50
                                          0,     0,     0,       1, 1, 1};   // 20482 >> 14 is 1
    // The results before the tone curve. They serve as indices, so one list gives the expected
    // output for any tone table.
    const std::vector<int32_t> linear = {65535, 65535, 65535, 65535, 0, 32767, 0, 65535, 32767,
                                         250,   0,     50,    0,     0, 0,     1, 1,     1};
    const auto expected = [&linear](const uint16_t* tone) {
        std::vector<uint16_t> out;
        for (int32_t v : linear)
            out.push_back(tone[v]);
        return out;
    };
    std::vector<uint16_t> out = Applied(*correction, pixels);
    EXPECT_EQ(out, expected(GetToneTable(eToneTable::kMedium)));
    // A new tone-curve kind reaches the integer path at once.
    EXPECT_EQ(correction->GetGradationLut(0), GetToneTable(eToneTable::kContrast));
    EXPECT_FALSE(correction->HasGradation());
    EXPECT_EQ(Applied(*correction, pixels), expected(GetToneTable(eToneTable::kContrast)));
    // In place gives the same.
    out = pixels;
    correction->Apply(out.data(), out.data(), int32_t(out.size() / 3));
    EXPECT_EQ(out, expected(GetToneTable(eToneTable::kContrast)));

    // Gains scale the matrix's columns; the DNG matrix (the identity here) takes no temperature.
    const double gains[3] = {2, 1, 0.5};
    const auto withGains = CRawColorCorrection::CreateWithGains(5, 0, gains, kFlashTemperature, 1.0);
    EXPECT_EQ(std::vector<int32_t>(withGains->GetIntMatrix(), withGains->GetIntMatrix() + 9),
              std::vector<int32_t>({81920, -4095, -8191, 0, 16384, 0, 16384, 8192, 0}));
    CColorTableFixture dng;
    dng.UseOwnTables();
    dng.SetKey("CCDNGMatrix");
    // The new fixture has brought its own set of tables, so the table has to be put in again.
    Install(*table);
    // The temperature of 3000 is far from the flash value; the expected numbers below contain no
    // trace of it.
    const auto fromDNG = CRawColorCorrection::CreateWithGains(5, 0, gains, 3000, 1.0);
    ASSERT_EQ(fromDNG->GetMethod(), 7);
    // Element i lies in column i % 3, which picks the gain of its camera channel.
    for (int32_t i = 0; i < 9; ++i)
        EXPECT_EQ(fromDNG->GetIntMatrix()[i], int32_t(kXYZToWorkingRGB[i] * gains[i % 3] * 16384 + 0.5)) << i;
}

TEST_F(RawColorCorrectionTest, CameraWhiteComesOutNeutral)
{
    // With identity grids the chroma passes through unbent, so any tint in the result would come
    // from the matrices.
    Install(*MakeTable(false));   // identity grids
    // The working white as the luma-chroma matrix sees it: the RGB of luminance 1 and no chroma.
    // Its chroma rows sum to 0.0001, not 0, so this is (1, 1, 1) to within 1e-4.
    const Matrix3x1 grey = Matrix3x3(kYCbCrMatrix).Inverse().GetColumn(0);
    for (int32_t c = 0; c < 3; ++c)
        ASSERT_NEAR(grey[c], 1, 2e-4);
    const Matrix3x1 workingWhite = Matrix3x3(kXYZToWorkingRGB).Inverse() * grey;
    // The two temperatures with a matrix of their own and one above the flash temperature, beyond
    // the pair.
    for (int32_t temperature : {2850, 5500, 8000}) {
        double m[9];
        // The table of the fixture can stand in for the installed one here: both were given the
        // same matrices and differ in their grids alone.
        fTable->InterpolateMatrix(m, temperature);
        // Runs the correction backwards: the camera RGB that the matrix at this temperature turns
        // into the working white.
        Matrix3x1 white = Matrix3x3(m).Inverse() * workingWhite;
        const double top = white.Max();
        // Bright enough that rounding the white to whole camera units moves no output unit.
        for (double level : {45000.0, 20000.0}) {
            SCOPED_TRACE(testing::Message() << temperature << " K, level " << level);
            // Scaled so that the brightest channel sits at the level and no channel is clipped.
            const std::vector<uint16_t> pixel = {uint16_t(white[0] / top * level), uint16_t(white[1] / top * level),
                                                 uint16_t(white[2] / top * level)};
            // If the camera white were grey already, a correction that did nothing would pass as
            // well.
            ASSERT_NE(pixel[0], pixel[2]);   // not grey in camera RGB
            const auto correction = Standard(5, 0, temperature);
            const std::vector<uint16_t> out = Applied(*correction, pixel);
            EXPECT_NEAR(out[0], out[1], 1);
            EXPECT_NEAR(out[2], out[1], 1);
            EXPECT_GT(out[1], 0);
        }
    }
}

// The vector path (one pixel at a time) against a short independent model of the correction:
// the table's matrix at the temperature, the gains, the working-space and luma-chroma matrices,
// the grid, grey protection, desaturation at ISO 50 and the tone table.
TEST_F(RawColorCorrectionTest, VectorPathAgreesWithAnIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // Turns off the conversion of several pixels at once, so that the plain path is the one
    // measured; the flag is checked after Apply.
    fFixture.SetKey("CCCNoSSE");
    // Three different gains, so that exchanged channels or gains applied to rows instead of
    // columns would show.
    const double gains[3] = {1.3, 1.0, 1.6};
    // Between the two table temperatures, with the flash matrix weighted (4000 - 2850) / 2650 =
    // 0.434, so the interpolation takes part in the result.
    constexpr int32_t kTemperature = 4000;
    const auto correction = CRawColorCorrection::CreateWithGains(5, 0, gains, kTemperature, 1.0);
    constexpr int32_t kPixels = 20000;
    const std::vector<uint16_t> pixels = SeededPixels(kPixels, 2026);
    const std::vector<uint16_t> out = Applied(*correction, pixels);
    EXPECT_FALSE(correction->GetColorCorrection()->fAllowVector);

    // Everything goes to the script as one flat list: four matrices, three gains, eight single
    // values, the grid, the tone table, the input pixels and the output. The script finds the
    // parts by offset and derives the pixel count from what is left, so the order here and the
    // slices there must match.
    std::vector<double> data;
    const auto add = [&data](const double* values, size_t n) { data.insert(data.end(), values, values + n); };
    double flash[9], tungsten[9];
    fTable->GetFlashMatrix().Get(flash);
    fTable->GetTungstenMatrix().Get(tungsten);
    add(flash, 9);
    add(tungsten, 9);
    add(kYCbCrMatrix, 9);
    add(kXYZToWorkingRGB, 9);
    add(gains, 3);
    for (double v : {double(kFlashTemperature), double(kTungstenTemperature), double(kTemperature),
                     double(fTable->GetCbStart()), double(fTable->GetCbEnd()), double(fTable->GetCrStart()),
                     double(fTable->GetCrEnd()), double(fTable->GetDivFactor())})
        data.push_back(v);
    // Built anew from the formula and not read from the correction, so a grid that was altered on
    // the way would be noticed.
    const CXMLLut::tGrid grid = BentGrid(*fTable, 0);
    add(grid.data(), grid.size());
    const uint16_t* tone = GetToneTable(eToneTable::kMedium);
    data.insert(data.end(), tone, tone + CGradation::kEntries);
    data.insert(data.end(), pixels.begin(), pixels.end());
    data.insert(data.end(), out.begin(), out.end());

    std::vector<double> result;
    // The model scales chroma by the smaller of two factors. Grey protection rises from 0 at a
    // deviation of 0.5 percent of the mean to 1 at 7 percent, so 3.75 percent gives 0.5.
    // Desaturation grows linearly to 0.887 at the knee, for example 0.4435 at level 325, and then
    // along a parabola to 1 at 15500. Pixels without positive luma must come out as 0.
    ASSERT_TRUE(RunNumpy(R"(
mf, mt, ycc, xyz2w = [data[9 * i:9 * i + 9].reshape(3, 3) for i in range(4)]
gains = data[36:39]
tf, tt, t, cb0, cb1, cr0, cr1, h = data[39:47]
cb0, cb1, cr0, cr1 = int(cb0), int(cb1), int(cr0), int(cr1)
n = (cb1 - cb0 + 1) * (cr1 - cr0 + 1)
grid = data[47:47 + 2 * n].reshape(cr1 - cr0 + 1, cb1 - cb0 + 1, 2)
rest = data[47 + 2 * n:]
tone = rest[:65536].astype(int)
count = (len(rest) - 65536) // 6
rgb = rest[65536:65536 + 3 * count].reshape(-1, 3)
got = rest[65536 + 3 * count:].reshape(-1, 3).astype(int)
camera = mf + (mf - mt) / (tf - tt) * (t - tf)      # straight line through both matrices
to = ycc @ xyz2w @ camera @ np.diag(gains)
back = np.linalg.inv(ycc)
knee, full, depth = 650.0, 15500.0, 0.887
Y = rgb @ to[0]
m = rgb.mean(axis=1)
dev = np.abs(rgb - m[:, None]).max(axis=1)
with np.errstate(divide='ignore', invalid='ignore'):
    grey = np.where(m * 0.07 > dev, (dev / m - 0.005) / 0.065, 1.0)
    u = np.nan_to_num(np.clip((rgb @ to[1]) * h / Y - cb0, 0, cb1 - cb0 - 1))
    v = np.nan_to_num(np.clip((rgb @ to[2]) * h / Y - cr0, 0, cr1 - cr0 - 1))
iu = np.floor(u).astype(int); iv = np.floor(v).astype(int); fu = (u - iu)[:, None]; fv = (v - iv)[:, None]
g = (grid[iv, iu] * (1 - fu) * (1 - fv) + grid[iv, iu + 1] * fu * (1 - fv)
     + grid[iv + 1, iu] * (1 - fu) * fv + grid[iv + 1, iu + 1] * fu * fv)
# The desaturation judges the pixel by its brightest channel with the chroma whole.
L = Y * (1 + np.maximum((g[:, 0:1] * (back[:, 1] / h)[None, :] + g[:, 1:2] * (back[:, 2] / h)[None, :]).max(axis=1), 0))
with np.errstate(invalid='ignore'):
    a = (depth - 1) / (knee - full) ** 2
    desat = np.where(L > full, 1.0, np.where(L > knee, a * (L - full) ** 2 + 1, depth * L / knee))
    k = np.maximum(np.minimum(desat, grey), 0)
c = g * (k * Y)[:, None]
value = Y[:, None] + c[:, 0:1] * (back[:, 1] / h)[None, :] + c[:, 1:2] * (back[:, 2] / h)[None, :]
index = np.clip(np.floor(np.nan_to_num(value, nan=0.0)), 0, 65535).astype(int)
index[Y <= 0] = 0
# Within one unit of the linear value before the tone table.
near = np.zeros(got.shape, dtype=bool)
for d in (-1, 0, 1):
    near |= tone[np.clip(index + d, 0, 65535)] == got
dark = Y <= 0
near[dark] = got[dark] == 0
out(np.count_nonzero(~near), got.size, np.count_nonzero(Y > knee), np.count_nonzero((Y > 0) & (Y <= knee)))
)",
                         data, result));
    // The four numbers are the channels that miss the model, the channels compared, and the pixels
    // above and below the knee.
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0], 0) << "channels off the model by more than one unit";
    // Confirms that the script split the list correctly: a wrong offset would change the number of
    // channels.
    EXPECT_EQ(result[1], 3.0 * kPixels);
    EXPECT_GT(result[2], 1000);   // both sides of the knee were met
    EXPECT_GT(result[3], 100);
}

TEST_F(RawColorCorrectionTest, FourThreadsGiveTheSingleThreadResult)
{
    // One correction is shared by all threads, which is allowed only as long as Apply leaves its
    // state alone.
    const auto correction = Standard(4, 0, 4300, 2);
    constexpr int32_t kRun = 40000, kThreads = 4;
    const std::vector<uint16_t> pixels = SeededPixels(kRun * kThreads, 11);
    const std::vector<uint16_t> single = Applied(*correction, pixels);
    // The single result is computed first, because from here on the copy is overwritten by the
    // threads.
    std::vector<uint16_t> parallel = pixels;   // in place, each thread its own run
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Runs start 3 x 40000 values apart and do not overlap, so the threads need no lock.
            // The length is a multiple of 8, so splitting the picture adds no leftover pixels.
            uint16_t* run = parallel.data() + 3 * size_t(t) * kRun;
            correction->Apply(run, run, kRun);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(parallel, single);
}

// A picture developed at half resolution comes with every pixel twice side by side; such runs
// are converted once per pair, and the result must be what the whole run gives pixel by pixel:
// runs of 8 (wholly vector) and the last count % 8 pixels on their own (the whole run's tail).
TEST_F(RawColorCorrectionTest, PixelsInPairsConvertAsTheWholeRunDoes)
{
    const auto correction = Standard(4, 0, 4300, 2);
    const std::vector<uint16_t> seeded = SeededPixels(3000, 7);
    std::vector<uint16_t> pixels;
    // Appends pixel i of the seeded list the given number of times. It reads from another vector
    // than it writes to, so growth cannot invalidate the source iterators.
    const auto add = [&](int32_t i, int32_t times) {
        for (int32_t t = 0; t < times; ++t)
            pixels.insert(pixels.end(), seeded.begin() + 3 * i, seeded.begin() + 3 * i + 3);
    };
    // This makes 1200 pixels in pairs, then 900 single ones, then 1102 in pairs. The conversion
    // has to change its way of working in the middle of a run, in both directions.
    for (int32_t i = 0; i < 600; ++i)       // pairs, then pixels of their own, pairs again
        add(i, 2);
    for (int32_t i = 600; i < 1500; ++i)
        add(i, 1);
    for (int32_t i = 1500; i < 2051; ++i)
        add(i, 2);
    add(2051, 1);                           // 3203 pixels: a tail of 3 for the plain kernel
    const int32_t count = int32_t(pixels.size() / 3);
    // Guards the counts above: if they are edited and the tail disappears, the leftover pixels
    // would no longer be tested.
    ASSERT_EQ(count % 4, 3);
    std::vector<uint16_t> expected(pixels.size());
    // The pieces are 8 pixels long, and the last one takes the 3 that remain, so the expected
    // result is cut at the same places as the full groups of the whole run.
    for (int32_t p = 0; p < count; p += 8) {
        const int32_t n = std::min(8, count - p);
        correction->Apply(expected.data() + 3 * p, pixels.data() + 3 * p, n);
    }
    EXPECT_EQ(Applied(*correction, pixels), expected);
    // In place, a pair's result must not be written over the pixels that are still to be read.
    std::vector<uint16_t> inPlace = pixels;
    correction->Apply(inPlace.data(), inPlace.data(), count);
    EXPECT_EQ(inPlace, expected);
}

TEST_F(RawColorCorrectionTest, KeepsItsTableWhenTheCacheReplacesIt)
{
    const auto correction = Standard(5, 0);
    // Holding the table keeps it alive to the end of the test. A new table therefore cannot appear
    // at the same address and be mistaken for the old one.
    const std::shared_ptr<const CXMLLut> held = correction->GetColorTable();
    const std::vector<uint16_t> pixels = SeededPixels(300, 5);
    const std::vector<uint16_t> before = Applied(*correction, pixels);
    Install(*MakeTable(false));   // the cache lets go of the table the correction uses
    // The correction shares ownership of its table, so replacing the one in the cache neither
    // frees it nor changes the output.
    EXPECT_EQ(correction->GetColorTable(), held);
    EXPECT_EQ(Applied(*correction, pixels), before);
    // The next rebuild takes the new table.
    correction->SetOutputSpace(0);
    EXPECT_NE(correction->GetColorTable(), held);
    EXPECT_NE(Applied(*correction, pixels), before);
}
