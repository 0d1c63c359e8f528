// Construction, ownership and geometry of generic images.
#include "ImageTestSupport.h"
#include "LogCapture.h"
#include "UGenImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Huge requests must come back as a null buffer, under the sanitizers too.
extern "C" const char* __asan_default_options()
{
    // The address sanitizer's runtime finds this function by its name at start-up. By default it
    // ends the program on a request it cannot satisfy; with this option the allocation yields
    // null, which the tests of huge images need. Without the sanitizer nothing here calls it.
    return "allocator_may_return_null=1";
}

namespace {
using tImage = std::unique_ptr<CGenImage>;
}   // namespace

TEST(GenImageConstruction, SizesConstructorActions)
{
    std::vector<uint8_t> given(4 * 3 * 2, 0x5A);
    const struct {
        const char* fWhat;
        int32_t fAction;
        bool fBuffer, fOwns, fWrapsGiven;
        // Compared with byte 23, the end of the 24-byte buffer, so a copy or a clearing that stops
        // short is caught. With -1 the check is skipped, because the memory is uninitialised or
        // there is no buffer.
        int fFirstByte;   // of the last byte; -1: not defined
    } cases[] = {
        {"wrap", CGenImage::eWrapBuffer, true, false, true, 0x5A},
        {"zeroed", CGenImage::eAllocateZeroed, true, true, false, 0},
        {"uninitialised", CGenImage::eAllocateUninitialised, true, true, false, -1},
        {"copy", CGenImage::eAllocateCopy, true, true, false, 0x5A},
        {"unknown action", 4, false, false, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        TakeLogEntries();
        // A pitch of -1 asks for packed rows, 4 x 1 x 2 = 8 bytes. The row bytes and the buffer
        // size are set even when the unknown action leaves the image without a buffer.
        CGenImage image(4, 3, 1, CGenImage::eTypeUInt16, c.fAction, given.data(), -1);
        EXPECT_EQ(image.fBuffer != nullptr, c.fBuffer);
        EXPECT_EQ(image.fOwnsBuffer, c.fOwns);
        EXPECT_EQ(image.fBuffer == given.data(), c.fWrapsGiven);
        EXPECT_EQ(image.fRowBytes, 8);
        EXPECT_EQ(image.GetBufferSize(), 24u);
        if (c.fFirstByte >= 0) {
            EXPECT_EQ(static_cast<const uint8_t*>(image.fBuffer)[23], c.fFirstByte);
        }
        if (!c.fBuffer) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), "CGenImage::CGenImage(): unknown initialAction=4"));
        }
    }
    EXPECT_EQ(given[0], 0x5A);   // the wrapped buffer outlived its image untouched
}

namespace {
// The VmFlags of the mapping that holds `address`, from /proc/self/smaps; empty when not found.
std::string MappingFlags(const void* address)
{
    // A header line with an address range tells whether the lines after it belong to the wanted
    // mapping, and the first VmFlags line met while inside is the answer. If the file cannot be
    // opened, the loop does not run and the result is empty.
    std::ifstream smaps("/proc/self/smaps");
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long from = 0, to = 0;
        // A header such as 7f00-7f10 rw-p 00000000 08:01 has its first colon after the first
        // space, a field such as Size: 4 kB has it before. The comparison keeps a field from being
        // taken for a header.
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
            inside = at >= from && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}
}   // namespace

