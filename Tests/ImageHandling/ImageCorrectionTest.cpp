/*
 * Checks the image correction record from the outside: its default values, its accessors and
 * resets, and above all the way it is encoded to and decoded from keyed coders. Most tests fill a
 * record with ChangeEverything, encode it into a coder, sometimes edit single keys there, decode
 * into another record and look at the result. Coders that record, keep values in memory or write
 * property lists stand in for one another, depending on whether order, content or file form
 * matters. Many tests are tables of cases whose loop names the running case through SCOPED_TRACE.
 * The tests share no record, but the output profile test installs a global colour manager for as
 * long as it runs.
 */
#include "ExternalProgram.h"
#include "MemoryFileStream.h"
#include "MemoryKeyCoder.h"
#include "PlistTestSupport.h"
#include "RecordingKeyCoder.h"
#include "TestHome.h"
#include "UClosedLoopColor.h"
#include "InjectedProfiles.h"
#include "UColorManager.h"
#include "UCurve.h"
#include "UCustomWhite.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UKeyCoderMac.h"
#include "UPlistXml.h"
#include "UProcessParams.h"

#include <gtest/gtest.h>

#include <functional>

namespace {
// The recording coder of the tests, noting integer arrays too.
class CRecordingArrays : public CRecordingKeyCoder {
public:
    // Turns the array into one line of text, so the values 640 and 1280 under "Shadow" are noted
    // as "Shadow=[640 1280]". It then calls CMemoryKeyCoder by name, which stores the values for
    // reading back without passing through CRecordingKeyCoder again.
    void PutIntArray(const char* key, const int32_t* values, uint64_t count) override
    {
        std::string text = "[";
        for (uint64_t i = 0; i < count; ++i)
            text += (i ? " " : "") + std::to_string(values[i]);
        fLines.push_back(std::string(key) + "=" + text + "]");
        CMemoryKeyCoder::PutIntArray(key, values, count);
    }
};

// Uses EXPECT instead of ASSERT because the ASSERT macros return without a value and so do not
// compile in a function that returns a string. After a failed write the caller still gets whatever
// bytes the stream holds.
std::string XmlOf(const CKeyCoderMac& coder)
{
    CMemoryFileStream stream(true);
    EXPECT_EQ(coder.WriteToStream(stream, false), 0);
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

// The record encoded, written as an XML property list and read back into a new coder.
std::unique_ptr<CKeyCoderMac> ThroughXml(const CImageCorrection& record)
{
    // Only the XML text links the two coders: the second one is built from a fresh stream over a
    // copy of the bytes, so anything the text fails to carry is missing from the result.
    CKeyCoderMac written;
    record.Encode(written);
    const std::string xml = XmlOf(written);
    CMemoryFileStream stream(true, std::vector<uint8_t>(xml.begin(), xml.end()));
    return std::make_unique<CKeyCoderMac>(stream, uint32_t(xml.size()));
}

// A parse failure marks the test as failed with the parser's own message, but the function still
// returns the root, so the caller's comparison runs as well.
CPlistValue ParsedXml(const std::string& xml)
{
    CPlistValue root;
    std::string error;
    EXPECT_TRUE(ReadPlistXml(xml.data(), xml.size(), root, error)) << error;
    return root;
}

// Every keyed field away from its default.
void ChangeEverything(CImageCorrection& c)
{
    // The values chosen here are expected by number in several tests below, such as contrast -12,
    // threshold 77 and EV 1.5. Change one and the matching expectations have to follow.
    c.SetContrast(-12);
    c.SetBrightness(33);
    c.SetGamma(1.75f);
    c.SetApplySliders(false);
    c.SetHighlightRecovery(40);
    c.SetShadowFill(-7);
    c.SetClarity(25);
    // Adds to the two points the curve starts with, so a decoded curve must have three, and a
    // reset one two again.
    c.GetGradation(2)->AddPointXY(100, 140, 1.0);
    c.SetThreshold(77);
    c.SetApplyCurves(false);
    c.SetFilmCurve(2);
    // Each channel gets its own number, so swapped channels show up. Shadow becomes 100, 101, 102
    // and 103, and the test of a shortened Shadow array relies on the last two being kept.
    for (int32_t ch = 0; ch < 4; ++ch) {
        c.SetShadow(ch, uint16_t(100 + ch));
        c.SetGray(ch, uint16_t(120 + ch));
        c.SetHighlight(ch, uint16_t(16000 - ch));
    }
    for (int32_t ch = 1; ch <= 7; ++ch) {
        // The two ends of the dot colours stay far apart. Channel 7 of the upper end becomes 250 -
        // 7 = 243, which would turn negative if it passed through a signed byte.
        c.SetDotColor(0, ch, uint8_t(ch));
        c.SetDotColor(1, ch, uint8_t(250 - ch));
    }
    c.SetEndPoint(0, 0);
    c.SetEndPoint(1, 2);
    c.SetApplyHistogram(false);
    // No two cells are equal, so a matrix stored with rows and columns exchanged is noticed: row
    // 1, column 6 holds 4, while row 6, column 1 holds 59.
    for (int32_t row = 1; row <= 6; ++row)
        for (int32_t column = 1; column <= 6; ++column)
            c.SetColorCorr(row, column, int16_t(row * 10 - column));
    c.SetSaturation(-20);
    c.SetVibrancy(15);
    // Only sliders 0 to 2 are set, because slider 3 is not among the keyed ones. The reset test
    // sets that one itself.
    c.SetGradationSlider(0, -5);
    c.SetGradationSlider(1, 20);
    c.SetGradationSlider(2, 3);
    c.SetApplyCC(false);
    c.SetColorModel(1);
    // Two entries with different numbers in each field, since the fields are stored as separate
    // parallel arrays and have to be put together again by index.
    c.GetSelectiveColors() = {{10, 0.5f, 0.25f, 20, 0.75f, 0.125f, 30}, {200, 0.1f, 0.2f, 210, 0.3f, 0.4f, 15}};
    c.SetUSMAmount(150);
    c.SetUSMRadius(12);
    c.SetUSMDarkLimit(4);
    c.SetUSMNoiseLimit(9);
    c.SetUSMColFactor(1, 90);
    c.SetUSMColFactor(2, 80);
    c.SetUSMColFactor(3, 70);
    c.SetApplyUSM(false);
    c.SetColorNoiseRadius(5);
    c.SetNoiseFilterBias(-3);
    c.SetMoireRemoval(8);
    // Both noise switches are turned off together. They are written as one value, so a mixed pair
    // would not come back as it was set.
    c.SetApplyCNFilter(false);
    c.SetApplyNoiseFilterBias(false);
    c.SetEV(1.5);
    c.SetApplyEV(false);
    c.SetLensCorrection(5);
    c.SetVignetteAmount(60);
    c.SetApplyLensCorrection(false);
    c.SetVLensType(12);
    c.SetLensAperture(56);
    c.SetVLensDistance(3.25);
    c.SetColorTemperature(5600);
    c.SetTint(-0.125);
    c.SetMode(1);
    c.SetConvert(true);
    c.SetSoftProof(true);
    c.SetEmbedProfile(true);
    c.SetRGBProfile(CFileSpec("/profiles/Wide RGB.icc"));
    c.SetCMYKProfile(CFileSpec("/profiles/Press.icc"));
    c.SetGrayProfile(CFileSpec("/profiles/Gray 2.2.icc"));
    c.SetGrayScaleWeight(0, 90);
    c.SetGrayScaleWeight(1, 30);
    c.SetGrayScaleWeight(2, 60);
    c.SetGrayScaleWeight(3, 10);
    c.SetApplyGrayScale(true);
    c.SetApplyCM(false);
    c.SetColorWorkingSpace(1);
    // Has to follow SetColorWorkingSpace, because it picks the input profile from the working
    // space set at that moment. Space 1 gives "Quellmarin L* RGB", which the round trip test
    // expects.
    c.SelectWorkingSpaceProfile();
    c.SetApplySceneCalibration(true);
    c.SetApplySceneCastCorrection(true);
    c.SetApplySceneEqualization(true);
    // A grid of two by two tiles with four values each needs 16 numbers. The last is the largest
    // 16-bit value, which would come back as -1 after a detour through a signed type.
    c.GetCustomWhite()->SetGrid(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFFFF});
    c.GetCustomWhite()->fName = "Flat field";
    c.SetApplyDustRemoval(false);
    CDustPoint dust;
    dust.X = 100.5;
    dust.Y = 200.25;
    dust.Radius = 12;
    dust.Amount = 0.75;
    dust.Type = 1;
    c.GetDustPoints() = {dust, dust};
    // Until here both points are alike. Moving the second one to X 300 makes a lost or exchanged
    // point visible.
    c.GetDustPoints()[1].X = 300;
    c.SetDustSerialNumber("QM-1234");
    c.SetApplyColorCalibration(true);
    c.GetClosedLoopColor()->fName = "Chart";
    c.GetClosedLoopColor()->fActive = true;
    c.SetAutoShadow(3);
    c.SetAutoHighlight(-4);
    c.SetRemoveCastShadow(true);
    c.SetRemoveCastHighlight(true);
}

// Installs its own colour manager in the global pointer for the length of a scope. The constructor
// body runs once both members exist and the destructor body runs before they go, so the global
// never points at a destroyed manager. Leaving the scope sets the pointer to null and does not
// bring back an earlier one.
struct sInstalledColorManager {
    sInstalledColorManager() { gColorManager = &fManager; }
    ~sInstalledColorManager() { gColorManager = nullptr; }
    // A colour manager that knows a few profile names.
    CInjectedProfiles fProfiles{{CColorManager::eProfileRGB, "Wide RGB", "/icc/wide.icc"},
                                {CColorManager::eProfileCMYK, "Press", "/icc/press.icc"},
                                {CColorManager::eProfileGray, "Gray 2.2", "/icc/gray.icc"}};
    // Declared after the profiles, so it is built after them and destroyed before them.
    CPlainColorManager fManager;
};
}   // namespace

