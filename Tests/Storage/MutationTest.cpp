// The directory reader over damaged copies of well-formed files: seeded random mutations, for
// a bounded number of rounds and time. Run under the sanitizers, any overrun, wrap or runaway
// recursion fails the test; a failing round is reproduced from its seed and round number.
// Damaged files are also updated in place, as a document updates a tag of a file it read.
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "MutationBudget.h"
#include "TiffExercise.h"
#include "TiffFixtures.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace {
constexpr uint32_t kSeed = 20240513;
constexpr int kRounds = 6000;
constexpr double kSeconds = 1.5;

std::vector<std::vector<uint8_t>> Corpus()
{
    std::vector<std::vector<uint8_t>> corpus;
    {   // An image with EXIF, maker note, GPS and a second image chained after it.
        CTiffBytes f(false);
        const uint32_t note = f.AddIFD({Short(kCompressionMaker, {1}), Ascii(kSerialNumberMaker, "QM-1234"),
                                        Entry(kColorMatrixMaker, eTiffSRational, {0xFFFFFFFF, 3, 5, 7})});
        const uint32_t exif = f.AddIFD({Rational(kExposureTime, {1, 60}), Ascii(kDateTimeOriginal, "2024:01:02 03:04:05"),
                                        Lying(Entry(kMakerNote, eTiffUndefined), f.Size() - note, note)});
        const uint32_t gps = f.AddIFD({Entry(kGPSVersionID, eTiffByte, {2, 3, 0, 0}), Rational(kGPSLatitude, {48, 1, 8, 1, 15, 1})});
        const uint32_t second = AddRgb(f, 3, 2, 16, 1);
        const uint32_t first = AddRgb(f, 5, 4, 8, 2, {Long(kExifIFDOffset, {exif}), Long(kTagGPS, {gps}), Ascii(kMake, "Quellmarin")});
        f.SetFirstIFD(first);
        f.SetNextIFD(first, second);
        corpus.push_back(f.Bytes());
    }
    {   // Big-endian, with two SubIFDs, the first one followed by a chained IFD.
        CTiffBytes f(true);
        const uint32_t a = AddRgb(f, 4, 3, 16, 3);
        const uint32_t b = AddRgb(f, 2, 2, 8, 1);
        f.SetNextIFD(a, AddRgb(f, 1, 1, 8, 1));
        f.SetFirstIFD(AddRgb(f, 6, 5, 8, 5, {Long(kTESubIFD, {a, b})}));
        corpus.push_back(f.Bytes());
    }
    {   // Tiles, and values of every type.
        CTiffBytes f(false);
        const uint32_t tile = f.AppendData(std::vector<uint8_t>(16 * 16 * 3, 9));
        f.AddIFD({Long(kImageWidth, {16}), Long(kImageLength, {16}), Short(kBitsPerSample, {8, 8, 8}), Short(kPhotometric, {2}),
                  Short(kSamplesPerPixel, {3}), Short(kTileWidth, {16}), Short(kTileLength, {16}), Long(kTileOffsets, {tile}),
                  Long(kTileByteCounts, {16 * 16 * 3}), Reals(60001, eTiffDouble, {1.5, -2.25}), Reals(60002, eTiffFloat, {0.5, 8}),
                  Entry(60003, eTiffSShort, {1, 0x8000, 3}), Entry(60004, eTiffSLong, {0x80000000, 2}),
                  Entry(60005, eTiffUndefined, std::vector<uint32_t>(9, 0x5A))});
        corpus.push_back(f.Bytes());
    }
    return corpus;
}

// The values worth planting: the edges of the types and of this file.
uint32_t Interesting(std::mt19937& random, uint32_t size)
{
    const uint32_t values[] = {0, 1, 2, 8, 0x7F, 0xFF, 0x100, 3000, 3001, 0x7FFF, 0xFFFF, 0x10000,
                               0x3FFFFFFF, 0x40000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, size, size - 1, size - 4};
    return values[random() % std::size(values)];
}

void Mutate(std::vector<uint8_t>& bytes, std::mt19937& random)
{
    const int changes = 1 + int(random() % 4);
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
        const size_t at = random() % bytes.size();
        switch (random() % 6) {
        case 0:
            bytes[at] ^= uint8_t(1u << (random() % 8));
            break;
        case 1:
            bytes[at] = uint8_t(random());
            break;
        case 2:
        case 3: {   // a 16- or 32-bit value in either byte order, where an entry field may sit
            const uint32_t value = Interesting(random, uint32_t(bytes.size()));
            const int width = random() % 2 ? 4 : 2;
            const bool big = random() % 2;
            for (int b = 0; b < width && at + size_t(b) < bytes.size(); ++b)
                bytes[at + size_t(b)] = uint8_t(value >> (8 * (big ? width - 1 - b : b)));
            break;
        }
        case 4:
            bytes.resize(at);
            break;
        default: {   // repeat a piece somewhere else
            const size_t length = std::min<size_t>(random() % 24, bytes.size() - at);
            const std::vector<uint8_t> piece(bytes.begin() + long(at), bytes.begin() + long(at + length));
            const size_t to = random() % bytes.size();
            for (size_t b = 0; b < piece.size() && to + b < bytes.size(); ++b)
                bytes[to + b] = piece[b];
            break;
        }
        }
    }
}

}   // namespace

TEST(ImageFileDirectoryMutation, DamagedCopiesReadWithoutFaults)
{
    const std::vector<std::vector<uint8_t>> corpus = Corpus();
    const sMutationBudget budget = MutationBudget(kSeed, kRounds, kSeconds);
    const auto start = std::chrono::steady_clock::now();
    int round = 0;
    for (; budget.Allows(round, start); ++round) {
        std::mt19937 random(budget.fSeed + uint32_t(round));
        std::vector<uint8_t> bytes = corpus[size_t(round) % corpus.size()];
        Mutate(bytes, random);
        SCOPED_TRACE(testing::Message() << "seed " << budget.fSeed << ", round " << round);
        for (bool lenient : {false, true}) {
            auto stream = StreamOver(bytes);
            CImageFileDirectory tree(stream.get(), true, lenient);
            Exercise(tree, lenient && round % 4 == 1);
        }
        if (round % 4 == 3)
            Rewrite(bytes, round % 8 == 7, random);
        TakeLogEntries();   // keep the log list small; what was logged is not under test here
    }
    std::printf("%d rounds\n", round);
    EXPECT_GT(round, 100);
}
