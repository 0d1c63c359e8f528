#include "InstalledStreamFactory.h"
#include "UDebugPrint.h"
#include "UImageCache.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {
using CCache16 = CImageCacheTemplate<unsigned short>;

// A cache of 16-bit samples with its own mutex.
std::unique_ptr<CCache16> NewCache(uint32_t capacity, int16_t channels = 1)
{
    return std::make_unique<CCache16>("test", NewMutex(), channels, capacity);
}

// Adds an item of `bytes` bytes (one channel of 16-bit samples, one row).
int32_t AddBytes(CCache16& cache, const std::string& name, uint32_t bytes, uint16_t value = 7)
{
    std::vector<uint16_t> pixels(bytes / 2, value);
    uint16_t* source = pixels.data();
    return cache.AddItem(name, bytes / 2, 1, &source, 0, 1, false);
}

// Collects the diagnostic lines while it lives.
std::vector<std::string> gPrinted;
void CollectLine(const char* text)
{
    gPrinted.emplace_back(text);
}
struct sPrintCapture {
    sPrintCapture()
    {
        gPrinted.clear();
        SetDebugPrintHook(CollectLine);
    }
    ~sPrintCapture() { SetDebugPrintHook(nullptr); }
};
}   // namespace

TEST(ImageCacheTemplate, CapacityEvictsBeforeAddingAndCountsBytes)
{
    auto cache = NewCache(100);
    ASSERT_EQ(AddBytes(*cache, "first", 150), 0);
    EXPECT_EQ(cache->GetBytesInUse(), 150u);   // the newest item may stand above the capacity
    ASSERT_EQ(AddBytes(*cache, "second", 50), 0);
    EXPECT_FALSE(cache->Contains("first"));
    EXPECT_EQ(cache->GetBytesInUse(), 50u);

    AddBytes(*cache, "second", 80);   // a name held is replaced
    EXPECT_EQ(cache->GetBytesInUse(), 80u);
    EXPECT_EQ(cache->GetItemCount(), 1u);

    cache->RenameItem("second", "second");
    EXPECT_TRUE(cache->Contains("second"));
    EXPECT_EQ(cache->GetBytesInUse(), 80u);

    AddBytes(*cache, "third", 10);
    cache->KeepOnlyPrefixes("", "");
    EXPECT_EQ(cache->GetItemCount(), 0u);
    EXPECT_EQ(cache->GetBytesInUse(), 0u);
}

// The first item by name is the candidate unless an older item larger than 100 bytes exists.
TEST(ImageCacheTemplate, SmallItemsNeverReplaceTheFirstCandidate)
{
    const struct {
        uint32_t fOldBytes;
        const char* fErased;
    } cases[] = {{100, "a"}, {2, "a"}, {102, "z"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fOldBytes);
        auto cache = NewCache(0);
        AddBytes(*cache, "z", c.fOldBytes);   // older, last by name
        AddBytes(*cache, "a", 400);
        ASSERT_TRUE(cache->PurgeLeastUsed());
        EXPECT_FALSE(cache->Contains(c.fErased));
        EXPECT_EQ(cache->GetItemCount(), 1u);
    }
}

// A retained, oldest, first-named item never stops eviction: the cache keeps to its capacity.
TEST(ImageCacheTemplate, RetainedOldestItemDoesNotStopEviction)
{
    auto cache = NewCache(1000);
    AddBytes(*cache, "a", 400);
    ASSERT_NE(cache->RetainItem("a", nullptr, nullptr), nullptr);
    AddBytes(*cache, "b", 400);
    // "a" was stamped again by the retain; make it the oldest by using "b".
    std::vector<uint16_t> out(200);
    cache->GetItem("b", nullptr, nullptr, out.data(), nullptr);
    EXPECT_TRUE(cache->PurgeLeastUsed());
    EXPECT_TRUE(cache->Contains("a"));
    EXPECT_FALSE(cache->Contains("b"));
    EXPECT_FALSE(cache->PurgeLeastUsed());   // only a retained item is left

    for (int i = 0; i < 20; ++i)
        AddBytes(*cache, "n" + std::to_string(i), 400);
    EXPECT_LE(cache->GetBytesInUse(), 1000u + 400u);
    EXPECT_TRUE(cache->Contains("a"));
    cache->ReleaseItem("a");
}