// A plane of 8 MiB or more is offered to the kernel's huge pages (filled once, it then takes a
// fault per 2 MiB); its contents are those of the action all the same.
TEST(GenImageConstruction, LargePlanesAreOfferedHugePages)
{
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(setting, modes);
    // The active mode stands in brackets, as in always [madvise] never. The string is also empty
    // when the file cannot be read.
    if (modes.empty() || modes.find("[never]") != std::string::npos)
        GTEST_SKIP() << "the kernel offers no transparent huge pages";
    const int32_t width = 2048, height = 2048;   // 16 MiB of 32-bit samples
    std::vector<uint32_t> given(size_t(width) * height);
    // The multiplier is odd, so the low 32 bits differ for each of the 4194304 indices, and a
    // plane copied with a shift or a repeated block would not compare equal.
    for (size_t i = 0; i < given.size(); ++i)
        given[i] = uint32_t(i * 2654435761u);
    for (const int32_t action : {int32_t(CGenImage::eAllocateZeroed), int32_t(CGenImage::eAllocateUninitialised),
                                 int32_t(CGenImage::eAllocateCopy)}) {
        SCOPED_TRACE(action);
        CGenImage image(width, height, 1, CGenImage::eTypeInt32, action, given.data(), -1);
        ASSERT_NE(image.fBuffer, nullptr);
        const uintptr_t huge = uintptr_t(2) << 20;
        // Rounds the buffer's address up to a 2 MiB boundary. The start of the buffer need not lie
        // on one and may belong to a stretch no huge page can cover. In 16 MiB the boundary still
        // falls inside the buffer.
        const auto* inside =
            reinterpret_cast<const void*>((reinterpret_cast<uintptr_t>(image.fBuffer) + huge - 1) / huge * huge);
        const std::string flags = MappingFlags(inside);
        ASSERT_FALSE(flags.empty());
        // The kernel shows hg for a mapping advised to use huge pages. The added space lets it
        // match as a whole word at the end of the line too.
        EXPECT_NE((flags + " ").find(" hg "), std::string::npos) << flags;
        const auto* samples = static_cast<const uint32_t*>(image.fBuffer);
        if (action == CGenImage::eAllocateZeroed) {
            size_t nonzero = 0;
            for (size_t i = 0; i < given.size(); ++i)
                nonzero += samples[i] != 0;
            EXPECT_EQ(nonzero, 0u);
        } else if (action == CGenImage::eAllocateCopy) {
            EXPECT_TRUE(std::equal(given.begin(), given.end(), samples));
        }
    }
}

TEST(GenImageConstruction, EmptyOrHugeImagesHaveNoBuffer)
{
    const struct {
        const char* fWhat;
        int32_t fWidth, fHeight, fChannels;
        const char* fLogged;
    } cases[] = {
        {"zero width", 0, 5, 1, nullptr},
        {"zero channels", 5, 5, 0, nullptr},
        {"two negative sides", -4, -4, 1, nullptr},
        {"more than the machine has", 65535, 65535, 4096, "cannot allocate"},
        {"more than 63 bits", INT_MAX, INT_MAX, INT_MAX, "too large"},
    };
    // Two sides of -4 multiply to a positive 16, so looking at the product alone would not catch
    // them. The fourth case needs about 128 TiB, which fits in 63 bits and so fails at the
    // allocation; the last does not fit and is refused as too large.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        TakeLogEntries();
        for (int32_t action : {CGenImage::eAllocateZeroed, CGenImage::eAllocateUninitialised}) {
            CGenImage image(c.fWidth, c.fHeight, c.fChannels, CGenImage::eTypeDouble, action, nullptr, -1);
            EXPECT_EQ(image.fBuffer, nullptr);
            EXPECT_FALSE(image.fOwnsBuffer);
            EXPECT_FALSE(image.IsValid());
            EXPECT_FALSE(image.Clear());
        }
        if (c.fLogged) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLogged));
        }
    }
    CGenImage empty(0, 3, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    TakeLogEntries();
    // This image lacks a buffer as well, but the message reports its size of 0 x 3.
    EXPECT_FALSE(empty.DumpRaw("Empty"));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "DumpRaw(Empty) image size is 0 3"));
}

