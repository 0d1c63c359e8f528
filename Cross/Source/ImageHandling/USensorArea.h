#pragma once
// The geometry of each sensor the camera backs carry, by CCD type. Two faces:
// - static getters, pure functions of the CCD type answered from constant per-type tables;
// - a layout record of one capture's readout: raw size, image-area borders, the row and column
//   ranges that survive packing, up to fifteen named zones, readout segments and the physical
//   size of the image area.
// Zones and the image area are held as margins: top row, left column, and the distances of the
// bottom and right edges from the bottom and right of the raw frame.
#include <cstdint>
#include <vector>

class CCamera;
class CXRect;

class CSensorArea {
public:
    // Zone indices.
    enum : int32_t {
        kZoneDarkTop = 0,            // dark reference rows above the image
        kZoneDarkLeft = 1,           // dark reference columns left of the image
        kZoneDarkRight = 2,          // dark reference columns right of the image
        kZoneDarkBottom = 3,         // dark reference rows below the image
        kZoneCentrePatch = 4,        // 100 x 100 patch at the centre of the image
        kZoneLeftColumn = 5,         // a single reference column at the left edge
        kZoneRightColumn = 6,        // a single reference column at the right edge
        kZoneBottomRow = 7,          // a single reference row below the image
        kZoneFirstRows = 8,          // the first 50 rows of the image
        kZoneLastRows = 9,           // the last 50 rows of the image
        kZoneOverscanRows = 10,      // overscan rows below the image
        kZoneOverscanColumns = 11,   // overscan columns beside the image rows
        kZonePreferredDark = 12,     // preferred dark reference
        kZoneSafeImage = 13,         // safe inner image area
        kZoneOverscanFull = 14,      // overscan columns over the whole frame height
        kZoneCount = 15
    };

    // One zone in margin form.
    struct sZone {
        int32_t fTop = 0;
        int32_t fLeft = 0;
        int32_t fBottomMargin = 0;
        int32_t fRightMargin = 0;
    };

    // A stretch of rows or columns: first and end (exclusive).
    struct sRange {
        int32_t fFirst = 0;
        int32_t fEnd = 0;
        int32_t Length() const { return fEnd - fFirst; }
    };

    // Overscan of the seams: first and last overscan column and row, the signed counts and steps
    // of columns and rows, and four extents.
    struct sSeamBlock {
        int32_t fFirstColumn = 0;
        int32_t fLastColumn = 0;
        int32_t fFirstRow = 0;
        int32_t fLastRow = 0;
        int32_t fColumnCount = 0;
        int32_t fColumnStep = 0;
        int32_t fRowCount = 0;
        int32_t fRowStep = 0;
        int32_t fExtents[4] = {0, 0, 0, 0};
    };

    // Static getters; types outside a table answer its fallback (-1 for offsets, 0 for sizes).
    static bool IsStitchedSensor(int32_t type);      // halves joined at a vertical seam: 8, 9, 11-14
    static bool HasPartialStitch(int32_t type);      // 11, 13: the seam covers a band of rows
    static int32_t GetStitchMode(int32_t type);      // 2 for 11 and 13, else 1
    static bool HasStitchRow(int32_t type);          // 12, 14: also a horizontal seam
    static int32_t GetFirstStitchRow(int32_t type);  // 3398 for 12 and 14, else -1
    static int32_t GetFirstStitchColumn(int32_t type);
    // Half the line length less the image's left offset on stitched sensors, else -1.
    static int32_t GetReadoutMiddle(int32_t type);
    static int32_t GetImageLeft(int32_t type);
    static int32_t GetImageTop(int32_t type);
    static int32_t GetLineLength(int32_t type);
    static int32_t GetRawWidth(int32_t type);
    static int32_t GetRawHeight(int32_t type);
    static int32_t GetImageWidth(int32_t type);
    static int32_t GetImageHeight(int32_t type);
    static int32_t GetCalibrationHeaderValue(int32_t type);
    static int32_t GetStitchBandTop(int32_t type);
    static int32_t GetStitchBandBottom(int32_t type);
    // The readout window; 0 for types without one.
    static int32_t GetWindowTop(int32_t type, bool withMargin);
    static int32_t GetWindowLeft(int32_t type, bool withMargin);
    // Metres; 9e-6 for unknown types.
    static double GetPixelPitch(int32_t type);
    static bool IsTypeSetA(int32_t type);            // 7, 8, 12, 13, 14
    static bool IsType11To14(int32_t type);
    static bool IsType15(int32_t type);

    // A reset record.
    CSensorArea();
    // The layout of the camera's back, built over its raw buffer; none leaves a reset record.
    explicit CSensorArea(const CCamera* camera);
    // The other area's raw size, with its zone of that index (when defined) or its image area as
    // the borders; no zones.
    CSensorArea(const CSensorArea& other, int32_t zoneIndex);
    CSensorArea(const CSensorArea&) = default;
    CSensorArea& operator=(const CSensorArea&) = default;
    ~CSensorArea();

    // 3120 x 2060 with a 3072 x 2048 image area of 36.864 x 24.576 mm, no zones.
    void Reset();

