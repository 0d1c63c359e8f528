#pragma once
// A chroma correction grid of the kind the camera colour tables hold, built from two sets of
// patch colours: where the colours land (source) and where they should land (target). Each colour
// is placed in the luminance-normalised chroma plane (Cb/Y, Cr/Y); the patches' displacements are
// spread over a regular grid of nodes by local plane fits, then two hue sectors are turned, chroma
// is compressed, the neighbourhood of neutral is left alone and the grid is smoothed.
//
// Geometry: Cb/Y from -0.625 to 2.625 and Cr/Y from -1 to 1.75 in steps of 1/32, node (j, i) for
// Cb/Y = j / 32, j = -20 ... 84, and Cr/Y = i / 32, i = -32 ... 56; 105 x 89 = 9345 nodes, Cr outer
// and Cb inner, each a (Cb, Cr) pair of doubles in units of 1/32.
#include "UMatrix3x.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class CGenImage;

struct sChromaPoint {
    double dist = 0;   // scratch: the distance to the node being fitted
    double cb = 0;     // source position
    double cr = 0;
    double dcb = 0;    // target position minus source position
    double dcr = 0;
};

// A hue sector: trapezoids over the hue angle (degrees from the Cb axis towards Cr) and over the
// radius (Cb/Y units), a turn in degrees and a radial scale.
struct sHueSector {
    double hueStart, hueRiseEnd, hueFallStart, hueEnd;
    double radiusStart, radiusRiseEnd, radiusFallStart, radiusEnd;
    double rotation;
    double scale;
};

class CColorLUT {
public:
    static constexpr int32_t kCbFirst = -20, kCbLast = 84;
    static constexpr int32_t kCrFirst = -32, kCrLast = 56;
    static constexpr int32_t kCbNodes = kCbLast - kCbFirst + 1;   // 105
    static constexpr int32_t kCrNodes = kCrLast - kCrFirst + 1;   // 89
    static constexpr int32_t kNodeCount = kCbNodes * kCrNodes;     // 9345
    static const sHueSector kDefaultSector1;
    static const sHueSector kDefaultSector2;

    // Patch colours as CIE XYZ (D50), one patch per vector of each list.
    CColorLUT(const CMatrix3x& source, const CMatrix3x& target, int32_t variant);
    CColorLUT(const CColorLUT&) = delete;
    CColorLUT& operator=(const CColorLUT&) = delete;
    virtual ~CColorLUT();

    // The result grid's 2 x kNodeCount doubles, valid until the next build or destruction.
    const double* BuildStandardGrid();
    const double* BuildReproductionGrid();
    // Points and fit only, the neighbour count held to 2 ... 100.
    const double* BuildGrid(int32_t neighbours);

    // The steps, each usable on its own.
    void BuildPoints();
    // Fits every node from its n nearest patches (or all of them when there are fewer). A node
    // whose plane cannot be fitted (fewer than two patches, patches on one line) keeps its
    // identity value. Patches of equal distance keep their list order.
    void FitGrid(int32_t neighbours);
    void SetSectors(int32_t variant, bool reproduction);
    void TurnSector(const sHueSector& sector);
    void CompressChroma();
    void BlendNearNeutral(double inner, double outer);
    void SmoothGrid();
    void SmoothGrid(int32_t times);

    // The angle of (cb, cr) in 0 ... 2 pi; 0 for the origin.
    static double AngleOf(double cb, double cr);
    static double DegreesOf(double radians);
    static double RadiansOf(double degrees);
    // 0 outside (start, end), 1 on [riseEnd, fallStart], linear between.
    static double Trapezoid(double x, double start, double riseEnd, double fallStart, double end);
    static double AngleMembership(const sHueSector& sector, double degrees);
    static double RadiusMembership(const sHueSector& sector, double radius);
    // 0 below start, linear to 1 at end, 1 beyond.
    static double RadiusRamp(double radius, double start, double end);

    // Node (column, row) of the identity or the result grid, (Cb, Cr) in 1/32.
    const double* IdentityNode(int32_t column, int32_t row) const;
    const double* ResultNode(int32_t column, int32_t row) const;
    const std::vector<sChromaPoint>& GetPoints() const { return fPoints; }
    const sHueSector& GetSector1() const { return fSector1; }
    const sHueSector& GetSector2() const { return fSector2; }

    int32_t fVariant;
    std::vector<sChromaPoint> fPoints;
    std::pair<std::unique_ptr<CGenImage>, std::unique_ptr<CGenImage>> fWorkGrids;
    std::pair<std::unique_ptr<CGenImage>, std::unique_ptr<CGenImage>> fGrids;
    CMatrix3x fSourceColors;
    CMatrix3x fTargetColors;
    int32_t fNodeCount = kNodeCount;
    double fCbFrom = -0.625, fCbTo = 2.625;
    double fCrFrom = -1, fCrTo = 1.75;
    double fDivFactor = 32;
    sHueSector fSector1;
    sHueSector fSector2;

private:
    static double* Node(CGenImage& grid, int32_t column, int32_t row);
    static std::unique_ptr<CGenImage> NewGrid(bool identity);
};
