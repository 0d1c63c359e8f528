// Repair of damaged selection-8 rows (debug key "CorrectLossLessImage"): frames with dark margin
// columns at both ends and a smooth scene between them, encoded by the writer, with one bit of
// one row's data flipped.
#include "MutationBudget.h"
#include "LosslessTestSupport.h"
#include "UDebugManager.h"
#include "UProgress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>

namespace {
constexpr const char* kKey = "CorrectLossLessImage";
constexpr int32_t kX = 400, kY = 48;
// The damaged row: the row two below it is 7 modulo 16, where the reader asks its progress
// object about a cancel before decoding it.
constexpr int32_t kRow = 37;
constexpr int32_t kNoise = 256;             // the scene's noise, in levels

class cRepairKey {
public:
    explicit cRepairKey(bool on)
    {
        std::string key = kKey;
        if (on)
            gDebugManager->SetKey(key, false, 1);
        else
            gDebugManager->RemoveKey(key, false);
    }
    ~cRepairKey()
    {
        std::string key = kKey;
        gDebugManager->RemoveKey(key, false);
    }
};

// Dark margins of `left` and `right` columns (mean level about 170) around a smooth scene whose
// even and odd columns differ, as a colour mosaic's do.
std::vector<uint16_t> MarginFrame(int32_t left, int32_t right, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> image(size_t(kX) * kY);
    for (int32_t r = 0; r < kY; ++r) {
        for (int32_t c = 0; c < kX; ++c) {
            double value;
            if (c < left || c >= kX - right)
                value = 150 + double(random() % 40);
            else
                value = 3000 + 700 * std::sin(c / 41.0) + 500 * std::cos(r / 23.0) + (c & 1) * 250
                        + double(random() % kNoise);
            image[size_t(r) * kX + c] = uint16_t(value);
        }
    }
    return image;
}

// The samples, or nothing when the decode does not end with every row.
std::vector<uint16_t> Decode(const std::vector<uint8_t>& stream)
{
    std::vector<uint16_t> out(size_t(kX) * kY, 0);
    CLosslessJpegReader reader;
    reader.SetInput(stream.data(), uint32_t(stream.size()));
    reader.SetExpectedFrame(kX, kY, 16, 1);
    if (reader.Decode(out.data(), 1, -1) != kX * kY)
        out.clear();
    return out;
}

bool RowEqual(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int32_t row)
{
    return std::equal(a.begin() + row * kX, a.begin() + (row + 1) * kX, b.begin() + row * kX);
}

// Rows that differ from the original, but the one given.
int32_t OtherRowsDiffering(const std::vector<uint16_t>& decoded, const std::vector<uint16_t>& original, int32_t row)
{
    int32_t differing = 0;
    for (int32_t r = 0; r < kY; ++r)
        differing += r != row && !RowEqual(decoded, original, r);
    return differing;
}

// A flipped bit of the damaged row's data that the reader without repair survives: every other
// row decodes exactly, the damaged row differs from somewhere in the scene on, and its right
// margin turns bright. The flip that wrecks the rest of the image is no case for the repair.
struct sDamage {
    std::vector<uint8_t> fStream;
    int32_t fFirstWrong = 0;
};

std::optional<sDamage> Damage(const std::vector<uint8_t>& stream, const std::vector<uint16_t>& original, int32_t left,
                              int32_t right)
{
    const size_t header = OwnHeader(kX, kY, 1, 8).size();
    const size_t data = stream.size() - header - 2;
    // The bytes of the part of the row where the damage may begin, as far as the row's share
    // of the data tells.
    const size_t row = header + data * size_t(kRow) / size_t(kY), rowBytes = data / size_t(kY);
    const size_t begin = row + rowBytes * size_t(left + 20) / kX, end = row + rowBytes * size_t(kX - right - 120) / kX;
    for (size_t at = begin; at < end; ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> damaged = stream;
            damaged[at] ^= uint8_t(1u << bit);
            const std::vector<uint16_t> decoded = Decode(damaged);
            if (decoded.empty() || OtherRowsDiffering(decoded, original, kRow) != 0 || RowEqual(decoded, original, kRow))
                continue;
            int32_t first = 0;
            while (decoded[size_t(kRow) * kX + first] == original[size_t(kRow) * kX + first])
                ++first;
            int32_t bright = 0;
            for (int32_t c = kX - right; c < kX; ++c)
                bright += decoded[size_t(kRow) * kX + c] > 400;
            // From the flip to the end of the row, one of every two neighbours is far off.
            bool wrecked = true;
            for (int32_t c = first; c + 1 < kX && wrecked; ++c) {
                const int32_t at = kRow * kX + c;
                wrecked = std::abs(decoded[size_t(at)] - original[size_t(at)]) > 3000
                          || std::abs(decoded[size_t(at) + 1] - original[size_t(at) + 1]) > 3000;
            }
            if (first >= left + 20 && first < kX - right - 120 && bright >= 2 && wrecked)
                return sDamage{damaged, first};
        }
    }
    return std::nullopt;
}

