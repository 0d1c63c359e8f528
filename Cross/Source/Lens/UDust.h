#pragma once
// The surface-model dust remover: for every dust spot it estimates the clean image surface under
// the spot from the ring of pixels around it and multiplies the spot's square by the ratio of that
// surface to the observed luminance. It works on interleaved 16-bit RGB through a 33 x 33 grid and
// a weight map of eight points on a circle. Two variants: the radial-gain one (a gain in
// thousandths from a reduced copy of the square) and the surface-model one (median-filtered
// luminance, radial interpolation and the weight-map surface, a gain in eight-thousandths, with
// developer dumps of every stage in the dump folder).
//
// The development uses the gain-map remover instead; this one is kept buildable and tested.
//
// Grid geometry for a square of side n: a = n / 2; the inner circle has radius a / 1.2 and the
// ring lies between radius a / 1.2 and a, both around (a, a). Unless said otherwise every image
// handed to these operations is a CGenImage of three interleaved 16-bit channels; channel 1 is the
// middle one. Operations given images they cannot use (wrong kind, sizes that do not match) log
// one line and leave them alone; none reads or writes outside its images.
#include "UGeometry.h"

#include <cstdint>
#include <memory>
#include <vector>

class CDustPoint;
class CGenImage;
class CWeightMap;
struct sRawCrop;
template <class T>
class CTemplatePoint;

class CDust {
public:
    static constexpr int32_t kGridSize = 33;
    static constexpr int32_t kPointCount = 8;

    // A view of `buffer`: rect's width x height pixels of three 16-bit samples, rows without gaps.
    // The pixels stay the caller's.
    CDust(const CXRect& rect, uint16_t* buffer);
    CDust(const CDust&) = delete;
    CDust& operator=(const CDust&) = delete;
    virtual ~CDust();

    // The radial-gain variant for each point in list order. 0.
    int32_t RemoveDustRadial(const std::vector<CDustPoint>& points);
    // The surface-model variant for each point in list order. 0.
    int32_t RemoveDustPoints(const std::vector<CDustPoint>& points);
    void RemoveDustPoint(const CDustPoint& point);

    // The square a point works on, in buffer coordinates: side 2h around the truncated centre,
    // h = (int)(Radius x 1.2f) + 1. False when it is empty or does not lie wholly in the buffer.
    bool GetRegion(const CDustPoint& point, CXRect& region) const;
    // The side the radial variant reduces a square of `side` to: 17 for amount 0, else
    // (int)(side x (amount x 0.02333 + 0.01667)), 3 when that is below 4, at most 1024.
    static int32_t GetReducedSide(int32_t side, double amount);

    // Each point of the weight map gets the mean of channel 1 over the ring pixels where its
    // weight is the largest (the first point on ties); a point that gets none, not a number.
    void ComputeRingLevels(const CGenImage& grid);
    // The same over packed rows of width x 3 samples.
    void ComputeRingLevels(const uint16_t* pixels, int32_t width, int32_t height);
    // Inside the inner circle channel 1 = s / channel 0 x 1000 truncated (4000 from a ratio of 4
    // on, or when the ratio is not a number), s the weighted level; 1000 elsewhere.
    void ComputeRadialGain(CGenImage& grid) const;
    // Inside the inner circle (of radius 1.1 x a / 1.2 when wider) all three channels = the
    // weighted level truncated; other pixels unchanged.
    void FillSmoothSurface(CGenImage& grid, bool wider = false) const;

    int32_t GetPointCount() const { return fPointCount; }
    const CWeightMap& GetWeightMap() const { return *fWeightMap; }
    const CGenImage& GetImage() const { return *fImage; }

private:
    std::unique_ptr<CGenImage> CopyRegion(const CXRect& region) const;
    void ApplyGain(const CXRect& region, const CGenImage& gain, double unit);
    bool IsGrid(const CGenImage& grid, const char* caller) const;

    std::unique_ptr<CWeightMap> fWeightMap;
    int32_t fPointCount = kPointCount;
    CXPoint fOrigin;
    std::unique_ptr<CGenImage> fImage;
};

// A CDust over the crop's rectangle and the developed buffer, the surface-model variant over the
// crop's dust points. kErrFailed, nothing done, when the crop or the buffer is missing; else 0.
int32_t RemoveDustWithSurfaceModel(sRawCrop* crop, uint16_t* buffer);

