/*
 * Exercises the in-memory header of a raw TIFF file, together with its format table, pixel
 * buffers, free list and capture size cache. Most tests build a CRawTiffHeader, set entries by
 * directory slot and tag number, then read them back through the typed getters and check the
 * stored type, count, inline value and data ownership. Refusals are checked twice, by the return
 * value and by the log, which TakeLogEntries empties before the call under test so that older
 * messages cannot match. Cases sit in tables and usually get a fresh header each, so no entry
 * carries over. One test compares results with a Python model run as a separate program.
 */
#include "ExternalProgram.h"
#include "LogCapture.h"
#include "UDateTime.h"
#include "UImageFileDirectory.h"
#include "UMutex.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
// Attaches a loaded value of the type, owned by the header.
template <class T>
void SetLoaded(CRawTiffHeader& header, int32_t slot, uint16_t tag, int32_t type, const std::vector<T>& values)
{
    // The length is in bytes and SetTagData works out the count from it and the type: three
    // uint16_t give 6 bytes and a count of 3. The block comes from NewData because the entry is
    // going to own it.
    const uint32_t length = uint32_t(values.size() * sizeof(T));
    void* data = CRawTiffTag::NewData(length);
    std::memcpy(data, values.data(), length);
    // A failed ASSERT leaves just this helper, not the test that called it, so the test goes on
    // with the entry missing.
    ASSERT_TRUE(header.SetTagData(slot, tag, data, length, true, type));
}

// Shows loaded data as 32-bit words, so a rational reads as numerator, then denominator. A missing
// entry, or one whose value stands inline, gives an empty vector, and the caller's comparison then
// fails instead of reading through a null pointer.
std::vector<uint32_t> Words(const CRawTiffTag* entry)
{
    std::vector<uint32_t> words(entry && entry->fData ? size_t(entry->GetSize() / 4) : 0);
    // The emptiness test also covers a null entry, which the copy would otherwise dereference.
    if (!words.empty())
        std::memcpy(words.data(), entry->fData, words.size() * 4);
    // Signed values come back as their bit patterns, which is why expected negatives are written
    // as uint32_t(-1181116006) and the like.
    return words;
}

// A header whose four required directories stand at offsets, with a little in each.
void AddRequiredDirectories(CRawTiffHeader& header)
{
    // IsWithinFile fails when the maker note is missing from this set, so the tests of file limits
    // start from all four.
    const int32_t slots[] = {kIfd0, kRawIfd, kExifIfd, kMakerNoteIfd};
    for (int32_t slot : slots) {
        // Setting an entry creates the directory of its slot, so GetIFD gives a directory on the
        // next line only because this comes first.
        ASSERT_TRUE(header.SetIntegerTag(slot, kNewSubfile, 0, eTiffLong));
        // Slot 0 stands at 256 and the maker note, slot 3, at 1024. With one entry a directory
        // takes 2 + 12 + 4 = 18 bytes, so none of them overlap.
        header.GetIFD(slot)->fOffset = uint32_t(256 * (slot + 1));
    }
}
}   // namespace

TEST(RawFileFormat, DataFormatCodesFollowTheirTags)
{
    // Every written format reports its own code, but 2, which reads back as 3.
    for (int32_t code = 1; code < kRawFormatCount; ++code) {
        SCOPED_TRACE(code);
        const sRawDataFormatTags& tags = kRawDataFormatTags[code];
        if (code == kRawFormatUnused)
            continue;
        EXPECT_EQ(RawDataFormatOf(tags.fCompression, tags.fSamples, tags.fBits),
                  code == kRawFormatMosaicLosslessLegacy ? kRawFormatMosaicLossless : code);
    }
    // Tag triples checked for reading alone. With compression 7, a sample count such as 2 falls
    // back to kRawFormatMosaicLossless, while uncompressed data with an unexpected bit depth or
    // sample count gives kRawFormatUnknown, as does compression 5.
    const struct {
        uint32_t fCompression, fSamples, fBits;
        int32_t fCode;
    } reads[] = {
        {7, 3, 16, kRawFormatMosaicLossless},   // lossless of other than 4, 6 or 16 samples
        {7, 2, 16, kRawFormatMosaicLossless},
        {1, 1, 8, kRawFormatUnknown},           // one uncompressed sample must be 16 bits
        {1, 3, 12, kRawFormatUnknown},
        {1, 5, 16, kRawFormatUnknown},
        {5, 1, 16, kRawFormatUnknown},
    };
    for (const auto& r : reads)
        EXPECT_EQ(RawDataFormatOf(r.fCompression, r.fSamples, r.fBits), r.fCode) << r.fSamples;
    // Indexed by format code. The loop runs to kRawFormatCount, so a new format needs its sample
    // count added here, or the loop reads past the array.
    const int32_t samples[] = {0, 1, 1, 1, 3, 3, 3, 6, 6, 4, 4, 16, 16};
    for (int32_t code = 0; code < kRawFormatCount; ++code)
        EXPECT_EQ(RawFormatSamples(code), samples[code]) << code;
    // Indexed by TIFF type number: 3 is a short of 2 bytes, 5 a rational of 8, 13 a directory
    // offset of 4. A size of 0 marks a number that is no type, here 0 and 14.
    const uint32_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0};
    for (uint32_t type = 0; type < std::size(sizes); ++type)
        EXPECT_EQ(RawTiffTypeSize(type), sizes[type]) << type;
    // A directory of n entries takes 2 + 12n + 4 bytes, so 20 entries take 246 and, starting at 8,
    // end at 254. One more entry would end at 266.
    EXPECT_EQ(kRawFirstIfdOffset + RawDirectorySize(20), 254u);      // 20 entries still end before 256
}

// Type 7 lets the setter choose the type from the values; a value of at most 4 bytes stands
// in the entry itself.
TEST(RawTiffHeaderSet, ChoosesTheTypeFromTheValues)
{
    // Slot 3 is the maker note, where the loop reads tag 58 back. 70000 does not fit 16 bits, so
    // its array becomes longs; a negative value makes the array signed; {1, 2} fits shorts and its
    // 4 bytes stay inline. An empty array is stored as shorts with count 0. The setter for a
    // single integer differs: it stores 5 as a long, not as a short.
    const struct {
        const char* fWhat;
        std::function<bool(CRawTiffHeader&)> fSet;
        int32_t fType;
        uint32_t fCount;
        std::vector<int32_t> fValues;
        bool fInline;
    } cases[] = {
        {"long", [](CRawTiffHeader& h) { const int32_t v[] = {1, 2, 70000}; return h.SetMultiIntegerTag(3, 58, v, 3, 7); },
         eTiffLong, 3, {1, 2, 70000}, false},
        {"signed long", [](CRawTiffHeader& h) { const int32_t v[] = {1, -2}; return h.SetMultiIntegerTag(3, 58, v, 2, 7); },
         eTiffSLong, 2, {1, -2}, false},
        {"short inline", [](CRawTiffHeader& h) { const int32_t v[] = {1, 2}; return h.SetMultiIntegerTag(3, 58, v, 2, 7); },
         eTiffShort, 2, {1, 2}, true},
        {"empty", [](CRawTiffHeader& h) { return h.SetMultiIntegerTag(3, 58, nullptr, 0, 7); }, eTiffShort, 0, {}, true},
        // Values just above -2^31 have none of bits 16 to 30 set; they must keep their high bits.
        {"near -2^31", [](CRawTiffHeader& h) { const int32_t v[] = {INT_MIN, INT_MIN + 5}; return h.SetMultiIntegerTag(3, 58, v, 2, 7); },
         eTiffSLong, 2, {INT_MIN, INT_MIN + 5}, false},
        {"signed shorts", [](CRawTiffHeader& h) { const int16_t v[] = {1, -2}; return h.SetMultiShortTag(3, 58, v, 2, 7); },
         eTiffSShort, 2, {1, -2}, true},
        {"shorts", [](CRawTiffHeader& h) { const int16_t v[] = {1, 2, 3}; return h.SetMultiShortTag(3, 58, v, 3, 7); },
         eTiffShort, 3, {1, 2, 3}, false},
        {"byte keeps the low bits", [](CRawTiffHeader& h) { return h.SetIntegerTag(3, 58, 0x1234, eTiffByte); },
         eTiffByte, 1, {0x34}, true},
        {"short keeps the low bits", [](CRawTiffHeader& h) { return h.SetIntegerTag(3, 58, 0x12345, eTiffShort); },
         eTiffShort, 1, {0x2345}, true},
        {"one negative", [](CRawTiffHeader& h) { return h.SetIntegerTag(3, 58, -5, 7); }, eTiffSLong, 1, {-5}, true},
        {"one positive", [](CRawTiffHeader& h) { return h.SetIntegerTag(3, 58, 5, 7); }, eTiffLong, 1, {5}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawTiffHeader header;
        ASSERT_TRUE(c.fSet(header));
        const CRawTiffTag* entry = header.FindTag(kMakerNoteIfd, 58);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->fType, c.fType);
        EXPECT_EQ(entry->fCount, c.fCount);
        // An inline value leaves fData null, so the pointer alone tells where the value stands.
        EXPECT_EQ(entry->fData == nullptr, c.fInline);
        EXPECT_TRUE(entry->fData == nullptr || entry->fOwned);
        // One element more than expected keeps the vector from being empty in the case without
        // values and leaves room for a getter that returns one value too many to be noticed.
        std::vector<int32_t> values(c.fCount + 1);
        uint32_t count = uint32_t(values.size());
        ASSERT_TRUE(header.GetMultiIntegerTag(kMakerNoteIfd, 58, values.data(), count));
        // The count goes in as the capacity and comes back as the number of values, so the spare
        // element is dropped here before comparing.
        values.resize(count);
        EXPECT_EQ(values, c.fValues);
    }
}