TEST(GenImageConstruction, ElementSizesAndValidity)
{
    const uint32_t sizes[] = {1, 2, 2, 4, 4, 4, 8, 16};
    for (uint32_t type = 0; type < 8; ++type)
        EXPECT_EQ(CGenImage::ElemSizeOf(type), sizes[type]);
    EXPECT_THROW(CGenImage::ElemSizeOf(8), int);

    CGenImage block(2, 2, 1, CGenImage::eTypeBlock16, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_NE(block.fBuffer, nullptr);
    EXPECT_FALSE(block.IsValid());   // 16-byte elements are held, never converted
    // A side of 65535 still counts as valid; 65536 is one too many, even in an image of one row.
    CGenImage wide(65536, 1, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_FALSE(wide.IsValid());
    CGenImage edge(65535, 1, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_TRUE(edge.IsValid());
}

TEST(GenImageConstruction, GeometryConstructorActions)
{
    tImage source = MakeSampleImage(5, 3, 2);
    source->fDumpFolder = "/somewhere/";
    std::vector<uint16_t> given(5 * 3 * 2, 7);

    CGenImage wrap(*source, CGenImage::eWrapBuffer, given.data());
    EXPECT_EQ(wrap.fBuffer, given.data());
    EXPECT_FALSE(wrap.fOwnsBuffer);
    EXPECT_EQ(wrap.fDumpFolder, "/somewhere/");

    CGenImage copy(*source, CGenImage::eAllocateCopy);
    ASSERT_NE(copy.fBuffer, nullptr);
    EXPECT_TRUE(copy.fOwnsBuffer);
    EXPECT_EQ(At<uint16_t>(copy, 4, 2, 1), Sample(4, 2, 1));

    CGenImage filled(*source, CGenImage::eAllocateFilled, nullptr, 0x1AB);
    EXPECT_EQ(At<uint16_t>(filled, 3, 1, 0), 0xABAB);   // the low byte of the fill, in every byte

    // The type given last replaces the source's 16-bit one, and the pitch follows it: 5 pixels x 2
    // channels x 8 bytes = 80.
    CGenImage other(*source, CGenImage::eAllocateAsType, nullptr, 0, CGenImage::eTypeDouble);
    EXPECT_EQ(other.fType, CGenImage::eTypeDouble);
    EXPECT_EQ(other.fRowBytes, 5 * 2 * 8);
    EXPECT_NE(other.fBuffer, nullptr);

    TakeLogEntries();
    CGenImage refused(*source, 6);
    EXPECT_EQ(refused.fBuffer, nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CGenImage::CGenImage() initialAction=6"));
}

TEST(GenImageConstruction, WideRowPitchIsKeptAndHonoured)
{
    // A pitch of 13 samples for 5-sample rows: every row-wise operation has to use it, and an
    // owned buffer has room for it.
    CGenImage image(5, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, 26);
    ASSERT_NE(image.fBuffer, nullptr);
    EXPECT_EQ(image.fRowBytes, 26);
    // The buffer size counts pixels without padding, 5 x 4 x 2 = 40 bytes, although four rows at a
    // pitch of 26 span more. It is no measure of the memory a pitched image covers.
    EXPECT_EQ(image.GetBufferSize(), 40u);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x)
            Put<uint16_t>(image, x, y, 0, Sample(x, y, 0));
    tImage transposed(image.Transpose(CGenImage::eAllocateUninitialised, nullptr));
    ASSERT_TRUE(transposed);
    // The arguments are first column, width, first row and height, so pixel (2, 1) of the crop is
    // (1 + 2, 2 + 1) = (3, 3) of the image.
    tImage crop = std::make_unique<CGenImage>(1, 3, 2, 2, image);
    ASSERT_NE(crop->fBuffer, nullptr);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x)
            EXPECT_EQ(At<uint16_t>(*transposed, y, x), Sample(x, y, 0));
    EXPECT_EQ(At<uint16_t>(*crop, 2, 1), Sample(3, 3, 0));

    TakeLogEntries();
    // Six bytes cannot hold a row of 5 x 2 = 10, so the pitch is raised to 10 and the request is
    // logged.
    CGenImage narrow(5, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, 6);
    EXPECT_EQ(narrow.fRowBytes, 10);   // rows cannot overlap
    EXPECT_TRUE(LogHas(TakeLogEntries(), "rowBytes=6"));
}

TEST(GenImageGeometry, CropCopies)
{
    tImage source = MakeSampleImage(6, 5, 2);
    CGenImage crop(1, 4, 2, 3, *source);
    ASSERT_NE(crop.fBuffer, nullptr);
    EXPECT_EQ(crop.fWidth, 4);
    EXPECT_EQ(crop.fRowBytes, 4 * 2 * 2);
    EXPECT_EQ(At<uint16_t>(crop, 0, 0, 1), Sample(1, 2, 1));
    EXPECT_EQ(At<uint16_t>(crop, 3, 2, 0), Sample(4, 4, 0));

    // These windows reach over one edge each: rows 4 and 5 of an image with five, columns 5 and 6
    // of one with six, or a negative start. They are refused whole and not cut to fit.
    const struct { const char* fWhat; int32_t fX, fWidth, fY, fHeight; } outside[] = {
        {"below the bottom", 0, 2, 4, 2},
        {"past the right edge", 5, 2, 0, 2},
        {"left of the image", -1, 2, 0, 2},
        {"above the image", 0, 2, -1, 2},
    };
    for (const auto& c : outside) {
        SCOPED_TRACE(c.fWhat);
        CGenImage refused(c.fX, c.fWidth, c.fY, c.fHeight, *source);
        EXPECT_EQ(refused.fBuffer, nullptr);
    }
}

TEST(GenImageGeometry, TransposeKeepsChannelsTogether)
{
    tImage source = MakeSampleImage(3, 2, 3);
    tImage transposed(source->Transpose(CGenImage::eAllocateUninitialised, nullptr));
    ASSERT_TRUE(transposed);
    EXPECT_EQ(transposed->fWidth, 2);
    EXPECT_EQ(transposed->fHeight, 3);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x)
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_EQ(At<uint16_t>(*transposed, y, x, c), Sample(x, y, c));

    // Every element size, and writing into the caller's buffer.
    for (uint32_t type = 0; type <= CGenImage::eTypeDouble; ++type) {
        SCOPED_TRACE(type);
        CGenImage image(5, 2, 1, type, CGenImage::eAllocateUninitialised, nullptr, -1);
        const uint32_t size = image.fElemsize;
        // At most 10 x 8 = 80 bytes, so no value repeats and a misplaced byte shows.
        for (uint32_t i = 0; i < 10 * size; ++i)
            static_cast<uint8_t*>(image.fBuffer)[i] = uint8_t(i);
        std::vector<uint8_t> target(10 * size);
        // The result wraps target without owning it, so target is declared first and outlives the
        // image.
        tImage out(image.Transpose(CGenImage::eWrapBuffer, target.data()));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->fBuffer, target.data());
        // Pixel (3, 1) is element 1 * 5 + 3 = 8 of the source and element 3 * 2 + 1 = 7 of the
        // target, whose rows are two pixels long.
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 5; ++x)
                EXPECT_EQ(0, std::memcmp(&target[(x * 2 + y) * size], &static_cast<uint8_t*>(image.fBuffer)[(y * 5 + x) * size], size));
    }
    CGenImage block(2, 2, 1, CGenImage::eTypeBlock16, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_EQ(block.Transpose(CGenImage::eAllocateUninitialised, nullptr), nullptr);
}

