/*
 * Keeps the geometry of a CCD frame by sensor type: image area, dark margins, stitch seams and
 * numbered zones. The static getters answer from tables by type number alone, while a record is
 * built from a camera: borders first, then the layout of its type, then the seam block, and last a
 * saved copy of the readout geometry. Zones are stored against that saved copy, and GetZone shifts
 * them by whatever the current borders have moved since. PackRows squeezes the dropped rows and
 * columns out of a sample buffer and, at the end of the frame, switches the record to the packed
 * size and borders. RestoreReadoutGeometry switches it back, and the bit map methods convert
 * between the two layouts without changing the record.
 */
#include "USensorArea.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UGeometry.h"
#include "URawImageBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// ---- Static tables, one value per CCD type 4 to 15 ----

constexpr int32_t kFirstTableType = 4;
// Each table needs this many values: a shorter list would be filled up with 0, which Lookup
// returns as a real value and not as the fallback.
constexpr int32_t kTableTypes = 12;

// One value per type, found at index type - kFirstTableType, and the answer for types that have
// none.
struct sTypeTable {
    int32_t fValues[kTableTypes];
    int32_t fFallback;
};

constexpr int32_t kNone = -1;   // marks a type outside a table: it answers the fallback

//                                 4     5     6     7     8     9    10    11    12    13    14    15
constexpr sTypeTable kImageLeft{{44, -1, 44, -1, 66, 66, -1, 54, 44, 54, 44, kNone}, -1};
constexpr sTypeTable kImageTop{{30, -1, 30, -1, 38, 38, -1, 46, 44, 46, 44, kNone}, -1};
constexpr sTypeTable kLineLength{{4144, -1, 4144, -1, 6626, 7346, -1, 8282, 9044, 7410, 9044, kNone}, -1};
// From here the frame and image sizes fall back to 0, while the position tables and the line
// length fall back to -1, so a test for an unknown type has to differ between them.
constexpr sTypeTable kRawWidth{{4192, 0, 4192, 4012, 6960, 7680, 0, 8704, 9216, 7936, 9216, 8448}, 0};
constexpr sTypeTable kRawHeight{{4160, 0, 5520, 2684, 4964, 5504, 0, 6272, 7170, 5820, 7170, 6304}, 0};
constexpr sTypeTable kImageWidth{{4080, 0, 4080, 3876, 6496, 7216, 0, 8176, 8956, 7304, 8956, 8272}, 0};
constexpr sTypeTable kImageHeight{{4080, 0, 5440, 2584, 4872, 5412, 0, 6132, 6708, 5478, 6708, 6200}, 0};
constexpr sTypeTable kCalibrationHeader{{22, 0, 22, 29, 19, 19, 0, 31, 0, 31, 0, kNone}, 0};
// Not half of any width for types 8 and 9; these are the values stored files were made with.
constexpr sTypeTable kFirstStitchColumn{
    {kNone, kNone, kNone, kNone, 3271, 3631, -1, 4141, 4522, 3705, 4522, kNone}, -1};
// For types 12 and 14 the top 0 is a real row, so a missing band shows as a negative value and not
// as 0.
constexpr sTypeTable kStitchBandTop{{kNone, kNone, kNone, kNone, 4, 4, -1, 4, 0, 4, 0, kNone}, -1};
constexpr sTypeTable kStitchBandBottom{
    {kNone, kNone, kNone, kNone, 4907, 5447, -1, 6159, 6715, 5505, 6715, kNone}, -1};

// A type outside the table, or one the table marks kNone, answers the fallback. Where -1 is a
// table's own value (types 5 and 10) it equals that table's fallback.
int32_t Lookup(const sTypeTable& table, int32_t type)
{
    // The range test has to come before the index is formed, as type 3 or 16 would read outside
    // the array. Type 8 reads entry 4, which for the image left is 66.
    if (type < kFirstTableType || type >= kFirstTableType + kTableTypes)
        return table.fFallback;
    const int32_t value = table.fValues[type - kFirstTableType];
    return value == kNone ? table.fFallback : value;
}

// The readout window: top, top with margin, left, left with margin.
struct sWindow {
    int32_t fTop, fTopMargin, fLeft, fLeftMargin;
};
// The windows are static, so the pointer stays valid for good. Types without a window, such as 5,
// 10 and 15, get null, which both callers turn into 0.
const sWindow* FindWindow(int32_t type)
{
    static constexpr sWindow kType4{30, 22, 44, 36};
    static constexpr sWindow kType7{48, 44, 64, 60};
    static constexpr sWindow kType8{38, 18, 65, 41};
    static constexpr sWindow kType9{38, 18, 66, 42};
    // The left edge with margin is -1 here and GetWindowLeft hands it out as it stands; it does
    // not mean that the value is missing.
    static constexpr sWindow kType11{46, 30, 53, -1};
    static constexpr sWindow kType12{44, 32, 44, 0};
    switch (type) {
    case 4: case 6: return &kType4;
    case 7: return &kType7;
    case 8: return &kType8;
    case 9: return &kType9;
    case 11: case 13: return &kType11;
    case 12: case 14: return &kType12;
    default: return nullptr;
    }
}

// ---- Fixed layouts of the record ----

constexpr int32_t kActiveWidth = -2;   // split column: the active width of the raw buffer

// One entry of a sparse zone list: the zone number and its place, so that a layout lists just the
// zones it has.
struct sZoneRow {
    int32_t fIndex;
    CSensorArea::sZone fZone;
};

// A complete layout for one type. Rows and columns are half-open ranges, of which the gaps between
// are dropped when packing. Zones are top, left, then the distances from the bottom and right
// edges of the frame: {38, 49, 4876, 383} in the 6960 x 4964 frame covers rows 38 to 88 and
// columns 49 to 6577.
struct sFixedLayout {
    int32_t fRawWidth, fRawHeight;
    int32_t fTop, fLeft, fBottom, fRight;
    CSensorArea::sRange fRows[3];
    CSensorArea::sRange fColumns[3];
    double fWidthMM, fHeightMM;
    // Bit n stands for zone n and has to agree with fZones: IsZoneDefined goes by this bit, so a
    // zone listed without it stays undefined.
    uint32_t fMask;
    int32_t fReadoutMiddle, fStitchRow, fSplitColumn, fStitchMode;
    std::vector<sZoneRow> fZones;
};

