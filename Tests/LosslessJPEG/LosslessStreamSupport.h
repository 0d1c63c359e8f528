#pragma once
// Decoding with the streaming reader in portions, from sources that hand out their bytes in
// blocks of any size.
#include "LosslessTestSupport.h"
#include "ULosslessReader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

// Hands out the bytes of a stream in blocks of random sizes (1 to 9000 bytes).
class CRandomBlockSource : public CLosslessReader {
public:
    CRandomBlockSource(const std::vector<uint8_t>& bytes, uint32_t seed) : fBytes(bytes), fRandom(seed) {}
    int32_t ReadData(uint8_t* buffer, int32_t count) override
    {
        const size_t left = fBytes.size() - fPosition;
        const size_t n = std::min({left, size_t(count), size_t(1 + fRandom() % 9000)});
        std::memcpy(buffer, fBytes.data() + fPosition, n);
        fPosition += n;
        return int32_t(n);
    }

private:
    const std::vector<uint8_t>& fBytes;
    size_t fPosition = 0;
    std::mt19937 fRandom;
};

struct sStreamDecoded {
    int32_t fResult = 0;                 // 0, or the first failing call's result
    int32_t fLaterResult = 0;            // one more call after the last
    bool fBadCode = false;
    std::vector<uint16_t> fSamples;
};

// Calls Decode with the limits `limitFor` gives (from the samples written so far; 0: all the
// rest) until every sample is out or a call fails.
inline sStreamDecoded DecodeWith(CLosslessReader& reader, int32_t x, int32_t y, int32_t nf,
                                 const std::function<int64_t(int64_t)>& limitFor)
{
    sStreamDecoded d;
    const int64_t total = int64_t(x) * y * nf;
    d.fSamples.assign(size_t(total), 0);
    reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
    for (int64_t written = 0; written < total;) {
        const int64_t limit = limitFor(written);
        const int64_t take = limit == 0 ? total - written : std::min(limit, total - written);
        const int32_t result = reader.Decode(d.fSamples.data() + written, int32_t(take));
        if (result != 0) {
            d.fResult = result;
            break;
        }
        written += take;
    }
    std::vector<uint16_t> scratch(size_t(total) + 1);
    d.fLaterResult = reader.Decode(scratch.data(), 0);
    d.fBadCode = reader.HadBadCode();
    return d;
}

// Random blocks from the source; random limits up to three rows when `limit` is -1.
inline sStreamDecoded DecodeWithRandomBlocks(const std::vector<uint8_t>& stream, int32_t x, int32_t y, int32_t nf,
                                             uint32_t seed, int32_t limit = -1)
{
    CRandomBlockSource source(stream, seed);
    std::mt19937 random(seed + 1);
    const int64_t rowSamples = int64_t(x) * nf;
    return DecodeWith(source, x, y, nf, [&](int64_t) -> int64_t {
        return limit >= 0 ? limit : int64_t(1 + random() % uint32_t(3 * rowSamples));
    });
}
