// The process-wide holder of the custom-white seam crops: its release and copy operations with
// their log lines, deep copies that own their crops, the kind switch of the debug keys, and
// copies taken on several threads while another thread replaces the data.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UImageCorrection.h"
#include "UMosaicImage.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void SetKey(const char* name, double value = 1)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

void RemoveKey(const char* name)
{
    std::string key = name;
    gDebugManager->RemoveKey(key, false);
}

// Four 8 x 4 crops whose samples start at `base` and count up.
sCwSmlData* NewSeamCrops(uint16_t base)
{
    auto* data = new sCwSmlData;
    data->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i) {
        data->fImages[i] =
            new CMosaicImage(8, 4, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, 16, 1);
        auto* samples = static_cast<uint16_t*>(data->fImages[i]->fBuffer);
        for (int32_t s = 0; s < 32; ++s)
            samples[s] = uint16_t(base + i * 100 + s);
    }
    return data;
}

std::vector<uint16_t> Samples(const CMosaicImage& image)
{
    const auto* samples = static_cast<const uint16_t*>(image.fBuffer);
    return std::vector<uint16_t>(samples, samples + image.fWidth * image.fHeight);
}

}   // namespace

TEST(CustomWhiteSelection, HolderReleasesAndCopiesWithItsLogLines)
{
    CInstalledDebugManager<> manager;
    CCwSmlHolder empty;
    CCwSmlHolder bare;
    bare.fCwSmlData = new sCwSmlData;   // no image array
    const struct {
        const char* fWhat;
        double fLogCW;   // 0: key not set
        void (*fRun)(CCwSmlHolder& empty, CCwSmlHolder& bare);
        const char* fLine;   // expected, or null for no line
    } cases[] = {
        {"copy from a missing holder, LogCW 2", 2,
         [](CCwSmlHolder&, CCwSmlHolder&) {
             sCwSmlData* copy = nullptr;
             CopyCwSmlData(nullptr, &copy);
             EXPECT_EQ(copy, nullptr);
         },
         "CopyCwSmlData() fCwSmlData NULL"},
        {"copy from an empty holder, LogCW 2", 2,
         [](CCwSmlHolder& holder, CCwSmlHolder&) {
             sCwSmlData* copy = nullptr;
             CopyCwSmlData(&holder, &copy);
             EXPECT_EQ(copy, nullptr);
         },
         "CopyCwSmlData() fCwSmlData NULL"},
        {"copy from an empty holder, LogCW 1", 1,
         [](CCwSmlHolder& holder, CCwSmlHolder&) {
             sCwSmlData* copy = nullptr;
             CopyCwSmlData(&holder, &copy);
             EXPECT_EQ(copy, nullptr);
         },
         nullptr},
        {"Clear of null", 2,
         [](CCwSmlHolder&, CCwSmlHolder&) { EXPECT_FALSE(Clear(static_cast<sCwSmlData*>(nullptr))); }, nullptr},
        {"Clear of a record without images", 0,
         [](CCwSmlHolder&, CCwSmlHolder& holder) { EXPECT_FALSE(Clear(holder.fCwSmlData)); },
         "Clear(pCwSmlData) fail 2"},
        {"Clear of a holder whose record has no images", 0,
         [](CCwSmlHolder&, CCwSmlHolder& holder) {
             Clear(&holder);
             EXPECT_NE(holder.fCwSmlData, nullptr);   // left in place
         },
         "Clear() fail 2"},
        {"copy from a holder whose record has no images", 0,
         [](CCwSmlHolder&, CCwSmlHolder& holder) {
             sCwSmlData* copy = nullptr;
             CopyCwSmlData(&holder, &copy);
             EXPECT_EQ(copy, nullptr);
         },
         "CopyCwSmlData() fail 1"},
        {"deep copy of a record without images", 0,
         [](CCwSmlHolder&, CCwSmlHolder& holder) { EXPECT_EQ(CpyCwSmlData(holder.fCwSmlData), nullptr); },
         "CpyCwSmlData() fail 2"},
        {"deep copy of null, LogCW 2", 2,
         [](CCwSmlHolder&, CCwSmlHolder&) { EXPECT_EQ(CpyCwSmlData(nullptr), nullptr); }, "CpyCwSmlData() srcP NULL"},
        {"deep copy of null, LogCW 1", 1,
         [](CCwSmlHolder&, CCwSmlHolder&) { EXPECT_EQ(CpyCwSmlData(nullptr), nullptr); }, nullptr},
        {"sanity of a record without images", 0,
         [](CCwSmlHolder&, CCwSmlHolder& holder) { EXPECT_FALSE(SanityCheckCpyCwSmlData(holder.fCwSmlData)); },
         "SanityCheckCpyCwSmlData() fail 2"},
        {"sanity of null, LogCW 2", 2,
         [](CCwSmlHolder&, CCwSmlHolder&) { EXPECT_FALSE(SanityCheckCpyCwSmlData(nullptr)); },
         "CpyCwSmlData() srcP NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        RemoveKey("LogCW");
        if (c.fLogCW > 0)
            SetKey("LogCW", c.fLogCW);
        TakeLogEntries();
        c.fRun(empty, bare);
        const std::vector<std::string> lines = TakeLogEntries();
        if (c.fLine)
            EXPECT_TRUE(LogHas(lines, c.fLine));
        else
            for (const std::string& line : lines)
                EXPECT_EQ(line.find("CwSml"), std::string::npos) << line;
    }
    delete bare.fCwSmlData;
    bare.fCwSmlData = nullptr;
}

TEST(CustomWhiteSelection, CopiesOwnTheirCrops)
{
    CInstalledDebugManager<> manager;
    CCwSmlHolder holder;
    holder.fCwSmlData = NewSeamCrops(1000);
    sCwSmlData* copy = NewSeamCrops(5);   // a record held before is released first (LeakSanitizer)
    CopyCwSmlData(&holder, &copy);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->fImages, nullptr);
    const std::vector<uint16_t> first = Samples(*holder.fCwSmlData->fImages[0]);
    Clear(&holder);
    EXPECT_EQ(holder.fCwSmlData, nullptr);
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i) {
        ASSERT_NE(copy->fImages[i], nullptr);
        EXPECT_EQ(copy->fImages[i]->GetBayerPhase(), 1);
        EXPECT_EQ(Samples(*copy->fImages[i])[3], 1000 + i * 100 + 3);
    }
    EXPECT_EQ(Samples(*copy->fImages[0]), first);

    // A null crop stays null in the copy.
    delete copy->fImages[2];
    copy->fImages[2] = nullptr;
    sCwSmlData* second = CpyCwSmlData(copy);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->fImages[2], nullptr);
    EXPECT_NE(second->fImages[1], copy->fImages[1]);
    EXPECT_TRUE(SanityCheckCpyCwSmlData(second));
    EXPECT_TRUE(Clear(second));
    EXPECT_TRUE(Clear(copy));
}

