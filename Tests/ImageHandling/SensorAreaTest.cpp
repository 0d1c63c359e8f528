// Sensor geometry by CCD type: the static tables, the layout record built from a camera, zones,
// packing and the derived rectangles.
#include "UCamera.h"
#include "UCameraHW.h"
#include "UGeometry.h"
#include "URawImageBuffer.h"
#include "USensorArea.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A back that reports a sensor type, a row count and a connection mode.
class CTestHW : public CCameraHW {
public:
    // The row count defaults to 0 because most cases here never depend on it; the older type 4
    // readout is the one that passes a real count.
    CTestHW(int32_t type, int32_t connectionMode, int32_t rows = 0) : fType(type), fRows(rows)
    {
        // The mode is an inherited member, so it is assigned in the body rather than in the
        // initializer list. The tests use 1 for normal firmware and 2 for the older readout.
        fConnectionMode = connectionMode;
    }
    int32_t GetSensorType() override { return fType; }
    int32_t GetSensorRows() override { return fRows; }

private:
    int32_t fType, fRows;
};

// A raw buffer described by the rectangle of its active pixels, so that a test can state edges
// where the base class wants margin widths.
class CTestBuffer : public CRawImageBuffer {
public:
    CTestBuffer(int32_t width, int32_t height, const CXRect& active) : CRawImageBuffer(width, height)
    {
        // The right and bottom edges are exclusive, so subtracting them from the full size gives
        // the margins. A 1000 x 800 buffer with active area (20, 10, 980, 790) gets 20 columns on
        // the left and right and 10 rows at the top and bottom.
        SetBorders(active.fLeft, width - active.fRight, active.fTop, height - active.fBottom);
    }
};

// A camera with the given protocol object (none for a null one) and raw buffer (optional).
class CTestCamera : public CCamera {
public:
    // The camera takes over both objects. Leaving out the buffer makes the layout depend on the
    // sensor type and the protocol object alone; passing a null protocol object exercises the type
    // 2 fallback.
    CTestCamera(std::unique_ptr<CCameraHW> hw, std::unique_ptr<CRawImageBuffer> buffer = nullptr)
    {
        fHW = std::move(hw);
        fRawBuffer = std::move(buffer);
    }
    // This and the three overrides below are inert. No calibration stream is ever handed out, so
    // releasing one has nothing to do.
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream*) override {}
};

// One row of expected answers for a sensor type. The rows are filled by position, so the order of
// the fields must stay in step with the columns of the table in the test below.
struct sGetters {
    int32_t fType;
    int32_t fImageLeft, fImageTop, fLineLength, fRawWidth, fRawHeight, fImageWidth, fImageHeight;
    int32_t fCalibrationHeader, fFirstStitchColumn, fBandTop, fBandBottom, fReadoutMiddle;
    int32_t fWindowTop, fWindowTopMargin, fWindowLeft, fWindowLeftMargin;
    double fPitch;
    bool fStitched, fPartial;
    int32_t fStitchMode;
    bool fStitchRow;
    int32_t fFirstStitchRow;
    bool fSetA, f11To14, f15;
};