// Notes row kRow as it stands when the reader asks about a cancel before row kRow + 2.
class cRowWatch : public CProgress {
public:
    explicit cRowWatch(const std::vector<uint16_t>* out) : fOut(out) {}
    bool IsCancelled() override
    {
        if (fOut && fOut->size() > 0 && fCalls++ == 2)        // rows 7, 23, then 39 = kRow + 2
            fRow.assign(fOut->begin() + kRow * kX, fOut->begin() + (kRow + 1) * kX);
        return false;
    }
    const std::vector<uint16_t>* fOut;
    int32_t fCalls = 0;
    std::vector<uint16_t> fRow;
};
}   // namespace

// Without the key the reader decodes every stream as it always did; with it, a damaged row of a
// frame with margins of 11 to 99 columns loses only a few samples, which two rows later are
// filled from their neighbours; the rows below decode exactly.
TEST(LosslessRepair, RepairsDamagedRowWithinItsMargins)
{
    struct sCase {
        int32_t fLeft, fRight;
        uint32_t fSeed;
    };
    const sCase cases[] = {{11, 11, 1}, {12, 40, 2}, {37, 64, 3}, {64, 23, 4}, {96, 40, 5}, {30, 96, 6}};
    for (const sCase& c : cases) {
        SCOPED_TRACE("margins " + std::to_string(c.fLeft) + " and " + std::to_string(c.fRight));
        // A scene of the seed, or of a later one, whose row takes a flip of the kind wanted.
        std::vector<uint16_t> original;
        std::vector<uint8_t> stream;
        std::optional<sDamage> damage;
        for (uint32_t seed = c.fSeed; seed < c.fSeed + 40 && !damage; seed += 10) {
            original = MarginFrame(c.fLeft, c.fRight, seed);
            stream = EncodeImage(original, kX, kY, 8, 1);
            damage = Damage(stream, original, c.fLeft, c.fRight);
        }
        ASSERT_TRUE(damage.has_value());

        std::vector<uint16_t> plain, repaired;
        {
            cRepairKey key(false);
            EXPECT_EQ(Decode(stream), original);
            plain = Decode(damage->fStream);
        }
        {
            cRepairKey key(true);
            EXPECT_EQ(Decode(stream), original);    // nothing to repair in an undamaged stream
            std::vector<uint16_t> out(size_t(kX) * kY, 0);
            cRowWatch watch(&out);
            CLosslessJpegReader reader;
            reader.SetInput(damage->fStream.data(), uint32_t(damage->fStream.size()));
            reader.SetExpectedFrame(kX, kY, 16, 1);
            reader.SetProgress(&watch);
            ASSERT_EQ(reader.Decode(out.data(), 1, -1), kX * kY);
            repaired = out;
            // Before row kRow + 2 the lost samples still hold what the damaged data gave.
            ASSERT_EQ(watch.fRow.size(), size_t(kX));
            EXPECT_FALSE(std::equal(watch.fRow.begin(), watch.fRow.end(), original.begin() + kRow * kX));
            EXPECT_FALSE(std::equal(watch.fRow.begin(), watch.fRow.end(), repaired.begin() + kRow * kX));
            // The rest of the row was already decoded from the position found.
            EXPECT_TRUE(std::equal(watch.fRow.end() - 8, watch.fRow.end(), repaired.end() - (kY - kRow - 1) * kX - 8));
        }
        EXPECT_EQ(OtherRowsDiffering(repaired, original, kRow), 0);
        const uint16_t* want = original.data() + kRow * kX;
        const uint16_t* got = repaired.data() + kRow * kX;
        // Before the damage the row is exact.
        int32_t first = 0;
        while (first < kX && got[first] == want[first])
            ++first;
        ASSERT_LT(first, kX);
        EXPECT_GE(first, damage->fFirstWrong - 8);
        // After the patch the row is the original but for one level per chain: the damage lost
        // the chains' levels, which the dark right margin gives back within its spread.
        const int32_t level[2] = {got[kX - 2] - want[kX - 2], got[kX - 1] - want[kX - 1]};
        EXPECT_LE(std::abs(level[0]), 40);
        EXPECT_LE(std::abs(level[1]), 40);
        int32_t tail = kX;
        while (tail > first && got[tail - 1] - want[tail - 1] == level[(tail - 1) & 1])
            --tail;
        // Only a short run of columns from the damage on is patched or taken over from a
        // decode that had not yet found its way back.
        EXPECT_LE(tail - first, 64);
        // Those lie within the scene's local gradient: between the samples of the same colour
        // two rows above and two rows below, widened by a quarter of their level (and 125).
        for (int32_t col = first; col < tail; ++col) {
            const int32_t above = original[size_t(kRow - 2) * kX + col], below = original[size_t(kRow + 2) * kX + col];
            const int32_t low = std::min(above, below), high = std::max(above, below);
            const int32_t value = got[col] - (col >= tail ? level[col & 1] : 0);
            EXPECT_GE(value, low - (low + 500) / 4) << "column " << col;
            EXPECT_LE(value, high + (high + 500) / 4) << "column " << col;
        }
        // Without the key the damaged row is noise from the flip on.
        EXPECT_FALSE(std::equal(plain.begin() + kRow * kX, plain.begin() + (kRow + 1) * kX, original.begin() + kRow * kX));
    }
}