    // The image area's size.
    int32_t GetWidth() const { return fRawWidth - fBorderLeft - fBorderRight; }
    int32_t GetHeight() const { return fRawHeight - fBorderTop - fBorderBottom; }

    bool IsZoneDefined(int32_t index) const;
    // Bottom and right exclusive. Index -1 sets the borders; a zone the mask leaves undefined
    // is ignored.
    void SetZone(int32_t index, int32_t top, int32_t left, int32_t bottom, int32_t right);
    // The zone in current image coordinates (bottom and right exclusive); index 12 answers the
    // first defined of 12, 0, 1, 2, 3. Zones 10 and 11 are moved to the origin unless
    // `absolute`. Index -1 and undefined zones give the image area; the result says whether a
    // zone was found.
    bool GetZone(int32_t index, int32_t& top, int32_t& left, int32_t& bottom, int32_t& right,
                 bool absolute) const;
    CXRect GetZoneRect(int32_t index, bool absolute) const;
    // Rows x columns of a defined zone, else of the raw frame.
    int32_t GetZoneArea(int32_t index) const;
    int32_t GetPackedArea() const { return fPackedWidth * fPackedHeight; }
    double GetMMPerPixelX() const;
    double GetMMPerPixelY() const;

    void RestoreReadoutGeometry();
    void UsePackedGeometry();
    // Packs, in place, the samples from index `first` to `end` of a readout frame: only the rows
    // and columns of the ranges stay, closed up at the packed width. Answers the packed sample
    // position reached; once the frame's last kept row is behind, the record takes the packed
    // geometry.
    int32_t PackRows(uint16_t* samples, int64_t first, int64_t end);
    // Pack and unpack a one-bit-per-sample defect map of the readout frame in place, the same
    // way, with `wordsPerRow` 32-bit words per row in both forms; false when a row of the
    // readout frame does not fit that many words.
    bool PackBitMap(uint32_t* map, int32_t wordsPerRow) const;
    bool UnpackBitMap(uint32_t* map, int32_t wordsPerRow) const;
    // One rectangle per readout segment, row by row of segments, into `rects` when given;
    // answers the segment count. With `clip` the outer edges are held inside zone 13.
    int32_t GetSegmentRects(CXRect* rects, bool clip) const;
    // The overscan used as dark reference, halved by readout and sensor half (half flag bit 0:
    // the right half, bit 1: the lower half); the counts are those of the seam block.
    CXRect GetDarkReferenceRect(int32_t& columnCount, int32_t& rowCount, int32_t halfFlags) const;
    bool IsInImageArea(int64_t index) const;
    // Between the image area's border and zone 13; false without zone 13.
    bool IsInBorderRing(int32_t column, int32_t row) const;

    int32_t fBorderTop = 0;
    int32_t fBorderLeft = 0;
    int32_t fBorderBottom = 0;
    int32_t fBorderRight = 0;
    int32_t fRawWidth = 0;
    int32_t fRawHeight = 0;
    int32_t fRowOffset = 0;
    int32_t fPackedWidth = 0;
    int32_t fPackedHeight = 0;
    sRange fRowRanges[3];
    sRange fColumnRanges[3];
    int32_t fReadoutWidth = 0;
    int32_t fReadoutHeight = 0;
    int32_t fReadoutBorders[4] = {0, 0, 0, 0};   // top, left, bottom, right
    double fSensorWidthMM = 0;
    double fSensorHeightMM = 0;
    double fTypeCoefficients[2] = {0, 0};
    int32_t fReadoutMiddle = -1;
    int32_t fStitchRow = -1;
    int32_t fColumnCuts[4] = {0, 0, 0, 0};
    int32_t fRowCuts[4] = {0, 0, 0, 0};
    int32_t fColumnCutCount = 0;
    int32_t fRowCutCount = 0;
    sSeamBlock fSeamBlock;
    int32_t fTypeCounts[2] = {2, 2};
    int32_t fSplitColumn = 0;
    int32_t fStitchMode = 1;
    bool fIsTypeSetA = false;
    bool fSingleVerticalSeam = false;
    bool fVerticalAndHorizontalSeams = false;
    bool fIsType15 = false;
    uint32_t fZoneMask = 0;
    std::vector<sZone> fZones;                    // kZoneCount zones, or none

private:
    void SetBordersAndRanges(int32_t rawWidth, int32_t rawHeight, const CXRect& active);
    void SetTypeFlags(int32_t type);
    void SetPackedFromRanges();
    void SaveReadoutGeometry();
    void DefineZone(int32_t index, int32_t top, int32_t left, int32_t bottom, int32_t right);
    void SetMarginZones(const CXRect& active, int32_t rowGap, int32_t columnGap);
    void BuildFixedLayout(int32_t type);
    void BuildOlderLayout(int32_t type, int32_t sensorRows);
    void BuildType3Layout(const CXRect& active);
    void BuildGenericLayout(const CXRect& active);
    void DeriveSeamBlockFromZones();
    // The packed row of a readout row, or -1 when the row is dropped.
    int32_t PackedRow(int32_t row) const;
};
