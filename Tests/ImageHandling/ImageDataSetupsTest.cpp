// The hub's applied setups (white balance of what was loaded, the loaded setting, the display
// name), its automatic levels and the rotation of a stored image.
#include "ExternalProgram.h"
#include "InjectedProfiles.h"
#include "InstalledDebugManager.h"
#include "MemoryFileStream.h"
#include "UCaptureFlow.h"
#include "UColorTempConversion.h"
#include "UHistogram.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UProgress.h"
#include "UScannerTIFF.h"
#include "USetupHandler.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Values that the test handler copies into a correction. A temperature of 0 stands for a setup
// without a colour temperature of its own.
struct sSetup {
    int32_t fTemperature;
    int16_t fUSMAmount;
    std::string fName;
};

// Setups by id; every other id fails. Id 1 is the default setting.
class CTestSetupHandler : public CSetupHandler {
public:
    // The constructor puts this handler into the global gSetupHandler and the destructor puts the
    // former one back, so the object must outlive each hub that looks setups up through the
    // global.
    CTestSetupHandler() : CSetupHandler(nullptr), fSaved(gSetupHandler) { gSetupHandler = this; }
    ~CTestSetupHandler() override { gSetupHandler = fSaved; }
    int32_t ApplySetting(int32_t id, CImageCorrection* correction, CImageDescription* description) const override
    {
        const auto found = fSetups.find(id);
        // An unknown id returns before either object is touched, so a failed setup cannot leave
        // half of its values behind.
        if (found == fSetups.end())
            return -1;
        // A temperature of 0 is passed on as it is. Replacing it with a usable white is the hub's
        // job, and that is what the white balance test checks.
        correction->SetColorTemperature(found->second.fTemperature);
        correction->SetTint(0.0);
        correction->SetUSMAmount(found->second.fUSMAmount);
        // Any value other than 0 would do here. The foreign file test needs one, so that it can
        // see the hub reset highlight recovery to 0.
        correction->SetHighlightRecovery(40);
        description->SetZoom(100);
        return 0;
    }
    std::string GetItemName(int32_t id) const override
    {
        const auto found = fSetups.find(id);
        return found == fSetups.end() ? std::string() : found->second.fName;
    }
    int32_t GetDefaultItemId() const override { return 1; }

    // The ids differ in what they exercise: 1 and 5 have no temperature, 3 has a name that ends in
    // "+", 4 has an empty name, and the added id has a name, "Own", that the display name is
    // expected not to use.
    std::map<int32_t, sSetup> fSetups = {
        {1, {0, 120, "Default"}}, {2, {6500, 80, "Daylight"}},
        {3, {0, 80, "Mine+"}},    {4, {6500, 80, ""}},
        {5, {0, 80, "As shot"}},  {CSetupHandler::kFirstAddedSettingId + 1, {6500, 80, "Own"}}};

private:
    CSetupHandler* fSaved;
};

// A capture flow whose answers are set by its two fields. With their defaults it reports neither
// an as-shot white nor a foreign file.
class CTestFlow : public CCaptureFlow {
public:
    bool GetAsShotColorTemperature(int32_t& temperature, int32_t& tintSlider) override
    {
        // With no as-shot value the outputs stay untouched and false is returned, so the caller
        // has to fall back on something else.
        if (fAsShot == 0)
            return false;
        temperature = fAsShot;
        tintSlider = 30;
        return true;
    }
    bool IsForeignImageFile(int32_t& temperature, int32_t& tintSlider) override
    {
        if (!fForeign)
            return false;
        // These values differ from the as-shot ones (tint slider 30) and from the 5000 fallback,
        // so a test can tell which source the hub used.
        temperature = 4800;
        tintSlider = -60;
        return true;
    }
    std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index) override
    {
        auto entry = std::make_unique<CHistoryEntry>();
        // The index goes into the name to show which file setting was asked for. The setup id
        // kFirstAddedSettingId + 1 must arrive here as 1 and give "File setting 1".
        entry->SetName("File setting " + std::to_string(index));
        return entry;
    }
    int32_t fAsShot = 0;
    bool fForeign = false;
};

// Records whether the key coder's debug key is set while the hub copies its adjustments.
class CKeyWatchingColorManager : public CPlainColorManager {
public:
    // This override serves as a probe: the hub calls it while it copies its adjustments, so the
    // state seen here is the state during the copy.
    int16_t VerifyProfileName(int32_t kind, CFileSpec& spec) override
    {
        // The key is asked for in lower case while the test sets "debugKeyCoder". The test expects
        // it to be found, so the lookup must ignore case.
        fKeySeen.push_back(gDebugManager->HasKey("debugkeycoder", false));
        return CPlainColorManager::VerifyProfileName(kind, spec);
    }
    std::vector<bool> fKeySeen;
};

