#pragma once
// One dust spot on the sensor that the user wants removed: a circle with a centre, a radius, a
// strength and a kind, and optionally the gain map that the dust removal computed for it. The
// members are named after their keys. Copies own their own gain map. Dust points persist only
// in the keyed form; the stream form is the version byte alone.
// Stand-in: CDustPoint holds a spot's values and its keyed form, without its setters, regions or the dust operations, and TransformDustPoints hands the points back unchanged; replaced by the DustPoint family.
#include "UStreamable.h"

#include <cstdint>
#include <vector>

class CLensCorrectionBase;
class CXRect;

class CDustPoint : public CStreamable {
public:
    CDustPoint();
    CDustPoint(const CDustPoint& other);
    CDustPoint& operator=(const CDustPoint& other);
    ~CDustPoint() override;

    // "streamableVersion", "X", "Y", "Radius", "Amount", "Type" and, only when the point is to
    // store it and has one, "GainMap" (the factors as 4-byte floats in memory order).
    int16_t Encode(CKeyCoder& coder) const override;
    // Drops the gain map first; takes a stored "GainMap" whatever fStoreGainMap says.
    int16_t Decode(CKeyCoder& coder) override;

    // Drops the gain map and the request for one.
    void FreeGainMap();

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

// Fills `out` with the dust points carried into the frame of one development (the output
// rectangle of an image of that orientation, sensor type and size, through the lens mapping
// when one is given) and answers it. Today the points are handed back as they are.
std::vector<CDustPoint>& TransformDustPoints(std::vector<CDustPoint>& out, const CLensCorrectionBase* lens,
                                             const std::vector<CDustPoint>& points, const CXRect& rect,
                                             int32_t orientation, int32_t ccdType, int32_t shotCount, int32_t width,
                                             int32_t height);

// Stand-in until the dust operations land: how far `rect` must grow on each side (the four
// sides of `margins`) so that 1.2 radii around each point lie inside it.
CXRect& GetDustMargins(CXRect& margins, const std::vector<CDustPoint>& points, const CXRect& rect);
// Stand-in until the dust operations land: the points' stored gain maps applied to a preview of
// an image of full width x height; today it changes nothing. Answers 0.
int32_t ApplyDustGainMaps(const std::vector<CDustPoint>& points, uint16_t* rgb, int32_t previewWidth,
                          int32_t previewHeight, int32_t fullWidth, int32_t fullHeight, int32_t orientation,
                          int32_t ccdType);