TEST(RawTiffHeaderSet, WritesOverLoadedDataOfTheSameSize)
{
    CRawTiffHeader header;
    SetLoaded<uint16_t>(header, kIfd0, kBitsPerSample, eTiffShort, {8, 8, 8});
    const void* loaded = header.FindTag(kIfd0, kBitsPerSample)->fData;
    // Four values serve both calls. Writing three shorts needs the 6 bytes already loaded, so the
    // data pointer must stay the same; writing four needs 8 bytes and a new block.
    const int32_t sixteen[] = {16, 16, 16, 16};
    ASSERT_TRUE(header.SetMultiIntegerTag(kIfd0, kBitsPerSample, sixteen, 3, eTiffShort));
    EXPECT_EQ(header.FindTag(kIfd0, kBitsPerSample)->fData, loaded);
    int32_t count = 0;
    EXPECT_EQ(header.GetBitsPerSample(kIfd0, count), 16);
    ASSERT_TRUE(header.SetMultiIntegerTag(kIfd0, kBitsPerSample, sixteen, 4, eTiffShort));
    EXPECT_NE(header.FindTag(kIfd0, kBitsPerSample)->fData, loaded);
    // Four samples give -1 even though all of them are 16, yet the count is still reported. A
    // caller has to check the result before using it as a bit depth.
    EXPECT_EQ(header.GetBitsPerSample(kIfd0, count), -1);
    EXPECT_EQ(count, 4);
}

TEST(RawTiffHeaderSet, RefusesUnknownTypes)
{
    CRawTiffHeader header;
    const int32_t values[] = {1, 2};
    const int16_t shorts[] = {1, 2};
    // The log is shared by the tests, so it is emptied here; the messages searched below can then
    // come only from these calls.
    TakeLogEntries();
    // Each setter takes only the types that suit its values: the integer setters refuse rationals,
    // text and floats, and the real setter refuses shorts, even with no values at all.
    EXPECT_FALSE(header.SetMultiIntegerTag(kMakerNoteIfd, 17, values, 2, eTiffRational));
    EXPECT_FALSE(header.SetMultiShortTag(kMakerNoteIfd, 17, shorts, 2, eTiffAscii));
    EXPECT_FALSE(header.SetIntegerTag(kMakerNoteIfd, 17, 1, eTiffFloat));
    EXPECT_FALSE(header.SetMultiDoubleTag(kMakerNoteIfd, 17, nullptr, 0, eTiffShort));
    // Type 14 has no size, and kRawIfdSlotCount on the next line is one past the last slot.
    EXPECT_FALSE(header.SetTag(kMakerNoteIfd, 17, 14, 1, 0, nullptr, false));
    EXPECT_FALSE(header.SetTag(kRawIfdSlotCount, 17, eTiffLong, 1, 0, nullptr, false));
    // A refused call must not leave a half-made entry behind.
    EXPECT_EQ(header.FindTag(kMakerNoteIfd, 17), nullptr);
    const std::vector<std::string> log = TakeLogEntries();
    // The message is matched in two pieces, leaving the text for the values argument unchecked.
    // The numbers after it are the count and the type, so 2, 5 means two values as rationals.
    EXPECT_TRUE(LogHas(log, "SetMultiIntegerTag(3, 17, ")) << (log.empty() ? "" : log[0]);
    EXPECT_TRUE(LogHas(log, ", 2, 5) Failed"));
    EXPECT_TRUE(LogHas(log, "SetMultiShortTag(3, 17, "));
    EXPECT_TRUE(LogHas(log, ", 2, 2) failed"));
}

// Data the entry only borrows cannot grow: the writer would copy count x size bytes from it.
TEST(RawTiffHeaderSet, CountRaisedOnlyOverDataTheEntryOwns)
{
    CRawTiffHeader header;
    std::vector<uint16_t> caller = {1, 2, 3};
    // The 6 is a length in bytes and false marks the data as borrowed, so the vector has to
    // outlive the entry's use of it.
    ASSERT_TRUE(header.SetTagData(kMakerNoteIfd, kTopBlackDataMaker, caller.data(), 6, false, eTiffShort));
    TakeLogEntries();
    // The pointer is the same as before but the count is 10, which would need 20 bytes where the
    // vector holds 6. The call must fail and leave the old count and pointer in place, as checked
    // below.
    EXPECT_FALSE(header.SetTag(kMakerNoteIfd, kTopBlackDataMaker, eTiffShort, 10, 0, caller.data(), false));
    EXPECT_TRUE(LogHas(TakeLogEntries(),
                       "Tag (id: 26, Type: 3) count (10) larger than allocated memory. Memory cannot be increased"));
    const CRawTiffTag* borrowed = header.FindTag(kMakerNoteIfd, kTopBlackDataMaker);
    EXPECT_EQ(borrowed->fCount, 3u);
    EXPECT_EQ(borrowed->fData, caller.data());

    SetLoaded<uint16_t>(header, kMakerNoteIfd, kBlackHotPixMaker, eTiffShort, {1, 2, 3});
    CRawTiffTag* owned = header.FindTag(kMakerNoteIfd, kBlackHotPixMaker);
    // Passing the entry's own data back with a higher count asks it to grow. The three old values
    // stay and the two new ones read as 0. They are read back through the header, not through the
    // old pointer.
    ASSERT_TRUE(header.SetTag(kMakerNoteIfd, kBlackHotPixMaker, eTiffShort, 5, 0, owned->fData, true));
    int16_t values[5];
    uint32_t count = 5;
    ASSERT_TRUE(header.GetMultiShortTag(kMakerNoteIfd, kBlackHotPixMaker, values, count));
    EXPECT_EQ(std::vector<int16_t>(values, values + count), (std::vector<int16_t>{1, 2, 3, 0, 0}));

    // A copy of the directory owns copies of owned data and does not take borrowed pointers.
    const CRawTiffIFD copy(*header.GetIFD(kMakerNoteIfd));
    // The entry itself is copied, with its data pointer null, so code that works on a copy has to
    // be ready for a tag without data.
    EXPECT_EQ(copy.FindTag(kTopBlackDataMaker)->fData, nullptr);
    EXPECT_NE(copy.FindTag(kBlackHotPixMaker)->fData, header.FindTag(kMakerNoteIfd, kBlackHotPixMaker)->fData);
    EXPECT_TRUE(copy.FindTag(kBlackHotPixMaker)->fOwned);
}

