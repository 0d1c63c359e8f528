/*
 * Carries a dust point through a keyed coder and back, and measures how far a rectangle must grow
 * to hold the surroundings of its points. The gain map is the only optional part: Encode writes it
 * on request, and Decode empties it through FreeGainMap before looking for a stored one.
 */
#include "UDustPoint.h"

#include "UGeometry.h"
#include "UKeyCoder.h"

#include <algorithm>
#include <cstring>

CDustPoint::CDustPoint() = default;

CDustPoint::CDustPoint(const CDustPoint& other) = default;

CDustPoint& CDustPoint::operator=(const CDustPoint& other) = default;

CDustPoint::~CDustPoint() = default;

int16_t CDustPoint::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutDouble("X", X);
    coder.PutDouble("Y", Y);
    coder.PutDouble("Radius", Radius);
    coder.PutDouble("Amount", Amount);
    coder.PutInt("Type", Type);
    if (fStoreGainMap && !GainMap.empty())
        coder.PutData("GainMap", GainMap.data(), uint64_t(GainMap.size()) * sizeof(float));
    return 0;
}

int16_t CDustPoint::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    // Without this, a coder that holds no "GainMap" would leave the previous factors beside the
    // newly read values.
    FreeGainMap();
    X = coder.GetDouble("X");
    Y = coder.GetDouble("Y");
    Radius = coder.GetDouble("Radius");
    Amount = coder.GetDouble("Amount");
    Type = coder.GetInt("Type");
    // The size comes from the stored block itself, so the allocation never exceeds what the
    // coder holds; a trailing part of a factor is dropped.
    uint64_t bytes = 0;
    // The call without a buffer only asks for the size; the second call below fetches the data.
    // Ten stored bytes, for example, give two factors.
    coder.GetData("GainMap", nullptr, bytes);
    if (bytes >= sizeof(float)) {
        std::vector<uint8_t> block(bytes);
        coder.GetData("GainMap", block.data(), bytes);
        GainMap.resize(bytes / sizeof(float));
        std::memcpy(GainMap.data(), block.data(), GainMap.size() * sizeof(float));
    }
    return 0;
}

void CDustPoint::FreeGainMap()
{
    GainMap.clear();
    // Clearing alone keeps the vector's capacity, so the memory is asked back separately.
    GainMap.shrink_to_fit();
    fGainMapPending = false;
}

std::vector<CDustPoint>& TransformDustPoints(std::vector<CDustPoint>& out, const CLensCorrectionBase*,
                                             const std::vector<CDustPoint>& points, const CXRect&, int32_t, int32_t,
                                             int32_t, int32_t, int32_t)
{
    out = points;
    return out;
}

CXRect& GetDustMargins(CXRect& margins, const std::vector<CDustPoint>& points, const CXRect& rect)
{
    // Starting from zero and only taking maxima keeps each margin from going negative, so points
    // well inside the rectangle, or an empty list, ask for no growth.
    margins = CXRect(0, 0, 0, 0);
    for (const CDustPoint& point : points) {
        const double a = point.Radius * double(1.2f);
        // With a radius of 20, a point 10 inside the left edge needs 24 - 10 = 14 more on that
        // side. The cast drops any fraction.
        const int32_t sides[4] = {int32_t(a - (point.X - rect.fLeft)), int32_t(a - (point.Y - rect.fTop)),
                                  int32_t(a - (rect.fRight - point.X)), int32_t(a - (rect.fBottom - point.Y))};
        margins.fLeft = std::max(margins.fLeft, sides[0]);
        margins.fTop = std::max(margins.fTop, sides[1]);
        margins.fRight = std::max(margins.fRight, sides[2]);
        margins.fBottom = std::max(margins.fBottom, sides[3]);
    }
    return margins;
}

int32_t ApplyDustGainMaps(const std::vector<CDustPoint>&, uint16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t)
{
    return 0;
}