TEST(ImageCorrection, DefaultRecordAppliesTheRawTools)
{
    // The record is const, so the table below also makes sure that the getters it uses can be
    // called on a record that must not change.
    const CImageCorrection c;
    const struct {
        const char* fName;
        bool fValue;
        bool fExpected;
    } flags[] = {
        {"ApplyDustRemoval", c.GetApplyDustRemoval(), true}, {"ApplyCC", c.GetApplyCC(), true},
        {"ApplyCM", c.GetApplyCM(), true},                   {"ApplyEV", c.GetApplyEV(), true},
        {"ApplySliders", c.GetApplySliders(), true},         {"ApplyCurves", c.GetApplyCurves(), true},
        {"ApplyHistogram", c.GetApplyHistogram(), true},     {"ApplyLensCorrection", c.GetApplyLensCorrection(), true},
        {"ApplyUSM", c.GetApplyUSM(), true},                 {"ApplyCNFilter", c.GetApplyCNFilter(), true},
        {"ApplyNoiseFilterBias", c.GetApplyNoiseFilterBias(), true},
        {"ApplyGrayScale", c.GetApplyGrayScale(), false},
        {"ApplySceneCalibration", c.GetApplySceneCalibration(), false},
        {"ApplySceneCastCorrection", c.GetApplySceneCastCorrection(), false},
        {"ApplySceneEqualization", c.GetApplySceneEqualization(), false},
        {"ApplyColorCalibration", c.GetApplyColorCalibration(), false},
    };
    // One loop compares all switches and prints the name of the one that differs, so a single run
    // reports each wrong default.
    for (const auto& flag : flags)
        EXPECT_EQ(flag.fValue, flag.fExpected) << flag.fName;
    // Curves 3 and 4 differ from the start: curve 4, the first one checked from the second slot,
    // carries flag 1, while curve 3 carries none.
    EXPECT_EQ(c.GetGradation(4)->GetFlags(), 1);
    EXPECT_EQ(c.GetGradation(3)->GetFlags(), 0);
    EXPECT_TRUE(c.GetBinaryFlag());
    EXPECT_EQ(c.GetSharpenAdjustment(), nullptr);
    // The default input profile is held as a bare profile name in the path, not as a place on
    // disk.
    EXPECT_EQ(c.GetInputProfile().GetPath(), "Quellmarin RGB");
}