// One integer from an entry: first values of short integer entries, rationals that divide.
TEST(RawTiffHeaderGet, IntegerRule)
{
    // An entry gives an integer only when its values fit the 4-byte field, that is up to four
    // bytes, two shorts or one long, and the first value is taken. In 0x030201C8 the first byte is
    // the lowest, 0xC8, giving 200, and 0xFE as a signed byte gives -2. Rationals must be loaded
    // and divide without remainder: 12/4 gives 3, while 10/4 and a denominator of 0 fail.
    const struct {
        const char* fWhat;
        std::function<void(CRawTiffHeader&)> fMake;
        bool fOk;
        int32_t fValue;
    } cases[] = {
        {"rational 10/4", [](CRawTiffHeader& h) { SetLoaded<uint32_t>(h, 0, 1, eTiffRational, {10, 4}); }, false, 0},
        {"rational 12/4", [](CRawTiffHeader& h) { SetLoaded<uint32_t>(h, 0, 1, eTiffRational, {12, 4}); }, true, 3},
        {"srational -12/4", [](CRawTiffHeader& h) { SetLoaded<int32_t>(h, 0, 1, eTiffSRational, {-12, 4}); }, true, -3},
        {"rational over 0", [](CRawTiffHeader& h) { SetLoaded<uint32_t>(h, 0, 1, eTiffRational, {5, 0}); }, false, 0},
        {"unloaded rational", [](CRawTiffHeader& h) { h.SetTag(0, 1, eTiffRational, 1, 600, nullptr, false); }, false, 0},
        {"four bytes", [](CRawTiffHeader& h) { h.SetTag(0, 1, eTiffByte, 4, 0x030201C8, nullptr, false); }, true, 200},
        {"signed byte", [](CRawTiffHeader& h) { h.SetTag(0, 1, eTiffSByte, 1, 0xFE, nullptr, false); }, true, -2},
        {"five bytes", [](CRawTiffHeader& h) { SetLoaded<uint8_t>(h, 0, 1, eTiffByte, {1, 2, 3, 4, 5}); }, false, 0},
        {"two shorts", [](CRawTiffHeader& h) { const int32_t v[] = {7, 9}; h.SetMultiIntegerTag(0, 1, v, 2, eTiffShort); }, true, 7},
        {"signed short", [](CRawTiffHeader& h) { h.SetIntegerTag(0, 1, -1, eTiffSShort); }, true, -1},
        {"three shorts", [](CRawTiffHeader& h) { const int32_t v[] = {7, 9, 1}; h.SetMultiIntegerTag(0, 1, v, 3, eTiffShort); }, false, 0},
        {"two longs", [](CRawTiffHeader& h) { const int32_t v[] = {7, 9}; h.SetMultiIntegerTag(0, 1, v, 2, eTiffLong); }, false, 0},
        {"directory offset", [](CRawTiffHeader& h) { h.SetTag(0, 1, kTiffTypeIfd, 1, 4096, nullptr, false); }, true, 4096},
        {"text", [](CRawTiffHeader& h) { h.SetStringTag(0, 1, "12"); }, false, 0},
        {"absent", [](CRawTiffHeader&) {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawTiffHeader header;
        c.fMake(header);
        int32_t value = 0;
        ASSERT_EQ(header.GetIntegerTag(kIfd0, 1, value), c.fOk);
        // The value is compared only after success; what a failed call leaves in it is not part of
        // the rule.
        if (c.fOk) {
            EXPECT_EQ(value, c.fValue);
        }
    }
}

// A capacity below the count fails, but long arrays give their first values.
TEST(RawTiffHeaderGet, ArraysWithinTheCapacity)
{
    // Twelve bytes are enough for three values of the widest type in the loop; the narrower types
    // read just the beginning.
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int32_t type : {int(eTiffByte), int(eTiffSByte), int(eTiffShort), int(eTiffSShort), int(eTiffLong),
                         int(eTiffSLong), int(kTiffTypeIfd)}) {
        SCOPED_TRACE(type);
        // With room for two of three values, only unsigned longs and directory offsets succeed and
        // give the first two. Signed longs and the shorter types fail outright.
        const bool partial = type == eTiffLong || type == kTiffTypeIfd;
        int32_t values[3] = {-1, -1, -1};
        uint32_t capacity = 2;
        EXPECT_EQ(CRawTiffHeader::GetMultiIntegerValue(type, 3, 0, bytes, values, capacity), partial);
        // The last element lies beyond the capacity, so it must still hold its initial -1 whether
        // or not the call succeeded.
        EXPECT_EQ(values[2], -1);
        if (partial) {
            // The second value is made of bytes 5 to 8 with the lowest first, as on a
            // little-endian machine, hence 0x08070605.
            EXPECT_EQ(values[1], 0x08070605);
        }
        // The capacity is also an output, so it is set again before the next call.
        capacity = 3;
        ASSERT_TRUE(CRawTiffHeader::GetMultiIntegerValue(type, 3, 0, bytes, values, capacity));
        EXPECT_EQ(capacity, 3u);
        EXPECT_EQ(values[0], RawTiffTypeSize(uint32_t(type)) == 1 ? 1 : RawTiffTypeSize(uint32_t(type)) == 2 ? 0x0201 : 0x04030201);
    }
    int16_t shorts[1];
    uint32_t capacity = 1;
    const uint32_t word = 0x12345678;
    // With null data the value comes from the inline word. A long read as a short keeps its low 16
    // bits, so 0x12345678 gives 0x5678 without an error.
    ASSERT_TRUE(CRawTiffHeader::GetMultiShortValue(eTiffLong, 1, word, nullptr, shorts, capacity));
    EXPECT_EQ(uint16_t(shorts[0]), 0x5678);

    int32_t values[8];
    capacity = 8;
    TakeLogEntries();
    // Five shorts take 10 bytes and cannot stand inline, so 1000 is a file offset here. With no
    // data loaded there is nothing to read and the call fails.
    EXPECT_FALSE(CRawTiffHeader::GetMultiIntegerValue(eTiffShort, 5, 1000, nullptr, values, capacity));
    EXPECT_FALSE(CRawTiffHeader::GetMultiShortValue(eTiffRational, 1, 0, bytes, shorts, capacity));
    const std::vector<std::string> log = TakeLogEntries();
    // The numbers in this message are padded to fixed widths, so the spaces are part of the text
    // being matched.
    EXPECT_TRUE(LogHas(log, "GetMultiIntegerValue(type= 3, count=     5, val=  1000) failed!"));
    EXPECT_TRUE(LogHas(log, "GetMultiShortValue(5,1,0...) failed!"));

    CRawTiffHeader header;
    SetLoaded<int32_t>(header, kMakerNoteIfd, kDarkCalculationValuesMaker, eTiffSRational, {-1, 4, 3, 2});
    double reals[1];
    uint32_t count = 1;
    // The entry holds -1/4 and 3/2 but there is room for one real. The call succeeds with the
    // first value and returns the entry's count, so a caller must not loop up to the returned
    // count without limiting it to its own capacity.
    ASSERT_TRUE(header.GetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, reals, count));
    EXPECT_EQ(reals[0], -0.25);
    EXPECT_EQ(count, 2u);                   // the entry's count, beyond the capacity
    double real = 0;
    ASSERT_TRUE(header.GetDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, real));
    EXPECT_EQ(real, -0.25);
}

TEST(RawTiffHeaderRational, PackedRationals)
{
    // A packed rational holds the numerator in the high 16 bits and the denominator in the low 16.
    // 1/125 becomes 0x0001007D; 100000/1000 is too large as it stands but reduces to 100/1;
    // 6553600/100 is 65536, one more than 16 bits can hold, and fails.
    const struct {
        std::vector<uint32_t> fPair;
        bool fOk;
        uint32_t fPacked;
    } reads[] = {
        {{1, 125}, true, 0x0001007D},
        {{100000, 1000}, true, 0x00640001},     // 100/1
        {{6553600, 100}, false, 0},             // numerator above denominator x 65,535
        {{0, 100000}, true, 0x00000001},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.fPair[0]);
        CRawTiffHeader header;
        SetLoaded(header, kExifIfd, kExposureTime, eTiffRational, r.fPair);
        uint32_t packed = 0;
        ASSERT_EQ(header.GetRationalTag(kExifIfd, kExposureTime, packed), r.fOk);
        if (r.fOk) {
            EXPECT_EQ(packed, r.fPacked);
        }
    }
    CRawTiffHeader header;
    // Both halves count as unsigned, since 49152 would be negative in 16 signed bits. The pair is
    // stored as given, not reduced to 3/1. This maker-note tag becomes a signed rational, while
    // the exposure time below becomes an unsigned one.
    ASSERT_TRUE(header.SetRationalTag(kMakerNoteIfd, kSensitivityGainMaker, 49152u << 16 | 16384));
    EXPECT_EQ(header.FindTag(kMakerNoteIfd, kSensitivityGainMaker)->fType, eTiffSRational);
    EXPECT_EQ(Words(header.FindTag(kMakerNoteIfd, kSensitivityGainMaker)), (std::vector<uint32_t>{49152, 16384}));
    ASSERT_TRUE(header.SetRationalTag(kExifIfd, kExposureTime, 0x0001007D));
    EXPECT_EQ(header.FindTag(kExifIfd, kExposureTime)->fType, eTiffRational);
    EXPECT_EQ(Words(header.FindTag(kExifIfd, kExposureTime)), (std::vector<uint32_t>{1, 125}));
}