// The layouts hold vectors and are therefore built once, on the first call, and shared by
// reference afterwards. A type without its own case gets the layout of type 12, so callers have to
// pick out the types with a fixed layout beforehand.
const sFixedLayout& FixedLayout(int32_t type)
{
    // The middle ranges repeat the borders: 4160 - 41 = 4119 and 4192 - 60 = 4132. Packing keeps 2
    // + 4098 + 2 = 4102 columns and 3 + 4098 + 1 = 4102 rows, and the 36.882 mm are 4098 pixels of
    // 0.009 mm.
    static const sFixedLayout kType4{
        4192, 4160, 21, 34, 41, 60, {{16, 19}, {21, 4119}, {4121, 4122}}, {{30, 32}, {34, 4132}, {4190, 4192}},
        36.882, 36.882, 0x73EF, -1, -1, kActiveWidth, 1,
        {{0, {2, 34, 4140, 60}}, {1, {21, 15, 41, 4159}}, {2, {21, 4133, 41, 52}}, {3, {4120, 34, 33, 60}},
         {5, {1865, 10, 1885, 4181}}, {6, {30, 4141, 50, 50}}, {7, {4128, 43, 31, 69}}, {8, {30, 34, 4080, 60}},
         {9, {4060, 34, 50, 60}}, {12, {21, 4133, 41, 52}}, {13, {30, 43, 50, 69}}, {14, {0, 4144, 0, 0}}}};
    static const sFixedLayout kType6{
        4192, 5520, 21, 34, 41, 60, {{16, 19}, {21, 5479}, {5481, 5482}}, {{30, 32}, {34, 4132}, {4190, 4192}},
        36.882, 49.122, 0x73EF, -1, -1, kActiveWidth, 1,
        {{0, {2, 34, 5500, 60}}, {1, {21, 15, 41, 4159}}, {2, {21, 4133, 41, 52}}, {3, {5480, 34, 33, 60}},
         {5, {2467, 10, 2510, 4181}}, {6, {30, 4141, 50, 50}}, {7, {5488, 43, 31, 69}}, {8, {30, 34, 5440, 60}},
         {9, {5420, 34, 50, 60}}, {12, {21, 4133, 41, 52}}, {13, {30, 43, 50, 69}}, {14, {0, 4144, 0, 0}}}};
    // The outer ranges are empty, so packing leaves the image area alone, 3884 x 2592, and all
    // four borders become 0.
    static const sFixedLayout kType7{
        4012, 2684, 44, 60, 48, 68, {{0, 0}, {44, 2636}, {2636, 2636}}, {{0, 0}, {60, 3944}, {3944, 3944}},
        26.4112, 17.6256, 0x5FFF, -1, -1, kActiveWidth, 1,
        {{0, {2, 64, 2657, 72}}, {1, {48, 20, 52, 3970}}, {2, {48, 3960, 52, 30}}, {3, {2653, 64, 6, 72}},
         {4, {1290, 1952, 1294, 1960}}, {5, {1210, 13, 1216, 3998}}, {6, {48, 3988, 52, 23}},
         {7, {2679, 64, 4, 72}}, {8, {48, 64, 2586, 72}}, {9, {2582, 64, 52, 72}}, {10, {2681, 64, 0, 72}},
         {11, {48, 3992, 52, 0}}, {12, {48, 3960, 52, 30}}, {14, {0, 3992, 0, 1}}}};
    // The ranges join without gaps, so packing cuts off just the end of each row and of the frame:
    // 6626 of 6960 columns and 4954 of 4964 rows stay. The readout middle 3313 is half of 6626.
    static const sFixedLayout kType8{
        6960, 4964, 22, 49, 38, 383, {{0, 22}, {22, 4926}, {4926, 4954}}, {{0, 49}, {49, 6577}, {6577, 6626}},
        44.3904, 33.3472, 0x738F, 3313, -1, 3272, 1,
        {{0, {5, 49, 4943, 383}}, {1, {22, 26, 38, 6912}}, {2, {22, 6578, 38, 360}}, {3, {4931, 49, 12, 383}},
         {7, {4953, 49, 10, 383}}, {8, {38, 49, 4876, 383}}, {9, {4860, 49, 54, 383}},
         {12, {2, 49, 4948, 3647}}, {13, {38, 65, 54, 399}}, {14, {0, 6626, 0, 0}}}};
    static const sFixedLayout kType9{
        7680, 5504, 22, 49, 38, 383, {{0, 22}, {22, 5466}, {5466, 5494}}, {{0, 49}, {49, 7297}, {7297, 7346}},
        49.2864, 37.0192, 0x738F, 3673, -1, 3632, 1,
        {{0, {5, 49, 5483, 383}}, {1, {22, 26, 38, 7632}}, {2, {22, 7298, 38, 360}}, {3, {5471, 49, 12, 383}},
         {7, {5493, 49, 10, 383}}, {8, {38, 49, 5416, 383}}, {9, {5400, 49, 54, 383}},
         {12, {2, 49, 5488, 4007}}, {13, {38, 65, 54, 399}}, {14, {0, 7346, 0, 0}}}};
    static const sFixedLayout kType11{
        8704, 6272, 34, 41, 82, 463, {{0, 34}, {34, 6190}, {6190, 6221}}, {{0, 41}, {41, 8241}, {8241, 8282}},
        49.2, 36.936, 0x73AF, 4141, -1, 4142, 2,
        {{0, {6, 41, 6243, 463}}, {1, {34, 10, 82, 8668}}, {2, {34, 8246, 82, 432}}, {3, {6195, 41, 53, 463}},
         {5, {34, 4, 82, 8699}}, {7, {6220, 41, 51, 463}}, {8, {46, 41, 6176, 463}}, {9, {6128, 41, 94, 463}},
         {12, {2, 41, 6250, 4563}}, {13, {46, 53, 94, 475}}, {14, {0, 8282, 0, 0}}}};
    // The readout middle 4522 and the stitch row 3398 are half the packed size of 9044 x 6796;
    // GetSegmentRects doubles them to get its outer edges, so these numbers have to change
    // together.
    static const sFixedLayout kType12{
        9216, 7170, 40, 40, 414, 212, {{0, 40}, {40, 6756}, {6756, 6796}}, {{0, 40}, {40, 9004}, {9004, 9044}},
        53.784, 40.296, 0x7C0F, 4522, 3398, 4522, 1,
        {{0, {33, 40, 7131, 212}}, {1, {40, 11, 414, 9177}}, {2, {40, 9005, 414, 183}}, {3, {6757, 40, 407, 212}},
         {10, {6796, 40, 0, 212}}, {11, {40, 9044, 414, 0}}, {12, {33, 40, 7131, 4694}},
         {13, {44, 44, 418, 216}}, {14, {0, 9044, 0, 0}}}};
    static const sFixedLayout kType13{
        7936, 5820, 34, 41, 284, 567, {{0, 34}, {34, 5536}, {5536, 5567}}, {{0, 41}, {41, 7369}, {7369, 7410}},
        43.968, 33.012, 0x73AF, 3705, -1, 3706, 2,
        {{0, {6, 41, 5791, 567}}, {1, {34, 10, 284, 7900}}, {2, {34, 7374, 284, 536}}, {3, {5541, 41, 255, 567}},
         {5, {34, 4, 284, 7931}}, {7, {5566, 41, 253, 567}}, {8, {46, 41, 5724, 567}}, {9, {5474, 41, 296, 567}},
         {12, {2, 41, 5798, 4231}}, {13, {46, 53, 296, 579}}, {14, {0, 7410, 0, 0}}}};
    switch (type) {
    case 4: return kType4;
    case 6: return kType6;
    case 7: return kType7;
    case 8: return kType8;
    case 9: return kType9;
    case 11: return kType11;
    case 13: return kType13;
    default: return kType12;   // 12 and 14
    }
}

