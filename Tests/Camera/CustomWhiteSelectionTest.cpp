// The process-wide holder of the custom-white seam crops: its release and copy operations with
// their log lines, deep copies that own their crops, the kind switch of the debug keys, and
// copies taken on several threads while another thread replaces the data.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "UCustomWhite.h"
#include "UCustomWhiteSelection.h"
#include "UCustomWhiteTS60.h"
#include "UImageCorrection.h"
#include "UMosaicImage.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <unistd.h>
#include <utility>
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

// The kind each choice gives: the older kind kept and copied as it is, the seam-correcting kind
// made for sensor types 12 and 14 at version 200 (or by "UseCWTS60" for a file), and turned back
// into the record it was converted from where a sensor needs the older kind.
TEST(CustomWhiteSelection, KindChoicesAndCopies)
{
    CInstalledDebugManager<> debug;
    SetKey("LogCW");
    TakeLogEntries();
    CImageCorrection correction;
    UseGrid(correction, 2, "Studio");
    CCustomWhite* own = correction.GetCustomWhite();
    const std::vector<uint16_t> studioLevels = own->fRGGBData;
    for (const int32_t type : {6, 11, 12}) {
        EXPECT_EQ(SelectCustomWhite(&correction, type), own);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Studio Use OLD CW"));
        EXPECT_EQ(ConvertCustomWhite(&correction, type), own);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Studio Use Old CW"));
        EXPECT_EQ(SelectCustomWhiteForFile(&correction, type, nullptr, "File 1"), own);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "File 1 Use Old CW"));
    }
    {
        const std::unique_ptr<CCustomWhite> job(MakeJobCustomWhite(&correction, 12));
        const std::unique_ptr<CCustomWhite> exported(CopyCustomWhiteForExport(&correction, 14));
        const std::unique_ptr<CCustomWhite> copy(CopyCustomWhite(own));
        for (const CCustomWhite* made : {job.get(), exported.get(), copy.get()}) {
            ASSERT_NE(made, nullptr);
            EXPECT_NE(made, own);
            EXPECT_EQ(dynamic_cast<const CCustomWhiteTS60*>(made), nullptr);
            EXPECT_EQ(made->fRGGBData, own->fRGGBData);
            EXPECT_EQ(made->GetChecksum(), own->GetChecksum());
        }
    }

    // A version-2 record on type 12 with "UseCWTS60" becomes the seam-correcting kind, keeping
    // the record as its parent; on type 11 it goes back to exactly that record.
    SetKey("UseCWTS60");
    CCustomWhite* chosen = SelectCustomWhiteForFile(&correction, 12, nullptr, "File 2");
    EXPECT_TRUE(LogHas(TakeLogEntries(), "File 2 UseCWTS60"));
    auto* stitched = dynamic_cast<CCustomWhiteTS60*>(chosen);
    ASSERT_NE(stitched, nullptr);
    EXPECT_EQ(correction.GetCustomWhite(), chosen);
    EXPECT_EQ(stitched->fVersion, 200);
    ASSERT_NE(stitched->fParent, nullptr);
    EXPECT_EQ(stitched->fParent->fVersion, 2);
    EXPECT_EQ(SelectCustomWhiteForFile(&correction, 14, nullptr, "File 2"), chosen);   // kept
    RemoveKey("UseCWTS60");
    CCustomWhite* older = SelectCustomWhite(&correction, 11);
    EXPECT_EQ(dynamic_cast<CCustomWhiteTS60*>(older), nullptr);
    EXPECT_EQ(older->fVersion, 2);
    EXPECT_EQ(older->fRGGBData, studioLevels);
    EXPECT_EQ(older->fName, "Studio");

    // A version-200 record: converted on types 12 and 14, kept as it is by the conversion once
    // it is of that kind, and a plain copy of itself (its name kept) where the older kind is
    // needed. Without a parent the selection falls back to a default record.
    UseGrid(correction, 200, "Seams");
    TakeLogEntries();
    chosen = SelectCustomWhite(&correction, 12);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Seams UseCWTS60"));
    ASSERT_NE(dynamic_cast<CCustomWhiteTS60*>(chosen), nullptr);
    EXPECT_EQ(ConvertCustomWhite(&correction, 14), chosen);
    older = ConvertCustomWhite(&correction, 11);
    EXPECT_EQ(dynamic_cast<CCustomWhiteTS60*>(older), nullptr);
    EXPECT_EQ(older->fName, "Seams");
    EXPECT_EQ(older->fRGGBData, std::vector<uint16_t>(16, 1000));
    SelectCustomWhite(&correction, 12);
    TakeLogEntries();
    older = SelectCustomWhite(&correction, 6);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhiteTS60::RestoreParams() parent obj NULL"));
    EXPECT_FALSE(older->IsUsable());

    // The job's copy of a version-200 record of the older kind is seam-correcting, and the
    // correction is converted with it, keeping its name; the export's copy is seam-correcting
    // too, and a copy of a seam-correcting one keeps its seamless preview gain.
    UseGrid(correction, 200, "Job");
    const std::unique_ptr<CCustomWhite> job(MakeJobCustomWhite(&correction, 12));
    ASSERT_NE(dynamic_cast<CCustomWhiteTS60*>(job.get()), nullptr);
    ASSERT_NE(dynamic_cast<CCustomWhiteTS60*>(correction.GetCustomWhite()), nullptr);
    EXPECT_EQ(correction.GetCustomWhite()->fName, "Job");
    EXPECT_EQ(job->fRGGBData, std::vector<uint16_t>(16, 1000));
    const std::unique_ptr<CCustomWhite> exported(CopyCustomWhiteForExport(&correction, 14));
    EXPECT_NE(dynamic_cast<CCustomWhiteTS60*>(exported.get()), nullptr);
    const std::unique_ptr<CCustomWhite> plainExport(CopyCustomWhiteForExport(&correction, 11));
    EXPECT_EQ(dynamic_cast<CCustomWhiteTS60*>(plainExport.get()), nullptr);
    auto* source = static_cast<CCustomWhiteTS60*>(correction.GetCustomWhite());
    const float gain[6] = {1, 2, 3, 4, 5, 6};
    source->SetPreviewGainAndSize(gain, 6);
    const std::unique_ptr<CCustomWhite> copy(CopyCustomWhite(source));
    const auto* copied = dynamic_cast<const CCustomWhiteTS60*>(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->fName, "Job");
    EXPECT_EQ(copied->fParent, nullptr);
    ASSERT_EQ(copied->fPreviewGainSize, 6u);
    EXPECT_EQ(copied->fPreviewGain[5], 6.0f);
    EXPECT_EQ(copied->fRGGBData, source->fRGGBData);

    // An inactive record still gives the job a copy.
    UseGrid(correction, 2, "Back");
    TakeLogEntries();
    own = correction.GetCustomWhite();
    own->fRGGBData.clear();
    const std::unique_ptr<CCustomWhite> empty(MakeJobCustomWhite(&correction, 6));
    EXPECT_NE(empty, nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "corr->GetScene() Back not active"));

    EXPECT_EQ(CopyCustomWhite(nullptr), nullptr);
    EXPECT_EQ(SelectCustomWhite(nullptr, 6), nullptr);
}