// Reals as rationals: small values gain digits, values with a fraction get the largest
// denominator that keeps the numerator below 10^9, large ones lose denominator until they fit.
TEST(RawTiffHeaderRational, MultiDoubleRules)
{
    // The denominator starts from 16384. 0.5 is stored over 32768, and 1.1 x 2^30 is 1181116006.4,
    // which loses its fraction. 1e6 x 16384 does not fit 32 bits, so the denominator falls to 4096
    // for an unsigned numerator and to 2048 for a signed one. 5e9 does not fit even over 1 and is
    // held at the largest numerator of its type. Type 7 picks the signed form only for a negative
    // value.
    const struct {
        double fValue;
        int32_t fType, fStoredType;
        std::vector<uint32_t> fPair;
    } cases[] = {
        {0.5, eTiffRational, eTiffRational, {16384, 32768}},
        {2.0, eTiffRational, eTiffRational, {32768, 16384}},
        {1.1, eTiffRational, eTiffRational, {1181116006, 1073741824}},      // truncated toward zero
        {-1.1, 7, eTiffSRational, {uint32_t(-1181116006), 1073741824}},
        {1e6, eTiffRational, eTiffRational, {4096000000u, 4096}},
        {1e6, eTiffSRational, eTiffSRational, {2048000000, 2048}},
        {5e9, eTiffSRational, eTiffSRational, {2147483647, 1}},
        {-5e9, eTiffSRational, eTiffSRational, {uint32_t(INT_MIN), 1}},
        {5e9, eTiffRational, eTiffRational, {4294967295u, 1}},
        {0, 7, eTiffRational, {0, 16384}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fValue);
        CRawTiffHeader header;
        ASSERT_TRUE(header.SetMultiDoubleTag(kMakerNoteIfd, kDutVariablesMaker, &c.fValue, 1, c.fType));
        const CRawTiffTag* entry = header.FindTag(kMakerNoteIfd, kDutVariablesMaker);
        EXPECT_EQ(entry->fType, c.fStoredType);
        EXPECT_EQ(Words(entry), c.fPair);
    }
    CRawTiffHeader header;
    const double negative[] = {1, -1};
    const double notANumber = std::nan("");
    // One negative value is enough to refuse the whole array for an unsigned type, and a value
    // that is not a number is refused for type 7 as well. Neither call may create the entry, which
    // the check below confirms.
    EXPECT_FALSE(header.SetMultiDoubleTag(kMakerNoteIfd, kDutVariablesMaker, negative, 2, eTiffRational));
    EXPECT_FALSE(header.SetMultiDoubleTag(kMakerNoteIfd, kDutVariablesMaker, &notANumber, 1, 7));
    EXPECT_EQ(header.FindTag(kMakerNoteIfd, kDutVariablesMaker), nullptr);

    // Set real stores a signed 32-bit numerator: its range ends at -2^31 and 2^31 - 1.
    const uint16_t tag = kBlackStandardDeviationRMaker;
    ASSERT_TRUE(header.SetDoubleTag(kMakerNoteIfd, tag, -2147483648.0));
    EXPECT_EQ(Words(header.FindTag(kMakerNoteIfd, tag)), (std::vector<uint32_t>{uint32_t(INT_MIN), 1}));
    for (double outside : {-2147483649.0, -2147483684.0, 2147483648.0, 2147483683.0})
        EXPECT_FALSE(header.SetDoubleTag(kMakerNoteIfd, tag, outside)) << outside;
    // With a 32-bit signed denominator the smallest positive fraction is about 4.7e-10. 1.2e-10 is
    // less than half of that, so it is stored as 0/1 and the call still succeeds.
    ASSERT_TRUE(header.SetDoubleTag(kMakerNoteIfd, tag, 1.2e-10));
    EXPECT_EQ(Words(header.FindTag(kMakerNoteIfd, tag)), (std::vector<uint32_t>{0, 1}));
    // Unlike the setter for several reals, this one looks for a small fraction: 2.5 becomes 5/2,
    // not a numerator over a power of two.
    ASSERT_TRUE(header.SetDoubleTag(kMakerNoteIfd, tag, 2.5));
    EXPECT_EQ(Words(header.FindTag(kMakerNoteIfd, tag)), (std::vector<uint32_t>{5, 2}));
}

// The reduction of fractions into packed rationals and the search of set real, against a
// small model of the same rules written in Python.
TEST(RawTiffHeaderRational, MatchesTheModel)
{
    // Without the interpreter there is nothing to compare with, so the test is reported as skipped
    // and not as passed.
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // Numerators and denominators on both sides of 65,535, where reduction begins to matter, along
    // with a zero numerator, a zero denominator and the largest 32-bit values.
    const std::vector<std::pair<uint32_t, uint32_t>> fractions = {
        {1, 125}, {100000, 3}, {3, 100000}, {70000, 70001}, {1000000, 999999}, {99999, 70000}, {123457, 1000000},
        {4000000000u, 100000}, {1, 1000000}, {131070, 2}, {65536, 3}, {200000, 300001}, {3000000, 2000001},
        {4294967295u, 65537}, {65537, 4294967295u}, {0, 70000}, {7, 0}, {314159265, 100000000}};
    // Values near both ends of the signed 32-bit range, values near the smallest fraction that can
    // be stored, and numbers with well-known short fractions such as 22/7 and 355/113.
    const std::vector<double> reals = {
        0.5, 1.0 / 3, -2.75, 3.14159265358979, 1e-9, 1.2e-10, 1.3e-10, -1.25e-10, 2147483647.0, -2147483648.0,
        2147483648.0, -2147483649.0, -2147483684.0, 1234.5678, 0.001, 22.0 / 7, 1e6 + 0.1, -0.0001234,
        355.0 / 113, 1.0 / 1048576, 123456789.123, 2147483647.4, -2147483647.6, 0.7071067811865476, 5e-10};
    // The macro has to expand to a string literal, as it is joined to its neighbours at compile
    // time. Each argument added to the command adds one line to the expected text, so both must be
    // built in the same order.
    std::string command = "python3 '" ZR_RAW_FRACTION_MODEL "'", expected;
    for (const auto& [n, d] : fractions) {
        command += " r:" + std::to_string(n) + ":" + std::to_string(d);
        CRawTiffHeader header;
        SetLoaded<uint32_t>(header, kIfd0, 1, eTiffRational, {n, d});
        uint32_t packed;
        expected += header.GetRationalTag(kIfd0, 1, packed) ? std::to_string(packed) + "\n" : "fail\n";
    }
    for (double x : reals) {
        char text[40];
        // Seventeen significant digits bring a double back exactly, so the model works on the same
        // number as the header does.
        std::snprintf(text, sizeof text, " s:%.17g", x);
        command += text;
        CRawTiffHeader header;
        if (header.SetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, x)) {
            const CRawTiffTag* entry = header.FindTag(kMakerNoteIfd, kBlackStandardDeviationRMaker);
            EXPECT_EQ(entry->fType, eTiffSRational);
            const std::vector<uint32_t> pair = Words(entry);
            // The words are turned back into signed numbers, because the entry is a signed
            // rational and the numerator may be negative.
            expected += std::to_string(int32_t(pair[0])) + " " + std::to_string(int32_t(pair[1])) + "\n";
        } else {
            expected += "fail\n";
        }
    }
    const sCommandResult result = RunCommand(command);
    // The status is checked first so that a script that did not run shows its own output instead
    // of a long text difference.
    ASSERT_EQ(result.fStatus, 0) << result.fOutput;
    EXPECT_EQ(result.fOutput, expected);
}