// Runs the static lookups over the known types and over values outside them, such as -1 and 16. An
// unlisted type answers -1 for positions and line length, 0 for sizes and window edges, 9
// micrometres for the pitch and 1 for the stitch mode. Some types are listed in part: type 15 has
// raw and image sizes but still answers -1 for its image origin.
TEST(SensorAreaGetters, AnswerTheirTablesAndFallbacks)
{
    constexpr double k9 = 9e-6;
    // clang-format off
    const sGetters cases[] = {
        // type  left top  line  rawW  rawH  imgW  imgH cal  fsc   bT  bBot rmid  window         pitch    st    part  m  row    fsr   A      11-14  15
        {-1,    -1, -1,   -1,    0,    0,    0,    0,  0,   -1,  -1,   -1,  -1,  0, 0, 0, 0,    k9,     false, false, 1, false, -1,  false, false, false},
        {0,     -1, -1,   -1,    0,    0,    0,    0,  0,   -1,  -1,   -1,  -1,  0, 0, 0, 0,    k9,     false, false, 1, false, -1,  false, false, false},
        {3,     -1, -1,   -1,    0,    0,    0,    0,  0,   -1,  -1,   -1,  -1,  0, 0, 0, 0,    k9,     false, false, 1, false, -1,  false, false, false},
        {4,     44, 30, 4144, 4192, 4160, 4080, 4080, 22,   -1,  -1,   -1,  -1, 30, 22, 44, 36, k9,     false, false, 1, false, -1,  false, false, false},
        {5,     -1, -1,   -1,    0,    0,    0,    0,  0,   -1,  -1,   -1,  -1,  0, 0, 0, 0,    k9,     false, false, 1, false, -1,  false, false, false},
        {6,     44, 30, 4144, 4192, 5520, 4080, 5440, 22,   -1,  -1,   -1,  -1, 30, 22, 44, 36, k9,     false, false, 1, false, -1,  false, false, false},
        {7,     -1, -1,   -1, 4012, 2684, 3876, 2584, 29,   -1,  -1,   -1,  -1, 48, 44, 64, 60, 6.8e-6, false, false, 1, false, -1,  true,  false, false},
        {8,     66, 38, 6626, 6960, 4964, 6496, 4872, 19, 3271,   4, 4907, 3247, 38, 18, 65, 41, 6.8e-6, true, false, 1, false, -1,  true,  false, false},
        {9,     66, 38, 7346, 7680, 5504, 7216, 5412, 19, 3631,   4, 5447, 3607, 38, 18, 66, 42, 6.8e-6, true, false, 1, false, -1,  false, false, false},
        {10,    -1, -1,   -1,    0,    0,    0,    0,  0,   -1,  -1,   -1,  -1,  0, 0, 0, 0,    k9,     false, false, 1, false, -1,  false, false, false},
        {11,    54, 46, 8282, 8704, 6272, 8176, 6132, 31, 4141,   4, 6159, 4087, 46, 30, 53, -1, 6e-6,   true,  true,  2, false, -1,  false, true,  false},
        {12,    44, 44, 9044, 9216, 7170, 8956, 6708,  0, 4522,   0, 6715, 4478, 44, 32, 44, 0,  6e-6,   true,  false, 1, true, 3398, true,  true,  false},
        {13,    54, 46, 7410, 7936, 5820, 7304, 5478, 31, 3705,   4, 5505, 3651, 46, 30, 53, -1, 6e-6,   true,  true,  2, false, -1,  true,  true,  false},
        {14,    44, 44, 9044, 9216, 7170, 8956, 6708,  0, 4522,   0, 6715, 4478, 44, 32, 44, 0,  6e-6,   true,  false, 1, true, 3398, true,  true,  false},
        {15,    -1, -1,   -1, 8448, 6304, 8272, 6200,  0,   -1,  -1,   -1,  -1,  0, 0, 0, 0,    5.3e-6, false, false, 1, false, -1,  false, false, true},
        {16,    -1, -1,   -1,    0,    0,    0,    0,  0,   -1,  -1,   -1,  -1,  0, 0, 0, 0,    k9,     false, false, 1, false, -1,  false, false, false},
    };
    // clang-format on
    for (const sGetters& c : cases) {
        // The expectations are shared by all rows, so the trace is what tells which type failed.
        SCOPED_TRACE(c.fType);
        const int32_t t = c.fType;
        EXPECT_EQ(CSensorArea::GetImageLeft(t), c.fImageLeft);
        EXPECT_EQ(CSensorArea::GetImageTop(t), c.fImageTop);
        EXPECT_EQ(CSensorArea::GetLineLength(t), c.fLineLength);
        EXPECT_EQ(CSensorArea::GetRawWidth(t), c.fRawWidth);
        EXPECT_EQ(CSensorArea::GetRawHeight(t), c.fRawHeight);
        EXPECT_EQ(CSensorArea::GetImageWidth(t), c.fImageWidth);
        EXPECT_EQ(CSensorArea::GetImageHeight(t), c.fImageHeight);
        EXPECT_EQ(CSensorArea::GetCalibrationHeaderValue(t), c.fCalibrationHeader);
        EXPECT_EQ(CSensorArea::GetFirstStitchColumn(t), c.fFirstStitchColumn);
        EXPECT_EQ(CSensorArea::GetStitchBandTop(t), c.fBandTop);
        EXPECT_EQ(CSensorArea::GetStitchBandBottom(t), c.fBandBottom);
        EXPECT_EQ(CSensorArea::GetReadoutMiddle(t), c.fReadoutMiddle);
        EXPECT_EQ(CSensorArea::GetWindowTop(t, false), c.fWindowTop);
        // The flag selects the window widened by a margin, which starts nearer the frame edge: for
        // type 4 the top moves from row 30 to row 22.
        EXPECT_EQ(CSensorArea::GetWindowTop(t, true), c.fWindowTopMargin);
        EXPECT_EQ(CSensorArea::GetWindowLeft(t, false), c.fWindowLeft);
        // Types 11 and 13 really answer -1 here, while a type without a window answers 0. A
        // negative result therefore does not mean that the window is missing.
        EXPECT_EQ(CSensorArea::GetWindowLeft(t, true), c.fWindowLeftMargin);
        EXPECT_DOUBLE_EQ(CSensorArea::GetPixelPitch(t), c.fPitch);
        EXPECT_EQ(CSensorArea::IsStitchedSensor(t), c.fStitched);
        EXPECT_EQ(CSensorArea::HasPartialStitch(t), c.fPartial);
        EXPECT_EQ(CSensorArea::GetStitchMode(t), c.fStitchMode);
        EXPECT_EQ(CSensorArea::HasStitchRow(t), c.fStitchRow);
        EXPECT_EQ(CSensorArea::GetFirstStitchRow(t), c.fFirstStitchRow);
        EXPECT_EQ(CSensorArea::IsTypeSetA(t), c.fSetA);
        EXPECT_EQ(CSensorArea::IsType11To14(t), c.f11To14);
        EXPECT_EQ(CSensorArea::IsType15(t), c.f15);
    }
    // Types 1 and 2 are checked for their pitch alone. Their 12 micrometres differ from the 9
    // micrometre fallback, so this proves that they have entries of their own.
    EXPECT_DOUBLE_EQ(CSensorArea::GetPixelPitch(1), 12e-6);
    EXPECT_DOUBLE_EQ(CSensorArea::GetPixelPitch(2), 12e-6);
}

