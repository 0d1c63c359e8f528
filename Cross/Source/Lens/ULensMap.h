#pragma once
// The displacement map of a lens behind a tilt/shift adapter: a coarse grid of nodes over the
// whole sensor (one node every 16 to 32 pixels, one extra node around it on each side), each
// with the displacements that correct red and blue (lateral chromatic aberration), distortion
// together with the adapter's tilt and shift (and a zoom that hides the empty border), and the
// fall-off term. Each sensor point uses the lens coefficients of the tilt it effectively sees:
// the lens is tilted about a hinge line through the point where its axis meets the sensor.
//
// Inside the computation sensor points are millimetres, x from the left edge, y upwards from the
// bottom edge; stored displacements are pixels of the image, y downwards. The source of an output
// point is the output point plus its displacement.
//
// One process-wide map serves as a cache: a new map whose inputs match it copies its cells.
#include "UGeometry.h"

#include <cstdint>
#include <memory>

class CLensInfo;
class CXMutex;

struct sLensMapCell {
    float fRed[2];
    float fDistortion[2];
    float fBlue[2];
    float fIllum;   // gain - 1, plus the test marks
};
static_assert(sizeof(sLensMapCell) == 28);

class CLensMapGeometry {
public:
    static constexpr int32_t kTiltRows = 21;
    static constexpr int32_t kTiltRowDoubles = 20;
    static constexpr int32_t kCurveSize = 4500;
    enum EMode : int32_t { kDistortionMode = 0, kColorMode = 1 };

    // Distortion mode writes the distortion pair only; colour mode the colour pairs and the
    // fall-off term. Displacements in mm, sensor orientation.
    void Displace(EMode mode, double x, double y, sLensMapCell& cell) const;
    // Marks for checking a map on a picture: two spots and the lines of whole effective tilt.
    static double MarkValue(double x, double y, double t, double f);

    double fFocal = 67.0;
    double fRotation = 0;
    double fTilt = 0;
    double fCentreX = 0;
    double fCentreY = 0;
    double fHingeSlope = 0;
    double fHingeIntercept = 0;
    double fSinTilt = 0;
    double fCosTilt = 1;
    float fIllumCurve[kCurveSize] = {};
    double fTiltCoefficients[kTiltRows][kTiltRowDoubles] = {};
    bool fAnyDebug = false;
    bool fMark = false;
    int32_t fRedScale = 0;
    int32_t fBlueScale = 0;
};

class CLensMap {
public:
    CLensMap();
    // Takes the lens's adapter state, tilt table and fall-off curve; pitch in metres. No cells yet.
    CLensMap(CLensInfo* lensInfo, int32_t sensorWidth, int32_t sensorHeight, uint16_t step, double pitch);
    CLensMap(const CLensMap&) = delete;
    CLensMap& operator=(const CLensMap&) = delete;
    ~CLensMap();

    CXRect GetGridRect() const;
    // Called on the cached map: recomputes it from `fresh` when their inputs differ, then gives
    // `fresh` a copy of the cells and bounds.
    void UpdateFrom(CLensMap& fresh);
    // Takes `other`'s inputs and computes when they differ from this map's.
    void Assign(const CLensMap& other);
    static bool NeedsRecompute(const CLensMap& cached, const CLensMap& fresh);
    void Compute();
    // Where the corrected image meets the four sensor edges (mm) and the zoom that fits it.
    void FitDistortionFrame(double& left, double& bottom, double& right, double& top, double& scale) const;
    // 0, 90, 180 or 270 degrees; anything else changes nothing.
    void Rotate(int32_t angle);
    // Extents of the distortion displacement (pixels) that a destination rectangle needs.
    void GetSourceBounds(CXRect& bounds, const CXRect& destination) const;
    // Extents of the distortion displacement over every node of a rectangle; (9999, 9999, -9999,
    // -9999) when no node lies in it.
    void GetAreaBounds(CXRect& bounds, const CXRect& rect) const;

    int32_t GetColumns() const { return GetGridRect().GetWidth(); }
    int32_t GetRows() const { return GetGridRect().GetHeight(); }
    const sLensMapCell* Cell(int32_t row, int32_t column) const { return &fCells[size_t(row) * GetColumns() + column]; }

    std::unique_ptr<sLensMapCell[]> fCells;
    int32_t fBorder = 1;
    std::unique_ptr<CLensMapGeometry> fGeometry;
    CXRect fDistortionBounds;
    CXRect fColorBounds;
    double fTiltCoefficients[CLensMapGeometry::kTiltRows][CLensMapGeometry::kTiltRowDoubles] = {};
    float fIllumCurve[CLensMapGeometry::kCurveSize] = {};
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    uint16_t fStep = 0;
    double fPitch = 0;   // mm
    bool fHasTiltShift = false;
    double fTilt = 0;
    double fShift = 0;
    double fRotation = 0;
    double fDistance = 100;
    bool fNoScale = false;

private:
    void TakeInputs(const CLensMap& other);
    void CopyCellsTo(CLensMap& other) const;
};

// The lock of the cached map, installed once before any job server runs; false, leaving the
// offered mutex to the caller, when one is installed already.
bool SetLensMapCacheMutex(CXMutex* mutex);
CXMutex* GetLensMapCacheMutex();
// The cached map, made empty on first use; call with the mutex held.
CLensMap* GetCachedLensMap();
// Deletes the cached map and its lock.
void FreeLensCorrectionCache();
// How many maps were computed in this process (for diagnostics).
int64_t GetLensMapComputations();