TEST(ImageCacheTemplate, ErasedRetainedItemStaysWithItsHolderUntilReleased)
{
    sPrintCapture capture;
    auto cache = NewCache(0);
    AddBytes(*cache, "held", 8, 42);
    uint32_t width = 0, height = 0;
    const uint16_t* pixels = cache->RetainItem("held", &width, &height);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 4u);
    cache->RemoveItem("held");
    EXPECT_FALSE(cache->Contains("held"));
    EXPECT_EQ(cache->GetBytesInUse(), 0u);
    ASSERT_EQ(gPrinted.size(), 1u);
    EXPECT_EQ(gPrinted[0], "test, Deleting retained cache item. Item is not deleted.: test, Usage: 2 Item Retain: 1");
    EXPECT_EQ(pixels[3], 42);   // still the holder's
    // A new item of the name does not take the old item's release; the release frees the old one
    // (LeakSanitizer would report it otherwise).
    AddBytes(*cache, "held", 8, 1);
    cache->ReleaseItem("held");
    EXPECT_TRUE(cache->Contains("held"));
}

// Stamps: AddItem, GetItem and GetItemRect with a destination and RetainItem use the counter.
TEST(ImageCacheTemplate, StampsOnlyOnUse)
{
    auto cache = NewCache(0);
    AddBytes(*cache, "a", 8);
    EXPECT_EQ(cache->GetUsageCounter(), 1u);
    uint32_t width = 0, height = 0;
    int32_t tag = -1;
    cache->Contains("a");
    EXPECT_EQ(cache->GetItem("a", &width, &height, nullptr, &tag), 0);
    EXPECT_EQ(cache->GetItemRect("a", 0, 0, 1, 1, nullptr), 0);
    EXPECT_EQ(cache->GetUsageCounter(), 1u);
    EXPECT_EQ(tag, 0);

    uint16_t out[4];
    cache->GetItem("a", nullptr, nullptr, out, nullptr);
    cache->GetItemRect("a", 0, 0, 1, 1, out);
    cache->RetainItem("a", nullptr, nullptr);
    EXPECT_EQ(cache->GetUsageCounter(), 4u);
    cache->ReleaseItem("a");

    EXPECT_EQ(cache->GetItem("missing", &width, &height, out, nullptr), -1);
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(cache->GetItemRect("missing", 0, 0, 1, 1, out), -1);
    EXPECT_EQ(cache->RetainItem("missing", nullptr, nullptr), nullptr);
}

TEST(ImageCacheTemplate, RectangleAdoptionAndChannels)
{
    auto cache = NewCache(0, 3);
    // 4 x 3 pixels of 3 channels: sample = 100 * row + 10 * column + channel.
    auto* pixels = new uint16_t[4 * 3 * 3];
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(y * 4 + x) * 3 + c] = uint16_t(100 * y + 10 * x + c);
    ASSERT_EQ(cache->AddItem("img", 4, 3, &pixels, 5, 0, true), 0);   // default channels 3
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(cache->GetBytesInUse(), 72u);

    std::vector<uint16_t> rect(2 * 2 * 3);
    ASSERT_EQ(cache->GetItemRect("img", 1, 1, 3, 3, rect.data()), 0);
    EXPECT_EQ(rect, (std::vector<uint16_t>{110, 111, 112, 120, 121, 122, 210, 211, 212, 220, 221, 222}));

    // A placeholder of 0 x 0 is an item.
    ASSERT_EQ(cache->AddItem("pending", 0, 0, nullptr, 0, 0, false), 0);
    uint32_t width = 9, height = 9;
    EXPECT_EQ(cache->GetItem("pending", &width, &height, nullptr, nullptr), 0);
    EXPECT_EQ(width + height, 0u);
    // Pixels that cannot be had are refused.
    EXPECT_EQ(cache->AddItem("none", 2, 2, nullptr, 0, 0, false), -1);
    EXPECT_FALSE(cache->Contains("none"));

    CImageCacheTemplate<unsigned char> bytes("8 bit Preview", NewMutex(), 3, 400000000);
    std::vector<uint8_t> rgb(6, 9);
    uint8_t* source = rgb.data();
    EXPECT_EQ(bytes.AddItem("p", 2, 1, &source, 0, 0, false), 0);
    EXPECT_EQ(bytes.GetBytesInUse(), 6u);
}

TEST(ImageCacheTemplate, RenameOntoAHeldNameErasesIt)
{
    auto cache = NewCache(0);
    AddBytes(*cache, "old", 20, 1);
    AddBytes(*cache, "new", 30, 2);
    cache->RenameItem("old", "new");
    EXPECT_FALSE(cache->Contains("old"));
    EXPECT_EQ(cache->GetItemCount(), 1u);
    EXPECT_EQ(cache->GetBytesInUse(), 20u);
    uint16_t out[10];
    cache->GetItem("new", nullptr, nullptr, out, nullptr);
    EXPECT_EQ(out[0], 1);
    cache->RenameItem("absent", "other");
    EXPECT_EQ(cache->GetItemCount(), 1u);
}