// A record built without a camera must still be usable: it describes a 3072 x 2048 image with
// 0.012 mm pixels and no zones.
TEST(SensorAreaRecord, ResetRecordIsTheDefaultImageArea)
{
    const CSensorArea area;
    EXPECT_EQ(area.GetWidth(), 3072);
    EXPECT_EQ(area.GetHeight(), 2048);
    EXPECT_DOUBLE_EQ(area.GetMMPerPixelX(), 0.012);
    EXPECT_DOUBLE_EQ(area.GetMMPerPixelY(), 0.012);
    EXPECT_EQ(area.fZoneMask, 0u);
    EXPECT_EQ(area.GetZoneRect(3, true), CXRect(26, 6, 3098, 2054));   // no zones: the image area
    // The area of an undefined zone falls back differently from its rectangle: it counts 3120 x
    // 2060 pixels, not the 3072 x 2048 of the image area.
    EXPECT_EQ(area.GetZoneArea(3), 3120 * 2060);

    // The cast names the constructor that takes a camera. A null camera leaves the default record
    // instead of failing.
    const CSensorArea none(static_cast<const CCamera*>(nullptr));
    EXPECT_EQ(none.GetWidth(), 3072);
    EXPECT_EQ(none.fZoneMask, 0u);
}

// Expected layout for one type. Ranges are half open, and the three on an axis are the part before
// the image, the image and the part after it. For type 12 the rows are 40 + 6716 + 40 = 6796,
// which is the packed height; for type 7 the outer ranges are empty, so the packed size is the
// bare image, 3884 x 2592.
struct sLayoutCase {
    int32_t fType;
    int32_t fRawWidth, fRawHeight;
    int32_t fBorders[4];   // top, left, bottom, right
    CSensorArea::sRange fRows[3], fColumns[3];
    uint32_t fMask;
    int32_t fPackedWidth, fPackedHeight;
    int32_t fReadoutMiddle, fStitchRow, fSplitColumn;
    CSensorArea::sSeamBlock fSeam;
};