// The order of the members matters. The stream factory and the setup handler are in place before
// fHub is built, fHub gets pointers to members declared above it, and destruction in reverse order
// removes the hub first.
struct sHub {
    sHub() { fHub.fCaptureFlow = &fFlow; }
    const CInstalledStreamFactory fFactory;
    CTestSetupHandler fSetups;
    CTestFlow fFlow;
    CPlainColorManager fManager;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fHub{&fManager, &fCorrection, &fDescription};
};

}   // namespace

// A setup without a colour temperature takes the capture's as-shot white, else the previous
// one, else 5000; one with a temperature keeps it.
TEST(ImageDataSetups, WhiteBalanceOfTheLoadedSetup)
{
    // In the first three rows setup 5 brings no temperature: as-shot 5600 wins over the previous
    // 4000, then 4000 is kept when there is no as-shot value, then 5000 stands in when both are 0.
    // In the last row setup 2 keeps its own 6500 and its tint of 0, although an as-shot value
    // exists.
    const struct {
        int32_t fSetup, fAsShot, fPrevious, fExpected;
        double fTint;
    } cases[] = {
        {5, 5600, 4000, 5600, TintFromSliderValue(30)},
        {5, 0, 4000, 4000, 0.125},
        {5, 0, 0, 5000, 0.125},
        {2, 5600, 4000, 6500, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fSetup << " " << c.fAsShot << " " << c.fPrevious);
        sHub hub;
        hub.fFlow.fAsShot = c.fAsShot;
        // These two values play the previous white, so they must be set before the setup is
        // applied.
        hub.fCorrection.SetColorTemperature(c.fPrevious);
        // The setup handler overwrites the tint with 0.0, so finding 0.125 afterwards proves that
        // the hub put the previous tint back along with the previous temperature.
        hub.fCorrection.SetTint(0.125);
        ASSERT_EQ(hub.fHub.ApplySetupById(c.fSetup), 0);
        EXPECT_EQ(hub.fCorrection.GetColorTemperature(), c.fExpected);
        EXPECT_DOUBLE_EQ(hub.fCorrection.GetTint(), c.fTint);
        // The loaded setting must hold the resolved temperature, not the setup's 0. Otherwise the
        // comparison in IsModified would report a change right after loading.
        EXPECT_EQ(hub.fHub.GetLoadedSetting()->GetImageCorrection()->GetColorTemperature(), c.fExpected);
        EXPECT_FALSE(hub.fHub.IsModified());
    }
}

// Follows one hub through a series of loads, so each step relies on the state the step before it
// left.
TEST(ImageDataSetups, LoadedSettingAndItsState)
{
    sHub hub;
    EXPECT_FALSE(hub.fHub.IsModified());   // nothing loaded yet
    EXPECT_EQ(hub.fHub.GetDisplayName(true), "");
    // The default setting id leaves no sharpening in the loaded setting, only there.
    ASSERT_EQ(hub.fHub.ApplySetupById(1), 0);
    // The handler wrote 120 into the current correction, and the copy kept as the loaded setting
    // has it cleared. Setup 2 below keeps its 80 in both, so the clearing is tied to the default
    // id.
    EXPECT_EQ(hub.fHub.GetLoadedSetting()->GetImageCorrection()->GetUSMAmount(), 0);
    EXPECT_EQ(hub.fCorrection.GetUSMAmount(), 120);
    ASSERT_EQ(hub.fHub.ApplySetupById(2), 0);
    EXPECT_EQ(hub.fHub.GetSetupId(), 2);
    EXPECT_EQ(hub.fHub.GetSetupName(), "Daylight");
    EXPECT_EQ(hub.fHub.GetLoadedSetting()->GetImageCorrection()->GetUSMAmount(), 80);
    // A setup that fails leaves the state as it was.
    const CImageSetting* loaded = hub.fHub.GetLoadedSetting();
    // Id 9 is not in the table. Both ways of loading are tried with it, and neither may change the
    // id, the name or the loaded setting.
    EXPECT_EQ(hub.fHub.ApplySetupById(9), -1);
    hub.fHub.ApplySetupToImageData(9, nullptr, nullptr);
    EXPECT_EQ(hub.fHub.GetSetupId(), 2);
    EXPECT_EQ(hub.fHub.GetSetupName(), "Daylight");
    // Comparing the pointers shows that the loaded setting was not even rebuilt, which also makes
    // it valid to read through the old pointer below.
    EXPECT_EQ(hub.fHub.GetLoadedSetting(), loaded);
    EXPECT_EQ(loaded->GetImageCorrection()->GetColorTemperature(), 6500);
    // Loading anew keeps the current objects as they are.
    hub.fCorrection.SetUSMAmount(33);
    // Setup 4 carries a sharpening of 80, so the 33 that is still found in the current correction
    // shows that the values went to the loaded setting alone.
    hub.fHub.ApplySetupToImageData(4, nullptr, nullptr);
    EXPECT_EQ(hub.fHub.GetSetupId(), 4);
    EXPECT_EQ(hub.fCorrection.GetUSMAmount(), 33);
}