// Resamples packed 16-bit RGB to the destination size through the two-stage line resampler (full
// range). Nothing happens for a missing buffer or a size below 1.
void ResampleRGB16(const uint16_t* source, uint16_t* destination, int32_t sourceWidth, int32_t sourceHeight,
                   int32_t destinationWidth, int32_t destinationHeight);
// Every pixel's three channels = Y = 0.298 R + 0.587 G + 0.144 B truncated, at most 65535.
void MakeLuminance(CGenImage& image);
// Channel 1 of first = min(65500, channel 1 of second / channel 1 of first x 8000) truncated; a
// ratio that is not a number (0 / 0) gives the neutral 8000. Both images of one size.
void ComputeGainRatio(CGenImage& first, const CGenImage& second);
// Channel 1 of the pixels well inside (beyond w / 2 - w / 2 / 1.2 from every edge, with their
// 5 x 5 neighbourhood in the image) becomes the median of channel 1 over that neighbourhood;
// channel 0 ends equal to channel 1 everywhere.
void RemoveDetail(CGenImage& image);
// Inside the circle of radius r = w / 2 / 1.2 + 1: all three channels = the blend of the ring mean
// (at the centre) and the 3 x 3 mean where the ray from the centre meets the circle (at r).
// Pixels beyond r are copied from the source. A source too small to have a ring is copied whole.
void InterpolateRadial(const CGenImage& source, CGenImage& destination);
// Inside the circle of radius b = w / 2 / 1.2: second = channel 1 of first within 0.1 b of the
// centre, blending linearly to channel 1 of second at b. Both images of one size.
void BlendRadial(const CGenImage& first, CGenImage& second);
// Mean of channel 1 over the ring of a square image (centre the ceiling of w / 2); not a number
// when the ring holds no pixel.
float RingMean(const CGenImage& image);
// Mean of channel 1 over the 3 x 3 pixels around (x, y); near an edge only those inside the image
// count, and a centre outside the image is moved to its nearest pixel.
float Mean3x3(const CGenImage& image, int32_t x, int32_t y);
// Inside the circle of radius w / 2 / 1.2 + 1 every pixel of the square spanned by the rows (or,
// vertical, the columns) that meet the circle gets the straight line through the 3 x 3 means at
// its row's (column's) two crossings; everything else is copied from the source.
void InterpolateLines(const CGenImage& source, CGenImage& destination, bool vertical);
// The same along the lines of slope -1 (flag clear) or 2 (flag set) through every pixel inside the
// circle.
void InterpolateDiagonalLines(const CGenImage& source, CGenImage& destination, bool slopeTwo);
// Crossings of the line through (x0, y0) with the slope (or vertical, x = x0) and the circle:
// lines steeper than 1 and vertical lines are solved turned by a quarter turn. results receives
// x1, y1, x2, y2; the count (0, 1 or 2) is answered.
int32_t IntersectLineCircle(double x0, double y0, double slope, bool vertical, double cx, double cy, double r,
                            double results[4]);
// Crossings of the line y = (x - x0) slope + y0 and the circle; all results 0 and count 0 when the
// discriminant is below -0.00001.
int32_t SolveLineCircle(double x0, double y0, double slope, double cx, double cy, double r, double results[4]);

// Turn an integer point by 0, 90, 180 or 270 degrees (the angle's remainder of 360) inside a box
// of W x H, or the image area of a sensor type; kErrFailed, the point unchanged, for any other
// angle.
int32_t RotatePointInBox(CXPoint& point, int32_t width, int32_t height, int32_t angle);
int32_t RotateSensorPoint(CXPoint& point, int32_t ccdType, int32_t angle);
// The same for a point of doubles, truncated to integers first.
int32_t RotateSensorPointDouble(CTemplatePoint<double>& point, int32_t ccdType, int32_t angle);

// Text dumps of channel c into the dump folder: "HorizontalLinesch%d.txt" (every third row of the
// middle 80 %, per column the mean of three rows, tab-separated), "HorizontalLine%dch%d.txt" and
// "VerticalLine%dch%d.txt" (one mean of three per line). False when nothing was written.
bool DumpHorizontalLines(const CGenImage& image, int32_t channel);
bool DumpHorizontalLine(const CGenImage& image, int32_t y, int32_t channel);
bool DumpVerticalLine(const CGenImage& image, int32_t x, int32_t channel);