TEST(GenImageGeometry, SplitByColumnAndRow)
{
    tImage source = MakeSampleImage(25, 7, 2);
    const struct { bool fAtColumn; int32_t fPosition, fFirstWidth, fFirstHeight, fSecondWidth, fSecondHeight; } cases[] = {
        {true, 10, 10, 7, 15, 7},
        {false, 3, 25, 3, 25, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fAtColumn ? "by column" : "by row");
        CGenImage *first = nullptr, *second = nullptr;
        ASSERT_TRUE(source->Split(first, second, c.fAtColumn, c.fPosition));
        // Split() hands back two new images through its pointers. They get owners at once, so a
        // failing ASSERT in the loops below cannot leak them.
        tImage ownedFirst(first), ownedSecond(second);
        EXPECT_EQ((std::vector<int32_t>{first->fWidth, first->fHeight, second->fWidth, second->fHeight}),
                  (std::vector<int32_t>{c.fFirstWidth, c.fFirstHeight, c.fSecondWidth, c.fSecondHeight}));
        const int32_t dx = c.fAtColumn ? c.fPosition : 0, dy = c.fAtColumn ? 0 : c.fPosition;
        for (int32_t y = 0; y < second->fHeight; ++y)
            for (int32_t x = 0; x < second->fWidth; ++x)
                ASSERT_EQ(At<uint16_t>(*second, x, y, 1), Sample(x + dx, y + dy, 1));
        EXPECT_EQ(At<uint16_t>(*first, c.fFirstWidth - 1, c.fFirstHeight - 1, 1),
                  Sample(c.fFirstWidth - 1, c.fFirstHeight - 1, 1));
    }
    // Cutting at 0 or 25 would leave one part without columns, and -1 lies outside. Both pointers
    // stay null, so there is nothing to free.
    for (int32_t position : {0, 25, -1}) {
        CGenImage *a = nullptr, *b = nullptr;
        EXPECT_FALSE(source->Split(a, b, true, position));
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(b, nullptr);
    }
}