TEST(RawTiffHeaderText, StringsAndCaptureIds)
{
    CRawTiffHeader header;
    char buffer[16];
    const struct {
        const char* fText;
        bool fInline;
    } strings[] = {{"", true}, {"abc", true}, {"abcd", false}, {"P45+ 1.2.3", false}};
    // The stored count includes the terminating zero. "abc" therefore takes 4 bytes and stays
    // inline, while "abcd" takes 5 and needs a data block.
    for (const auto& s : strings) {
        SCOPED_TRACE(s.fText);
        ASSERT_TRUE(header.SetStringTag(kMakerNoteIfd, kHostRevisionMaker, s.fText));
        const CRawTiffTag* entry = header.FindTag(kMakerNoteIfd, kHostRevisionMaker);
        EXPECT_EQ(entry->fCount, std::strlen(s.fText) + 1);
        EXPECT_EQ(entry->fData == nullptr, s.fInline);
        // Filling the buffer with x makes sure that the terminating zero comes from the getter and
        // not from earlier contents.
        std::memset(buffer, 'x', sizeof buffer);
        ASSERT_TRUE(header.GetStringTag(kMakerNoteIfd, kHostRevisionMaker, buffer, sizeof buffer));
        EXPECT_STREQ(buffer, s.fText);
    }
    // A text longer than the buffer is cut before a character that would not fit whole.
    ASSERT_TRUE(header.SetStringTag(kIfd0, kModel, "Gr\xC3\xBC\xC3\x9F"));
    std::memset(buffer, 'x', sizeof buffer);
    // Four bytes leave room for three and the terminating zero. "Gr" takes two and the next
    // character takes two more in UTF-8, so the text ends after "Gr" and the last byte of the
    // buffer is not touched.
    ASSERT_TRUE(header.GetStringTag(kIfd0, kModel, buffer, 4));
    EXPECT_STREQ(buffer, "Gr");
    EXPECT_EQ(buffer[3], 'x');
    EXPECT_FALSE(header.GetStringTag(kIfd0, kModel, buffer, 0));
    // 256 characters with no terminating zero are refused, not cut to the buffer as the model name
    // above was.
    SetLoaded(header, kIfd0, kSoftware, eTiffAscii, std::vector<char>(256, 'a'));
    EXPECT_FALSE(header.GetStringTag(kIfd0, kSoftware, buffer, sizeof buffer));

    // The 64-bit id is written as 32 hexadecimal digits with 16 zeros in front, and GetCaptureId
    // turns that text back into the number.
    ASSERT_TRUE(header.SetImageUniqueID(0x0123456789ABCDEF));
    char id[40];
    ASSERT_TRUE(header.GetStringTag(kExifIfd, kImageUniqueID, id, sizeof id));
    EXPECT_STREQ(id, "00000000000000000123456789ABCDEF");
    EXPECT_EQ(header.GetCaptureId(), 0x0123456789ABCDEFu);
    CRawTiffHeader same, other, shortId;
    same.SetImageUniqueID(0x0123456789ABCDEF);
    // This id differs from the others in its last digit only, so a comparison of just the leading
    // part would not tell them apart.
    other.SetImageUniqueID(0x0123456789ABCDEE);
    shortId.SetStringTag(kExifIfd, kImageUniqueID, "0123456789ABCDEF");
    EXPECT_TRUE(header.IsSameCapture(same));
    EXPECT_FALSE(header.IsSameCapture(other));
    // A header without an id does not count as the same capture.
    EXPECT_FALSE(header.IsSameCapture(CRawTiffHeader()));
    // Text of 16 digits is not accepted as an id, although its digits are the right ones. The
    // answer 0 stands for no capture id.
    EXPECT_EQ(shortId.GetCaptureId(), 0u);

    ASSERT_TRUE(header.SetDateTime(CDateTime(2024, 3, 7, 9, 5, 1, 0)));
    ASSERT_TRUE(header.GetStringTag(kIfd0, kDateTime, id, sizeof id));
    EXPECT_STREQ(id, "2024:03:07 09:05:01");
    // The date text has a fixed length of 19 characters, and the terminating zero makes 20.
    EXPECT_EQ(header.FindTag(kIfd0, kDateTime)->fCount, 20u);

    ASSERT_TRUE(header.SetExifVersion());
    const CRawTiffTag* version = header.FindTag(kExifIfd, kExifVersion);
    EXPECT_EQ(version->fType, eTiffUndefined);
    EXPECT_EQ(version->fCount, 4u);
    // The version is four characters without a terminating zero, so it is compared by length.
    // GetValueBytes gives the bytes even though a value this short stands in the entry itself.
    EXPECT_EQ(std::memcmp(version->GetValueBytes(), "0210", 4), 0);
    char copied[8];
    EXPECT_EQ(header.CopyTagData(kExifIfd, kExifVersion, copied, sizeof copied), 4);
    // CopyTagData returns the number of bytes copied, and -1 when the buffer is too small; it does
    // not copy a part and report success.
    EXPECT_EQ(header.CopyTagData(kExifIfd, kExifVersion, copied, 3), -1);
    // No call above names this entry, yet the header now holds a maker note of one undefined byte
    // with the value 0.
    const CRawTiffTag* makerNote = header.FindTag(kExifIfd, kMakerNote);
    EXPECT_EQ(makerNote->fType, eTiffUndefined);
    EXPECT_EQ(makerNote->fCount, 1u);
    EXPECT_EQ(makerNote->fValue, 0u);
}

TEST(RawTiffHeaderImage, SetImageDataDefinesTheDirectory)
{
    const struct {
        int32_t fSlot, fBits, fSamples;
        uint16_t fPhotometric;
        // The raw image uses the first SubIFDs value and the preview the second, so a preview
        // defined on its own still needs two. An image in IFD0 itself needs no entry.
        uint32_t fSubIFDs;                  // values of IFD0's SubIFDs afterwards
    } cases[] = {
        {kRawIfd, 16, 1, kPhotometricCFA, 1},
        {kPreviewIfd, 16, 3, kPhotometricRGB, 2},
        {kIfd0, 8, 4, kPhotometricSeparated, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSlot);
        CRawTiffHeader header;
        // A 4 x 3 image takes 24 bytes as 16-bit CFA, 72 as 16-bit RGB and 48 as four 8-bit
        // samples.
        const uint32_t bytes = uint32_t(4 * 3 * c.fSamples * c.fBits / 8);
        std::vector<uint8_t> pixels(bytes);
        for (uint32_t i = 0; i < bytes; ++i)
            pixels[i] = uint8_t(i * 7);
        // The raw image is marked as subfile 0 and the others as 1, which is also what the
        // NewSubfile check below expects.
        ASSERT_TRUE(header.SetImageData(c.fSlot, pixels.data(), c.fBits, c.fSamples, 4, 3, c.fSlot == kRawIfd ? 0 : 1, true));
        const struct {
            uint16_t fTag;
            // The strip offset is expected to be 0, since SetImageData is given no position in a
            // file.
            int32_t fValue;
        } tags[] = {{kOrientation, 1}, {kNewSubfile, c.fSlot == kRawIfd ? 0 : 1}, {kImageWidth, 4}, {kImageLength, 3},
                    {kStripOffsets, 0}, {kStripByteCounts, int32_t(bytes)}, {kCompression, 1},
                    {kPhotometric, c.fPhotometric}};
        for (const auto& t : tags) {
            int32_t value = -1;
            EXPECT_TRUE(header.GetIntegerTag(c.fSlot, t.fTag, value)) << t.fTag;
            EXPECT_EQ(value, t.fValue) << t.fTag;
        }
        // An image of one sample gets no SamplesPerPixel entry. Starting from 1, the TIFF default,
        // lets the same comparison serve both cases after a failed read.
        int32_t count = 0, samples = 1;
        EXPECT_EQ(header.GetBitsPerSample(c.fSlot, count), c.fSamples == 4 ? -1 : c.fBits);
        EXPECT_EQ(count, c.fSamples);
        EXPECT_EQ(header.GetIntegerTag(c.fSlot, kSamplesPerPixel, samples), c.fSamples > 1);
        EXPECT_EQ(samples, c.fSamples);
        const CRawTiffBuffer* strip = header.FindBuffer(c.fSlot, kStripOffsets);
        ASSERT_NE(strip, nullptr);
        EXPECT_EQ(strip->GetLength(), bytes);
        EXPECT_EQ(strip->GetRect(), CXRect(0, 0, 4, 3));
        // The element size follows the bit depth, 2 bytes for 16 bits and 1 for 8.
        EXPECT_EQ(strip->GetPart(0).fElementSize, c.fBits == 16 ? 2u : 1u);
        EXPECT_EQ(std::vector<uint8_t>(strip->GetBytes(), strip->GetBytes() + bytes), pixels);
        const CRawTiffTag* subIFDs = header.FindTag(kIfd0, kTESubIFD);
        EXPECT_EQ(subIFDs ? subIFDs->fCount : 0u, c.fSubIFDs);
    }
    CRawTiffHeader header;
    // Without pixels, and with false as the last argument, the directories and SubIFDs are still
    // set up, but there is neither an orientation nor a strip buffer.
    ASSERT_TRUE(header.SetImageData(kRawIfd, nullptr, 16, 1, 4, 3, 0, false));
    ASSERT_TRUE(header.SetImageData(kPreviewIfd, nullptr, 16, 3, 4, 3, 1, false));
    EXPECT_EQ(header.FindTag(kIfd0, kTESubIFD)->fCount, 2u);
    EXPECT_EQ(header.FindTag(kRawIfd, kOrientation), nullptr);
    EXPECT_EQ(header.FindBuffer(kRawIfd, kStripOffsets), nullptr);
    // 12 bits, two samples and five samples are refused before anything is made, so the slot stays
    // without a directory.
    for (const auto& [bits, samples] : {std::pair{12, 1}, std::pair{16, 2}, std::pair{8, 5}}) {
        EXPECT_FALSE(header.SetImageData(kExtraIfd, nullptr, bits, samples, 4, 3, 0, true));
        EXPECT_EQ(header.GetIFD(kExtraIfd), nullptr);
    }
}