// Types 7 and 12 have layouts that do not come from the raw buffer. The buffer given here has
// deliberately different dimensions, so a value leaking through from it shows up as a mismatch.
TEST(SensorAreaRecord, CameraConstructorReproducesTheFixedLayouts)
{
    const sLayoutCase cases[] = {
        {7, 4012, 2684, {44, 60, 48, 68}, {{0, 0}, {44, 2636}, {2636, 2636}}, {{0, 0}, {60, 3944}, {3944, 3944}},
         0x5FFF, 3884, 2592, -1, -1, 3000,
         // derived from the overscan zones 11 and 10
         {3992, 3993, 2681, 2682, 2, 2, 1, 1, {0, 0, 0, 0}}},
        {12, 9216, 7170, {40, 40, 414, 212}, {{0, 40}, {40, 6756}, {6756, 6796}}, {{0, 40}, {40, 9004}, {9004, 9044}},
         0x7C0F, 9044, 6796, 4522, 3398, 4522, {9044, 9215, 6796, 7169, 1, -1, 1, -1, {80, 80, 187, 187}}},
    };
    for (const sLayoutCase& c : cases) {
        SCOPED_TRACE(c.fType);
        // The buffer's own geometry is replaced by the fixed layout; its active width only
        // counts where the layout keeps it as the split column.
        CTestCamera camera(std::make_unique<CTestHW>(c.fType, 1),
                           std::make_unique<CTestBuffer>(5000, 4000, CXRect(100, 50, 3100, 3000)));
        // The one value that does follow the buffer is type 7's split column, 3100 - 100 = 3000.
        // Type 12 sets its own, 4522, half of its 9044 packed columns.
        const CSensorArea area(&camera);
        EXPECT_EQ(area.fRawWidth, c.fRawWidth);
        EXPECT_EQ(area.fRawHeight, c.fRawHeight);
        EXPECT_EQ(area.fBorderTop, c.fBorders[0]);
        EXPECT_EQ(area.fBorderLeft, c.fBorders[1]);
        EXPECT_EQ(area.fBorderBottom, c.fBorders[2]);
        EXPECT_EQ(area.fBorderRight, c.fBorders[3]);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(area.fRowRanges[i].fFirst, c.fRows[i].fFirst);
            EXPECT_EQ(area.fRowRanges[i].fEnd, c.fRows[i].fEnd);
            EXPECT_EQ(area.fColumnRanges[i].fFirst, c.fColumns[i].fFirst);
            EXPECT_EQ(area.fColumnRanges[i].fEnd, c.fColumns[i].fEnd);
        }
        // Bit n stands for zone n. Type 12's 0x7C0F defines zones 0 to 3 and 10 to 14, and type
        // 7's 0x5FFF defines zones 0 to 12 and 14.
        EXPECT_EQ(area.fZoneMask, c.fMask);
        EXPECT_EQ(area.fPackedWidth, c.fPackedWidth);
        EXPECT_EQ(area.fPackedHeight, c.fPackedHeight);
        EXPECT_EQ(area.GetPackedArea(), c.fPackedWidth * c.fPackedHeight);
        // A type without a second readout half or a stitch row keeps -1 in these fields, as type 7
        // does.
        EXPECT_EQ(area.fReadoutMiddle, c.fReadoutMiddle);
        EXPECT_EQ(area.fStitchRow, c.fStitchRow);
        EXPECT_EQ(area.fSplitColumn, c.fSplitColumn);
        EXPECT_EQ(area.fSeamBlock.fFirstColumn, c.fSeam.fFirstColumn);
        // Last columns and rows are inclusive here, unlike the ends of the ranges: type 12's block
        // runs to column 9215 in a frame 9216 wide.
        EXPECT_EQ(area.fSeamBlock.fLastColumn, c.fSeam.fLastColumn);
        EXPECT_EQ(area.fSeamBlock.fFirstRow, c.fSeam.fFirstRow);
        EXPECT_EQ(area.fSeamBlock.fLastRow, c.fSeam.fLastRow);
        EXPECT_EQ(area.fSeamBlock.fColumnCount, c.fSeam.fColumnCount);
        EXPECT_EQ(area.fSeamBlock.fColumnStep, c.fSeam.fColumnStep);
        EXPECT_EQ(area.fSeamBlock.fRowCount, c.fSeam.fRowCount);
        EXPECT_EQ(area.fSeamBlock.fRowStep, c.fSeam.fRowStep);
        // The readout fields hold the geometry as it comes from the sensor. They equal the raw
        // fields until packing rewrites those, and are what RestoreReadoutGeometry goes back to.
        // Index 2 is the bottom border.
        EXPECT_EQ(area.fReadoutWidth, c.fRawWidth);
        EXPECT_EQ(area.fReadoutBorders[2], c.fBorders[2]);
    }
}