TEST(CustomWhiteSelection, TheProcessHolderAndTheKindSwitch)
{
    CInstalledDebugManager<> manager;
    EXPECT_EQ(gCwSmlHolder, nullptr);
    CCwSmlHolder* holder = CreateCwSmlHolder();
    ASSERT_EQ(holder, gCwSmlHolder);
    holder->fCwSmlData = NewSeamCrops(1);
    CCwSmlHolder* again = CreateCwSmlHolder();   // the old one and its crops go
    EXPECT_EQ(again->fCwSmlData, nullptr);
    again->fCwSmlData = NewSeamCrops(2);
    DeleteCwSmlHolder();
    EXPECT_EQ(gCwSmlHolder, nullptr);
    DeleteCwSmlHolder();

    const struct {
        bool fUse;
        bool fOld;
        bool fSelected;
    } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "UseCWTS60 " << c.fUse << ", UseOldCW " << c.fOld);
        RemoveKey("UseCWTS60");
        RemoveKey("UseOldCW");
        if (c.fUse)
            SetKey("UseCWTS60");
        if (c.fOld)
            SetKey("UseOldCW");
        EXPECT_EQ(IsCWTS60Selected(), c.fSelected);
    }
    TakeLogEntries();
}

// Developments copy the crops on their threads while a capture read replaces them; each copy is
// whole and never reads freed crops (AddressSanitizer here, ThreadSanitizer by hand).
TEST(CustomWhiteSelection, CopiesOnSeveralThreadsWhileTheDataIsReplaced)
{
    CCwSmlHolder holder;
    holder.fCwSmlData = NewSeamCrops(0);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> torn{0};
    std::thread collector([&] {
        for (uint16_t round = 1; round <= 200; ++round) {
            CMutexProtector lock(holder.fLock);
            Clear(&holder);
            holder.fCwSmlData = NewSeamCrops(uint16_t(round * 1000));
        }
        stop = true;
    });
    std::vector<std::thread> developments;
    for (int32_t t = 0; t < 7; ++t)
        developments.emplace_back([&] {
            while (!stop) {
                sCwSmlData* copy = nullptr;
                CopyCwSmlData(&holder, &copy);
                if (!copy)
                    continue;
                // One capture's crops: every crop starts where the first one says.
                const uint16_t base = Samples(*copy->fImages[0])[0];
                for (int32_t i = 1; i < sCwSmlData::kCropCount; ++i)
                    if (Samples(*copy->fImages[i])[0] != uint16_t(base + i * 100))
                        ++torn;
                Clear(copy);
            }
        });
    collector.join();
    for (std::thread& thread : developments)
        thread.join();
    EXPECT_EQ(torn, 0);
    Clear(&holder);
}

