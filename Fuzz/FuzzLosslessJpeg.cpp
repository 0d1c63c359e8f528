// The lossless reader and writer. The first byte chooses: even, the rest is a stream, decoded into
// a frame of exactly the size its header claims in one call, in two calls and in blocks of any
// size; odd, the rest describes an image (width, height, components, selection, restart rows,
// samples) that must come back unchanged from the writer through the reader.
#include "FuzzSupport.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"

#include <random>

namespace {
constexpr int64_t kMaxSamples = int64_t(1) << 18;

void Decode(const uint8_t* bytes, size_t size, std::mt19937& random)
{
    CLosslessJpegReader probe;
    probe.SetInput(bytes, uint32_t(size));
    if (probe.Decode(nullptr, 2, -1) != 0)
        return;
    const int32_t x = probe.GetWidth(), y = probe.GetHeight(), nf = probe.GetComponents();
    const int64_t samples = int64_t(x) * y * nf;
    if (samples <= 0 || samples > kMaxSamples)
        return;
    // Outputs of exactly the frame: the sanitizer sees any write past them.
    auto check = [&](int32_t result) {
        if (result > samples) {
            std::fprintf(stderr, "decoded %d samples into a frame of %lld\n", result, static_cast<long long>(samples));
            std::abort();
        }
    };
    {
        std::vector<uint16_t> out(static_cast<size_t>(samples));
        CLosslessJpegReader reader;
        reader.SetInput(bytes, uint32_t(size));
        reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
        check(reader.Decode(out.data(), 1, -1));
    }
    {
        std::vector<uint16_t> out(static_cast<size_t>(samples));
        CLosslessJpegReader reader;
        reader.SetInput(bytes, uint32_t(size));
        reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
        const int32_t first = reader.Decode(out.data(), 1, 1 + int32_t(random() % uint32_t(y)));
        check(first);
        if (first > 0)
            check(reader.Decode(out.data(), 1, -1));
    }
    {
        std::vector<uint16_t> out(static_cast<size_t>(samples));
        CLosslessJpegReader reader;
        reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
        for (size_t at = 0; at < size;) {
            const size_t n = std::min<size_t>(1 + random() % 64, size - at);
            const std::vector<uint8_t> block(bytes + at, bytes + at + n);   // gone after the call
            at += n;
            check(reader.DecodeBuffer(out.data(), block.data(), uint32_t(n), at == size));
        }
    }
}

void RoundTrip(const uint8_t* bytes, size_t size)
{
    if (size < 5)
        return;
    static constexpr int32_t kSelections[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    int32_t x = 1 + bytes[0] % 64, nf = 1 + bytes[2] % 4;
    const int32_t y = 1 + bytes[1] % 32;
    const int32_t predictor = kSelections[bytes[3] % std::size(kSelections)];
    // The system's own selections code samples in pairs: rows the writer takes for them.
    if ((predictor == 8 || predictor == 10) && x * nf % 2 != 0)
        ++x;
    if (predictor == 11) {
        x += x % 2;
        nf += nf % 2;
    }
    const int32_t restart = bytes[4] % 4;
    std::vector<uint16_t> image(size_t(x) * y * nf);
    for (size_t i = 0; i < image.size(); ++i) {
        const size_t at = 5 + (2 * i) % std::max<size_t>(size - 5, 1);
        image[i] = uint16_t(bytes[std::min(at, size - 1)] | (at + 1 < size ? bytes[at + 1] << 8 : 0));
    }
    const std::vector<uint16_t> original = image;
    CLosslessJpegWriter writer(x, y, image.data(), predictor, nf);
    writer.SetRestartInterval(restart);
    std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
    const int32_t length = writer.Encode(stream.data(), int32_t(stream.size()));
    if (length <= 0) {
        std::fprintf(stderr, "the writer failed (%d) on a %dx%dx%d image, selection %d\n", length, x, y, nf, predictor);
        std::abort();
    }
    std::vector<uint16_t> decoded(image.size());
    CLosslessJpegReader reader;
    reader.SetInput(stream.data(), uint32_t(length));
    reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
    const int32_t result = reader.Decode(decoded.data(), 1, -1);
    if (decoded != original || image != original) {
        std::fprintf(stderr, "a %dx%dx%d image, selection %d, restart %d, did not come back (result %d)\n", x, y, nf,
                     predictor, restart, result);
        std::abort();
    }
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
    if (data[0] % 2 == 0)
        Decode(data + 1, size - 1, random);
    else
        RoundTrip(data + 1, size - 1);
    return 0;
}