TEST(GenImageGeometry, JoinAndInterleave)
{
    tImage a = MakeSampleImage(3, 2, 1), b = MakeSampleImage(2, 2, 1), c = MakeSampleImage(3, 1, 1);
    // The flag chooses the side. With true the second image goes to the right, so column 3 of the
    // result is column 0 of b; with false it goes below, so row 2 of the stack is row 0 of c.
    CGenImage side(*a, *b, true);
    ASSERT_NE(side.fBuffer, nullptr);
    EXPECT_EQ(side.fWidth, 5);
    EXPECT_EQ(At<uint16_t>(side, 2, 1), Sample(2, 1, 0));
    EXPECT_EQ(At<uint16_t>(side, 3, 1), Sample(0, 1, 0));
    CGenImage stacked(*a, *c, false);
    ASSERT_NE(stacked.fBuffer, nullptr);
    EXPECT_EQ(stacked.fHeight, 3);
    EXPECT_EQ(At<uint16_t>(stacked, 2, 2), Sample(2, 0, 0));
    // A second image that cannot fill its place is refused rather than read past its end.
    EXPECT_EQ(CGenImage(*a, *c, true).fBuffer, nullptr);
    EXPECT_EQ(CGenImage(*a, *b, false).fBuffer, nullptr);

    std::vector<std::unique_ptr<CGenImage>> planes;
    for (int32_t k = 0; k < 3; ++k) {
        // Plane k holds 10 * k + i, so a value tells where it came from: 23 is element 3 of plane
        // 2, which is pixel (1, 1).
        planes.push_back(std::make_unique<CGenImage>(2, 2, 1, CGenImage::eTypeDouble, CGenImage::eAllocateZeroed, nullptr, -1));
        for (int32_t i = 0; i < 4; ++i)
            static_cast<double*>(planes.back()->fBuffer)[i] = 10 * k + i;
    }
    const CGenImage* list[] = {planes[0].get(), planes[1].get(), planes[2].get()};
    CGenImage interleaved(list, 3);
    ASSERT_NE(interleaved.fBuffer, nullptr);
    EXPECT_EQ(interleaved.fChannels, 3);
    EXPECT_EQ(At<double>(interleaved, 1, 1, 2), 23.0);
    EXPECT_EQ(At<double>(interleaved, 0, 1, 1), 12.0);
    // The second image differs from the first plane in type and in width, so the two cannot be
    // interleaved.
    const CGenImage* mixed[] = {planes[0].get(), a.get()};
    EXPECT_EQ(CGenImage(mixed, 2).fBuffer, nullptr);
}

