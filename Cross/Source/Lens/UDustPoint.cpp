#include "UDustPoint.h"

#include "UKeyCoder.h"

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
    FreeGainMap();
    X = coder.GetDouble("X");
    Y = coder.GetDouble("Y");
    Radius = coder.GetDouble("Radius");
    Amount = coder.GetDouble("Amount");
    Type = coder.GetInt("Type");
    // The size comes from the stored block itself, so the allocation never exceeds what the
    // coder holds; a trailing part of a factor is dropped.
    uint64_t bytes = 0;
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
    GainMap.shrink_to_fit();
    fGainMapPending = false;
}

void CDustPoint::SetGainMap(const float* factors, uint32_t count)
{
    FreeGainMap();
    if (factors && count != 0)
        GainMap.assign(factors, factors + count);
}

std::vector<CDustPoint>& TransformDustPoints(std::vector<CDustPoint>& out, const CLensCorrectionBase*,
                                             const std::vector<CDustPoint>& points, const CXRect&, int32_t, int32_t,
                                             int32_t, int32_t, int32_t)
{
    out = points;
    return out;
}