// The first column is the highest bit of a word: column 33 is in word 1, at bit 30. The column is
// not checked against the row.
bool IsBitSet(const uint32_t* row, int32_t column)
{
    return (row[column >> 5] >> (31 - (column & 31))) & 1;
}

// Uses the same bit order as IsBitSet. It can set a bit but not clear one, so the row has to be
// zeroed before it is filled.
void SetBit(uint32_t* row, int32_t column)
{
    row[column >> 5] |= 0x80000000u >> (column & 31);
}

} // namespace

// ---- Static getters ----

bool CSensorArea::IsStitchedSensor(int32_t type)
{
    // The same types have a readout middle in their fixed layouts; a type added here needs one
    // there too.
    return type == 8 || type == 9 || (type >= 11 && type <= 14);
}

bool CSensorArea::HasPartialStitch(int32_t type)
{
    return type == 11 || type == 13;
}

// Has to agree with fStitchMode in the fixed layouts, 2 for types 11 and 13. Unknown types answer
// 1.
int32_t CSensorArea::GetStitchMode(int32_t type)
{
    return HasPartialStitch(type) ? 2 : 1;
}

bool CSensorArea::HasStitchRow(int32_t type)
{
    return type == 12 || type == 14;
}

// The same row is written out in the fixed layout of type 12 and as its row cut in
// BuildFixedLayout.
int32_t CSensorArea::GetFirstStitchRow(int32_t type)
{
    return HasStitchRow(type) ? 3398 : -1;
}

int32_t CSensorArea::GetFirstStitchColumn(int32_t type)
{
    return Lookup(kFirstStitchColumn, type);
}

// Counted from the left edge of the image, unlike the record's fReadoutMiddle, which counts from
// column 0: type 8 gives 6626 / 2 - 66 = 3247 here and 3313 there.
int32_t CSensorArea::GetReadoutMiddle(int32_t type)
{
    // Without this test an unknown type would combine two fallbacks into a plausible column: -1 /
    // 2 - -1 = 1.
    if (!IsStitchedSensor(type))
        return -1;
    return GetLineLength(type) / 2 - GetImageLeft(type);
}

int32_t CSensorArea::GetImageLeft(int32_t type) { return Lookup(kImageLeft, type); }
int32_t CSensorArea::GetImageTop(int32_t type) { return Lookup(kImageTop, type); }
int32_t CSensorArea::GetLineLength(int32_t type) { return Lookup(kLineLength, type); }
int32_t CSensorArea::GetRawWidth(int32_t type) { return Lookup(kRawWidth, type); }
int32_t CSensorArea::GetRawHeight(int32_t type) { return Lookup(kRawHeight, type); }
int32_t CSensorArea::GetImageWidth(int32_t type) { return Lookup(kImageWidth, type); }
int32_t CSensorArea::GetImageHeight(int32_t type) { return Lookup(kImageHeight, type); }
int32_t CSensorArea::GetCalibrationHeaderValue(int32_t type) { return Lookup(kCalibrationHeader, type); }
int32_t CSensorArea::GetStitchBandTop(int32_t type) { return Lookup(kStitchBandTop, type); }
int32_t CSensorArea::GetStitchBandBottom(int32_t type) { return Lookup(kStitchBandBottom, type); }

// The answer 0 stands for no window, but the left edge with margin of types 12 and 14 is 0 as
// well.
int32_t CSensorArea::GetWindowTop(int32_t type, bool withMargin)
{
    const sWindow* window = FindWindow(type);
    return window ? (withMargin ? window->fTopMargin : window->fTop) : 0;
}

int32_t CSensorArea::GetWindowLeft(int32_t type, bool withMargin)
{
    const sWindow* window = FindWindow(type);
    return window ? (withMargin ? window->fLeftMargin : window->fLeft) : 0;
}

// In metres, whereas the layout builders work in millimetres: 9e-6 here is 0.009 there.
double CSensorArea::GetPixelPitch(int32_t type)
{
    if (type == 1 || type == 2)
        return 12e-6;
    if (type >= 7 && type <= 9)
        return 6.8e-6;
    if (type >= 11 && type <= 14)
        return 6e-6;
    if (type == 15)
        return 5.3e-6;
    return 9e-6;   // types 3 to 6, 10 and every unknown type
}

// Holds type 8 but not 9, and 12 to 14 but not 11, so it cannot stand in for IsStitchedSensor or
// IsType11To14.
bool CSensorArea::IsTypeSetA(int32_t type)
{
    return type == 7 || type == 8 || (type >= 12 && type <= 14);
}

bool CSensorArea::IsType11To14(int32_t type)
{
    return type >= 11 && type <= 14;
}

bool CSensorArea::IsType15(int32_t type)
{
    return type == 15;
}

// ---- The layout record ----

CSensorArea::CSensorArea()
{
    Reset();
}

// The order of the steps matters. The frame size and borders come first because zones are stored
// as distances from the frame's edges, and the readout geometry is saved last because the layout
// builders may replace both. A null camera leaves the default record from Reset.
CSensorArea::CSensorArea(const CCamera* camera)
{
    Reset();
    if (!camera)
        return;
    CCameraHW* hw = camera->GetHW();
    // A camera without hardware counts as type 2 and so ends in the generic layout.
    const int32_t type = hw ? hw->GetSensorType() : 2;

    int32_t rawWidth = fRawWidth, rawHeight = fRawHeight;
    // Without a raw buffer this stays empty and the frame keeps its default size. The fixed and
    // older layouts replace size and borders with their own; the type 3 and generic layouts build
    // their zones from what is set here.
    CXRect active(0, 0, 0, 0);
    if (const CRawImageBuffer* buffer = camera->GetRawBuffer()) {
        rawWidth = buffer->GetWidth();
        rawHeight = buffer->GetHeight();
        active = buffer->GetActiveRect();
    }
    SetBordersAndRanges(rawWidth, rawHeight, active);
    fReadoutMiddle = -1;
    fStitchRow = -1;
    // Set before the layout is built, because a fixed layout with kActiveWidth keeps this value
    // and the others overwrite it.
    fSplitColumn = active.fRight - active.fLeft;
    SetTypeFlags(type);

    switch (type) {
    case 3:
        BuildType3Layout(active);
        break;
    case 4:
    case 6:
        // These two types have two readouts. Connection mode 1 uses the fixed layout; any other
        // mode, or no hardware, uses the older one, whose size may depend on the sensor's row
        // count.
        if (hw && hw->GetConnectionMode(false) == 1)
            BuildFixedLayout(type);
        else
            BuildOlderLayout(type, hw ? hw->GetSensorRows() : 0);
        break;
    case 7: case 8: case 9: case 11: case 12: case 13: case 14:
        BuildFixedLayout(type);
        break;
    default:
        BuildGenericLayout(active);
        break;
    }
    // Needs the zones and the stitch mode of the finished layout, and fills just what the layout
    // has left at 0.
    DeriveSeamBlockFromZones();
    SaveReadoutGeometry();
}