// Cases the repair leaves alone: it decodes them bit for bit as the reader without the key.
TEST(LosslessRepair, LeavesAloneWhatItMustNotTouch)
{
    struct sCase {
        const char* fName;
        int32_t fLeft, fRight;
        bool fBrightLeft;           // two bright samples in the damaged row's left margin
        bool fRepaired;             // the control: the same damage in the plain scene is repaired
    };
    const sCase cases[] = {
        {"margins of 10 columns", 10, 10, false, false},
        {"margins of 100 columns", 100, 100, false, false},
        {"left margin of 10, right of 40", 10, 40, false, false},
        {"left margin of 40, right of 100", 40, 100, false, false},
        {"bright samples in both margins", 30, 30, true, false},
        {"control: margins of 30 columns", 30, 30, false, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        std::vector<uint16_t> original = MarginFrame(c.fLeft, c.fRight, 11);
        if (c.fBrightLeft) {
            original[size_t(kRow) * kX + 3] = 3000;
            original[size_t(kRow) * kX + 6] = 2800;
        }
        const std::vector<uint8_t> stream = EncodeImage(original, kX, kY, 8, 1);
        // A flip that turns the damaged row's right margin bright (found as for the repair, with
        // the margins the scene would have).
        const std::optional<sDamage> damage = Damage(stream, original, std::clamp(c.fLeft, 11, 40), std::clamp(c.fRight, 11, 40));
        ASSERT_TRUE(damage.has_value());
        std::vector<uint16_t> plain, plainDamaged;
        {
            cRepairKey key(false);
            plain = Decode(stream);
            plainDamaged = Decode(damage->fStream);
        }
        EXPECT_EQ(plain, original);
        cRepairKey key(true);
        EXPECT_EQ(Decode(stream), plain);
        EXPECT_EQ(Decode(damage->fStream) != plainDamaged, c.fRepaired);
    }
}

// With the key off, damaged and undamaged streams decode as they always did, in one call, in two
// and in blocks: the repair never runs.
TEST(LosslessRepair, KeyOffDecodesAsBefore)
{
    const std::vector<uint16_t> original = MarginFrame(30, 30, 21);
    const std::vector<uint8_t> stream = EncodeImage(original, kX, kY, 8, 1);
    const std::optional<sDamage> damage = Damage(stream, original, 30, 30);
    ASSERT_TRUE(damage.has_value());
    struct sCase {
        const char* fName;
        const std::vector<uint8_t>* fStream;
    };
    const sCase cases[] = {{"undamaged", &stream}, {"damaged", &damage->fStream}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        cRepairKey key(false);
        const std::vector<uint16_t> whole = Decode(*c.fStream);
        // In two calls, and in blocks as a transfer delivers them.
        std::vector<uint16_t> parts(size_t(kX) * kY, 0), blocks(size_t(kX) * kY, 0);
        CLosslessJpegReader reader;
        reader.SetInput(c.fStream->data(), uint32_t(c.fStream->size()));
        reader.SetExpectedFrame(kX, kY, 16, 1);
        CLosslessJpegReader blockReader;
        blockReader.SetExpectedFrame(kX, kY, 16, 1);
        for (size_t at = 0; at < c.fStream->size(); at += 997)
            blockReader.DecodeBuffer(blocks.data(), c.fStream->data() + at,
                                     uint32_t(std::min<size_t>(997, c.fStream->size() - at)), at + 997 >= c.fStream->size());
        EXPECT_EQ(blocks, whole);
        ASSERT_GT(reader.Decode(parts.data(), 1, 20), 0);
        ASSERT_EQ(reader.Decode(parts.data(), 1, -1), kX * kY);
        EXPECT_EQ(parts, whole);
        if (c.fStream == &stream) {
            EXPECT_EQ(whole, original);
        }
    }
}

// Random flips in the data of margin frames, decoded with the repair in every way a caller
// decodes: never a crash, a write outside the image or a hang.
TEST(LosslessRepair, Mutation)
{
    const sMutationBudget budget = MutationBudget(8831, 3000, 1.0);
    std::mt19937 random(budget.fSeed);
    std::vector<std::vector<uint8_t>> corpus;
    for (uint32_t seed = 0; seed < 3; ++seed)
        corpus.push_back(EncodeImage(MarginFrame(20 + int32_t(seed) * 30, 70 - int32_t(seed) * 25, seed), kX, kY, 8, 1));
    const size_t header = OwnHeader(kX, kY, 1, 8).size();
    cRepairKey key(true);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; budget.Allows(round, start); ++round) {
        SCOPED_TRACE("seed " + std::to_string(budget.fSeed) + " round " + std::to_string(round));
        std::vector<uint8_t> bytes = corpus[random() % corpus.size()];
        const int flips = 1 + int(random() % 3);
        for (int i = 0; i < flips; ++i)
            bytes[header + random() % (bytes.size() - header - 2)] ^= uint8_t(1u << (random() % 8));
        std::vector<uint16_t> out(size_t(kX) * kY);
        CLosslessJpegReader reader;
        reader.SetInput(bytes.data(), uint32_t(bytes.size()));
        reader.SetExpectedFrame(kX, kY, 16, 1);
        ASSERT_LE(reader.Decode(out.data(), 1, -1), kX * kY);
        if (round % 8 == 0) {
            CLosslessJpegReader blockReader;
            blockReader.SetExpectedFrame(kX, kY, 16, 1);
            const size_t block = 64 + random() % 2000;
            for (size_t at = 0; at < bytes.size(); at += block) {
                const std::vector<uint8_t> piece(bytes.begin() + long(at),
                                                 bytes.begin() + long(std::min(bytes.size(), at + block)));
                ASSERT_LE(blockReader.DecodeBuffer(out.data(), piece.data(), uint32_t(piece.size()),
                                                   at + block >= bytes.size()),
                          kX * kY);
            }
        }
    }
}