// Covers layouts that depend on the buffer, the connection mode or the reported rows, including
// cameras that lack one of these. Each block builds its own camera, so no state carries over.
TEST(SensorAreaRecord, OtherTypesFollowTheRawBufferAndNeverFail)
{
    {
        SCOPED_TRACE("type 0: the plain protocol object without a device, no raw buffer");
        const CTestCamera camera(std::make_unique<CCameraHW>());
        const CSensorArea area(&camera);
        EXPECT_EQ(area.fZoneMask, 0x131Fu);
        EXPECT_EQ(area.fReadoutMiddle, -1);
        EXPECT_EQ(area.fSplitColumn, 0);
        EXPECT_FALSE(area.fIsTypeSetA || area.fSingleVerticalSeam || area.fVerticalAndHorizontalSeams ||
                     area.fIsType15);
        // GetSegmentRects writes into the caller's array and returns the count, so the array must
        // be large enough beforehand. One entry suffices for a sensor that is not split.
        std::vector<CXRect> rects(1);
        EXPECT_EQ(area.GetSegmentRects(rects.data(), true), 1);
    }
    {
        SCOPED_TRACE("no protocol object: type 2 from the raw buffer");
        CTestCamera camera(nullptr, std::make_unique<CTestBuffer>(1000, 800, CXRect(20, 10, 980, 790)));
        const CSensorArea area(&camera);
        EXPECT_EQ(area.fRawWidth, 1000);
        EXPECT_EQ(area.GetWidth(), 960);
        EXPECT_EQ(area.GetHeight(), 780);
        // The packed width stays at the full 1000 columns although the active area is 960 wide;
        // the split column takes the active width.
        EXPECT_EQ(area.fPackedWidth, 1000);
        EXPECT_EQ(area.fSplitColumn, 960);
        EXPECT_DOUBLE_EQ(area.fSensorWidthMM, 960 * 0.012);
        // The dark margins keep one row and five columns away from the active area.
        EXPECT_EQ(area.GetZoneRect(0, true), CXRect(20, 0, 980, 9));
        EXPECT_EQ(area.GetZoneRect(1, true), CXRect(0, 10, 15, 790));
        // Zone 4 is a 100 x 100 square around the centre of the active area, (20 + 980) / 2 = 500
        // across and (10 + 790) / 2 = 400 down.
        EXPECT_EQ(area.GetZoneRect(4, true), CXRect(450, 350, 550, 450));
    }
    {
        SCOPED_TRACE("type 4 in normal firmware keeps the buffer's active width as its split column");
        CTestCamera camera(std::make_unique<CTestHW>(4, 1),
                           std::make_unique<CTestBuffer>(4192, 4160, CXRect(34, 21, 4132, 4119)));
        const CSensorArea area(&camera);
        EXPECT_EQ(area.fZoneMask, 0x73EFu);
        // 4132 - 34 = 4098, taken from the buffer even though the image width listed for type 4 is
        // 4080.
        EXPECT_EQ(area.fSplitColumn, 4098);
        EXPECT_EQ(area.fRowOffset, 0);
    }
    {
        SCOPED_TRACE("type 3: margins of the active area and a fixed overscan band");
        CTestCamera camera(std::make_unique<CTestHW>(3, 1),
                           std::make_unique<CTestBuffer>(4200, 4170, CXRect(40, 30, 4120, 4110)));
        const CSensorArea area(&camera);
        EXPECT_EQ(area.fZoneMask, 0x1F0Fu);
        // Zone 0 fills the whole top margin here, up to row 30, with no row kept away from the
        // active area as there is for type 2.
        EXPECT_EQ(area.GetZoneRect(0, true), CXRect(40, 0, 4120, 30));
        EXPECT_EQ(area.GetZoneRect(10, true), CXRect(44, 4140, 4123, 4165));
        EXPECT_EQ(area.GetZoneRect(12, true), area.GetZoneRect(2, true));
        EXPECT_DOUBLE_EQ(area.fSensorWidthMM, 4080 * 0.009);
        EXPECT_EQ(area.fSeamBlock.fFirstColumn, 0);     // zone 11's left column
        EXPECT_EQ(area.fSeamBlock.fColumnCount, 2);
        EXPECT_EQ(area.fSeamBlock.fFirstRow, 4140);
    }
    // Pairs of reported row count and expected raw width. The two counts lie on either side of
    // 4138, where the raw height changes from 4125 to 4130. No buffer is supplied, and the image
    // must come out as 4080 x 4080 in both cases.
    for (const auto& older : {std::pair{4137, 4131}, std::pair{4140, 4140}}) {
        SCOPED_TRACE("type 4 in its older readout follows the reported rows");
        CTestCamera camera(std::make_unique<CTestHW>(4, 2, older.first));
        const CSensorArea area(&camera);
        EXPECT_EQ(area.fRawWidth, older.second);
        EXPECT_EQ(area.fRawHeight, older.first < 4138 ? 4125 : 4130);
        EXPECT_EQ(area.fRowOffset, 180);
        EXPECT_EQ(area.fZoneMask, 0x1FEFu);
        EXPECT_EQ(area.GetWidth(), 4080);
        EXPECT_EQ(area.GetHeight(), 4080);
    }
    {
        SCOPED_TRACE("type 6 in its older readout");
        // No row count is passed, so it is 0 and the layout has to come from fixed numbers. They
        // agree with the table: 4138 - 37 - 21 = 4080 columns and 5489 - 28 - 21 = 5440 rows.
        CTestCamera camera(std::make_unique<CTestHW>(6, 2));
        const CSensorArea area(&camera);
        EXPECT_EQ(area.fRawWidth, 4138);
        EXPECT_EQ(area.fRawHeight, 5489);
        EXPECT_EQ(area.fBorderTop, 28);
        EXPECT_EQ(area.fBorderLeft, 37);
        EXPECT_EQ(area.fBorderBottom, 21);
        EXPECT_EQ(area.fBorderRight, 21);
        EXPECT_EQ(area.fZoneMask, 0x1FEFu);
        EXPECT_EQ(area.fRowOffset, 270);
        // The packed frame is 10 columns and 10 rows larger than the 4080 x 5440 image.
        EXPECT_EQ(area.fPackedWidth, 4090);
        EXPECT_EQ(area.fPackedHeight, 5450);
    }
}