// Makes a record whose image area is one zone of another record. With index -1 or an undefined
// zone it takes over the other's borders. The zones themselves are not copied, so the new record
// has none.
CSensorArea::CSensorArea(const CSensorArea& other, int32_t zoneIndex)
{
    Reset();
    fRawWidth = other.fRawWidth;
    fRawHeight = other.fRawHeight;
    if (zoneIndex != -1 && other.IsZoneDefined(zoneIndex)) {
        const sZone& zone = other.fZones[size_t(zoneIndex)];
        fBorderTop = zone.fTop;
        fBorderLeft = zone.fLeft;
        fBorderBottom = zone.fBottomMargin;
        fBorderRight = zone.fRightMargin;
    } else {
        fBorderTop = other.fBorderTop;
        fBorderLeft = other.fBorderLeft;
        fBorderBottom = other.fBorderBottom;
        fBorderRight = other.fBorderRight;
    }
    // Gives back the same four borders, but makes the ranges and the packed size follow them. The
    // split column below needs the new width too, as Reset has set it to the default one.
    SetBordersAndRanges(fRawWidth, fRawHeight,
                        CXRect(fBorderLeft, fBorderTop, fRawWidth - fBorderRight, fRawHeight - fBorderBottom));
    fSplitColumn = fRawWidth;
    SaveReadoutGeometry();
}

CSensorArea::~CSensorArea() = default;

// Puts every value to a state without zones, seams or cuts. The constructors rely on it for all
// that their later steps leave alone.
void CSensorArea::Reset()
{
    fRawWidth = 3120;
    fRawHeight = 2060;
    // Leaves an image area of 3072 x 2048 pixels, which at 0.012 mm is the 36.864 x 24.576 mm set
    // below.
    SetBordersAndRanges(fRawWidth, fRawHeight, CXRect(26, 6, 3120 - 22, 2060 - 6));
    fRowOffset = 0;
    fSensorWidthMM = 36.864;
    fSensorHeightMM = 24.576;
    fTypeCoefficients[0] = 1.3;
    fTypeCoefficients[1] = 2.4;
    fReadoutMiddle = -1;
    fStitchRow = -1;
    std::fill(std::begin(fColumnCuts), std::end(fColumnCuts), 0);
    std::fill(std::begin(fRowCuts), std::end(fRowCuts), 0);
    fColumnCutCount = fRowCutCount = 0;
    fSeamBlock = sSeamBlock();
    fTypeCounts[0] = fTypeCounts[1] = 2;
    fSplitColumn = fRawWidth;
    fStitchMode = 1;
    fIsTypeSetA = fSingleVerticalSeam = fVerticalAndHorizontalSeams = fIsType15 = false;
    fZoneMask = 0;
    fZones.clear();
    SaveReadoutGeometry();
}

// The borders and the three row and column ranges from the active rectangle; the whole frame is
// the packed size.
void CSensorArea::SetBordersAndRanges(int32_t rawWidth, int32_t rawHeight, const CXRect& active)
{
    fRawWidth = rawWidth;
    fRawHeight = rawHeight;
    fBorderTop = active.fTop;
    fBorderLeft = active.fLeft;
    fBorderBottom = rawHeight - active.fBottom;
    fBorderRight = rawWidth - active.fRight;
    // The three ranges meet without gaps and together cover the frame, so nothing would be
    // dropped. A layout that does drop rows or columns replaces the ranges and then has to call
    // SetPackedFromRanges.
    fRowRanges[0] = {0, active.fTop};
    fRowRanges[1] = {active.fTop, active.fBottom};
    fRowRanges[2] = {active.fBottom, rawHeight};
    fColumnRanges[0] = {0, active.fLeft};
    fColumnRanges[1] = {active.fLeft, active.fRight};
    fColumnRanges[2] = {active.fRight, rawWidth};
    fPackedWidth = rawWidth;
    fPackedHeight = rawHeight;
}

// Has to run before the layout is built, since it sets both type counts to 2 and BuildFixedLayout
// raises them to 3 and 4 for types 12 and 14.
void CSensorArea::SetTypeFlags(int32_t type)
{
    fIsTypeSetA = IsTypeSetA(type);
    fSingleVerticalSeam = type == 8 || type == 9 || type == 11 || type == 13;
    fVerticalAndHorizontalSeams = HasStitchRow(type);
    fIsType15 = IsType15(type);
    fTypeCounts[0] = fTypeCounts[1] = 2;
}

// The packed size is the sum of what the ranges keep: for type 8, 49 + 6528 + 49 = 6626 columns
// and 22 + 4904 + 28 = 4954 rows. Call it after any change of the ranges.
void CSensorArea::SetPackedFromRanges()
{
    fPackedWidth = fColumnRanges[0].Length() + fColumnRanges[1].Length() + fColumnRanges[2].Length();
    fPackedHeight = fRowRanges[0].Length() + fRowRanges[1].Length() + fRowRanges[2].Length();
}

// This copy is the reference for GetZone, the source layout for packing and what
// RestoreReadoutGeometry returns to. Calling it while the packed geometry is in use would lose the
// readout layout.
void CSensorArea::SaveReadoutGeometry()
{
    fReadoutWidth = fRawWidth;
    fReadoutHeight = fRawHeight;
    fReadoutBorders[0] = fBorderTop;
    fReadoutBorders[1] = fBorderLeft;
    fReadoutBorders[2] = fBorderBottom;
    fReadoutBorders[3] = fBorderRight;
}

