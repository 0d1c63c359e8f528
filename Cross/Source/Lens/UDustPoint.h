#pragma once
// One dust spot on the sensor that the user wants removed: a circle with a centre, a radius, a
// strength and a kind, and optionally the gain map that the dust removal computed for it. The
// members are named after their keys. Copies own their own gain map. Dust points persist only
// in the keyed form; the stream form is the version byte alone.
//
// Beside the class: bringing a dust list into the frame of one development (TransformDustPoints,
// GetDustMargins) and applying stored gain maps to a downscaled preview (ApplyDustGainMaps).
#include "UStreamable.h"

#include <cstdint>
#include <vector>

class CLensCorrectionBase;
class CXRect;

class CDustPoint : public CStreamable {
public:
    CDustPoint();
    CDustPoint(int32_t type, double x, double y, double radius, double amount);
    CDustPoint(const CDustPoint& other);
    CDustPoint& operator=(const CDustPoint& other);
    ~CDustPoint() override;

    // "streamableVersion", "X", "Y", "Radius", "Amount", "Type" and, only when the point is to
    // store it and has one, "GainMap" (the factors as 4-byte floats in memory order).
    int16_t Encode(CKeyCoder& coder) const override;
    // Drops the gain map first. A stored "GainMap" is taken whatever fStoreGainMap says, but only
    // when it holds whole factors that make a square of at most kMaxGainMapSide per side;
    // anything else leaves the point without a map.
    int16_t Decode(CKeyCoder& coder) override;

    // The factors (null when there are none) and their count.
    const float* GetGainMap(uint32_t& count) const;
    // Replaces the map by a copy of `count` factors (none when factors is null or count 0) and
    // clears the pending request.
    void SetGainMap(const float* factors, uint32_t count);
    // Drops the gain map and the request for one.
    void FreeGainMap();

    // Each setter does nothing when the value is unchanged; otherwise it stores the value and
    // drops the gain map as FreeGainMap does.
    void SetPosition(double x, double y);
    void SetRadius(double radius);
    void SetAmount(double amount);

    // Side of the square region the gain map is computed from: 2 ceil(Radius) + 20.
    int32_t GetGainMapRegionSize() const;
    // That region around the truncated centre.
    CXRect GetBoundingRect() const;
    // True when this point's region meets the other's radius square (a point of radius 0 has an
    // empty one and overlaps nothing).
    bool Overlaps(const CDustPoint& other) const;

    static constexpr uint32_t kMaxGainMapSide = 4096;

    double X = 0;
    double Y = 0;
    double Radius = 0;
    double Amount = 0;
    int32_t Type = 0;
    // Gain factors of a square around the centre, row by row; empty when none was computed.
    std::vector<float> GainMap;
    bool fStoreGainMap = false;
    bool fGainMapPending = false;
};

// Fills `out` with the dust points of one development and answers it: each point is turned
// into the frame of an image of that orientation, CCD type and size; it is kept (turned, without
// gain map) when its position, through the lens correction when `lens` has lens data, lies in
// `rect` grown by (int)(Radius + 1) on every side. The shot count is not used.
std::vector<CDustPoint>& TransformDustPoints(std::vector<CDustPoint>& out, const CLensCorrectionBase* lens,
                                             const std::vector<CDustPoint>& points, const CXRect& rect,
                                             int32_t orientation, int32_t ccdType, int32_t shotCount, int32_t width,
                                             int32_t height);
// Sets `out` to how far `rect` must grow on each side (its four edges hold the margins, 0 or
// more) so that 1.2 radii around every point lie inside it, and answers it.
CXRect& GetDustMargins(CXRect& out, const std::vector<CDustPoint>& points, const CXRect& rect);
// Applies the stored gain map of every point to a preview of 16-bit RGB pixels that is a
// downscaled image of a full capture of fullWidth x fullHeight; a point without a map is
// reported on the standard error stream and skipped. Answers 0.
int32_t ApplyDustGainMaps(const std::vector<CDustPoint>& points, uint16_t* preview, int32_t previewWidth,
                          int32_t previewHeight, int32_t fullWidth, int32_t fullHeight, int32_t orientation,
                          int32_t ccdType);
// One point of that; a map that is not a square of whole factors is skipped.
void ApplyDustGainMap(const CDustPoint& point, uint16_t* preview, int32_t previewWidth, int32_t previewHeight,
                      int32_t fullWidth, int32_t fullHeight, int32_t orientation, int32_t ccdType);