TEST(RawTiffHeaderImage, DefinesPreviewAndRawImages)
{
    for (const int32_t shots : {1, 4}) {
        SCOPED_TRACE(shots);
        CRawTiffHeader header;
        // The preview comes first with its size and strip offset, then the raw image with its own.
        // Two or more shots turn the raw image from one CFA sample into three RGB samples, so its
        // strip grows from 600 x 400 x 2 = 480000 bytes to 1440000.
        ASSERT_TRUE(header.DefinePreviewAndRawImages(60, 40, 1024, 600, 400, 20000, shots));
        const struct {
            int32_t fSlot;
            uint16_t fTag;
            int32_t fValue;
        } tags[] = {
            {kIfd0, kNewSubfile, 1},     {kIfd0, kImageWidth, 60},     {kIfd0, kImageLength, 40},
            {kIfd0, kStripOffsets, 1024}, {kIfd0, kStripByteCounts, 60 * 40 * 6},
            {kIfd0, kPhotometric, kPhotometricRGB}, {kIfd0, kSamplesPerPixel, 3},
            {kRawIfd, kNewSubfile, 0},   {kRawIfd, kImageWidth, 600},  {kRawIfd, kImageLength, 400},
            {kRawIfd, kStripOffsets, 20000},
            {kRawIfd, kStripByteCounts, 600 * 400 * 2 * (shots >= 2 ? 3 : 1)},
            {kRawIfd, kPhotometric, shots >= 2 ? kPhotometricRGB : kPhotometricCFA},
        };
        for (const auto& t : tags) {
            int32_t value = -1;
            EXPECT_TRUE(header.GetIntegerTag(t.fSlot, t.fTag, value)) << t.fSlot << " " << t.fTag;
            EXPECT_EQ(value, t.fValue) << t.fSlot << " " << t.fTag;
        }
        int32_t count = 0;
        EXPECT_EQ(header.GetBitsPerSample(kRawIfd, count), 16);
        EXPECT_EQ(count, shots >= 2 ? 3 : 1);
        EXPECT_EQ(header.GetBitsPerSample(kIfd0, count), 16);
        // The preview lives in IFD0 here, so the raw directory is the only one that SubIFDs has to
        // list.
        EXPECT_EQ(header.FindTag(kIfd0, kTESubIFD)->fCount, 1u);
        EXPECT_EQ(header.FindTag(kIfd0, kOrientation), nullptr);
        // Only entries are written; no pixel buffer is created for either image.
        EXPECT_EQ(header.GetFirstBuffer(), nullptr);
    }
    CRawTiffHeader header;
    EXPECT_FALSE(header.DefinePreviewAndRawImages(-1, 40, 0, 600, 400, 0, 1));
}

TEST(RawTiffIFD, ConsistencyCheck)
{
    // The maker note accepts tags up to 50, while the Exif directory takes much larger numbers.
    // The extra slot 6 can hold entries in memory but is refused as a directory of the file, and
    // so is a negative slot.
    const struct {
        int32_t fSlot;
        std::vector<uint16_t> fTags;
        const char* fRefusal;           // the logged reason; null when accepted
    } cases[] = {
        {kIfd0, {256, 257, 273}, nullptr},
        {kPreviewIfd, {256}, nullptr},
        {kMakerNoteIfd, {1, 50}, nullptr},
        {kMakerNoteIfd, {1, 51}, "maker-note tag 51"},
        {kExifIfd, {51, 37500}, nullptr},
        {kExtraIfd, {256}, "slot 6 is not a directory of the file"},
        {-1, {}, "slot -1 is not a directory of the file"},
    };
    TakeLogEntries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSlot);
        CRawTiffIFD ifd(c.fSlot);
        for (const uint16_t tag : c.fTags)
            ASSERT_TRUE(ifd.SetTag(tag, eTiffShort, 1, 1, nullptr, false));
        EXPECT_EQ(ifd.IsConsistent(), c.fRefusal == nullptr);
        // The log is taken in each round, including the accepted ones, so a message cannot count
        // for a later case.
        const std::vector<std::string> log = TakeLogEntries();
        if (c.fRefusal) {
            EXPECT_TRUE(LogHas(log, c.fRefusal));
        }
    }
    // The limit on entries lies between these two: 99 pass and 100 are refused with a message.
    for (const uint16_t entries : {99, 100}) {
        CRawTiffIFD ifd(kRawIfd);
        for (uint16_t tag = 1; tag <= entries; ++tag)
            ifd.SetTag(tag, eTiffShort, 1, tag, nullptr, false);
        EXPECT_EQ(ifd.IsConsistent(), entries == 99);
        EXPECT_EQ(LogHas(TakeLogEntries(), "100 entries in slot 1"), entries == 100);
    }
}

TEST(RawTiffHeader, EntryQueriesAndMemoryListing)
{
    CRawTiffHeader header;
    ASSERT_TRUE(header.SetIntegerTag(kExifIfd, 100, 7, eTiffLong));
    const int32_t four[4] = {1, 2, 3, 4};
    ASSERT_TRUE(header.SetMultiIntegerTag(kExifIfd, 101, four, 4, eTiffShort));
    // Three longs take 12 bytes, so 4096 is a file offset and not a value. As nothing is loaded,
    // HasValue is false for this entry.
    ASSERT_TRUE(header.SetTag(kExifIfd, 102, eTiffLong, 3, 4096, nullptr, false));     // on file, not loaded
    uint32_t value = 0;
    EXPECT_TRUE(header.FindTag(kExifIfd, 100)->GetInlineValue(value));
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(header.FindTag(kExifIfd, 100)->HasValue());
    value = 99;
    EXPECT_FALSE(header.FindTag(kExifIfd, 101)->GetInlineValue(value));
    // A refused read leaves the caller's variable as it was.
    EXPECT_EQ(value, 99u);
    EXPECT_TRUE(header.FindTag(kExifIfd, 101)->HasValue());
    EXPECT_FALSE(header.FindTag(kExifIfd, 102)->HasValue());

    ASSERT_TRUE(header.SetIntegerTag(kIfd0, 256, 1, eTiffShort));
    ASSERT_TRUE(header.SetIntegerTag(kExtraIfd, 256, 1, eTiffShort));
    // Standard output is collected from here until GetCapturedStdout, which has to follow to end
    // the capture. Three directories exist at this point but two lines are expected, so the
    // listing is not one line per directory.
    testing::internal::CaptureStdout();
    header.ListMem();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ListMem disabled because of 64 bit issues\nListMem disabled because of 64 bit issues\n");
}