TEST(GenImageChannels, RemoveExtractMergeAndMark)
{
    tImage source = MakeSampleImage(4, 3, 3);
    tImage removed(source->RemoveChannel(1));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->fChannels, 2);
    EXPECT_EQ(At<uint16_t>(*removed, 3, 2, 0), Sample(3, 2, 0));
    EXPECT_EQ(At<uint16_t>(*removed, 3, 2, 1), Sample(3, 2, 2));
    tImage extracted(source->ExtractChannel(2));
    ASSERT_TRUE(extracted);
    EXPECT_EQ(At<uint16_t>(*extracted, 1, 1), Sample(1, 1, 2));
    EXPECT_EQ(source->RemoveChannel(3), nullptr);
    EXPECT_EQ(source->ExtractChannel(-1), nullptr);

    // A 6 x 5 plane; its window at (1, 2) goes into channel 1.
    std::vector<uint16_t> plane(6 * 5);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(500 + i);
    CGenImage target(4, 3, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    // Pixel (3, 2) of the target comes from column 1 + 3 = 4 and row 2 + 2 = 4 of the plane, 500 +
    // 28. Channel 0 stays 0, which shows that the neighbouring channels are skipped.
    EXPECT_TRUE(target.MergeChannel(1, plane.data(), 6, 5, 1, 2));
    EXPECT_EQ(At<uint16_t>(target, 0, 0, 1), 500 + 2 * 6 + 1);
    EXPECT_EQ(At<uint16_t>(target, 3, 2, 1), 500 + 4 * 6 + 4);
    EXPECT_EQ(At<uint16_t>(target, 3, 2, 0), 0);
    TakeLogEntries();
    EXPECT_FALSE(target.MergeChannel(1, plane.data(), 6, 2, 0, 0));   // fewer rows than the image
    EXPECT_FALSE(target.MergeChannel(1, nullptr, 6, 5, 0, 0));
    // The window has the target's size, 4 x 3. From column 3 it would need seven of the plane's
    // six columns, and from row 3, in the next call, six of its five rows.
    EXPECT_FALSE(target.MergeChannel(1, plane.data(), 6, 5, 3, 0));   // window past the plane's rows
    EXPECT_FALSE(target.MergeChannel(1, plane.data(), 6, 5, 0, 3));   // window below the plane
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "CGenImage::MergeChannel(1, NULL, 6 5 0 0)"));
    EXPECT_EQ(entries.size(), 3u);   // a short plane is refused without a word

    std::vector<uint16_t> marked(4 * 3, 0);
    // The last two arguments are the row length and the number of rows, so the third row of the
    // buffer stays 0.
    CGenImage::MarkColumn(99, 2, 0, marked.data(), 4, 2);
    EXPECT_EQ(marked, (std::vector<uint16_t>{0, 0, 99, 0, 0, 0, 99, 0, 0, 0, 0, 0}));
    CGenImage::MarkColumn(99, 4, 7, marked.data(), 4, 2);   // outside the row: nothing
    // Without a range check, column 4 of a four-wide row would land on element 4, the start of the
    // next row.
    EXPECT_EQ(marked[4], 0);
    TakeLogEntries();
    CGenImage::MarkColumn(1, 0, 7, nullptr, 4, 2);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CGenImage::MarkColumn(7, NULL, 4 2)"));
}

