// The document controller: who is told of a change, in which order, and its 8-bit preview cache.
#include "UFileReference.h"
#include "UMutex.h"
#include "URawImageFileController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct sCall {
    int32_t fEvent;
    std::string fPath;
    void* fSender;
    void* fUserData;
    bool operator==(const sCall&) const = default;
};

std::vector<sCall> gCalls;
CRawImageFileController* gController = nullptr;
int gLate = 0;

void Record(int32_t event, const CFileSpec& spec, void* data, void* sender, void* userData)
{
    EXPECT_EQ(data, &gCalls);
    gCalls.push_back({event, spec.GetPath(), sender, userData});
}

// Registers `gLate` the first time it is called.
void RegisterAnother(int32_t event, const CFileSpec& spec, void* data, void* sender, void* userData)
{
    Record(event, spec, data, sender, userData);
    if (gController && gController->GetListenerCount() < 5)
        gController->AddListener(Record, &gLate);
}

class CCountingMutex : public CXMutex {
public:
    explicit CCountingMutex(bool* deleted) : fDeleted(deleted) {}
    ~CCountingMutex() override { *fDeleted = true; }
    bool Lock(bool) override
    {
        ++fLocks;
        return true;
    }
    void Unlock() override { ++fUnlocks; }
    int fLocks = 0;
    int fUnlocks = 0;
    bool* fDeleted;
};
}   // namespace

TEST(RawImageFileController, NotifiesInRegistrationOrderAndSkipsTheSender)
{
    int a = 0, b = 0, c = 0;
    const CFileSpec spec("/pics/one.vxf");
    const struct {
        const char* fWhat;
        std::vector<void*> fRegistered;   // in order; null registers the one that adds a listener
        void* fRemoved;                   // removed before the notification
        void* fSender;
        std::vector<void*> fTold;
    } cases[] = {
        {"two listeners", {&a, &b}, nullptr, nullptr, {&a, &b}},
        {"one registered twice", {&a, &b, &a}, nullptr, nullptr, {&a, &b, &a}},
        {"the sender is skipped", {&a, &b, &a}, nullptr, &a, {&b}},
        {"a sender that is no listener", {&a, &b}, nullptr, &c, {&a, &b}},
        {"removing takes the first entry", {&a, &b, &a}, &a, nullptr, {&b, &a}},
        {"removing what is not there", {&a, &b}, &c, nullptr, {&a, &b}},
        {"a listener added during the pass", {&a, nullptr, &b}, nullptr, nullptr, {&a, &c, &b, &gLate}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.fWhat);
        CRawImageFileController controller(nullptr);
        gController = &controller;
        for (void* user : t.fRegistered)
            user ? controller.AddListener(Record, user) : controller.AddListener(RegisterAnother, &c);
        if (t.fRemoved)
            controller.RemoveListener(t.fRemoved);
        gCalls.clear();
        controller.NotifyListeners(CRawImageFileController::kEventApprovalChanged, spec, &gCalls, t.fSender);
        std::vector<sCall> expected;
        for (void* user : t.fTold)
            expected.push_back({5, "/pics/one.vxf", t.fSender, user});
        EXPECT_EQ(gCalls, expected);
        gController = nullptr;
    }
}

TEST(RawImageFileController, ThePreviewCacheUsesItsSettingsAndTheGivenMutex)
{
    bool mutexDeleted = false;
    auto* mutex = new CCountingMutex(&mutexDeleted);
    {
        CRawImageFileController controller(mutex);
        CImageCacheTemplate<unsigned char>& cache = controller.GetPreviewCache();
        EXPECT_EQ(cache.GetName(), "8 bit Preview");
        EXPECT_EQ(cache.GetCapacity(), 400000000u);
        EXPECT_EQ(cache.GetBytesInUse(), 0u);

        // 0 bytes a pixel takes the default of 3; the same path replaces the earlier item.
        std::vector<unsigned char> small(4 * 2 * 3, 7), large(10 * 10 * 3, 9);
        unsigned char* pixels = small.data();
        ASSERT_EQ(cache.AddItem("/pics/one.vxf", 4, 2, &pixels, 11, 0, false), 0);
        EXPECT_EQ(cache.GetBytesInUse(), 24u);
        pixels = large.data();
        ASSERT_EQ(cache.AddItem("/pics/one.vxf", 10, 10, &pixels, 12, 3, false), 0);
        EXPECT_EQ(cache.GetItemCount(), 1u);
        EXPECT_EQ(cache.GetBytesInUse(), 300u);
        uint32_t width = 0, height = 0;
        int32_t tag = 0;
        EXPECT_EQ(cache.GetItem("/pics/one.vxf", &width, &height, nullptr, &tag), 0);
        EXPECT_EQ(width, 10u);
        EXPECT_EQ(tag, 12);
        EXPECT_GT(mutex->fLocks, 0);
        EXPECT_EQ(mutex->fLocks, mutex->fUnlocks);

        // Past 400,000,000 bytes the least used items go, when the next item comes: previews of
        // 201,000,000 bytes each. The buffers are adopted untouched, so they cost no memory.
        const uint32_t side = 10000, rows = 6700;
        const auto add = [&](const char* path) {
            auto* buffer = new unsigned char[size_t(side) * rows * 3];
            ASSERT_EQ(cache.AddItem(path, side, rows, &buffer, 0, 3, true), 0);
            EXPECT_EQ(buffer, nullptr);
        };
        add("/pics/a.vxf");
        add("/pics/b.vxf");
        EXPECT_EQ(cache.GetBytesInUse(), 402000300u);
        std::vector<unsigned char> corner(3);
        cache.GetItemRect("/pics/a.vxf", 0, 0, 1, 1, corner.data());   // a use of a: b is the least used
        add("/pics/c.vxf");
        EXPECT_FALSE(cache.Contains("/pics/one.vxf"));
        EXPECT_FALSE(cache.Contains("/pics/b.vxf"));
        EXPECT_TRUE(cache.Contains("/pics/a.vxf"));
        EXPECT_TRUE(cache.Contains("/pics/c.vxf"));
        EXPECT_EQ(cache.GetItemCount(), 2u);
        EXPECT_EQ(cache.GetBytesInUse(), 402000000u);
        EXPECT_FALSE(mutexDeleted);
    }
    EXPECT_TRUE(mutexDeleted);
}