TEST(RawTiffHeaderMerge, KeepsOrOverwritesEntries)
{
    // One entry for each rule of the merge: an orientation that the target also has, loaded data,
    // data still on file, and two directories that the target lacks.
    const auto makeSource = [](CRawTiffHeader& source) {
        source.SetIntegerTag(kIfd0, kOrientation, 6, eTiffShort);
        SetLoaded<uint32_t>(source, kIfd0, kDNGAsShotNeutral, eTiffRational, {1, 2, 3, 4, 5, 6});
        source.SetTag(kIfd0, kTagCachedTiles, eTiffUndefined, 200000, 0x1000, nullptr, false);   // not loaded
        source.SetIntegerTag(kPreviewIfd, kNewSubfile, 1, eTiffLong);
        source.SetIntegerTag(kGpsIfd, kGPSAltitudeRef, 1, eTiffByte);
    };
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        CRawTiffHeader target;
        target.SetIntegerTag(kIfd0, kOrientation, 3, eTiffShort);
        {
            // The inner scope destroys the source before the checks, so the target passes only if
            // it holds its own copy of the loaded data.
            CRawTiffHeader source;
            makeSource(source);
            ASSERT_TRUE(target.MergeDirectories(&source, overwrite));
            EXPECT_NE(target.FindTag(kIfd0, kDNGAsShotNeutral)->fData, source.FindTag(kIfd0, kDNGAsShotNeutral)->fData);
        }
        int32_t orientation = 0;
        ASSERT_TRUE(target.GetIntegerTag(kIfd0, kOrientation, orientation));
        EXPECT_EQ(orientation, overwrite ? 6 : 3);
        const CRawTiffTag* neutral = target.FindTag(kIfd0, kDNGAsShotNeutral);
        EXPECT_TRUE(neutral->fOwned);
        EXPECT_EQ(Words(neutral), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));   // the source is gone
        const CRawTiffTag* tiles = target.FindTag(kIfd0, kTagCachedTiles);
        // An entry whose data was never loaded is taken over only when overwriting, and then with
        // its file offset unchanged, so it refers to the source's file layout.
        EXPECT_EQ(tiles != nullptr, overwrite);
        if (tiles) {
            EXPECT_EQ(tiles->fValue, 0x1000u);
        }
        // The preview directory is likewise taken only when overwriting, while the GPS directory
        // is taken in both cases.
        EXPECT_EQ(target.GetIFD(kPreviewIfd) != nullptr, overwrite);
        EXPECT_NE(target.GetIFD(kGpsIfd), nullptr);
        EXPECT_TRUE(target.GetIFD(kIfd0)->fModified);
    }
    CRawTiffHeader target;
    EXPECT_FALSE(target.MergeDirectories(nullptr, true));

    // The remembered IFD0 tags are those of the moment they were remembered.
    target.SetIntegerTag(kIfd0, kOrientation, 1, eTiffShort);
    target.SetIntegerTag(kIfd0, kNewSubfile, 1, eTiffLong);
    // The list is a snapshot, so the image width set on the next line is not in it.
    target.RefreshTagList();
    target.SetIntegerTag(kIfd0, kImageWidth, 1, eTiffLong);
    int32_t position = -1;
    EXPECT_TRUE(target.IsInTagList(kOrientation, &position));
    // Orientation was set first but is second in the list, because the entries are in order of tag
    // number: 254 comes before 274.
    EXPECT_EQ(position, 1);
    EXPECT_FALSE(target.IsInTagList(kImageWidth));
}

TEST(RawTiffHeaderFileSize, ComputedFromTheStrips)
{
    // Describes a 10 x 10 image of 16-bit samples, which needs 200 bytes uncompressed. The cases
    // vary only the place, the byte count and the compression.
    const auto strip = [](CRawTiffHeader& h, int32_t slot, int32_t offset, int32_t count, int32_t compression) {
        h.SetIntegerTag(slot, kStripOffsets, offset, eTiffLong);
        h.SetIntegerTag(slot, kStripByteCounts, count, eTiffLong);
        h.SetIntegerTag(slot, kImageWidth, 10, eTiffLong);
        h.SetIntegerTag(slot, kImageLength, 10, eTiffLong);
        h.SetIntegerTag(slot, kRowsPerStrip, 10, eTiffLong);
        h.SetIntegerTag(slot, kBitsPerSample, 16, eTiffShort);
        h.SetIntegerTag(slot, kCompression, compression, eTiffShort);
    };
    // The size is where the furthest strip ends, whichever directory it belongs to: 5000 + 200 =
    // 5200. An uncompressed raw strip with a count of only 100 bytes is taken as the 200 its
    // dimensions need, giving 1200 and a log message. Compressed data may well be shorter, so
    // there the count stands and gives 1100.
    const struct {
        const char* fWhat;
        std::function<void(CRawTiffHeader&)> fMake;
        uint32_t fSize;
        const char* fLogged;
    } cases[] = {
        {"no strips", [](CRawTiffHeader& h) { h.SetIntegerTag(kIfd0, kImageWidth, 10, eTiffLong); }, 0, nullptr},
        {"short raw strip", [&](CRawTiffHeader& h) { strip(h, kRawIfd, 1000, 100, 1); }, 1200,
         "CRawTiffHeader::GetFileSize(): 100 < 10 * 10 * 1 * 16 !"},
        {"short lossless strip", [&](CRawTiffHeader& h) { strip(h, kRawIfd, 1000, 100, 7); }, 1100, nullptr},
        {"preview after the raw strip", [&](CRawTiffHeader& h) { strip(h, kRawIfd, 1000, 200, 1); strip(h, kPreviewIfd, 5000, 200, 1); },
         5200, nullptr},
        {"preview before the raw strip", [&](CRawTiffHeader& h) { strip(h, kRawIfd, 5000, 200, 1); strip(h, kIfd0, 1000, 200, 1); },
         5200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawTiffHeader header;
        c.fMake(header);
        // The log is emptied after the header is built, so that only GetFileSize can have written
        // the message.
        TakeLogEntries();
        EXPECT_EQ(header.GetFileSize(), c.fSize);
        if (c.fLogged) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLogged));
        }
    }
    CRawTiffHeader header;
    strip(header, kRawIfd, 1000, 500, 1);
    // The byte count of the raw strip is set to what remains after its offset: 1300 - 1000 = 300.
    // That is more than the 200 the dimensions need, so GetFileSize gives 1300 back.
    header.SetFileSize(1300);
    int32_t count = 0;
    ASSERT_TRUE(header.GetIntegerTag(kRawIfd, kStripByteCounts, count));
    EXPECT_EQ(count, 300);
    EXPECT_EQ(header.GetFileSize(), 1300u);
    // This size ends before the strip begins, so the count becomes 0 and not a negative number.
    header.SetFileSize(900);
    ASSERT_TRUE(header.GetIntegerTag(kRawIfd, kStripByteCounts, count));
    EXPECT_EQ(count, 0);
}