namespace {

void UseGrid(CImageCorrection& correction, int32_t version, const std::string& name)
{
    CCustomWhite* white = correction.GetCustomWhite();
    white->SetGrid(2, 2, std::vector<uint16_t>(16, 1000));
    white->fHSize = white->fVSize = 6e-4;
    white->fVersion = version;
    white->fName = name;
}

}   // namespace

// The older kind is kept and copied, with its log lines; where the seam-correcting kind would be
// needed the older kind stands in, said once.
TEST(CustomWhiteSelection, KindChoicesAndCopies)
{
    CInstalledDebugManager<> debug;
    SetKey("LogCW");
    TakeLogEntries();
    CImageCorrection correction;
    UseGrid(correction, 2, "Studio");
    CCustomWhite* own = correction.GetCustomWhite();
    for (const int32_t type : {6, 11}) {
        EXPECT_EQ(SelectCustomWhite(&correction, type), own);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Studio Use OLD CW"));
        EXPECT_EQ(ConvertCustomWhite(&correction, type), own);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Studio Use Old CW"));
        EXPECT_EQ(SelectCustomWhiteForFile(&correction, type, nullptr, "File 1"), own);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "File 1 Use Old CW"));
    }
    const std::unique_ptr<CCustomWhite> job(MakeJobCustomWhite(&correction, 6));
    const std::unique_ptr<CCustomWhite> exported(CopyCustomWhiteForExport(&correction, 6));
    const std::unique_ptr<CCustomWhite> copy(CopyCustomWhite(own));
    for (const CCustomWhite* made : {job.get(), exported.get(), copy.get()}) {
        ASSERT_NE(made, nullptr);
        EXPECT_NE(made, own);
        EXPECT_EQ(made->fRGGBData, own->fRGGBData);
        EXPECT_EQ(made->GetChecksum(), own->GetChecksum());
    }

    // An inactive record still gives the job a copy.
    own->fRGGBData.clear();
    TakeLogEntries();
    const std::unique_ptr<CCustomWhite> inactive(MakeJobCustomWhite(&correction, 6));
    EXPECT_NE(inactive, nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "corr->GetScene() Studio not active"));

    // Types 12 and 14 with version 200: the older kind stands in and says so once.
    UseGrid(correction, 200, "Seams");
    EXPECT_EQ(SelectCustomWhite(&correction, 12), correction.GetCustomWhite());
    const std::unique_ptr<CCustomWhite> seam(CopyCustomWhiteForExport(&correction, 14));
    ASSERT_NE(seam, nullptr);
    EXPECT_EQ(seam->fVersion, 200);
    std::vector<std::string> lines = TakeLogEntries();
    EXPECT_TRUE(LogHas(lines, "Seams UseCWTS60"));
    const std::unique_ptr<CCustomWhite> again(CopyCustomWhite(correction.GetCustomWhite()));
    lines = TakeLogEntries();
    EXPECT_FALSE(LogHas(lines, "seam-correcting custom white is not built"));

    EXPECT_EQ(CopyCustomWhite(nullptr), nullptr);
    EXPECT_EQ(SelectCustomWhite(nullptr, 6), nullptr);
}
