// The streaming lossless reader, fed by a source that hands out blocks of random sizes and asked
// for portions of random sizes into destinations of exactly that size, and the procedural
// decoder over the same bytes into a destination of exactly the frame. The frame expected is the
// one the first frame header in the bytes claims (at most 2^18 samples).
#include "FuzzSupport.h"
#include "ULosslessHuffEncode.h"
#include "ULosslessReader.h"

#include <cstring>
#include <random>
#include <vector>

namespace {
constexpr int64_t kMaxSamples = int64_t(1) << 18;

class CFuzzSource : public CLosslessReader {
public:
    CFuzzSource(const uint8_t* bytes, size_t size, std::mt19937& random) : fBytes(bytes), fSize(size), fRandom(random) {}
    int32_t ReadData(uint8_t* buffer, int32_t count) override
    {
        const size_t n = std::min({fSize - fPosition, size_t(count), size_t(1 + fRandom() % 700)});
        std::memcpy(buffer, fBytes + fPosition, n);
        fPosition += n;
        return int32_t(n);
    }

private:
    const uint8_t* fBytes;
    size_t fSize;
    size_t fPosition = 0;
    std::mt19937& fRandom;
};

const uint8_t* gBytes = nullptr;
size_t gSize = 0, gPosition = 0;

int32_t ReadFuzzBytes(uint8_t* buffer, int32_t length, int32_t* status)
{
    const size_t n = std::min(gSize - gPosition, size_t(length));
    std::memcpy(buffer, gBytes + gPosition, n);
    gPosition += n;
    return int32_t(n);
}
}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const FuzzSupport::CRun run(data, size);
    std::mt19937 random(static_cast<uint32_t>(size));
    int32_t x = 1, y = 1, nf = 1, p = 16;
    for (size_t i = 0; i + 9 < size; ++i)
        if (data[i] == 0xFF && (data[i + 1] == 0xC0 || data[i + 1] == 0xC1 || data[i + 1] == 0xC3)) {
            p = data[i + 4];
            y = data[i + 5] << 8 | data[i + 6];
            x = data[i + 7] << 8 | data[i + 8];
            nf = data[i + 9];
            break;
        }
    const int64_t samples = int64_t(x) * y * nf;
    if (samples <= 0 || samples > kMaxSamples)
        return 0;
    {
        CFuzzSource reader(data, size, random);
        reader.SetExpectedFrame(uint16_t(x), uint16_t(y), uint8_t(p), uint8_t(nf));
        for (int64_t done = 0; done < samples;) {
            const int64_t limit = std::min<int64_t>(1 + random() % uint32_t(3 * x * nf), samples - done);
            std::vector<uint16_t> portion(static_cast<size_t>(limit));
            const int32_t result = reader.Decode(portion.data(), int32_t(limit));
            if (result != 0 && reader.GetRowsHandedOut() == 0)
                break;
            done += limit;
        }
    }
    {
        CLosslessHuffEncodeLock lock;
        gBytes = data;
        gSize = size;
        gPosition = 0;
        SetLosslessJpegCallbacks(ReadFuzzBytes, nullptr);
        std::vector<uint16_t> frame(static_cast<size_t>(samples));
        DecodeLosslessJpeg(frame.data(), samples);
    }
    return 0;
}