TEST(ImageCacheTemplate, NamedRemovals)
{
    auto cache = NewCache(0);
    for (const char* name : {"/a/b.vxf_1", "/a/b.vxf2_1", "/a/c.vxf_1", "/d/e.vxf_1"})
        AddBytes(*cache, name, 4);
    EXPECT_TRUE(cache->RemoveByPrefix("/a/b.vxf"));
    EXPECT_FALSE(cache->RemoveByPrefix("/a/b.vxf"));
    EXPECT_EQ(cache->GetItemCount(), 2u);
    AddBytes(*cache, "/x", 4);
    cache->KeepOnlyPrefixes("/a/", "");
    EXPECT_EQ(cache->GetItemCount(), 1u);
    EXPECT_TRUE(cache->Contains("/a/c.vxf_1"));
    AddBytes(*cache, "one", 4);
    AddBytes(*cache, "two", 4);
    cache->KeepOnly("one", "two");
    EXPECT_EQ(cache->GetItemCount(), 2u);
    cache->RemoveAll();
    EXPECT_EQ(cache->GetBytesInUse(), 0u);
}

// Four threads adding, reading, retaining, releasing and removing by prefix: the bytes in use
// always equal the sum of the items held. Run it under ThreadSanitizer by hand as well.
TEST(ImageCacheTemplate, ThreadsKeepTheByteCountRight)
{
    auto cache = NewCache(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            std::vector<uint16_t> out(200);
            for (int i = 0; i < 300; ++i) {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i % 17);
                AddBytes(*cache, name, uint32_t(2 * (1 + (i * 7 + t) % 150)));
                cache->GetItem(name, nullptr, nullptr, out.data(), nullptr);
                if (cache->RetainItem(name, nullptr, nullptr))
                    cache->ReleaseItem(name);
                if (i % 50 == 49)
                    cache->RemoveByPrefix("t" + std::to_string((t + 1) % 4) + "_1");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    uint32_t sum = 0;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 17; ++i) {
            uint32_t width = 0, height = 0;
            if (cache->GetItem("t" + std::to_string(t) + "_" + std::to_string(i), &width, &height, nullptr, nullptr) ==
                0)
                sum += width * height * 2;
        }
    EXPECT_EQ(cache->GetBytesInUse(), sum);
    EXPECT_LE(sum, 4000u + 300u);
}

// CImageCache ------------------------------------------------------------------------------------

namespace {
constexpr uint32_t kSlab = 3000000, kRecord = 270008;   // 99 slots of 100 x 100

std::vector<uint8_t> Image(int32_t width, int32_t height, int seed)
{
    std::vector<uint8_t> pixels(size_t(width) * height * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(seed * 31 + i % 251);
    return pixels;
}
}   // namespace

TEST(ImageCache, ReducedCopiesAndFullSize)
{
    CInstalledStreamFactory factory;
    CImageCache cache(kSlab, kRecord, NewMutex());
    EXPECT_EQ(cache.GetSlotCount(), 99u);
    const struct {
        int32_t fWidth, fHeight, fSmallWidth, fSmallHeight;
    } cases[] = {{200, 150, 100, 75}, {250, 180, 83, 60}, {100, 100, 100, 100}, {0, 0, 0, 0}};
    std::vector<uint8_t> out(300 * 300 * 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWidth);
        const std::string name = "img" + std::to_string(c.fWidth);
        // A flat image stays flat through the reduction.
        const std::vector<uint8_t> flat(size_t(c.fWidth) * c.fHeight * 3, 200);
        ASSERT_TRUE(cache.Put(name, c.fWidth, c.fHeight, flat.data()));
        int32_t width = -1, height = -1;
        ASSERT_TRUE(cache.Get(name, &width, &height, out.data(), false));
        EXPECT_EQ(width, c.fSmallWidth);
        EXPECT_EQ(height, c.fSmallHeight);
        for (size_t i = 0; i < size_t(width) * height * 3; ++i)
            ASSERT_EQ(out[i], 200) << i;
        ASSERT_TRUE(cache.Get(name, &width, &height, out.data(), true));
        EXPECT_EQ(width, c.fWidth);
        EXPECT_EQ(height, c.fHeight);
    }
    // Full size gives the stored bytes; 2 x 2 boxes average.
    std::vector<uint8_t> pattern = Image(200, 150, 3);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(((i / 3) % 200) % 2 ? 100 : 50);   // columns alternate 50, 100
    cache.Put("pattern", 200, 150, pattern.data());
    int32_t width = 0, height = 0;
    ASSERT_TRUE(cache.Get("pattern", &width, &height, out.data(), true));
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), out.begin()));
    ASSERT_TRUE(cache.Get("pattern", &width, &height, out.data(), false));
    EXPECT_EQ(out[0], 75);
    EXPECT_EQ(out[size_t(99) * 3 + 2], 75);
    EXPECT_FALSE(cache.Get("absent", &width, &height, out.data(), false));
}