TEST(SensorAreaRecord, ZonesInImageCoordinates)
{
    CTestCamera camera(std::make_unique<CTestHW>(12, 1));
    CSensorArea area(&camera);
    // Zone 12 is defined here: it is itself.
    EXPECT_EQ(area.GetZoneRect(12, true), CXRect(40, 33, 9216 - 4694, 7170 - 7131));
    // Overscan zones move to the origin unless asked for where they are.
    EXPECT_EQ(area.GetZoneRect(11, true), CXRect(9044, 40, 9216, 6756));
    // The size survives the move to the origin: 9216 - 9044 = 172 columns and 6756 - 40 = 6716
    // rows.
    EXPECT_EQ(area.GetZoneRect(11, false), CXRect(0, 0, 172, 6716));
    EXPECT_EQ(area.GetZoneArea(11), 172 * 6716);

    // Leaving zone 2 as the sole defined zone makes zone 12 undefined, and a request for it is
    // then answered from zone 2.
    area.fZoneMask = 1u << 2;
    int32_t top, left, bottom, right;
    EXPECT_TRUE(area.GetZone(12, top, left, bottom, right, false));
    // GetZone returns its edges as top, left, bottom, right, while CXRect takes left, top, right,
    // bottom, hence the reordering. The false flag does not move this zone to the origin as it did
    // zone 11.
    EXPECT_EQ(CXRect(left, top, right, bottom), CXRect(9005, 40, 9033, 6756));

    // A zone set by its edges comes back as set; an undefined one is ignored.
    area.SetZone(2, 100, 9010, 200, 9020);
    EXPECT_EQ(area.GetZoneRect(2, true), CXRect(9010, 100, 9020, 200));
    // The mask still holds nothing but bit 2, so this call must neither store the edges nor switch
    // zone 5 on.
    area.SetZone(5, 1, 2, 3, 4);
    EXPECT_FALSE(area.IsZoneDefined(5));

    // A record over the safe image area of another.
    const CSensorArea safe(CSensorArea(&camera), 13);
    // With no zones in the new record, any index, even -1, yields its image area. That is zone 13
    // of the source, 8956 x 6708, the image size listed for type 12. The source is built afresh
    // because the mask and zone 2 of the record above have been altered.
    EXPECT_EQ(safe.GetZoneRect(-1, true), CXRect(44, 44, 9000, 6752));
    EXPECT_EQ(safe.fZoneMask, 0u);
    // The ring lies between the image area, which starts at 40, and zone 13, which starts at 44:
    // 41 is inside the ring and 44 is already past it.
    EXPECT_TRUE(CSensorArea(&camera).IsInBorderRing(41, 500));
    EXPECT_FALSE(CSensorArea(&camera).IsInBorderRing(44, 500));
    // The argument is a linear index into the raw frame, row x 9216 + column. Row 40, column 40 is
    // the first pixel of the image area; one less falls into the left border.
    EXPECT_TRUE(CSensorArea(&camera).IsInImageArea(40 * 9216 + 40));
    EXPECT_FALSE(CSensorArea(&camera).IsInImageArea(40 * 9216 + 39));
}