// Defines a zone given by its edges (bottom and right exclusive) in raw coordinates.
void CSensorArea::DefineZone(int32_t index, int32_t top, int32_t left, int32_t bottom, int32_t right)
{
    // The zone list stays empty until the first zone is defined. The index is not checked, so it
    // has to be below kZoneCount.
    if (fZones.empty())
        fZones.resize(kZoneCount);
    // Bottom and right are turned into distances from the frame's edges, so the raw size must be
    // final before a zone is defined.
    fZones[size_t(index)] = {top, left, fRawHeight - bottom, fRawWidth - right};
    fZoneMask |= 1u << index;
}

// Zones 0 to 3: the margins around the active rectangle, `rowGap` rows above and below it and
// `columnGap` columns beside it left out. Zones 8 and 9: its first and last 50 rows.
void CSensorArea::SetMarginZones(const CXRect& active, int32_t rowGap, int32_t columnGap)
{
    DefineZone(kZoneDarkTop, 0, active.fLeft, active.fTop - rowGap, active.fRight);
    DefineZone(kZoneDarkLeft, active.fTop, 0, active.fBottom, active.fLeft - columnGap);
    DefineZone(kZoneDarkRight, active.fTop, active.fRight + columnGap, active.fBottom, fRawWidth);
    DefineZone(kZoneDarkBottom, active.fBottom + rowGap, active.fLeft, fRawHeight, active.fRight);
    // In an active rectangle of fewer than 100 rows this zone and the next overlap.
    DefineZone(kZoneFirstRows, active.fTop, active.fLeft, active.fTop + 50, active.fRight);
    DefineZone(kZoneLastRows, active.fBottom - 50, active.fLeft, active.fBottom, active.fRight);
}

// The numbers of the layout replace the frame size and borders read from the raw buffer; of the
// buffer's values, the split column alone can survive.
void CSensorArea::BuildFixedLayout(int32_t type)
{
    const sFixedLayout& layout = FixedLayout(type);
    fRawWidth = layout.fRawWidth;
    fRawHeight = layout.fRawHeight;
    fBorderTop = layout.fTop;
    fBorderLeft = layout.fLeft;
    fBorderBottom = layout.fBottom;
    fBorderRight = layout.fRight;
    std::copy(std::begin(layout.fRows), std::end(layout.fRows), std::begin(fRowRanges));
    std::copy(std::begin(layout.fColumns), std::end(layout.fColumns), std::begin(fColumnRanges));
    SetPackedFromRanges();
    fRowOffset = 0;
    fSensorWidthMM = layout.fWidthMM;
    fSensorHeightMM = layout.fHeightMM;
    fReadoutMiddle = layout.fReadoutMiddle;
    fStitchRow = layout.fStitchRow;
    if (layout.fSplitColumn != kActiveWidth)
        fSplitColumn = layout.fSplitColumn;
    fStitchMode = layout.fStitchMode;
    // Starts from a clean list, so that zones the layout does not name hold default values and not
    // those of an earlier layout.
    fZones.assign(kZoneCount, sZone());
    for (const sZoneRow& row : layout.fZones)
        fZones[size_t(row.fIndex)] = row.fZone;
    fZoneMask = layout.fMask;

    // The column cuts with the outer edges 0 and 9044 give four strips of 2266, 2256, 2256 and
    // 2266 columns, and the row cut splits 6796 rows into two halves of 3398: eight segments in
    // all.
    if (type == 12 || type == 14) {
        fTypeCoefficients[0] = 0.68;
        fTypeCoefficients[1] = 1.68;
        fTypeCounts[0] = 3;
        fTypeCounts[1] = 4;
        fColumnCuts[0] = 2266;
        fColumnCuts[1] = 4522;
        fColumnCuts[2] = 6778;
        fColumnCutCount = 3;
        fRowCuts[0] = 3398;
        fRowCutCount = 1;
        // The block begins right behind the 9044 x 6796 kept area and ends at the last column and
        // row of the 9216 x 7170 frame. As none of its counts is 0, DeriveSeamBlockFromZones
        // leaves it alone.
        fSeamBlock = {9044, 9215, 6796, 7169, 1, -1, 1, -1, {80, 80, 187, 187}};
    } else if (type == 11) {
        fSeamBlock = {8282, 8283, 6221, 6221, 2, 2, 1, 1, {211, 211, 51, 51}};
    } else if (type == 13) {
        fSeamBlock = {7410, 7411, 5567, 5567, 2, 2, 1, 1, {263, 263, 253, 253}};
    }
}

// The older readouts of types 4 and 6 keep a 4080-wide image area with 21 columns and rows of
// overscan at the right and bottom; five dark rows and columns beside the image area survive
// packing. Their zones follow the borders.
void CSensorArea::BuildOlderLayout(int32_t type, int32_t sensorRows)
{
    int32_t imageHeight = 4080;
    if (type == 6) {
        fRawWidth = 4138;
        fRawHeight = 5489;
        fRowOffset = 270;
        imageHeight = 5440;
    } else {
        // From 4138 on, the reported row count itself becomes the frame width; anything less,
        // including the 0 passed without hardware, means the 4131 x 4125 frame.
        fRawWidth = sensorRows < 4138 ? 4131 : sensorRows;
        fRawHeight = sensorRows < 4138 ? 4125 : 4130;
        fRowOffset = 180;
    }
    // Placed from the bottom right corner, so a larger frame widens the top and left margins: 4131
    // x 4125 puts the image at column 30 and row 24.
    const CXRect active(fRawWidth - 21 - 4080, fRawHeight - 21 - imageHeight, fRawWidth - 21, fRawHeight - 21);
    SetBordersAndRanges(fRawWidth, fRawHeight, active);
    // Narrows the outer ranges from the whole margins to five rows or columns each, so 4080 image
    // columns pack to 4090. The packed size has to be worked out again afterwards.
    fRowRanges[0] = {active.fTop - 5, active.fTop};
    fRowRanges[2] = {active.fBottom, active.fBottom + 5};
    fColumnRanges[0] = {active.fLeft - 5, active.fLeft};
    fColumnRanges[2] = {active.fRight, active.fRight + 5};
    SetPackedFromRanges();
    fSplitColumn = active.fRight - active.fLeft;
    fSensorWidthMM = 4080 * 0.009;
    fSensorHeightMM = imageHeight * 0.009;

    fZones.assign(kZoneCount, sZone());
    SetMarginZones(active, 0, 0);
    // These zones are one column or row wide, in the middle of a margin. In the 4131 x 4125 frame
    // they are columns 30 / 2 = 15 and 4110 + 21 / 2 = 4120 and row 4104 + 21 / 2 = 4114.
    const int32_t leftColumn = active.fLeft / 2, rightColumn = active.fRight + fBorderRight / 2;
    const int32_t bottomRow = active.fBottom + fBorderBottom / 2;
    DefineZone(kZoneLeftColumn, active.fTop, leftColumn, active.fBottom, leftColumn + 1);
    DefineZone(kZoneRightColumn, active.fTop, rightColumn, active.fBottom, rightColumn + 1);
    DefineZone(kZoneBottomRow, bottomRow, active.fLeft, bottomRow + 1, active.fRight);
    DefineZone(kZoneOverscanRows, active.fBottom, active.fLeft, fRawHeight, active.fRight);
    DefineZone(kZoneOverscanColumns, active.fTop, active.fRight, active.fBottom, fRawWidth);
    // The same rectangle as the overscan columns. Giving it a zone of its own makes GetZone choose
    // it before the top margin when the preferred dark zone is asked for.
    DefineZone(kZonePreferredDark, active.fTop, active.fRight, active.fBottom, fRawWidth);
    // Settles the defined zones as 0 to 3 and 5 to 12, whatever bits DefineZone has set on the
    // way.
    fZoneMask = 0x1FEF;
}