namespace {

// A mosaic just large enough for the four seam crops, each sample telling where it lies.
constexpr int32_t kMosaicWidth = 6800, kMosaicHeight = 3400;

uint16_t Pattern(int32_t x, int32_t y)
{
    return uint16_t((x * 7 + y * 13) & 0xffff);
}

std::vector<uint16_t> PatternMosaic()
{
    std::vector<uint16_t> mosaic(size_t(kMosaicWidth) * kMosaicHeight);
    for (int32_t y = 0; y < kMosaicHeight; ++y)
        for (int32_t x = 0; x < kMosaicWidth; ++x)
            mosaic[size_t(y) * kMosaicWidth + x] = Pattern(x, y);
    return mosaic;
}

}   // namespace

// The holder keeps the four seam crops of a qualifying capture only, cut where the
// seam-correcting custom white says, and hands them only to developments of that capture.
TEST(CustomWhiteSelection, CollectsTheSeamCropsOfOneDocument)
{
    CInstalledDebugManager<> debug;
    const std::string folder = testing::TempDir() + "/zr-seam-dumps-" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    const std::vector<uint16_t> mosaic = PatternMosaic();
    CCwSmlHolder holder;
    holder.fCwSmlData = NewSeamCrops(7);
    SetKey("LogCW");
    TakeLogEntries();
    for (const int32_t type : {12, 6}) {
        if (type == 6)
            SetKey("UseCWTS60");
        EXPECT_FALSE(SeamLessCollectData(&holder, type, mosaic.data(), kMosaicWidth, kMosaicHeight, "/a.kvw"));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Use Old CW -> no SeamLessCollectData"));
        EXPECT_EQ(Samples(*holder.fCwSmlData->fImages[0])[0], 7);   // left as it was
    }
    SetKey("DumpCW");
    EXPECT_TRUE(SeamLessCollectData(&holder, 12, mosaic.data(), kMosaicWidth, kMosaicHeight, "/a.kvw"));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "UseCWTS60 -> SeamLessCollectData"));
    ASSERT_NE(holder.fCwSmlData, nullptr);
    EXPECT_EQ(holder.fCwSmlData->fSource, "/a.kvw");
    const int32_t expected[4][4] = {
        {40, 3358, 6720, 16}, {2258, 8, 16, 3384}, {4514, 8, 16, 3384}, {6770, 8, 16, 3384}};
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const CMosaicImage* crop = holder.fCwSmlData->fImages[i];
        ASSERT_NE(crop, nullptr);
        ASSERT_EQ(crop->fWidth, expected[i][2]);
        ASSERT_EQ(crop->fHeight, expected[i][3]);
        const std::vector<uint16_t> samples = Samples(*crop);
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{crop->fWidth - 1, crop->fHeight - 1}, std::pair{3, 5}})
            EXPECT_EQ(samples[size_t(y) * crop->fWidth + x], Pattern(expected[i][0] + x, expected[i][1] + y));
    }
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        dumps.push_back(entry.path().filename().string());
    const auto dumped = [&](const std::string& prefix) {
        return std::any_of(dumps.begin(), dumps.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(dumped("SeamlOrg"));
    EXPECT_TRUE(dumped("Seaml0crop"));
    EXPECT_TRUE(dumped("Seaml3cropSplitBlue"));

    // Only the document the crops were cut from gets them; an empty path takes whatever is held.
    sCwSmlData* copy = nullptr;
    CopyCwSmlData(&holder, &copy, "/b.kvw");
    EXPECT_EQ(copy, nullptr);
    CopyCwSmlData(&holder, &copy, "/a.kvw");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->fSource, "/a.kvw");
    EXPECT_TRUE(Clear(copy));
    copy = nullptr;
    CopyCwSmlData(&holder, &copy);
    EXPECT_NE(copy, nullptr);
    EXPECT_TRUE(Clear(copy));

    // A mosaic too small for the vertical seams keeps the crops that fit.
    EXPECT_TRUE(SeamLessCollectData(&holder, 14, mosaic.data(), 4000, 3400, "/c.kvw"));
    EXPECT_NE(holder.fCwSmlData->fImages[1], nullptr);
    EXPECT_EQ(holder.fCwSmlData->fImages[2], nullptr);
    EXPECT_EQ(holder.fCwSmlData->fImages[3], nullptr);
    EXPECT_FALSE(SeamLessCollectData(nullptr, 12, mosaic.data(), kMosaicWidth, kMosaicHeight));
    Clear(&holder);
    TakeLogEntries();
    std::filesystem::remove_all(folder);
}
