// The lossless reader over damaged copies of well-formed streams: seeded random mutations, for a
// bounded number of rounds and time. Every way a caller decodes is tried, against the frame the
// caller expects and against whatever frame the damaged header claims, into outputs of exactly
// that frame: under the sanitizers any write past them fails the test. A failing round is
// reproduced from its seed and round number.
#include "MutationBudget.h"
#include "LogCapture.h"
#include "LosslessTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace {
constexpr uint32_t kSeed = 7021;
constexpr int kRounds = 20000;
constexpr double kSeconds = 1.0;

struct sCorpusStream {
    std::vector<uint8_t> fBytes;
    int32_t fX, fY, fNf;
};

std::vector<sCorpusStream> Corpus()
{
    struct sCase {
        int32_t fPredictor, fX, fY, fNf, fRestart;
        eImage fImage;
    };
    const sCase cases[] = {
        {8, 10, 7, 1, 0, eImage::kGradient}, {8, 6, 9, 1, 2, eImage::kRandom},  {9, 11, 5, 1, 0, eImage::kRandom},
        {10, 6, 6, 1, 3, eImage::kGradient}, {10, 4, 5, 3, 0, eImage::kRandom}, {11, 4, 4, 4, 2, eImage::kGradient},
        {1, 5, 6, 2, 2, eImage::kRandom},    {6, 7, 5, 1, 0, eImage::kGradient}, {7, 3, 4, 3, 1, eImage::kRandom},
        // Rows longer than the blocks they arrive in.
        {8, 200, 6, 1, 2, eImage::kRandom},  {10, 64, 5, 2, 0, eImage::kGradient}, {6, 90, 4, 1, 1, eImage::kRandom},
    };
    std::vector<sCorpusStream> corpus;
    for (const sCase& c : cases) {
        const std::vector<uint16_t> image = MakeImage(c.fImage, c.fX, c.fY, c.fNf, uint32_t(c.fPredictor));
        corpus.push_back({EncodeImage(image, c.fX, c.fY, c.fPredictor, c.fNf, c.fRestart), c.fX, c.fY, c.fNf});
    }
    return corpus;
}

// Most damage lands in the header, where every byte decides how the rest is read.
void Mutate(std::vector<uint8_t>& bytes, std::mt19937& random)
{
    const uint16_t interesting[] = {0, 1, 2, 3, 0x7F, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0xFFD9, 0xFFD0, 0xFFC4, 0xFFDA};
    const int changes = 1 + int(random() % 3);
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
        const size_t span = random() % 2 ? std::min<size_t>(bytes.size(), 64) : bytes.size();
        const size_t at = random() % span;
        switch (random() % 6) {
        case 0:
            bytes[at] ^= uint8_t(1u << (random() % 8));
            break;
        case 1:
            bytes[at] = uint8_t(random());
            break;
        case 2: {   // a 16-bit header value: a length, a size, a marker
            const uint16_t value = interesting[random() % std::size(interesting)];
            bytes[at] = uint8_t(value >> 8);
            if (at + 1 < bytes.size())
                bytes[at + 1] = uint8_t(value);
            break;
        }
        case 3:
            bytes.resize(random() % bytes.size());
            break;
        case 4:
            bytes.erase(bytes.begin() + long(at), bytes.begin() + long(std::min(bytes.size(), at + 1 + random() % 8)));
            break;
        default:
            bytes.insert(bytes.begin() + long(at), {0xFF, uint8_t(0xC0 + random() % 0x40)});
            break;
        }
    }
}

// Samples of exactly the frame, so that a write past it lands outside the vector.
bool CheckResult(int32_t result, size_t samples)
{
    return result <= int32_t(samples);
}

void DecodeEveryWay(const std::vector<uint8_t>& bytes, int32_t x, int32_t y, int32_t nf, std::mt19937& random)
{
    const size_t samples = size_t(x) * y * nf;
    {   // In one call.
        std::vector<uint16_t> out(samples);
        CLosslessJpegReader reader;
        reader.SetInput(bytes.data(), uint32_t(bytes.size()));
        reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
        ASSERT_TRUE(CheckResult(reader.Decode(out.data(), 1, -1), samples));
        ASSERT_LE(reader.GetAvailableBytes(), int32_t(samples));
    }
    {   // Some rows, then the rest.
        std::vector<uint16_t> out(samples);
        CLosslessJpegReader reader;
        reader.SetInput(bytes.data(), uint32_t(bytes.size()));
        reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
        const int32_t first = reader.Decode(out.data(), 1, 1 + int32_t(random() % uint32_t(y)));
        ASSERT_TRUE(CheckResult(first, samples));
        if (first > 0) {
            ASSERT_TRUE(CheckResult(reader.Decode(out.data(), 1, -1), samples));
        }
    }
    {   // In blocks of any size, as a transfer delivers them.
        std::vector<uint16_t> out(samples);
        CLosslessJpegReader reader;
        reader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, uint8_t(nf));
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min<size_t>(1 + random() % 40, bytes.size() - at);
            const std::vector<uint8_t> block(bytes.begin() + long(at), bytes.begin() + long(at + n));   // dropped after the call
            at += n;
            ASSERT_TRUE(CheckResult(reader.DecodeBuffer(out.data(), block.data(), uint32_t(n), at == bytes.size()), samples));
        }
    }
}

// A caller that sizes its output from the header itself.
void DecodeAsTheHeaderSays(const std::vector<uint8_t>& bytes, std::mt19937& random)
{
    CLosslessJpegReader probe;
    probe.SetInput(bytes.data(), uint32_t(bytes.size()));
    if (probe.Decode(nullptr, 2, -1) != 0)
        return;
    const int32_t x = probe.GetWidth(), y = probe.GetHeight(), nf = probe.GetComponents();
    if (int64_t(x) * y * nf > (1 << 18))
        return;
    DecodeEveryWay(bytes, x, y, nf, random);
}
}   // namespace

TEST(LosslessMutation, DamagedCopiesDecodeWithinTheirFrame)
{
    const std::vector<sCorpusStream> corpus = Corpus();
    for (const sCorpusStream& stream : corpus)
        ASSERT_FALSE(stream.fBytes.empty());
    const sMutationBudget budget = MutationBudget(kSeed, kRounds, kSeconds);
    const auto start = std::chrono::steady_clock::now();
    int round = 0;
    for (; budget.Allows(round, start); ++round) {
        std::mt19937 random(budget.fSeed + uint32_t(round));
        const sCorpusStream& original = corpus[size_t(round) % corpus.size()];
        std::vector<uint8_t> bytes = original.fBytes;
        Mutate(bytes, random);
        SCOPED_TRACE(testing::Message() << "seed " << budget.fSeed << ", round " << round);
        DecodeEveryWay(bytes, original.fX, original.fY, original.fNf, random);
        DecodeAsTheHeaderSays(bytes, random);
        if (testing::Test::HasFatalFailure())
            break;
        TakeLogEntries();   // keep the log list small; what was logged is not under test here
    }
    std::printf("%d rounds\n", round);
    EXPECT_GT(round, 100);
}