void CSensorArea::BuildType3Layout(const CXRect& active)
{
    SetMarginZones(active, 0, 0);
    // This zone and the bottom and right edges of the next lie at fixed places except for the
    // active bottom, so they do not move with the buffer's active rectangle. In a frame of fewer
    // than 4165 rows this one would get a negative bottom margin.
    DefineZone(kZoneOverscanRows, 4140, 44, 4165, 4123);
    DefineZone(kZoneOverscanColumns, 0, 0, active.fBottom, 40);
    DefineZone(kZonePreferredDark, active.fTop, active.fRight, active.fBottom, fRawWidth);
    fZoneMask = 0x1F0F;
    fSensorWidthMM = GetWidth() * 0.009;
    fSensorHeightMM = GetHeight() * 0.009;
}

void CSensorArea::BuildGenericLayout(const CXRect& active)
{
    // Leaves out one row and five columns next to the image: with an image starting at row 6 and
    // column 26, the dark zones end at row 5 and column 21.
    SetMarginZones(active, 1, 5);
    // The centre patch is 100 x 100 pixels around the middle of the image area, in frame
    // coordinates, hence the added borders.
    const int32_t centreRow = fBorderTop + GetHeight() / 2, centreColumn = fBorderLeft + GetWidth() / 2;
    DefineZone(kZoneCentrePatch, centreRow - 50, centreColumn - 50, centreRow + 50, centreColumn + 50);
    DefineZone(kZonePreferredDark, active.fTop, active.fRight + 5, active.fBottom, fRawWidth);
    fZoneMask = 0x131F;
    fSensorWidthMM = GetWidth() * 0.012;
    fSensorHeightMM = GetHeight() * 0.012;
}

// Columns and rows are handled apart, and a count that is not 0 marks a block the layout has set
// itself. An overscan zone starting at column 4110 gives the columns 4110 and 4111 with count and
// step 2.
void CSensorArea::DeriveSeamBlockFromZones()
{
    if (fSeamBlock.fColumnCount == 0 && IsZoneDefined(kZoneOverscanColumns)) {
        fSeamBlock.fFirstColumn = fZones[kZoneOverscanColumns].fLeft;
        fSeamBlock.fLastColumn = fSeamBlock.fFirstColumn + 1;
        fSeamBlock.fColumnCount = fSeamBlock.fColumnStep = 2;
    }
    if (fSeamBlock.fRowCount == 0 && IsZoneDefined(kZoneOverscanRows)) {
        fSeamBlock.fFirstRow = fZones[kZoneOverscanRows].fTop;
        fSeamBlock.fLastRow = fSeamBlock.fFirstRow + 1;
        fSeamBlock.fRowCount = fSeamBlock.fRowStep = fStitchMode;
    }
}

// The range is tested first because shifting by a negative or too large index is undefined. The
// test for an empty list keeps callers from indexing into nothing.
bool CSensorArea::IsZoneDefined(int32_t index) const
{
    return index >= 0 && index < kZoneCount && (fZoneMask >> index & 1) && !fZones.empty();
}

// Index -1 moves the borders of the image area, and with them every zone GetZone answers, since
// the saved borders stay. A zone that is not defined is ignored; unlike DefineZone, this does not
// create it.
void CSensorArea::SetZone(int32_t index, int32_t top, int32_t left, int32_t bottom, int32_t right)
{
    if (index == -1) {
        fBorderTop = top;
        fBorderLeft = left;
        fBorderBottom = fRawHeight - bottom;
        fBorderRight = fRawWidth - right;
    } else if (IsZoneDefined(index)) {
        fZones[size_t(index)] = {top, left, fRawHeight - bottom, fRawWidth - right};
    }
}

bool CSensorArea::GetZone(int32_t index, int32_t& top, int32_t& left, int32_t& bottom, int32_t& right,
                          bool absolute) const
{
    // A missing preferred dark zone is replaced by the first defined margin in the order top,
    // left, right, bottom.
    if (index == kZonePreferredDark) {
        for (int32_t candidate : {kZonePreferredDark, kZoneDarkTop, kZoneDarkLeft, kZoneDarkRight, kZoneDarkBottom})
            if (IsZoneDefined(candidate)) {
                index = candidate;
                break;
            }
    }
    // The four outputs are set in this case too, to the image area. The result false tells the
    // caller that they are not the zone asked for.
    if (!IsZoneDefined(index)) {
        top = fBorderTop;
        left = fBorderLeft;
        bottom = fRawHeight - fBorderBottom;
        right = fRawWidth - fBorderRight;
        return false;
    }
    // Zones are stored against the readout geometry; borders may have moved since (packing).
    const sZone& zone = fZones[size_t(index)];
    // Moves the zone by the change of the borders and keeps its size. Type 4 packed has top border
    // 3 instead of 21 and left border 2 instead of 34, so a zone over rows 30 to 80 and columns 34
    // to 4132 becomes rows 12 to 62 and columns 2 to 4100.
    const int32_t savedTop = fReadoutBorders[0], savedLeft = fReadoutBorders[1];
    top = fBorderTop + zone.fTop - savedTop;
    left = fBorderLeft + zone.fLeft - savedLeft;
    bottom = fReadoutHeight + fBorderTop - zone.fBottomMargin - savedTop;
    right = fReadoutWidth + fBorderLeft - zone.fRightMargin - savedLeft;
    // Unless absolute places are asked for, the two overscan zones are given from their own
    // corner, so bottom and right are their height and width.
    if ((index == kZoneOverscanRows || index == kZoneOverscanColumns) && !absolute) {
        bottom -= top;
        right -= left;
        top = left = 0;
    }
    return true;
}

// An undefined zone gives the image area, with no sign of it in the result. Note the order of the
// rectangle: left, top, right, bottom.
CXRect CSensorArea::GetZoneRect(int32_t index, bool absolute) const
{
    int32_t top, left, bottom, right;
    GetZone(index, top, left, bottom, right, absolute);
    return CXRect(left, top, right, bottom);
}