// The golden file was written by hand from the record's tables of fields and keys.
TEST(ImageCorrection, DefaultKeyedFormMatchesTheGoldenPropertyList)
{
    UseTestHome();
    const std::string golden = ReadWholeFile(ZR_TEST_SOURCE_DIR "/DefaultImageCorrection.plist");
    // Stops here when the golden text is empty, because the comparison below would then report a
    // parse error instead of the real cause.
    ASSERT_FALSE(golden.empty());
    CKeyCoderMac coder;
    CImageCorrection().Encode(coder);
    const std::string ours = XmlOf(coder);
    // Both texts are parsed and brought into the same canonical form first, so the test compares
    // what the lists contain and not how the XML is laid out.
    EXPECT_EQ(Canonical(ParsedXml(ours)), Canonical(ParsedXml(golden)));

    // The same text is also read by Python's plistlib, which knows nothing of the parser used
    // above. An error shared by this program's writer and reader would pass the first comparison
    // but not this one.
    const std::string path = NewScratchFolder() + "/default.plist";
    WriteWholeFile(path, ours);
    std::string output;
    // Skipping comes after the golden comparison, so that check has already run on a machine
    // without Python.
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(RunPlistScript("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", path, output)) << output;
    EXPECT_EQ(output, Canonical(ParsedXml(golden)));
}

TEST(ImageCorrection, EncodeWritesTheGroupsInOrder)
{
    // Needs the array-aware recorder, because keys such as "Shadow" and "GradationSliders" are
    // stored as integer arrays and would otherwise be missing from the list.
    CRecordingArrays coder;
    CImageCorrection().Encode(coder);
    // The numbers beside the keys are group numbers, and they do not rise steadily: group 13
    // follows 3, and group 6 comes before 5. "Gamma" and "ColorModel" appear twice because two
    // groups write each of them. A record without dust points writes only the count, so neither
    // "DustPoints" nor "DustSerialNumber" is listed.
    const std::vector<std::string> expected = {
        "streamableVersion",
        "Contrast", "Brightness", "Gamma", "ApplySliders", "HighlightRecovery", "ShadowFill", "Clarity",    // 0
        "Gradations", "Threshold", "ApplyCurves", "FilmCurve",                                              // 1
        "Shadow", "Gray", "Highlight", "DotColor", "EndPoints", "ApplyHistogram", "Gamma",                  // 2
        "ColorCorr", "Saturation", "Vibrancy", "GradationSliders", "ApplyCC", "ColorModel",                 // 3
        "SelectiveSrcH", "SelectiveSrcL", "SelectiveSrcS", "SelectiveDstH", "SelectiveDstL", "SelectiveDstS",
        "SelectiveAngle",
        "ApplyCM", "ColorModel", "InputProfile", "ColorWorkingSpace",                                      // 13
        "USMAmount", "USMDarkLimit", "USMRadius", "USMNoiseLimit", "USMColFactor", "ApplyUSM",             // 4
        "NoiseFilterBias", "ApplyNoiseFilterBias", "MoireRemoval",                                         // 6
        "ColorNoiseRadius", "ApplyCNFilter",                                                               // 5
        "ColorTemperature", "Tint",                                                                        // 9
        "EV", "ApplyEV",                                                                                   // 7
        "Convert", "SoftProof", "EmbedProfile", "RGBProfile", "CMYKProfile", "GrayProfile",                // 11
        "Mode",                                                                                            // 10
        "LensCorrection", "VignetteAmount", "ApplyLensCorrection", "VLensType", "LensAperture", "VLensDistance",
        "ApplySceneCalibration", "CustomWhite", "ApplyCustomWhite", "ApplySceneCastCorrection",            // 14
        "ApplySceneEqualization",
        "ApplyColorCalibration", "ClosedLoopColor",                                                        // 16
        "GrayScale", "ApplyGrayScale",                                                                     // 12
        "ApplyDustRemoval", "DustPointCount",                                                              // 15
        "AutoShadow", "AutoHighlight", "RemoveCastShadow", "RemoveCastHighlight",
    };
    EXPECT_EQ(coder.Keys(), expected);
}

// Encoded, stored as a property list and decoded: every keyed field comes back, and so does a
// copy, which travels the same way.
TEST(ImageCorrection, KeyedFormRoundTripsEveryField)
{
    UseTestHome();
    CImageCorrection changed;
    ChangeEverything(changed);
    // Encoded straight into memory without XML, this serves as the reference for both the decoded
    // record and the copy.
    CKeyCoderMac original;
    changed.Encode(original);

    CImageCorrection read;
    read.Decode(*ThroughXml(changed));
    // Records are compared by encoding them again and comparing the coders, so a newly added key
    // is covered without a change here.
    CKeyCoderMac again;
    read.Encode(again);
    std::vector<std::string> differences;
    EXPECT_EQ(again.CompareDump(original, nullptr, "read", "written", &differences, ""), 0);
    // The streamed front() is evaluated only when the check fails, that is, when the list has an
    // element. On success it is never called on the empty list.
    EXPECT_TRUE(differences.empty()) << differences.front();

    const CImageCorrection copy(changed);
    CKeyCoderMac copied;
    copy.Encode(copied);
    EXPECT_EQ(copied.CompareDump(original, nullptr, "copy", "source", nullptr, ""), 0);

    // A few fields whose narrowing or nesting could go wrong without showing in the dump.
    EXPECT_EQ(read.GetContrast(), -12);
    EXPECT_FLOAT_EQ(read.GetGamma(), 1.75f);
    EXPECT_EQ(read.GetGradation(2)->GetNumPoints(), 3);
    // The value is 250 - 7, above 127 on purpose.
    EXPECT_EQ(read.GetDotColor(1, 7), 243);
    EXPECT_EQ(read.GetGradationSlider(1), 20);
    // ASSERT and not EXPECT, because the next line indexes the second entry and must not run on a
    // shorter list.
    ASSERT_EQ(read.GetSelectiveColors().size(), 2u);
    EXPECT_FLOAT_EQ(read.GetSelectiveColors()[1].Angle, 15);
    ASSERT_EQ(read.GetDustPoints().size(), 2u);
    EXPECT_EQ(read.GetDustPoints()[1].X, 300);
    EXPECT_EQ(read.GetDustSerialNumber(), "QM-1234");
    EXPECT_EQ(read.GetCustomWhite()->fRGGBData.back(), 0xFFFF);
    EXPECT_TRUE(read.GetClosedLoopColor()->fActive);
    // The name that working space 1 selects, not the default "Quellmarin RGB", so the profile
    // really came from the stored keys.
    EXPECT_EQ(read.GetInputProfile().GetPath(), "Quellmarin L* RGB");
    EXPECT_EQ(read.GetColorModel(), 1);
    // The noise switches are stored as one: both were off.
    EXPECT_FALSE(read.GetApplyCNFilter());
    EXPECT_FALSE(read.GetApplyNoiseFilterBias());
}