// The two corrections part ways for a foreign file: the current one stays without a temperature,
// while the loaded one gets the white stored for the file.
TEST(ImageDataSetups, ForeignFileGetsNonRawDefaults)
{
    sHub hub;
    hub.fFlow.fForeign = true;
    // An as-shot white is offered as well. Setup 1 has no temperature and would normally take
    // these 5600, so the 0 expected below shows that the foreign check wins.
    hub.fFlow.fAsShot = 5600;
    ASSERT_EQ(hub.fHub.ApplySetupById(1), 0);
    EXPECT_EQ(hub.fCorrection.GetHighlightRecovery(), 0);
    EXPECT_EQ(hub.fCorrection.GetColorTemperature(), 0);   // not taken from the capture
    const CImageCorrection* loaded = hub.fHub.GetLoadedSetting()->GetImageCorrection();
    EXPECT_EQ(loaded->GetHighlightRecovery(), 0);
    EXPECT_EQ(loaded->GetColorTemperature(), 4800);   // stored for the file
    EXPECT_DOUBLE_EQ(loaded->GetTint(), TintFromSliderValue(-60));
}

// The mark is a "+" at the end of the name. It is left out when the name already holds one or is
// empty.
TEST(ImageDataSetups, DisplayNameMarksChangesOnce)
{
    const struct {
        int32_t fId;
        const char* fClean;
        const char* fChanged;
    } cases[] = {
        {2, "Daylight", "Daylight+"},
        {3, "Mine+", "Mine+"},   // holds a "+" already
        {4, "", ""},             // nothing to mark
        {CSetupHandler::kFirstAddedSettingId + 1, "File setting 1", "File setting 1+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fId);
        sHub hub;
        ASSERT_EQ(hub.fHub.ApplySetupById(c.fId), 0);
        EXPECT_EQ(hub.fHub.GetDisplayName(true), c.fClean);
        // No setup in the table has a sharpening of 12, so this is a change for each case.
        hub.fCorrection.SetUSMAmount(12);
        EXPECT_TRUE(hub.fHub.IsModified());
        EXPECT_EQ(hub.fHub.GetDisplayName(true), c.fChanged);
        // With false the plain name comes back even though the hub is modified.
        EXPECT_EQ(hub.fHub.GetDisplayName(false), c.fClean);
    }
}

// "debugKeyCoder" 4 stays during the comparison; 1 is taken away for it and set back.
TEST(ImageDataSetups, ComparisonQuietsTheKeyCoderDump)
{
    CInstalledDebugManager<> debug;
    sHub hub;
    CKeyWatchingColorManager manager;
    hub.fHub.SetColorManager(&manager, false);
    // A setting must be loaded first, since IsModified needs one to compare the current
    // adjustments with.
    ASSERT_EQ(hub.fHub.ApplySetupById(2), 0);
    for (const double value : {4.0, 1.0}) {
        SCOPED_TRACE(value);
        std::string key = "debugKeyCoder";
        debug.fManager.SetKey(key, false, value);
        // Loading the setup has made records too, so they are dropped and what remains comes from
        // the comparison alone.
        manager.fKeySeen.clear();
        hub.fHub.IsModified();
        ASSERT_FALSE(manager.fKeySeen.empty());
        // The last record tells whether the key was present during the copy: present for 4, absent
        // for 1. The next check shows that the value is back afterwards in both cases.
        EXPECT_EQ(manager.fKeySeen.back(), value == 4.0);
        EXPECT_EQ(debug.fManager.GetKeyValue("debugKeyCoder"), value);
    }
}

// ---------------------------------------------------------------------------------------------
// Levels

TEST(ImageDataLevels, HighlightLevelOfTheHistograms)
{
    CImageDataMacNG hub;
    EXPECT_EQ(hub.GetHighlightLevel(), 0);   // empty histograms
    uint32_t bins[256] = {};
    bins[100] = 1000;
    hub.GetHistogram(0, 0)->SetBins(bins);
    bins[100] = 0;
    bins[200] = 990;
    // The channel holds 990 + 5 = 995 counts and 0.8 % of them is about 8, so 5 counts are too few
    // and the level falls to bin 200. The other channel ends at 100, so the higher of the two is
    // the result.
    bins[250] = 5;   // below 0.8 % of the counts: not the level
    hub.GetHistogram(0, 1)->SetBins(bins);
    EXPECT_EQ(hub.GetHighlightLevel(), 200);
}

TEST(ImageDataLevels, AutoLevelsFromHistogramsAndPreview)
{
    // A histogram bin counts 64 levels: bins 10, 20 and 30 give 640, 1280 and 1920, and bins 200,
    // 220 and 240 give 12800, 14080 and 15360. When a cast is not removed, all channels share one
    // value, the lowest black or the highest white.
    const struct {
        bool fFromHistograms, fCastShadow, fCastHighlight;
        uint16_t fBlack[3], fWhite[3];
    } cases[] = {
        {true, true, true, {640, 1280, 1920}, {12800, 14080, 15360}},
        {true, false, false, {640, 640, 640}, {15360, 15360, 15360}},
        {true, true, false, {640, 1280, 1920}, {15360, 15360, 15360}},
        // Preview (1000, 2000, 3000) with a block of (9000, 8000, 7000); 10 % and 5 % clipped.
        {false, true, true, {1800, 2600, 3400}, {8600, 7700, 6800}},
        {false, false, false, {1800, 1800, 1800}, {8600, 8600, 8600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fFromHistograms << c.fCastShadow << c.fCastHighlight);
        CImageCorrection correction;
        CImageDescription description;
        CImageDataMacNG hub(nullptr, &correction, &description);
        // The preview size comes from this spec, so it has to be made before the buffer is
        // created.
        hub.GetScannerTIFF()->MakePreviewSpec(CImageData::kPreviewPixels);
        // The loops below write through a raw pointer with a fixed 768 x 768 layout, so the test
        // stops here if the size differs.
        ASSERT_EQ(hub.GetSpecHeight(), 768u);
        hub.CreatePreviewBuffer();
        uint16_t* preview = hub.GetPreviewBuffer();
        for (uint32_t y = 0; y < 768; ++y)
            for (uint32_t x = 0; x < 768; ++x) {
                // The block is just 25 of 589824 pixels, yet it sets the white end. The clipping
                // percentages are therefore shares of the range, not of the pixel count: black is
                // 1000 + 10 % of 8000 = 1800 and white is 9000 - 5 % of 8000 = 8600.
                const bool block = x >= 100 && x < 105 && y >= 200 && y < 205;
                uint16_t* p = preview + (size_t(y) * 768 + x) * 3;
                // Preview samples are 14-bit levels times 4, so 9000 is stored as 36000, while the
                // expected shadows and highlights are in the unscaled levels.
                p[0] = uint16_t((block ? 9000 : 1000) * 4);
                p[1] = uint16_t((block ? 8000 : 2000) * 4);
                p[2] = uint16_t((block ? 7000 : 3000) * 4);
            }
        for (int32_t channel = 0; channel < 3; ++channel) {
            uint32_t bins[256] = {};
            bins[10 * (channel + 1)] = 1000;
            bins[200 + 20 * channel] = 1000;
            hub.GetHistogram(0, channel)->SetBins(bins);
        }
        correction.SetAutoShadow(10);
        correction.SetAutoHighlight(5);
        correction.SetRemoveCastShadow(c.fCastShadow);
        correction.SetRemoveCastHighlight(c.fCastHighlight);
        const uint16_t before = correction.GetShadow(1);
        hub.AutoLevels(c.fFromHistograms);
        EXPECT_EQ(correction.GetShadow(1), before);   // nothing while disabled
        hub.SetAutoLevelsEnabled(1);
        hub.AutoLevels(c.fFromHistograms);
        for (int32_t channel = 0; channel < 3; ++channel) {
            // Index 0 is not one of the three colour channels, so the channels are read at 1 to 3.
            EXPECT_EQ(correction.GetShadow(channel + 1), c.fBlack[channel]) << channel;
            EXPECT_EQ(correction.GetHighlight(channel + 1), c.fWhite[channel]) << channel;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Rotation

TEST(ImageDataRotation, MatchesNumpyForEveryModeAndBand)
{
    if (!HasProgram(kSystemPython) || RunCommand(std::string(kSystemPython) + " -c 'import numpy'").fStatus != 0)
        GTEST_SKIP() << "numpy is not installed";
    // The process id in the name keeps test runs that go on at the same time out of each other's
    // files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zr-rotate-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // Both sides are odd and they differ, so a mixed-up width and height or a wrong middle row
    // shows in the result.
    const uint32_t width = 7, height = 5;
    // Indexed by mode. Mode 3 is left out of the loops, so its 0 is not used.
    const uint32_t bytesPerPixel[] = {3, 6, 1, 0, 4, 2};
    for (int32_t mode : {0, 1, 2, 4, 5}) {
        std::vector<uint8_t> image(size_t(width) * height * bytesPerPixel[mode]);
        // Steps of 7 repeat only after 256 bytes and the largest image has 7 x 5 x 6 = 210, so
        // each byte within an image is unique and a misplaced one cannot go unnoticed.
        for (size_t k = 0; k < image.size(); ++k)
            image[k] = uint8_t(k * 7 + mode);
        std::ofstream(folder / ("src" + std::to_string(mode)), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    // numpy's rot90 turns counterclockwise for positive counts, so a clockwise 90 is k = -1 and a
    // clockwise 270 is k = 1.
    const sCommandResult made =
        RunPythonScript("import sys, numpy as np\n"
                        "folder = sys.argv[1]\n"
                        "for mode, bpp in ((0, 3), (1, 6), (2, 1), (4, 4), (5, 2)):\n"
                        "    a = np.fromfile(f'{folder}/src{mode}', dtype=np.uint8).reshape(5, 7, bpp)\n"
                        "    for rotation, k in ((90, -1), (180, 2), (270, 1)):\n"
                        "        np.ascontiguousarray(np.rot90(a, k)).tofile(f'{folder}/rot{mode}-{rotation}')\n",
                        "'" + folder.string() + "'");
    ASSERT_EQ(made.fStatus, 0) << made.fOutput;
    for (int32_t mode : {0, 1, 2, 4, 5}) {
        const std::vector<uint8_t> source = WholeFileBytes(folder / ("src" + std::to_string(mode)));
        for (int32_t rotation : {90, 180, 270}) {
            const std::vector<uint8_t> expected =
                WholeFileBytes(folder / ("rot" + std::to_string(mode) + "-" + std::to_string(rotation)));
            // The band size must not influence the output. The values run from 1, less than a row
            // of any mode, to 100000, more than the whole image.
            for (uint32_t band : {1u, 12u, 30u, 100000u}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " rotation " << rotation << " band " << band);
                CImageCorrection correction;
                CImageDescription description;
                correction.SetMode(mode);
                // The crop is in centimetres: 7 pixels at 300 per inch are 7 * 2.54 / 300, about
                // 0.059. The hub has to get back to 7 x 5 pixels from it.
                description.SetCropEdges(0, 0, float(width * 2.54 / 300), float(height * 2.54 / 300));
                description.SetRotation(rotation + 0.7);   // the integer part counts
                CImageDataMacNG hub(nullptr, &correction, &description);
                CMemoryFileStream in(false, source), out(false);
                EXPECT_EQ(hub.WriteRotated(in, out, band), 0);
                EXPECT_EQ(out.Bytes(), expected);
            }
        }
    }
    std::filesystem::remove_all(folder);
}

// Two ways to end without output, told apart by the result: 1 for a cancel, 0 for line art.
TEST(ImageDataRotation, CancelAndLineArt)
{
    struct sCancelled : CProgress {
        bool IsCancelled() override { return true; }
    };
    CImageCorrection correction;
    CImageDescription description;
    description.SetCropEdges(0, 0, 2.54f, 2.54f);   // 300 x 300
    description.SetRotation(90);
    CImageDataMacNG hub(nullptr, &correction, &description);
    hub.SetProgress(new sCancelled);
    CMemoryFileStream in(false, std::vector<uint8_t>(300 * 300 * 3, 1)), out(false);
    EXPECT_EQ(hub.WriteRotated(in, out, 1 << 20), 1);
    EXPECT_TRUE(out.Bytes().empty());
    correction.SetMode(3);
    // The progress still reports a cancel here, so a result of 0 shows that line art is turned
    // away before the progress counts.
    EXPECT_EQ(hub.WriteRotated(in, out, 1 << 20), 0);
    EXPECT_TRUE(out.Bytes().empty());
}

// Two 16-bit values are followed by two 32-bit ones, 12 bytes in all. Their bytes count up from 1,
// so any swapped pair would break the sequence.
TEST(ImageDataRotation, BigEndianHeader)
{
    CMemoryFileStream stream(false);
    CImageData::WriteBigEndianHeader(stream, 0x0102, 0x0304, 0x05060708, 0x090A0B0C);
    EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}