// An undefined zone answers the area of the whole frame, margins included, and not the image area
// GetZone would give. The test comes before GetZone so that an undefined preferred dark zone is
// not replaced by a margin.
int32_t CSensorArea::GetZoneArea(int32_t index) const
{
    int32_t top, left, bottom, right;
    if (!IsZoneDefined(index) || !GetZone(index, top, left, bottom, right, true))
        return fRawWidth * fRawHeight;
    return (bottom - top) * (right - left);
}

// An image area without width answers 0 and avoids the division.
double CSensorArea::GetMMPerPixelX() const
{
    return GetWidth() > 0 ? fSensorWidthMM / GetWidth() : 0;
}

double CSensorArea::GetMMPerPixelY() const
{
    return GetHeight() > 0 ? fSensorHeightMM / GetHeight() : 0;
}

// Undoes UsePackedGeometry. The ranges and the packed size are untouched, so a record can change
// between the two as often as needed.
void CSensorArea::RestoreReadoutGeometry()
{
    fRawWidth = fReadoutWidth;
    fRawHeight = fReadoutHeight;
    fBorderTop = fReadoutBorders[0];
    fBorderLeft = fReadoutBorders[1];
    fBorderBottom = fReadoutBorders[2];
    fBorderRight = fReadoutBorders[3];
}

// What the outer ranges keep becomes the new margins: for type 8 the right border shrinks from 383
// to 49. The zones stay as stored, and GetZone adjusts them.
void CSensorArea::UsePackedGeometry()
{
    fRawWidth = fPackedWidth;
    fRawHeight = fPackedHeight;
    fBorderTop = fRowRanges[0].Length();
    fBorderBottom = fRowRanges[2].Length();
    fBorderLeft = fColumnRanges[0].Length();
    fBorderRight = fColumnRanges[2].Length();
}

// Kept rows follow one another: a row of the second range comes after the whole first range,
// whatever the gap between the two in the readout.
int32_t CSensorArea::PackedRow(int32_t row) const
{
    // For type 4, with rows 16 to 19, 21 to 4119 and 4121 to 4122 kept, row 21 becomes 3, row 4121
    // becomes 4101, and row 20 lies in a gap and gives -1.
    int32_t before = 0;
    for (const sRange& range : fRowRanges) {
        if (row >= range.fFirst && row < range.fEnd)
            return before + row - range.fFirst;
        before += std::max(range.Length(), 0);
    }
    return -1;
}

// Packs the samples from `first` up to but not including `end`, both counted in the readout frame
// that starts at `samples`. A frame can be packed in slices as long as they follow one another and
// no slice is packed twice. Returns the index behind the last packed sample, or 0 when the slice
// holds no kept row.
int32_t CSensorArea::PackRows(uint16_t* samples, int64_t first, int64_t end)
{
    const int64_t width = fReadoutWidth, frameEnd = int64_t(fReadoutWidth) * fReadoutHeight;
    if (!samples || width <= 0 || fReadoutHeight <= 0)
        return 0;
    first = std::max<int64_t>(first, 0);
    end = std::min(end, frameEnd);

    // Every kept sample moves to a lower or equal index, so one forward pass packs in place.
    int64_t position = 0;
    bool finished = end >= frameEnd;
    for (int64_t index = first; index < end;) {
        const int32_t row = int32_t(index / width);
        const int64_t rowStart = int64_t(row) * width;
        const int64_t rowEnd = std::min(rowStart + width, end);
        // Nothing is kept from here on, so the frame counts as finished even if the slice ends
        // before the frame does.
        if (row >= fRowRanges[2].fEnd) {
            finished = true;
            break;
        }
        const int32_t packedRow = PackedRow(row);
        if (packedRow >= 0) {
            uint16_t* out = samples + int64_t(packedRow) * fPackedWidth;
            int64_t base = 0, reached = 0;
            for (const sRange& range : fColumnRanges) {
                // A slice may start or stop within a row. If it starts at column 40 of row 21 in
                // type 4, the first range is passed over and the second starts at column 40, which
                // goes to packed column 2 + (40 - 34) = 8.
                const int64_t from = std::max<int64_t>({range.fFirst, index - rowStart, 0});
                const int64_t to = std::min<int64_t>({range.fEnd, rowEnd - rowStart, width});
                if (to > from) {
                    // Source and target can overlap, which memcpy does not allow: in row 1 of type
                    // 8 they are just 6960 - 6626 = 334 samples apart.
                    std::memmove(out + base + (from - range.fFirst), samples + rowStart + from,
                                 size_t(to - from) * sizeof(uint16_t));
                    reached = base + (to - range.fFirst);
                }
                // Counts the range even when the slice has no part of it, so that later ranges
                // land in the right column.
                base += std::max(range.Length(), 0);
            }
            position = int64_t(packedRow) * fPackedWidth + reached;
        }
        index = rowEnd;
    }
    // The record describes the readout frame until the last slice is done. The loop itself works
    // with the saved readout size and would not be disturbed by the switch.
    if (finished)
        UsePackedGeometry();
    return int32_t(position);
}

// Does to a map of one bit per pixel what PackRows does to samples, but each row keeps its
// `wordsPerRow` words and the geometry is not switched. Returns false, with the map untouched, if
// a row is too short for the readout width: 4192 columns need 131 words.
bool CSensorArea::PackBitMap(uint32_t* map, int32_t wordsPerRow) const
{
    if (!map || fReadoutWidth <= 0 || wordsPerRow < (fReadoutWidth + 31) / 32)
        return false;
    std::vector<uint32_t> packed(static_cast<size_t>(wordsPerRow));
    for (int32_t row = 0; row < fReadoutHeight; ++row) {
        const int32_t packedRow = PackedRow(row);
        if (packedRow < 0)
            continue;
        // The packed row is built aside because it may land on the row it is read from, and zeroed
        // because SetBit cannot clear old bits.
        std::fill(packed.begin(), packed.end(), 0);
        const uint32_t* source = map + int64_t(row) * wordsPerRow;
        int32_t column = 0;
        // `column` runs on from one range to the next, which is what closes the gaps.
        for (const sRange& range : fColumnRanges)
            for (int32_t c = std::max(range.fFirst, 0); c < std::min(range.fEnd, fReadoutWidth); ++c, ++column)
                if (IsBitSet(source, c))
                    SetBit(packed.data(), column);
        std::copy(packed.begin(), packed.end(), map + int64_t(packedRow) * wordsPerRow);
    }
    // The rows behind the packed ones still hold readout bits and are cleared.
    for (int32_t row = std::max(fPackedHeight, 0); row < fReadoutHeight; ++row)
        std::fill_n(map + int64_t(row) * wordsPerRow, wordsPerRow, 0u);
    return true;
}