TEST(SensorAreaRecord, SegmentsAndDarkReferenceOfTheFourOutputSensor)
{
    CTestCamera camera(std::make_unique<CTestHW>(14, 1));
    const CSensorArea area(&camera);
    std::vector<CXRect> rects(8);
    // The count is asserted, not just expected, because the last rectangle is read by its index
    // below.
    ASSERT_EQ(area.GetSegmentRects(rects.data(), false), 8);
    EXPECT_EQ(rects[0], CXRect(0, 0, 2266, 3398));
    EXPECT_EQ(rects[7], CXRect(6778, 3398, 9044, 6796));   // twice the readout middle and the stitch row
    area.GetSegmentRects(rects.data(), true);
    // The true flag trims the outer edges to zone 13 and leaves the inner boundaries at column
    // 2266 and row 3398, so neighbouring segments still meet.
    EXPECT_EQ(rects[0], CXRect(44, 44, 2266, 3398));
    EXPECT_EQ(rects[7], CXRect(6778, 3398, 9000, 6752));

    int32_t columns = 0, rows = 0;
    // The two references share overscan columns 9044 to 9215. Each is 79 columns wide and stays
    // one column clear of the outer end on its side, with a gap between them from 9124 to 9136.
    // The rows divide at the stitch row, 3398.
    EXPECT_EQ(area.GetDarkReferenceRect(columns, rows, 0), CXRect(9045, 40, 9124, 3398));
    EXPECT_EQ(area.GetDarkReferenceRect(columns, rows, 3), CXRect(9136, 3398, 9215, 6756));
    // Both counts start at 0 and are output arguments, so the 1 must have been written by the
    // calls.
    EXPECT_EQ(columns, 1);
    EXPECT_EQ(rows, 1);
}

// A small readout with gaps before, between and after every range.
CSensorArea SmallLayout()
{
    CSensorArea area;
    // Raw and readout sizes are set together, since a fresh record must describe the unpacked
    // frame in both places.
    area.fRawWidth = area.fReadoutWidth = 12;
    area.fRawHeight = area.fReadoutHeight = 9;
    // Rows 0, 3 and 8 belong to no range and are dropped, as are columns 2, 8, 9 and 11. The
    // second and third row ranges adjoin at row 7, so nothing is lost between them.
    area.fRowRanges[0] = {1, 3};
    area.fRowRanges[1] = {4, 7};
    area.fRowRanges[2] = {7, 8};
    area.fColumnRanges[0] = {0, 2};
    area.fColumnRanges[1] = {3, 8};
    area.fColumnRanges[2] = {10, 11};
    // These must equal the summed range lengths: 2 + 5 + 1 = 8 columns and 2 + 3 + 1 = 6 rows.
    area.fPackedWidth = 8;
    area.fPackedHeight = 6;
    return area;
}