TEST(ImageCorrection, MissingKeysTakeTheirStatedDefaults)
{
    // Each case damages the encoded form through fEdit and states in fCheck what the record must
    // hold after decoding.
    const struct {
        const char* fWhat;
        std::function<void(CMemoryKeyCoder&)> fEdit;
        std::function<void(CImageCorrection&)> fCheck;
    } cases[] = {
        {"EV missing", [](CMemoryKeyCoder& k) { k.RemoveKey("EV"); },
         [](CImageCorrection& c) { EXPECT_EQ(c.GetEV(), 1.0); }},
        {"EV 0", [](CMemoryKeyCoder& k) { k.PutDouble("EV", 0); },
         [](CImageCorrection& c) { EXPECT_EQ(c.GetEV(), 1.0); }},
        {"ApplySliders missing", [](CMemoryKeyCoder& k) { k.RemoveKey("ApplySliders"); },
         [](CImageCorrection& c) { EXPECT_TRUE(c.GetApplySliders()); }},
        {"group 8 missing",
         [](CMemoryKeyCoder& k) {
             // Removes the whole lens group at once, so each of its fields has to fall back on its
             // own default.
             for (const char* key : {"LensCorrection", "VignetteAmount", "ApplyLensCorrection", "VLensType",
                                     "LensAperture", "VLensDistance"})
                 k.RemoveKey(key);
         },
         [](CImageCorrection& c) {
             // These fallbacks are not what a lens reset gives: a missing aperture reads as -1,
             // while ResetLensCorrection sets it to 0.
             EXPECT_EQ(c.GetLensCorrection(), 7);
             EXPECT_EQ(c.GetVignetteAmount(), 100);
             EXPECT_TRUE(c.GetApplyLensCorrection());
             EXPECT_EQ(c.GetVLensType(), -1);
             EXPECT_EQ(c.GetLensAperture(), -1);
             EXPECT_EQ(c.GetVLensDistance(), -1.0);
         }},
        {"Shadow of two values",
         [](CMemoryKeyCoder& k) {
             // A short array replaces only the channels it covers. Channels 0 and 1 become 640 and
             // 1280, and the others keep the values that ChangeEverything gave the target.
             const int32_t two[] = {640, 1280};
             k.PutIntArray("Shadow", two, 2);
         },
         [](CImageCorrection& c) {
             EXPECT_EQ(c.GetShadow(0), 640);
             EXPECT_EQ(c.GetShadow(1), 1280);
             EXPECT_EQ(c.GetShadow(2), 102);       // kept from before the decode
             EXPECT_EQ(c.GetShadow(3), 103);
         }},
        {"DustPointCount 0 beside stored points", [](CMemoryKeyCoder& k) { k.PutInt("DustPointCount", 0); },
         [](CImageCorrection& c) {
             // The count decides, not the stored array: with 0 the two encoded points are ignored,
             // and the serial number is dropped along with them.
             EXPECT_TRUE(c.GetDustPoints().empty());
             EXPECT_EQ(c.GetDustSerialNumber(), "");
         }},
        {"GrayScale missing", [](CMemoryKeyCoder& k) { k.RemoveKey("GrayScale"); },
         [](CImageCorrection& c) {
             // The first and last of the default weights 100, 21, 72 and 7, in place of the 90 and
             // 10 the target held.
             EXPECT_EQ(c.GetGrayScaleWeight(0), 100);
             EXPECT_EQ(c.GetGrayScaleWeight(3), 7);
         }},
        {"GradationSliders of one value",
         [](CMemoryKeyCoder& k) {
             // A short slider array is treated differently from a short "Shadow". The slider it
             // does not cover goes to 0 instead of keeping its earlier 20.
             const int32_t one[] = {9};
             k.PutIntArray("GradationSliders", one, 1);
         },
         [](CImageCorrection& c) {
             EXPECT_EQ(c.GetGradationSlider(0), 9);
             EXPECT_EQ(c.GetGradationSlider(1), 0);
         }},
        {"EndPoints missing", [](CMemoryKeyCoder& k) { k.RemoveKey("EndPoints"); },
         [](CImageCorrection& c) {
             // The target held 0 and 2 before, so the two ones can only come from the fallback.
             EXPECT_EQ(c.GetEndPoint(0), 1);
             EXPECT_EQ(c.GetEndPoint(1), 1);
         }},
        {"ColorTemperature missing", [](CMemoryKeyCoder& k) { k.RemoveKey("ColorTemperature"); },
         [](CImageCorrection& c) { EXPECT_EQ(c.GetColorTemperature(), 0); }},
        // Keys without a stated default keep what the record held.
        {"Threshold missing", [](CMemoryKeyCoder& k) { k.RemoveKey("Threshold"); },
         [](CImageCorrection& c) { EXPECT_EQ(c.GetThreshold(), 77); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CImageCorrection source;
        ChangeEverything(source);
        CMemoryKeyCoder coder;
        source.Encode(coder);
        c.fEdit(coder);
        CImageCorrection target;
        // The target starts with the same changed values as the source. A default found after
        // decoding was therefore set by the decoder, and a kept value can be told from a default:
        // threshold 77 stays, where a new record has 128.
        ChangeEverything(target);
        target.Decode(coder);
        c.fCheck(target);
    }
}

// Gamma is written with groups 0 and 2 and read with 2; ColorModel is written with 3 and 13
// and read with 13.
TEST(ImageCorrection, KeysWrittenTwiceAreReadOnce)
{
    // Both values differ from those of a new record, which has gamma 2.0 and colour model 0, so
    // the checks below can tell whether a group read them.
    CImageCorrection source;
    source.SetGamma(1.5f);
    source.SetColorModel(1);
    CMemoryKeyCoder coder;
    source.Encode(coder);
    const struct {
        int32_t fGroup;
        bool fGamma;
        bool fColorModel;
    } cases[] = {{0, false, false}, {2, true, false}, {3, false, false}, {13, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fGroup);
        // A new target for each group keeps a value read by one case from making the next one look
        // successful.
        CImageCorrection target;
        // Returns 0 for a known group even if, as with groups 0 and 3, it skips one of the keys it
        // writes.
        EXPECT_EQ(target.DecodeGroup(c.fGroup, coder), 0);
        EXPECT_EQ(target.GetGamma() == 1.5f, c.fGamma);
        EXPECT_EQ(target.GetColorModel() == 1, c.fColorModel);
    }
    CImageCorrection untouched;
    // Groups run from 0 to 16 and parts from 0 to 12. An index just outside either range gives -1,
    // for reading and writing alike.
    EXPECT_EQ(untouched.DecodeGroup(17, coder), -1);
    EXPECT_EQ(untouched.EncodeGroup(-1, coder), -1);
    EXPECT_EQ(untouched.DecodePart(13, coder), -1);
    EXPECT_EQ(untouched.EncodePart(-1, coder), -1);
}

TEST(ImageCorrection, ReusedCoderLosesTheDustPoints)
{
    CImageCorrection dusty;
    ChangeEverything(dusty);
    CMemoryKeyCoder coder;
    dusty.Encode(coder);
    // Makes sure the keys were there first, since their absence later would otherwise prove
    // nothing.
    ASSERT_TRUE(coder.HasKey("DustPoints"));
    // Encoding a record without dust points into a used coder has to remove the old point keys.
    // Otherwise the points of the earlier record would sit beside a count of 0.
    CImageCorrection().Encode(coder);
    EXPECT_FALSE(coder.HasKey("DustPoints"));
    EXPECT_FALSE(coder.HasKey("DustSerialNumber"));
    EXPECT_EQ(coder.GetInt("DustPointCount"), 0);
}

// Records written before scene calibration existed switch it through "ApplyCustomWhite" and
// the lens corrections, and only with a reference that can correct.
TEST(ImageCorrection, LegacySceneCalibrationRule)
{
    // The first case meets all three conditions, and each of the others breaks exactly one, so
    // each condition is shown to be needed by itself.
    const struct {
        const char* fWhat;
        int32_t fWidth;
        bool fCustomWhite;
        bool fLens;
        bool fExpected;
    } cases[] = {
        {"usable reference", 2, true, true, true},
        {"reference one tile wide", 1, true, true, false},
        {"custom white off", 2, false, true, false},
        {"lens corrections off", 2, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CImageCorrection source;
        // Builds a grid two tiles high with four values for each tile: 16 numbers at width 2 and 8
        // at width 1. One tile in width is not enough for a reference that can correct.
        source.GetCustomWhite()->SetGrid(c.fWidth, 2, std::vector<uint16_t>(size_t(c.fWidth) * 2 * 4, 1000));
        CMemoryKeyCoder coder;
        source.Encode(coder);
        // Without this key the decoder takes the encoded form for an older record and applies the
        // legacy rule.
        coder.RemoveKey("ApplySceneCalibration");
        coder.PutBool("ApplyCustomWhite", c.fCustomWhite);
        coder.PutBool("ApplyLensCorrection", c.fLens);
        CImageCorrection target;
        // Starts from the opposite of the expected value, so the test fails if the decoder leaves
        // the switch alone.
        target.SetApplySceneCalibration(!c.fExpected);
        target.Decode(coder);
        EXPECT_EQ(target.GetApplySceneCalibration(), c.fExpected);
        // The encoded form still holds this switch as false, yet the first case expects true.
        // Under the legacy rule the cast correction follows the result of the rule and not its own
        // key.
        EXPECT_EQ(target.GetApplySceneCastCorrection(), c.fExpected);
    }
    // With the key present both switches are read as stored.
    CImageCorrection source;
    source.SetApplySceneCalibration(true);
    CMemoryKeyCoder coder;
    source.Encode(coder);
    CImageCorrection target;
    target.Decode(coder);
    EXPECT_TRUE(target.GetApplySceneCalibration());
    EXPECT_FALSE(target.GetApplySceneCastCorrection());
}

TEST(ImageCorrection, NoiseSwitchesTravelTogether)
{
    // The filter switch keeps its default of on and only the bias switch is off, which makes a
    // mixed pair.
    CImageCorrection source;
    source.SetApplyNoiseFilterBias(false);
    CRecordingKeyCoder written;
    source.Encode(written);
    std::vector<std::string> switches;
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // test for a prefix. The equals sign keeps longer key names from matching.
    for (const std::string& line : written.fLines)
        if (line.rfind("ApplyCNFilter=", 0) == 0 || line.rfind("ApplyNoiseFilterBias=", 0) == 0)
            switches.push_back(line);
    // Both keys are written as true although the bias switch was off. The bias key comes first
    // because group 6 is written before group 5.
    EXPECT_EQ(switches, (std::vector<std::string>{"ApplyNoiseFilterBias=true", "ApplyCNFilter=true"}));

    CMemoryKeyCoder coder;
    // Here the stored keys disagree and the target has both switches off, so both being on
    // afterwards can only be the work of the decoder.
    coder.PutBool("ApplyCNFilter", false);
    coder.PutBool("ApplyNoiseFilterBias", true);
    CImageCorrection target;
    target.SetApplyCNFilter(false);
    target.SetApplyNoiseFilterBias(false);
    EXPECT_EQ(target.DecodePart(CImageCorrection::ePartNoiseFilter, coder), 0);
    EXPECT_TRUE(target.GetApplyCNFilter());
    EXPECT_TRUE(target.GetApplyNoiseFilterBias());
}

// A tool part copies its own keys and nothing else.
TEST(ImageCorrection, PartsCopyOnlyTheirGroups)
{
    CImageCorrection source;
    ChangeEverything(source);
    CMemoryKeyCoder coder;
    // Only the groups of the exposure tool go into the coder, although the whole source differs
    // from the defaults.
    EXPECT_EQ(source.EncodePart(CImageCorrection::ePartExposure, coder), 0);
    CImageCorrection target;
    EXPECT_EQ(target.DecodePart(CImageCorrection::ePartExposure, coder), 0);
    EXPECT_EQ(target.GetEV(), 1.5);
    EXPECT_EQ(target.GetContrast(), -12);
    EXPECT_EQ(target.GetGamma(), 2.0f);          // written with the exposure, read with the histogram
    // The source holds 77, but the threshold belongs to another group and was never written, so
    // the target keeps its default.
    EXPECT_EQ(target.GetThreshold(), 128);
    EXPECT_EQ(target.GetColorTemperature(), 0);
    // Seven keys of group 0 and two of group 7, with no "streamableVersion" among them, as that is
    // written only with a whole record.
    EXPECT_EQ(coder.GetKeys().size(), 9u);
}

TEST(ImageCorrection, PartStatesAndGroupMasks)
{
    // A part state is 0 when its switches are on, 1 when they are off and 2 when they differ.
    // Exposure has two switches, so turning off the sliders alone gives 2, and disabling the part
    // turns off the other one too.
    CImageCorrection c;
    c.SetApplySliders(false);
    EXPECT_EQ(c.GetPartState(CImageCorrection::ePartExposure), 2);
    c.SetPartEnabled(CImageCorrection::ePartExposure, false);
    EXPECT_EQ(c.GetPartState(CImageCorrection::ePartExposure), 1);
    c.SetApplyCNFilter(false);
    EXPECT_EQ(c.GetPartState(CImageCorrection::ePartNoiseFilter), 0);     // follows the bias switch
    c.SetPartEnabled(CImageCorrection::ePartNoiseFilter, false);
    EXPECT_EQ(c.GetPartState(CImageCorrection::ePartNoiseFilter), 1);
    // White balance answers 1 with nothing switched off here, as does the part number 13 beyond
    // the last part. A 1 is therefore not proof that somebody disabled a tool.
    EXPECT_EQ(c.GetPartState(CImageCorrection::ePartWhiteBalance), 1);
    EXPECT_EQ(c.GetPartState(13), 1);
    EXPECT_EQ(c.GetPartState(CImageCorrection::ePartGrayscale), 1);
    c.SetPartEnabled(CImageCorrection::ePartGrayscale, true);
    EXPECT_EQ(c.GetPartState(CImageCorrection::ePartGrayscale), 0);

    // Bit n of a mask stands for group n, and what is counted is tools, not bits. There are 11
    // tools in all, so the count for the opposite value must be the remainder: the first mask
    // gives 0 set and 11 clear, the last 11 and 0.
    const struct {
        uint32_t fMask;
        int32_t fSet;
    } masks[] = {
        {0, 0},
        {1u << 0 | 1u << 7, 1},                              // exposure counts once
        {1u << 5, 1},
        {1u << 10 | 1u << 11 | 1u << 15 | 1u << 16, 0},      // groups without a tool entry
        {0x1FFFF, 11},
    };
    for (const auto& m : masks) {
        SCOPED_TRACE(m.fMask);
        EXPECT_EQ(CImageCorrection::CountGroupsInMask(m.fMask, true), m.fSet);
        EXPECT_EQ(CImageCorrection::CountGroupsInMask(m.fMask, false), 11 - m.fSet);
    }
}

TEST(ImageCorrection, Accessors)
{
    CImageCorrection c;
    c.SetGradationSlider(1, 20);
    EXPECT_EQ(c.GetGradationSlider(1), 20);
    // Index 4 lies past the four weights. Reading it gives 100, and writing to it changes nothing,
    // as the untouched 7 at index 3 shows.
    EXPECT_EQ(c.GetGrayScaleWeight(4), 100);
    c.SetGrayScaleWeight(4, 5);
    EXPECT_EQ(c.GetGrayScaleWeight(3), 7);
    // Levels for shadow and highlight are held in 14 bits, so the 8-bit form differs by a factor
    // of 64: 3 becomes 192, and 16383 goes back to 255 with the fraction cut off.
    c.SetShadow8(2, 3);
    EXPECT_EQ(c.GetShadow(2), 192);
    c.SetHighlight(1, 16383);
    EXPECT_EQ(c.GetHighlight8(1), 255);
    // Gray is not scaled like the other two. The 8-bit form is the low byte, so 0x1234 gives 0x34.
    c.SetGray(0, 0x1234);
    EXPECT_EQ(c.GetGray8(0), 0x34);

    // A new record passes the given curve through. A film curve set in the record replaces it, and
    // colour model 1 overrides both with 5.
    EXPECT_EQ(c.GetEffectiveFilmCurve(2), 2);
    c.SetFilmCurve(3);
    EXPECT_EQ(c.GetEffectiveFilmCurve(2), 3);
    c.SetColorModel(1);
    EXPECT_EQ(c.GetEffectiveFilmCurve(2), 5);

    sMicroParams params;
    // The record keeps the plain pointer to a local object and hands the same one back, so it must
    // neither delete it nor outlive it while still using it. ResetSharpening only sets the pointer
    // to null.
    c.SetSharpenAdjustment(&params);
    EXPECT_EQ(c.GetSharpenAdjustment(), &params);
    c.ResetSharpening();
    EXPECT_EQ(c.GetSharpenAdjustment(), nullptr);

    double weights[4] = {};
    CImageCorrection::GetDefaultGrayScale(weights);
    // Copied into vectors so that the elements are compared, where comparing the arrays themselves
    // would compare addresses.
    EXPECT_EQ(std::vector<double>(weights, weights + 4), (std::vector<double>{100, 21, 72, 7}));
}

TEST(ImageCorrection, ToneNearLinear)
{
    // The cases mark the limits of the check. Gamma 2.1 still passes and 2.2 does not, and a
    // shadow of 4383 leaves a level range of 16383 - 4383 = 12000, which is too narrow. Extra
    // points count on curve 3 but not on curve 4.
    const struct {
        const char* fWhat;
        std::function<void(CImageCorrection&)> fChange;
        bool fExpected;
    } cases[] = {
        {"default", [](CImageCorrection&) {}, true},
        {"gamma 2.1", [](CImageCorrection& c) { c.SetGamma(2.1f); }, true},
        {"gamma 2.2", [](CImageCorrection& c) { c.SetGamma(2.2f); }, false},
        {"level range 12000", [](CImageCorrection& c) { c.SetShadow(0, 4383); }, false},
        {"contrast 10", [](CImageCorrection& c) { c.SetContrast(10); }, false},
        {"a third point on the blue curve", [](CImageCorrection& c) { c.GetGradation(3)->AddPointXY(9, 9, 1); }, false},
        {"a third point on a second-slot curve", [](CImageCorrection& c) { c.GetGradation(4)->AddPointXY(9, 9, 1); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CImageCorrection record;
        c.fChange(record);
        EXPECT_EQ(record.IsToneNearLinear(), c.fExpected);
    }
}

TEST(ImageCorrection, OutputProfileChoosesConversionAndMode)
{
    // Has to exist before SetOutputProfile is called, because the kind of a profile is looked up
    // by name in the installed manager.
    sInstalledColorManager installed;
    // The mode depends on the kind of profile and on depth: gray gives 5 when deep and 2
    // otherwise. "Source" and an unknown name convert nothing, and the mode then follows the depth
    // alone, 1 or 0.
    const struct {
        const char* fName;
        int32_t fDeep;
        bool fConvert;
        int32_t fMode;
        const char* fStored;        // which profile holds the name, if any
    } cases[] = {
        {"Source", 1, false, 1, ""},
        {"Wide RGB", 1, true, 1, "RGB"},
        {"Press", 0, true, 4, "CMYK"},
        {"Gray 2.2", 1, true, 5, "Gray"},
        {"Gray 2.2", 0, true, 2, "Gray"},
        {"Unknown", 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fName) + " deep " + std::to_string(c.fDeep));
        CImageCorrection record;
        // Mode 3 is expected by no case, and the conversion switch starts reversed, so both
        // results must have been set by the call.
        record.SetMode(3);
        record.SetConvert(!c.fConvert);
        record.SetOutputProfile(c.fName, c.fDeep);
        EXPECT_EQ(record.GetConvert(), c.fConvert);
        EXPECT_TRUE(record.GetEmbedProfile());
        EXPECT_EQ(record.GetMode(), c.fMode);
        const std::string stored = c.fStored;
        // The record stores the name it was given, not the file the manager knows for it, and the
        // profiles of the other two kinds stay empty.
        EXPECT_EQ(record.GetRGBProfile().GetPath(), stored == "RGB" ? c.fName : "");
        EXPECT_EQ(record.GetCMYKProfile().GetPath(), stored == "CMYK" ? c.fName : "");
        EXPECT_EQ(record.GetGrayProfile().GetPath(), stored == "Gray" ? c.fName : "");
    }
}

TEST(ImageCorrection, WorkingSpaceProfiles)
{
    // Spaces 0 and 2 share a profile, and space 4 selects one that does not count as standard.
    // Space 3 is left to the end of the test.
    const struct {
        int32_t fSpace;
        const char* fProfile;
        bool fStandard;
    } cases[] = {
        {0, "Quellmarin RGB", true},       {1, "Quellmarin L* RGB", true}, {2, "Quellmarin RGB", true},
        {4, "Quellmarin L* XTreme RGB", false}, {5, "KimbrelRGBInput", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSpace);
        CImageCorrection record;
        record.SetColorWorkingSpace(c.fSpace);
        record.SelectWorkingSpaceProfile();
        EXPECT_EQ(record.GetInputProfile().GetPath(), c.fProfile);
        EXPECT_EQ(record.HasStandardInputProfile(), c.fStandard);
    }
    CImageCorrection record;
    // UpdateWorkingSpaceProfile returns whether it changed the profile. It compares names without
    // the folder, so this one already fits and is left alone.
    record.SetInputProfile(CFileSpec("/icc/Quellmarin RGB"));
    EXPECT_FALSE(record.UpdateWorkingSpaceProfile());   // the same name in another place
    record.SetColorWorkingSpace(5);
    EXPECT_TRUE(record.UpdateWorkingSpaceProfile());
    EXPECT_EQ(record.GetInputProfile().GetPath(), "KimbrelRGBInput");
    // Space 3 brings no new profile, so the call reports no change even though the space has just
    // been switched.
    record.SetColorWorkingSpace(3);
    EXPECT_FALSE(record.UpdateWorkingSpaceProfile());
}

TEST(ImageCorrection, ValidateDustPointsFitsThemToTheImage)
{
    const auto point = [](double x, double y) {
        CDustPoint p;
        p.X = x;
        p.Y = y;
        p.Radius = 5;
        // A gain map is filled in so that its removal during validation can be seen.
        p.GainMap = {1.0f, 1.5f};
        return p;
    };
    // Unturned, the limits are 400 and 300, and only the first point fits, because a point on the
    // limit counts as inside. A quarter turn either way swaps them to 300 and 400: X 400 is now
    // too far out, while 250, 350 fits. A serial number that differs from a stored one drops all
    // points, whatever their place.
    const struct {
        const char* fWhat;
        const char* fStored;
        const char* fGiven;
        int32_t fRotation;
        double fKeptX;              // -1: none kept
        const char* fSerialAfter;
    } cases[] = {
        {"other back", "QM-1", "QM-2", 0, -1, ""},
        {"unknown back takes the given serial", "", "QM-2", 0, 400, "QM-2"},
        {"no serial given keeps the stored one", "QM-1", "", 0, 400, "QM-1"},
        {"turned a quarter", "QM-1", "QM-1", 90, 250, "QM-1"},
        {"turned back a quarter", "QM-1", "QM-1", -90, 250, "QM-1"},
        {"turned half", "QM-1", "QM-1", 180, 400, "QM-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CImageCorrection record;
        // An image 400 wide and 300 high: the first point lies exactly on both limits, the
        // second only fits the turned image, the third fits neither.
        record.GetDustPoints() = {point(400, 300), point(250, 350), point(-1, 5)};
        record.SetDustSerialNumber(c.fStored);
        record.ValidateDustPoints(400, 300, c.fRotation, c.fGiven, true);
        // Stops the case on a wrong size, since the lines below read the first point.
        ASSERT_EQ(record.GetDustPoints().size(), c.fKeptX < 0 ? 0u : 1u);
        if (c.fKeptX >= 0) {
            EXPECT_EQ(record.GetDustPoints()[0].X, c.fKeptX);
            EXPECT_TRUE(record.GetDustPoints()[0].GainMap.empty());
        }
        EXPECT_EQ(record.GetDustSerialNumber(), c.fSerialAfter);
    }
    // Without any points there is nothing the serial number could belong to, so it is cleared even
    // though it matches the one given.
    CImageCorrection none;
    none.SetDustSerialNumber("QM-1");
    none.ValidateDustPoints(400, 300, 0, "QM-1", false);
    EXPECT_EQ(none.GetDustSerialNumber(), "");
}

// A stored count is not trusted: a negative one is none, a large one is limited to the points
// present, and odd values elsewhere decode without a crash.
TEST(ImageCorrection, DamagedSettingsDecodeSafely)
{
    CImageCorrection dusty;
    ChangeEverything(dusty);
    // The expected number is that of the dust points. Cases that damage other keys still expect 2,
    // which shows that one bad value does not stop the rest from being read.
    const struct {
        const char* fWhat;
        std::function<void(CMemoryKeyCoder&)> fEdit;
        size_t fPoints;
    } cases[] = {
        {"negative count", [](CMemoryKeyCoder& k) { k.PutInt("DustPointCount", -5); }, 0},
        {"huge count", [](CMemoryKeyCoder& k) { k.PutInt("DustPointCount", 0x7FFFFFFF); }, 2},
        {"count without points", [](CMemoryKeyCoder& k) { k.RemoveKey("DustPoints"); }, 0},
        {"points of the wrong kind", [](CMemoryKeyCoder& k) { k.PutString("DustPoints", "many"); }, 0},
        {"curves of the wrong kind", [](CMemoryKeyCoder& k) { k.PutInt("Gradations", 7); }, 2},
        {"levels of the wrong kind", [](CMemoryKeyCoder& k) { k.PutString("Shadow", "dark"); }, 2},
        {"long selective arrays", [](CMemoryKeyCoder& k) {
             // One of the seven selective arrays gets 1000 entries while the others keep two. The
             // record must still end up with two colours, so the long array does not set the
             // number.
             const std::vector<double> many(1000, 1.0);
             k.PutDoubleArray("SelectiveSrcL", many.data(), many.size());
         }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CMemoryKeyCoder coder;
        dusty.Encode(coder);
        c.fEdit(coder);
        // A new record has no points or selective colours of its own to be mistaken for decoded
        // ones.
        CImageCorrection target;
        target.Decode(coder);
        EXPECT_EQ(target.GetDustPoints().size(), c.fPoints);
        EXPECT_EQ(target.GetSelectiveColors().size(), 2u);
    }
}

// Each reset sets its own fields and leaves the others.
TEST(ImageCorrection, ResetsSetTheirOwnFields)
{
    // The resets are held as pointers to member functions, so one loop can run each of them on an
    // equally changed record.
    const struct {
        const char* fWhat;
        void (CImageCorrection::*fReset)();
        std::function<void(const CImageCorrection&)> fCheck;
    } cases[] = {
        {"colour correction", &CImageCorrection::ResetColorCorrection,
         [](const CImageCorrection& c) {
             // This reset covers the three keyed sliders, the colour model and the matrix, but
             // leaves the two selective colours in place.
             EXPECT_EQ(c.GetGradationSlider(2), 0);
             EXPECT_EQ(c.GetGradationSlider(3), 1);             // beyond the keyed sliders
             EXPECT_EQ(c.GetColorModel(), 0);
             EXPECT_EQ(c.GetColorCorr(6, 6), 0);
             EXPECT_EQ(c.GetSelectiveColors().size(), 2u);
         }},
        {"tone and curves", &CImageCorrection::ResetToneAndCurves,
         [](const CImageCorrection& c) {
             // The slider that the colour reset leaves alone belongs to this reset, so between
             // them the two cases cover all four.
             EXPECT_EQ(c.GetGradationSlider(3), 0);
             EXPECT_EQ(c.GetGradation(2)->GetNumPoints(), 2);
             EXPECT_EQ(c.GetEV(), 1.0);
             EXPECT_EQ(c.GetThreshold(), 128);
             EXPECT_EQ(c.GetFilmCurve(), 4);
             EXPECT_TRUE(c.GetApplySliders());
             EXPECT_EQ(c.GetGamma(), 1.75f);                   // a histogram field
         }},
        {"histogram", &CImageCorrection::ResetHistogram,
         [](const CImageCorrection& c) {
             EXPECT_EQ(c.GetDotColor(1, 7), 255);
             // Gamma goes back to 2.0 here and not with the tone reset, in line with decoding,
             // where it is read with the histogram group.
             EXPECT_EQ(c.GetGamma(), 2.0f);
             EXPECT_EQ(c.GetEndPoint(1), 2);                   // not part of the reset
         }},
        {"lens", &CImageCorrection::ResetLensCorrection,
         [](const CImageCorrection& c) {
             // Only the aperture becomes 0. The distance goes to -1, the same value a missing key
             // gives.
             EXPECT_EQ(c.GetLensAperture(), 0);
             EXPECT_EQ(c.GetVLensDistance(), -1.0);
         }},
        {"scene calibration", &CImageCorrection::ResetSceneCalibration,
         [](const CImageCorrection& c) {
             EXPECT_FALSE(c.GetCustomWhite()->HasLevels());
             EXPECT_FALSE(c.GetApplySceneEqualization());
         }},
        {"colour calibration", &CImageCorrection::ResetColorCalibration,
         [](const CImageCorrection& c) {
             EXPECT_EQ(c.GetClosedLoopColor()->fName, "");
             EXPECT_FALSE(c.GetApplyColorCalibration());
         }},
        {"not a raw capture", &CImageCorrection::SetNonRawDefaults,
         [](const CImageCorrection& c) {
             EXPECT_FALSE(c.GetApplyCNFilter());
             EXPECT_FALSE(c.GetApplyNoiseFilterBias());
             EXPECT_FALSE(c.GetApplyCM());
             EXPECT_FALSE(c.GetApplyDustRemoval());
             EXPECT_FALSE(c.GetApplyLensCorrection());
             // Lens correction and vignetting go to 0 here, not to the 7 and 100 that missing keys
             // give, and the lens switch is off as well.
             EXPECT_EQ(c.GetLensCorrection(), 0);
             EXPECT_EQ(c.GetVignetteAmount(), 0);
             EXPECT_EQ(c.GetClarity(), 0);
             EXPECT_TRUE(c.GetDustPoints().empty());
             EXPECT_EQ(c.GetDustSerialNumber(), "");
             EXPECT_EQ(c.GetInputProfile().GetPath(), "Quellmarin RGB");
             // Exposure is not part of these defaults, so the changed value stays.
             EXPECT_EQ(c.GetEV(), 1.5);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CImageCorrection record;
        ChangeEverything(record);
        // ChangeEverything leaves this slider alone, so it is set here to let the first two cases
        // show which of the resets clears it.
        record.SetGradationSlider(3, 1);
        (record.*c.fReset)();
        c.fCheck(record);
    }
}