TEST(ImageCache, TheHundredthImageReusesTheLeastRecentSlot)
{
    CInstalledStreamFactory factory;
    CImageCache cache(kSlab, kRecord, NewMutex());
    std::vector<uint8_t> out(300 * 300 * 3);
    int32_t width = 0, height = 0;
    for (int i = 0; i < 100; ++i) {
        const std::vector<uint8_t> pixels = Image(20, 10, i);
        ASSERT_TRUE(cache.Put("n" + std::to_string(i), 20, 10, pixels.data()));
    }
    for (int i = 0; i < 99; ++i)
        ASSERT_TRUE(cache.Get("n" + std::to_string(i), &width, &height, out.data(), false));
    cache.Get("n0", &width, &height, out.data(), false);   // n1 is now the least recent
    ASSERT_TRUE(cache.Get("n99", &width, &height, out.data(), false));
    EXPECT_EQ(cache.GetSlotOf("n99"), 1);
    EXPECT_EQ(cache.GetSlotOf("n1"), -1);
    EXPECT_EQ(out[0], Image(20, 10, 99)[0]);
    // The record is still there: reading n1 again takes the next least recent slot.
    ASSERT_TRUE(cache.Get("n1", &width, &height, out.data(), false));
    EXPECT_EQ(cache.GetSlotOf("n1"), 2);
    EXPECT_EQ(out[0], Image(20, 10, 1)[0]);

    // Records survive a new thumbnail size; the slots do not.
    cache.SetThumbnailSize(50, 50);
    EXPECT_EQ(cache.GetSlotsInUse(), 0u);
    EXPECT_TRUE(cache.Contains("n5"));
    ASSERT_TRUE(cache.Get("n5", &width, &height, out.data(), false));
    EXPECT_EQ(width, 20);
    cache.Remove("n5");
    EXPECT_FALSE(cache.Contains("n5"));
    EXPECT_FALSE(cache.Get("n5", &width, &height, out.data(), false));
}

// Full-size reads leave their slots with the fresh stamp; when every slot has it, a slot inside
// the slab is still taken.
TEST(ImageCache, FullSizeReadsNeverLeaveTheNextReadWithoutASlot)
{
    CInstalledStreamFactory factory;
    CImageCache cache(3 * 30008, kRecord, NewMutex());
    std::vector<uint8_t> out(300 * 300 * 3);
    int32_t width = 0, height = 0;
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> pixels = Image(8, 8, i);
        cache.Put("f" + std::to_string(i), 8, 8, pixels.data());
        ASSERT_TRUE(cache.Get("f" + std::to_string(i), &width, &height, out.data(), true));
        const int32_t slot = cache.GetSlotOf("f" + std::to_string(i));
        EXPECT_GE(slot, 0);
        EXPECT_LT(slot, 3);
    }
    ASSERT_TRUE(cache.Get("f0", &width, &height, out.data(), false));
    EXPECT_EQ(out[0], Image(8, 8, 0)[0]);
}

// An image larger than a record is refused and never reaches the next record.
TEST(ImageCache, OversizedPutIsRefused)
{
    CInstalledStreamFactory factory;
    CImageCache cache(kSlab, 8 + 30, NewMutex());   // records of 10 pixels
    const std::vector<uint8_t> small = Image(2, 5, 1), big = Image(4, 4, 2);
    ASSERT_TRUE(cache.Put("a", 2, 5, small.data()));
    ASSERT_TRUE(cache.Put("b", 2, 5, small.data()));
    EXPECT_FALSE(cache.Put("a", 4, 4, big.data()));
    EXPECT_FALSE(cache.Contains("a"));
    std::vector<uint8_t> out(64 * 3);
    int32_t width = 0, height = 0;
    ASSERT_TRUE(cache.Get("b", &width, &height, out.data(), true));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), out.begin()));
    EXPECT_FALSE(cache.Put("c", -1, 5, small.data()));
}

TEST(ImageCacheSimple, KeepsTheFirstCopy)
{
    std::unique_ptr<CXMutex> mutex(NewMutex());
    CImageCacheSimple cache(mutex.get());
    const std::vector<uint8_t> first = Image(3, 2, 1), second = Image(3, 2, 2);
    EXPECT_EQ(cache.Put("x", 3, 2, first.data()), 0);
    EXPECT_EQ(cache.Put("x", 3, 2, second.data()), 0);
    std::vector<uint8_t> out(18);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(cache.Get("x", &width, &height, out.data()), 0);
    EXPECT_EQ(out, first);
    EXPECT_EQ(width, 3u);
    EXPECT_TRUE(cache.Contains("x"));
    cache.Remove("x");
    EXPECT_EQ(cache.Get("x", &width, &height, nullptr), -1);
    cache.Put("y", 3, 2, first.data());
    cache.RemoveAll();
    EXPECT_FALSE(cache.Contains("y"));
}