TEST(SensorAreaPacking, KeepsExactlyTheRowsAndColumnsOfTheRanges)
{
    const std::vector<int32_t> keptRows = {1, 2, 4, 5, 6, 7}, keptColumns = {0, 1, 3, 4, 5, 6, 7, 10};
    // Positions count readout pixels. 29 is row 2, column 5, inside a kept range; 50 is row 4,
    // column 2, on a dropped column between two ranges.
    for (int64_t split : {int64_t(108), int64_t(29), int64_t(50)}) {   // whole frame; stretches from mid-row
        SCOPED_TRACE(split);
        CSensorArea area = SmallLayout();
        std::vector<uint16_t> frame(12 * 9);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = uint16_t((i / 12) << 8 | (i % 12));   // row in the high byte, column in the low
        // Packing happens in place, so the stretches have to be handed over from front to back.
        // Readout row 4, column 3, at index 51, ends up at packed row 2, column 2, index 18.
        const int32_t first = area.PackRows(frame.data(), 0, split);
        const int32_t reached = area.PackRows(frame.data(), split, 108);
        // The result is the running total of packed pixels, not the count for one stretch, so the
        // second call must reach 48. When the first call took the whole frame, the second stretch
        // is empty and the first result is the one compared.
        EXPECT_EQ(split == 108 ? first : reached, 6 * 8);
        for (size_t r = 0; r < keptRows.size(); ++r)
            for (size_t c = 0; c < keptColumns.size(); ++c)
                ASSERT_EQ(frame[r * 8 + c], keptRows[r] << 8 | keptColumns[c]) << r << "," << c;
        // The record now describes the packed frame.
        EXPECT_EQ(area.fRawWidth, 8);
        EXPECT_EQ(area.fRawHeight, 6);
        // The borders become the lengths of the outer ranges, which leaves a 5 x 3 image inside
        // the packed 8 x 6 frame.
        EXPECT_EQ(area.fBorderTop, 2);
        EXPECT_EQ(area.fBorderBottom, 1);
        EXPECT_EQ(area.fBorderLeft, 2);
        EXPECT_EQ(area.fBorderRight, 1);
        // Without this step the record would go on describing the packed frame, and the next full
        // readout would be taken as 8 pixels wide.
        area.RestoreReadoutGeometry();
        EXPECT_EQ(area.fRawWidth, 12);
    }
}

TEST(SensorAreaPacking, DefectMapsPackAndUnpackTheSameWay)
{
    // The record can be const because packing a map, unlike packing rows, does not change its
    // geometry.
    const CSensorArea area = SmallLayout();
    std::vector<uint32_t> map(9, 0);                  // one word per row
    for (int32_t row = 0; row < 9; ++row)
        map[size_t(row)] = 0x80000000u >> row | 0x80000000u >> 10;   // column `row` and column 10
    // The second argument is the number of 32-bit words per row. The highest bit of a word is
    // column 0.
    ASSERT_TRUE(area.PackBitMap(map.data(), 1));
    EXPECT_EQ(map[0], (0x80000000u >> 1) | (0x80000000u >> 7));       // readout row 1: columns 1 and 10
    EXPECT_EQ(map[2], (0x80000000u >> 3) | (0x80000000u >> 7));       // readout row 4: columns 4 and 10
    // Six rows remain after packing, so row 7 must be cleared; it held bits of its own before.
    EXPECT_EQ(map[7], 0u);
    ASSERT_TRUE(area.UnpackBitMap(map.data(), 1));
    for (int32_t row = 0; row < 9; ++row) {
        SCOPED_TRACE(row);
        // The dropped rows 0, 3 and 8 return empty, because packing discarded their bits and
        // unpacking cannot bring them back.
        const bool kept = (row >= 1 && row <= 2) || (row >= 4 && row <= 7);
        const bool columnKept = row != 2;   // of the kept rows' own columns only column 2 is dropped
        // Row 2 had bits in columns 2 and 10. Column 2 is dropped, so the round trip returns
        // column 10 alone, 0x00200000.
        EXPECT_EQ(map[size_t(row)], kept ? ((columnKept ? 0x80000000u >> row : 0) | 0x80000000u >> 10) : 0u);
    }
    // A map with zero words per row is refused with false.
    EXPECT_FALSE(area.PackBitMap(map.data(), 0));
}

} // namespace