TEST(GenImageTiles, TilesAreMultiplesOf16AndRoundTrip)
{
    tImage source = MakeSampleImage(100, 50, 2);
    int32_t count = -1;
    TakeLogEntries();
    // 24 is no multiple of 16; the length 0 in the next call is one by arithmetic but is refused
    // all the same. Count goes from its initial -1 to 0 on failure.
    EXPECT_EQ(source->Tile(24, 32, count), nullptr);
    EXPECT_EQ(source->Tile(64, 0, count), nullptr);
    EXPECT_EQ(count, 0);
    auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "CGenImage::Tile(): tileWidth (24) must be a multiple of 16!"));
    EXPECT_TRUE(LogHas(entries, "CGenImage::Tile(): tileLength (0) must be a multiple of 16!"));

    // Rounded up, 100 / 64 gives two tiles across and 50 / 32 two down. The result has the padded
    // size, 2 x 64 by 2 x 32.
    tImage tiled(source->Tile(64, 32, count));
    ASSERT_TRUE(tiled);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(tiled->fWidth, 128);
    EXPECT_EQ(tiled->fHeight, 64);
    // Tile 3 (second row, second column) starts at sample 3 x 64 x 32 x 2 with rows of 64 pixels.
    const auto* samples = static_cast<const uint16_t*>(tiled->fBuffer);
    // Tiles lie one after another in memory, so the buffer cannot be indexed as a picture 128
    // pixels wide: 3 x 4096 = 12288 samples come before tile 3.
    const size_t tile3 = 3 * 64 * 32 * 2;
    EXPECT_EQ(samples[tile3 + (1 * 64 + 2) * 2 + 1], Sample(64 + 2, 32 + 1, 1));
    // (35, 17) in tile 3 is (99, 49), the last pixel of the image; the next column and the next
    // row are padding.
    EXPECT_EQ(samples[tile3 + (17 * 64 + 35) * 2], Sample(99, 49, 0));
    EXPECT_EQ(samples[tile3 + (17 * 64 + 36) * 2], 0);   // beyond the image: zero
    EXPECT_EQ(samples[tile3 + (18 * 64) * 2], 0);

    tImage back(tiled->Untile(64, 32, 100, 50, nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(0, std::memcmp(back->fBuffer, source->fBuffer, source->GetBufferSize()));
    EXPECT_EQ(tiled->Untile(64, 32, 129, 50, nullptr), nullptr);

    CGenImage eightBit(20, 20, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_EQ(eightBit.Tile(16, 16, count), nullptr);
}

TEST(GenImageSpiral, RingsInOrder)
{
    int32_t count = -1;
    // Offsets are stored as x, y pairs, so 8 of them fill 16 integers. The caller owns the array
    // and has to free it with delete[].
    std::unique_ptr<int32_t[]> ring1(CGenImage::GetSpiralOffsets(1, count));
    ASSERT_EQ(count, 8);
    const std::vector<int32_t> expected = {-1, -1, 0, -1, 1, -1, 1, 0, 1, 1, 0, 1, -1, 1, -1, 0};
    EXPECT_EQ(std::vector<int32_t>(ring1.get(), ring1.get() + 16), expected);

    std::unique_ptr<int32_t[]> rings(CGenImage::GetSpiralOffsets(4, count));
    ASSERT_EQ(count, 80);
    // Each ring i starts at (-i, -i) and holds every offset at distance i exactly once.
    for (int32_t i = 1, start = 0; i <= 4; start += 8 * i, ++i) {
        EXPECT_EQ(rings[2 * start], -i);
        EXPECT_EQ(rings[2 * start + 1], -i);
        std::vector<bool> seen(size_t((2 * i + 1) * (2 * i + 1)), false);
        for (int32_t k = start; k < start + 8 * i; ++k) {
            const int32_t x = rings[2 * k], y = rings[2 * k + 1];
            // An ASSERT and not an EXPECT, because an offset outside the ring could index past the
            // end of seen.
            ASSERT_EQ(std::max(std::abs(x), std::abs(y)), i);
            EXPECT_FALSE(seen[size_t((y + i) * (2 * i + 1) + x + i)]);
            seen[size_t((y + i) * (2 * i + 1) + x + i)] = true;
        }
    }
    EXPECT_EQ(CGenImage::GetSpiralOffsets(0, count), nullptr);
    EXPECT_EQ(count, 0);

    // Full rings end at 8, 24, 48, 80, 120 and so on, and the result is the start of the last ring
    // the count completes. 24 completes ring 2, which starts at 8; 47 is one short of completing
    // ring 3. Below 24 the start is 0, and from 440 on it stays at 360.
    const struct { int32_t fCount, fStart; } starts[] = {
        {0, 0}, {23, 0}, {24, 8}, {47, 8}, {48, 24}, {80, 48}, {119, 48}, {120, 80},
        {168, 120}, {224, 168}, {288, 224}, {360, 288}, {439, 288}, {440, 360}, {100000, 360},
    };
    for (const auto& s : starts)
        EXPECT_EQ(CGenImage::GetSpiralRingStart(s.fCount), s.fStart) << s.fCount;
}

TEST(GenImageBytes, ClearSwapAndSetBytes)
{
    tImage image = MakeSampleImage(3, 2, 1);
    EXPECT_TRUE(image->SwapBytes());
    EXPECT_EQ(At<uint16_t>(*image, 2, 1), uint16_t((Sample(2, 1, 0) >> 8) | (Sample(2, 1, 0) << 8)));
    const uint8_t bytes[] = {1, 2, 3, 4};
    // Offset and length are in bytes: byte 8 begins sample 4, which is (1, 1) in rows of three.
    // The bytes 1, 2 read as 0x0201 on a little-endian host.
    EXPECT_TRUE(image->SetBytes(8, 4, bytes));
    EXPECT_EQ(At<uint16_t>(*image, 1, 1), 0x0201);
    EXPECT_EQ(At<uint16_t>(*image, 2, 1), 0x0403);
    EXPECT_FALSE(image->SetBytes(9, 4, bytes));   // one byte past the end
    // Offset 12 is the very end of the buffer. With no bytes to write, neither that nor the null
    // pointer is an error.
    EXPECT_TRUE(image->SetBytes(12, 0, nullptr));
    EXPECT_TRUE(image->Clear());
    EXPECT_EQ(At<uint16_t>(*image, 2, 1), 0);
    CGenImage bytesImage(3, 2, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_FALSE(bytesImage.SwapBytes());
}