// The reverse of PackBitMap, with the same demands on the map. Dropped rows and columns cannot be
// recovered and come back as 0.
bool CSensorArea::UnpackBitMap(uint32_t* map, int32_t wordsPerRow) const
{
    if (!map || fReadoutWidth <= 0 || wordsPerRow < (fReadoutWidth + 31) / 32)
        return false;
    // From the bottom up: a packed row never lies below its readout row.
    std::vector<uint32_t> unpacked(static_cast<size_t>(wordsPerRow));
    for (int32_t row = fReadoutHeight - 1; row >= 0; --row) {
        std::fill(unpacked.begin(), unpacked.end(), 0);
        const int32_t packedRow = PackedRow(row);
        if (packedRow >= 0) {
            const uint32_t* source = map + int64_t(packedRow) * wordsPerRow;
            // Walks the ranges as PackBitMap does, but reads at the packed column and writes at
            // the readout column: in type 4, bit 2 goes back to column 34.
            int32_t column = 0;
            for (const sRange& range : fColumnRanges)
                for (int32_t c = std::max(range.fFirst, 0); c < std::min(range.fEnd, fReadoutWidth); ++c, ++column)
                    if (IsBitSet(source, column))
                        SetBit(unpacked.data(), c);
        }
        // Also written for dropped rows, where the empty row replaces the packed bits that lay
        // there.
        std::copy(unpacked.begin(), unpacked.end(), map + int64_t(row) * wordsPerRow);
    }
    return true;
}

// Returns the number of segments and, if `rects` is not null, fills them row by row from the top
// left. Passing null first tells the caller how much room is needed; with four cuts each way it is
// 25.
int32_t CSensorArea::GetSegmentRects(CXRect* rects, bool clip) const
{
    // The limit of four cuts matches the six edges below: the cuts and one outer edge on either
    // side.
    const int32_t columnCuts = std::clamp(fColumnCutCount, 0, 4), rowCuts = std::clamp(fRowCutCount, 0, 4);
    int32_t columnEdges[6] = {0}, rowEdges[6] = {0};
    for (int32_t i = 0; i < columnCuts; ++i)
        columnEdges[i + 1] = fColumnCuts[i];
    // The far edges are mirrored about the middle: 2 x 4522 = 9044 and 2 x 3398 = 6796. Both
    // middles have to be set, as -1 would give the edge -2.
    columnEdges[columnCuts + 1] = 2 * fReadoutMiddle;
    for (int32_t i = 0; i < rowCuts; ++i)
        rowEdges[i + 1] = fRowCuts[i];
    rowEdges[rowCuts + 1] = 2 * fStitchRow;
    // Moves the outer edges inwards and leaves the cuts between segments in place. Without a safe
    // image zone GetZoneRect gives the image area, which then does the clipping.
    if (clip) {
        const CXRect safe = GetZoneRect(kZoneSafeImage, true);
        columnEdges[0] = std::max(columnEdges[0], safe.fLeft);
        columnEdges[columnCuts + 1] = std::min(columnEdges[columnCuts + 1], safe.fRight);
        rowEdges[0] = std::max(rowEdges[0], safe.fTop);
        rowEdges[rowCuts + 1] = std::min(rowEdges[rowCuts + 1], safe.fBottom);
    }
    if (rects)
        for (int32_t r = 0; r <= rowCuts; ++r)
            for (int32_t c = 0; c <= columnCuts; ++c)
                rects[r * (columnCuts + 1) + c] =
                    CXRect(columnEdges[c], rowEdges[r], columnEdges[c + 1], rowEdges[r + 1]);
    return (rowCuts + 1) * (columnCuts + 1);
}

// Bit 0 of `halfFlags` asks for the right half of the sensor and bit 1 for the lower one; each
// counts just for a sensor divided in that direction.
CXRect CSensorArea::GetDarkReferenceRect(int32_t& columnCount, int32_t& rowCount, int32_t halfFlags) const
{
    // The index -1 is no zone, so GetZoneRect answers the image area when neither overscan zone is
    // defined.
    const int32_t zone = IsZoneDefined(kZoneOverscanColumns) ? kZoneOverscanColumns
                         : IsZoneDefined(kZoneOverscanFull)  ? kZoneOverscanFull
                                                             : -1;
    CXRect rect = GetZoneRect(zone, true);
    const int32_t columns = std::abs(fSeamBlock.fColumnCount);
    if (fReadoutMiddle > 0) {
        const int32_t middle = (rect.fLeft + rect.fRight) / 2;
        // Each half stays 6 columns away from the middle and 1 from the outer edge: columns 9044
        // to 9216 give 9045 to 9124 on the left and 9136 to 9215 on the right.
        if (columns <= 1) {
            if (halfFlags & 1) {
                rect.fLeft = middle + 6;
                rect.fRight -= 1;
            } else {
                rect.fLeft += 1;
                rect.fRight = middle - 6;
            }
        } else if (columns == 2 && (halfFlags & 1)) {
            // With two columns the rectangle is not halved; starting one column later makes steps
            // of two land on the other column.
            rect.fLeft += 1;
        }
    }
    if (fStitchRow > 0) {
        const int32_t middle = (rect.fTop + rect.fBottom) / 2;
        if (halfFlags & 2)
            rect.fTop = middle;
        else
            rect.fBottom = middle;
    }
    // Both counts are at least 1, so a caller can use them as a step or divisor.
    columnCount = columns == 0 ? 1 : columns;
    rowCount = fStitchMode > 0 ? fStitchMode : 1;
    return rect;
}

// The index counts in the current geometry, so after packing it means a place in the packed frame.
// The test of the width also prevents a division by zero.
bool CSensorArea::IsInImageArea(int64_t index) const
{
    if (index < 0 || fRawWidth <= 0)
        return false;
    const int64_t column = index % fRawWidth, row = index / fRawWidth;
    return column >= fBorderLeft && column < fRawWidth - fBorderRight && row >= fBorderTop &&
           row < fRawHeight - fBorderBottom;
}

// True for the pixels of the image area that lie outside the safe image zone. Both rectangles
// follow the current borders, so column and row have to be in the same geometry, readout or
// packed.
bool CSensorArea::IsInBorderRing(int32_t column, int32_t row) const
{
    if (!IsZoneDefined(kZoneSafeImage))
        return false;
    const bool inImage = column >= fBorderLeft && column < fRawWidth - fBorderRight && row >= fBorderTop &&
                         row < fRawHeight - fBorderBottom;
    const CXRect safe = GetZoneRect(kZoneSafeImage, true);
    const bool inSafe = column >= safe.fLeft && column < safe.fRight && row >= safe.fTop && row < safe.fBottom;
    return inImage && !inSafe;
}