TEST(RawTiffHeaderFileSize, IsWithinFile)
{
    CRawTiffHeader header;
    AddRequiredDirectories(header);             // the maker note ends at 1024 + 18
    SetLoaded<uint32_t>(header, kExifIfd, kExposureTime, eTiffRational, {1, 125});
    // The value is loaded, so fValue is its position in the file here. The rational takes 8 bytes
    // and ends at 5008, further than the directories, and so decides the smallest size that
    // passes.
    header.FindTag(kExifIfd, kExposureTime)->fValue = 5000;
    header.SetFileSize(5007);
    EXPECT_FALSE(header.IsWithinFile(true));    // the loaded value ends at 5008
    header.SetFileSize(5008);
    EXPECT_TRUE(header.IsWithinFile(true));
    header.SetImageData(kPreviewIfd, nullptr, 16, 3, 2, 2, 1, false);
    EXPECT_TRUE(header.IsWithinFile(true));     // a directory without an offset ends at 0
    // Given an offset, the preview directory counts as well, and 6000 lies beyond the file size of
    // 5008.
    header.GetIFD(kPreviewIfd)->fOffset = 6000;
    EXPECT_FALSE(header.IsWithinFile(true));

    CRawTiffHeader noMakerNote;
    AddRequiredDirectories(noMakerNote);
    // Setting a null directory empties the slot. A required directory that is missing fails the
    // check however large the file is, and with either argument.
    noMakerNote.SetIFD(kMakerNoteIfd, nullptr);
    noMakerNote.SetFileSize(1000000);
    EXPECT_FALSE(noMakerNote.IsWithinFile(true));
    EXPECT_FALSE(noMakerNote.IsWithinFile(false));

    // A capture file still being written passes by the size recorded for its capture.
    CRawTiffHeader capture;
    AddRequiredDirectories(capture);
    capture.SetImageUniqueID(0x1122334455667788);
    // 512 bytes end before the maker note does at 1042, so the header fails on its own size. The
    // 2048 recorded below are enough.
    capture.SetFileSize(512);
    EXPECT_FALSE(capture.IsWithinFile(true));
    CCaptureIdCache* cache = CCaptureIdCache::MakeShared(NewMutex());
    // A second call returns the cache made by the first one, even though it brings another mutex.
    ASSERT_EQ(CCaptureIdCache::MakeShared(NewMutex()), cache);
    cache->Set(0x1122334455667788, 2048);
    EXPECT_TRUE(capture.IsWithinFile(true));
    // Recording the next capture makes the first one fail again, so its size is no longer
    // available.
    cache->Set(0x1122334455667789, 2048);
    EXPECT_FALSE(capture.IsWithinFile(true));
    // The shared cache outlives this test, so its record is cleared for the tests that follow.
    cache->Set(0, 0);
    EXPECT_EQ(cache->Get(0), 0u);
}

// Eight threads record and read captures at once; each answer is all of one record or 0.
// Run by hand under ThreadSanitizer as well.
TEST(CaptureIdCache, ThreadsSetAndGet)
{
    CCaptureIdCache cache(NewMutex());
    std::atomic<int32_t> wrong{0};
    std::vector<std::thread> threads;
    for (uint64_t t = 1; t <= 8; ++t) {
        threads.emplace_back([&cache, &wrong, t] {
            for (uint32_t i = 0; i < 2000; ++i) {
                // The thread number fills the high half and the round the low half, and the size
                // recorded is their sum. A size paired with another thread's id would differ from
                // i + other and be counted. Threads start at 1, so no real id or size is 0.
                const uint64_t id = t << 32 | i;
                cache.Set(id, uint32_t(id) + uint32_t(t));
                for (uint64_t other = 1; other <= 8; ++other) {
                    const uint32_t value = cache.Get(other << 32 | i);
                    if (value != 0 && value != i + uint32_t(other))
                        ++wrong;
                }
            }
        });
    }
    // The threads use the cache and the counter by reference, so all of them must end before the
    // result is read and the locals go away.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    cache.Set(0, 0);
    EXPECT_EQ(cache.Get(0), 0u);
}

TEST(RawTiffBuffer, BlocksOfTheHeader)
{
    CRawTiffHeader header;
    std::vector<uint16_t> caller(8, 7);
    // The eight 16-bit values make up the 16 bytes asked for, and the buffer uses them without
    // owning them.
    CRawTiffBuffer* borrowed = header.GetBuffer(kRawIfd, kStripOffsets, 16, true, 1, caller.data());
    ASSERT_NE(borrowed, nullptr);
    EXPECT_TRUE(borrowed->IsBorrowed());
    EXPECT_EQ(header.GetBuffer(kRawIfd, kStripOffsets, 10, true, 1, nullptr), borrowed);   // long enough
    // A request for more than the block holds replaces it with one owned by the header, so the old
    // pointer must not be used after this. The 32 bytes count as 16 elements of 2 bytes.
    CRawTiffBuffer* grown = header.GetBuffer(kRawIfd, kStripOffsets, 32, true, 1, nullptr);
    ASSERT_NE(grown, nullptr);
    EXPECT_FALSE(grown->IsBorrowed());
    EXPECT_EQ(header.FindBuffer(kRawIfd, kStripOffsets), grown);
    EXPECT_EQ(grown->GetPart(0).fCount, 16u);
    EXPECT_EQ(caller[0], 7);                    // borrowed data is left alone

    // The thumbnail block divides into its three 16-bit header values and its 8-bit pixels.
    CRawTiffBuffer* thumbnail = header.GetBuffer(kIfd0, kTagThumbnailV3, 6 + 2 * 2 * 3, false, 3, nullptr);
    ASSERT_TRUE(thumbnail->SetPartCount(2));
    ASSERT_TRUE(thumbnail->SetPart(0, 2, 3));
    ASSERT_TRUE(thumbnail->SetPart(1, 1, 12));
    // With two parts the highest index is 1, and on the next line an element size of 3 bytes is
    // refused. The part set before keeps its 12 elements after both refusals.
    EXPECT_FALSE(thumbnail->SetPart(2, 1, 12));
    EXPECT_FALSE(thumbnail->SetPart(1, 3, 12));
    EXPECT_EQ(thumbnail->GetPart(1).fCount, 12u);

    TakeLogEntries();
    // Makes one allocation fail. The header must then return null and not keep a buffer without
    // memory.
    CRawTiffBuffer::FailAllocationsForTesting(1);
    EXPECT_EQ(header.GetBuffer(kPreviewIfd, kStripOffsets, 1000, true, 3, nullptr), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawTiffBuffer::CRawTiffBuffer( 1000 ), Available memory: 2147483647 MB"));
    EXPECT_EQ(header.FindBuffer(kPreviewIfd, kStripOffsets), nullptr);
    CRawTiffBuffer::FailAllocationsForTesting(1);
    const std::vector<uint16_t> pixels(4 * 3 * 3);
    EXPECT_FALSE(header.SetImageData(kPreviewIfd, pixels.data(), 16, 3, 4, 3, 1, false));
    // The failure asked for was used up by SetImageData, so this allocation succeeds and shows
    // that the failed attempt did not block the slot.
    EXPECT_NE(header.GetBuffer(kPreviewIfd, kStripOffsets, 1000, true, 3, nullptr), nullptr);

    EXPECT_TRUE(header.RemoveBuffer(kPreviewIfd, kStripOffsets));
    EXPECT_FALSE(header.RemoveBuffer(kPreviewIfd, kStripOffsets));
    // TakeData passes the memory to the caller, who has to release it with delete[]. The buffer
    // object stays in the header without data until DeleteBuffer removes it.
    uint16_t* taken = grown->TakeData();
    EXPECT_EQ(grown->GetData(), nullptr);
    delete[] taken;
    header.DeleteBuffer(grown);
    EXPECT_EQ(header.FindBuffer(kRawIfd, kStripOffsets), nullptr);
}

TEST(RawFreeList, TakesTheLowestStartWithRoom)
{
    CRawFreeList list(10);
    // Starts are multiples of 4, so a list that begins at 10 gives out its first block at 12.
    EXPECT_EQ(list.GetStart(), 12u);
    EXPECT_EQ(list.Allocate(5), 12u);           // takes 8 bytes
    // The first request took 12 to 20, so this one starts at 20. It is rounded up to 4 bytes, and
    // the free space goes on at 24.
    EXPECT_EQ(list.Allocate(3), 20u);
    // 0 means that no block is large enough; a refused request takes nothing, as the later starts
    // show.
    EXPECT_EQ(list.Allocate(kRawFreeListEnd), 0u);
    list.AddBlock(2, 9);                        // [4, 8) after trimming to 4-byte bounds
    EXPECT_EQ(list.GetStart(), 4u);
    EXPECT_EQ(list.Allocate(8), 24u);           // the first block is too small
    // This request fits the low block exactly and uses it up, so the last one continues after the
    // 8 bytes taken at 24.
    EXPECT_EQ(list.Allocate(4), 4u);
    EXPECT_EQ(list.Allocate(4), 32u);
}