// A row that turns its right margin bright by itself, with data that repeat one 16-bit pattern
// from where it departs: no candidate ever falls into step with another, so only the search's
// bound on the pairs it decodes ends it (unbounded it grows with the square of the width). A
// bright margin is damage to the repair, so only the other rows are known to stay exact.
TEST(LosslessRepair, SearchWithoutStepEnds)
{
    constexpr int32_t x = 1200;
    std::mt19937 random(5);
    std::vector<uint16_t> image(size_t(x) * kY);
    for (int32_t r = 0; r < kY; ++r) {
        for (int32_t c = 0; c < x; ++c) {
            const bool margin = c < 30 || c >= x - 30;
            image[size_t(r) * x + c] = uint16_t(margin ? 150 + random() % 40 : 3000 + (c & 1) * 250 + random() % 8);
        }
    }
    // Each chain falls by 63 a step: every pair is two 2-bit codes and two 6-bit fields of zeros.
    uint16_t* row = image.data() + size_t(kRow) * x;
    for (int32_t c = 300; c < x; ++c)
        row[c] = uint16_t(row[c - 2] - 63);
    const std::vector<uint8_t> stream = EncodeImage(image, x, kY, 8, 1);
    for (const bool key : {false, true}) {
        cRepairKey setting(key);
        std::vector<uint16_t> out(image.size(), 0);
        CLosslessJpegReader reader;
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        reader.SetExpectedFrame(x, kY, 16, 1);
        ASSERT_EQ(reader.Decode(out.data(), 1, -1), int32_t(image.size()));
        if (!key) {
            EXPECT_EQ(out, image);
        }
        for (int32_t r = 0; r < kY; ++r) {
            if (r != kRow) {
                EXPECT_TRUE(std::equal(out.begin() + r * x, out.begin() + (r + 1) * x, image.begin() + r * x)) << "row " << r;
            }
        }
    }
}
