/*
 * Checks image settings and history entries: names, keyed and binary forms, comparison, selective
 * copying and display texts, followed by pixel arithmetic and lightness. FullEntry builds an entry
 * whose values ExpectSameEntry partly repeats as fixed numbers, so the two helpers have to change
 * together. NewSetting gives a plain setting the correction and description that a test reaches
 * into. Writing and reading share one stream position, which is why tests go back to 0 between the
 * two.
 */
#include "ExternalProgram.h"
#include "InstalledStreamFactory.h"
#include "MemoryFileStream.h"
#include "PlistTestSupport.h"
#include "TestMessageFactory.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoderMac.h"
#include "UOutputPreset.h"

#include <gtest/gtest.h>

namespace {
// Returns the pointer it was given so that a call can be chained, as in
// NewSetting(&setting)->Encode(coder).
CImageSetting* NewSetting(CImageSetting* setting)
{
    setting->SetImageCorrection(new CImageCorrection);
    setting->SetImageDescription(new CImageDescription);
    return setting;
}

std::string XmlOf(const CKeyCoderMac& coder)
{
    CMemoryFileStream stream(true);
    // Zero means success. A failed write is reported, but the caller still gets whatever reached
    // the stream.
    EXPECT_EQ(coder.WriteToStream(stream, false), 0);
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

// An entry with every part away from its defaults.
CHistoryEntry FullEntry()
{
    auto* correction = new CImageCorrection;
    correction->SetContrast(12);
    correction->SetMode(1);
    auto* description = new CImageDescription;
    description->SetZoom(40);
    description->SetRotation(5);
    description->SetRelativeCrop(tRelativeCrop(0.125, 0.25, 0.5, 0.75));
    // The third argument is the user name. It is stored behind the two semicolons, so the full
    // name of this entry is ";;mine".
    CHistoryEntry entry(5, "out.tif", "mine", correction, description);
    entry.SetInfo("info");
    // The top bit is set, so the value survives only if signed and unsigned handling agree on the
    // bits; the plist test sees it as -2147483647.
    entry.SetFlags(0x80000001u);
    entry.SetReferenceSettingName("reference");
    // The last argument is the zone offset in seconds: 3600 appears as +0100 in the history texts.
    entry.SetCreated(CDateTime(2026, 1, 2, 3, 4, 5, 3600));
    entry.SetModified(CDateTime(2026, 2, 3, 4, 5, 6, 0));
    // The preset is a local, so the entry has to keep its own copy: tests encode the entry after
    // this function has returned.
    const COutputPreset preset("web", 2, 800, 72, 1, 1024, 768, 100, "sRGB");
    entry.SetOutputPreset(&preset);
    return entry;
}

void ExpectSameEntry(const CHistoryEntry& read, const CHistoryEntry& written)
{
    EXPECT_EQ(read.GetName(), written.GetName());
    EXPECT_EQ(read.GetInfo(), written.GetInfo());
    EXPECT_EQ(read.GetFlags(), written.GetFlags());
    EXPECT_EQ(read.GetCreated(), written.GetCreated());
    EXPECT_EQ(read.GetModified(), written.GetModified());
    EXPECT_EQ(read.GetAction(), written.GetAction());
    EXPECT_EQ(read.GetExportName(), written.GetExportName());
    EXPECT_EQ(read.GetReferenceSettingName(), written.GetReferenceSettingName());
    // A fatal assertion leaves only this helper, before the null pointer would be used below; the
    // calling test goes on.
    ASSERT_NE(read.GetImageCorrection(), nullptr);
    ASSERT_NE(read.GetImageDescription(), nullptr);
    // These literals come from FullEntry, so the helper suits only entries made from it.
    EXPECT_EQ(read.GetImageCorrection()->GetContrast(), 12);
    EXPECT_EQ(read.GetImageDescription()->GetZoom(), 40);
    EXPECT_EQ(read.GetImageDescription()->GetRelativeCrop(), tRelativeCrop(0.125, 0.25, 0.5, 0.75));
    EXPECT_EQ(read.Compare(written, "read", "written", true), 0);
}
}   // namespace

TEST(ImageSetting, UserNames)
{
    // A user name needs both semicolons at the start: one alone, or none, gives an empty result,
    // and so does the bare prefix.
    const struct {
        const char* fName;
        const char* fUser;
    } cases[] = {{";;Evening", "Evening"}, {";;", ""}, {"Evening", ""}, {";Evening", ""}, {"", ""}};
    for (const auto& c : cases) {
        CImageSetting setting;
        setting.SetName(c.fName);
        EXPECT_EQ(setting.GetUserName(), c.fUser) << c.fName;
        // A plain setting displays only its user name, so "Evening" without the prefix shows as
        // empty.
        EXPECT_EQ(setting.GetDisplayText(true, true), c.fUser);
    }
    CImageSetting setting;
    setting.SetUserName("Portrait");
    EXPECT_EQ(setting.GetName(), ";;Portrait");
    EXPECT_EQ(setting.GetUserName(), "Portrait");
}

TEST(ImageSetting, KeyedFormRoundTripsWithItsNestedRecords)
{
    CInstalledStreamFactory factory;
    const CHistoryEntry written = FullEntry();
    CKeyCoderMac coder;
    written.Encode(coder);
    // The keys come back sorted by name, so this pins which keys exist and not the order of
    // writing. The entry itself has no version key, unlike its nested description.
    EXPECT_EQ(coder.GetKeys(), (std::vector<std::string>{"Action", "Created", "ExportName", "Flags", "ImageCorrection",
                                                          "ImageDescription", "Info", "Modified", "Name", "OutputPreset",
                                                          "ReferenceSettingName"}));
    CHistoryEntry read;
    read.Decode(coder);
    ExpectSameEntry(read, written);
    ASSERT_NE(read.GetOutputPreset(), nullptr);
    EXPECT_EQ(read.GetOutputPreset()->fName, "web");
    EXPECT_EQ(read.GetOutputPreset()->fMaxWidth, 1024);

    // Copies go through the keyed form too; the transient flag is copied but not assigned.
    CHistoryEntry flagged = written;
    flagged.SetTransientFlag(true);
    const CHistoryEntry copy(flagged);
    ExpectSameEntry(copy, written);
    EXPECT_TRUE(copy.GetTransientFlag());
    CHistoryEntry assigned;
    assigned = flagged;
    ExpectSameEntry(assigned, written);
    EXPECT_FALSE(assigned.GetTransientFlag());
    // Assignment makes separate nested records, so editing the description of one entry does not
    // reach the other.
    EXPECT_NE(assigned.GetImageDescription(), flagged.GetImageDescription());

    // A plain setting brings no action; a copy of a plain setting is a plain setting.
    CImageSetting plain(flagged);
    CHistoryEntry cleared = written;
    // Takes over the correction but empties the action and the export name, because the source has
    // neither. Assigning a full entry brings the action back, and null changes nothing.
    cleared.AssignSetting(&plain);
    EXPECT_EQ(cleared.GetAction(), 0);
    EXPECT_EQ(cleared.GetExportName(), "");
    EXPECT_EQ(cleared.GetImageCorrection()->GetContrast(), 12);
    cleared.AssignSetting(&written);
    EXPECT_EQ(cleared.GetAction(), 5);
    cleared.AssignSetting(nullptr);
    EXPECT_EQ(cleared.GetAction(), 5);
}

TEST(ImageSetting, DecodingFollowsTheOutputPresetKey)
{
    CInstalledStreamFactory factory;
    CImageSetting withPreset;
    const COutputPreset preset("print", 1, 10, 300, 2, 20, 30, 100, "Source");
    withPreset.SetOutputPreset(&preset);
    CKeyCoderMac coder;
    CImageSetting withoutPreset;
    // The source has no preset, so the coder gets no OutputPreset key. Decoding from it then has
    // to drop the preset the target already holds, and to create the correction and description it
    // was never given.
    NewSetting(&withoutPreset)->Encode(coder);
    withPreset.Decode(coder);
    EXPECT_EQ(withPreset.GetOutputPreset(), nullptr);
    ASSERT_NE(withPreset.GetImageCorrection(), nullptr);
    ASSERT_NE(withPreset.GetImageDescription(), nullptr);

    CImageSetting source;
    source.SetOutputPreset(&preset);
    CKeyCoderMac withKey;
    source.Encode(withKey);
    CImageSetting target;
    target.Decode(withKey);
    // The opposite case: the key is there, so decoding creates a preset in a setting that was
    // never given one.
    ASSERT_NE(target.GetOutputPreset(), nullptr);
    EXPECT_EQ(target.GetOutputPreset()->fPPI, 300);
    EXPECT_EQ(target.GetOutputPreset()->fOutputProfile, "Source");
}

TEST(ImageSetting, ComparesWithoutNamesDatesAndOutput)
{
    CInstalledStreamFactory factory;
    CImageSetting a, b;
    NewSetting(&a);
    NewSetting(&b);
    // Name, modification date, correction mode and zoom all differ from here on, yet the settings
    // must still count as equal.
    b.SetName("other");
    b.SetModified(CDateTime(2026, 5, 6, 7, 8, 9, 0));
    b.GetImageCorrection()->SetMode(5);
    b.GetImageDescription()->SetZoom(25);
    EXPECT_EQ(a.Compare(b, "a", "b", false), 0);

    // Contrast is part of the adjustment itself, so now the comparison fails. It belongs to the
    // exposure part, which is why comparing only the sharpness part still finds no difference.
    b.GetImageCorrection()->SetContrast(3);
    EXPECT_NE(a.Compare(b, "a", "b", true), 0);
    EXPECT_EQ(a.ComparePart(b, CImageCorrection::ePartSharpness, "a", "b", false), 0);
    EXPECT_NE(a.ComparePart(b, CImageCorrection::ePartExposure, "a", "b", false), 0);
    // Excluding the key of a nested record hides everything inside it, here the differing
    // contrast.
    const std::vector<std::string> extra = {"ImageCorrection"};
    EXPECT_EQ(a.Compare(b, "a", "b", false, &extra), 0);

    // A dotted path reaches a key within a nested record. The counts are pinned, so a new
    // exclusion means changing the numbers here.
    const std::vector<std::string> exclusions = CImageSetting::GetCompareExclusions(false);
    EXPECT_EQ(exclusions.size(), 10u);
    EXPECT_EQ(exclusions.back(), "ImageCorrection.streamableVersion");
    EXPECT_EQ(CImageSetting::GetCompareExclusions(true).size(), 19u);
}

TEST(ImageSetting, CopiesSelectedAdjustments)
{
    CInstalledStreamFactory factory;
    CImageSetting source, target;
    NewSetting(&source);
    NewSetting(&target);
    CImageCorrection& from = *source.GetImageCorrection();
    from.SetContrast(10);
    from.SetBrightness(-5);
    from.SetApplySliders(false);
    from.SetHighlightRecovery(7);
    from.SetShadowFill(8);
    from.SetClarity(9);
    from.SetGamma(1.5f);
    from.SetUSMAmount(444);
    CImageDescription& frame = *source.GetImageDescription();
    frame.SetRelativeCrop(tRelativeCrop(0.1, 0.2, 0.3, 0.4));
    frame.SetCropEdges(1, 2, 3, 4);
    // With resolution 0 the effective resolution comes from the output ppi, 240, whereas an
    // untouched target gives 300.
    frame.SetResolution(0);
    frame.SetOutputPPI(240);
    frame.SetZoom(50);
    frame.SetRotation(90);
    frame.SetMirror(true);

    // Mask 1 covers contrast, brightness, the slider switch, highlight recovery, shadow fill and
    // clarity. Gamma, the USM amount and the relative crop are left at their defaults, although
    // the source has changed them too.
    target.CopyAdjustments(source, 1u);
    const CImageCorrection& to = *target.GetImageCorrection();
    EXPECT_EQ(to.GetContrast(), 10);
    EXPECT_EQ(to.GetBrightness(), -5);
    EXPECT_FALSE(to.GetApplySliders());
    EXPECT_EQ(to.GetHighlightRecovery(), 7);
    EXPECT_EQ(to.GetShadowFill(), 8);
    EXPECT_EQ(to.GetClarity(), 9);
    EXPECT_EQ(to.GetGamma(), CImageCorrection().GetGamma());
    EXPECT_EQ(to.GetUSMAmount(), CImageCorrection().GetUSMAmount());
    EXPECT_TRUE(target.GetImageDescription()->HasNoRelativeCrop());

    // Each row sets one flag and expects its own group of values to arrive while the other two
    // groups stay away.
    const struct {
        uint32_t fMask;
        bool fCrop, fSize, fOrientation;
    } cases[] = {{CImageSetting::kCopyCrop, true, false, false},
                 {CImageSetting::kCopyOutputSize, false, true, false},
                 {CImageSetting::kCopyOrientation, false, false, true}};
    for (const auto& c : cases) {
        CImageSetting copy;
        NewSetting(&copy);
        copy.CopyAdjustments(source, c.fMask);
        const CImageDescription& d = *copy.GetImageDescription();
        EXPECT_EQ(d.GetRelativeCrop() == tRelativeCrop(0.1, 0.2, 0.3, 0.4), c.fCrop) << c.fMask;
        // The crop flag carries both forms, the relative crop checked above and the edges.
        EXPECT_EQ(d.GetCropBottom() == 4, c.fCrop);
        EXPECT_EQ(d.GetEffectiveResolution() == 240 && d.GetZoom() == 50, c.fSize);
        EXPECT_EQ(d.GetRotation() == 90 && d.GetMirror(), c.fOrientation);
        EXPECT_EQ(copy.GetImageCorrection()->GetContrast(), 0);
    }

    CImageSetting bare;
    // The target was given no correction, so copying a part has to create one. Values outside the
    // part keep their defaults, hence the contrast of 0.
    bare.CopyPart(from, CImageCorrection::ePartSharpness);
    ASSERT_NE(bare.GetImageCorrection(), nullptr);
    EXPECT_EQ(bare.GetImageCorrection()->GetUSMAmount(), 444);
    EXPECT_EQ(bare.GetImageCorrection()->GetContrast(), 0);
}

TEST(ImageSetting, HistoryTexts)
{
    CTestMessageFactory catalogue;
    catalogue.AddText("HistoryActions#1", "Setting applied");
    catalogue.AddText("HistoryActions#3", "Imported");
    catalogue.AddText("HistoryActions#5", "Exported");
    const CDateTime created(2026, 1, 2, 3, 4, 5, 3600);
    // With a preference for user names, a user name replaces the action text. Otherwise action 5
    // appends the export name, action 3 the creation date to the minute if dates are wanted, and
    // action 1 the reference name in brackets if there is one. Without an action the text falls
    // back from the user name to the plain name and then to the full creation date with seconds
    // and offset, even when no date was asked for.
    const struct {
        int32_t fAction;
        const char* fName;
        const char* fReference;
        bool fWithDate, fPreferUser;
        const char* fText;
    } cases[] = {
        {5, "", "", true, false, "Exported out.tif"},
        {5, ";;mine", "", true, true, "mine"},
        {5, ";;mine", "", true, false, "Exported out.tif"},
        {3, "", "", true, false, "Imported 2026-01-02 03:04"},
        {3, "", "", false, false, "Imported"},
        {1, "", "Studio", true, false, "Setting applied (Studio)"},
        {1, "", "", true, false, "Setting applied"},
        {0, ";;mine", "", true, false, "mine"},
        {0, "Named", "", true, false, "Named"},
        {0, "", "", false, false, "2026-01-02 03:04:05 +0100"},
    };
    for (const auto& c : cases) {
        CHistoryEntry entry;
        entry.SetAction(c.fAction);
        entry.SetName(c.fName);
        // Set for every row, although only action 5 shows it, so the other rows also prove that it
        // stays out of their texts.
        entry.SetExportName("out.tif");
        entry.SetReferenceSettingName(c.fReference);
        entry.SetCreated(created);
        EXPECT_EQ(entry.GetDisplayText(c.fWithDate, c.fPreferUser), c.fText) << c.fAction << " " << c.fName;
        EXPECT_EQ(entry.IsHistoryEntry(), c.fAction != 0);
    }
    EXPECT_FALSE(CImageSetting().IsHistoryEntry());
}

// Every action the history shows has an English text of its own.
TEST(ImageSetting, EveryActionHasAnEnglishText)
{
    CTestMessageFactory catalogue;
    catalogue.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
    catalogue.LoadTables();
    std::vector<std::string> texts;
    // The action numbers run from 1 to 13; an action added after them is checked only if this
    // bound is raised.
    for (int32_t action = 1; action <= 13; ++action) {
        CHistoryEntry entry;
        entry.SetAction(action);
        texts.push_back(entry.GetActionText());
        EXPECT_FALSE(texts.back().empty()) << action;
    }
    // std::unique compares neighbours only, so the texts are sorted first. It returns the end if
    // no two are equal.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

TEST(ImageSetting, BinaryFormOfOlderFiles)
{
    CInstalledStreamFactory factory;
    const CHistoryEntry written = FullEntry();
    CMemoryFileStream stream(true);
    written.WriteTo(stream);
    CHistoryEntry read;
    stream.SetPosition(0);
    ASSERT_TRUE(read.ReadFrom(stream));
    // Ending at the end of the stream shows that the reader takes exactly what the writer put
    // there.
    EXPECT_EQ(stream.GetPosition(), stream.GetSize());
    EXPECT_EQ(read.GetName(), written.GetName());
    EXPECT_EQ(read.GetInfo(), "info");
    EXPECT_EQ(read.GetFlags(), 0x80000001u);
    // Dates are compared by their compact strings here, while the keyed form is held to equality
    // of the date objects.
    EXPECT_EQ(read.GetCreated().GetCompactString(), written.GetCreated().GetCompactString());
    EXPECT_EQ(read.GetModified().GetCompactString(), written.GetModified().GetCompactString());
    EXPECT_EQ(read.GetImageCorrection()->GetContrast(), 12);
    EXPECT_EQ(read.GetImageDescription()->GetZoom(), 40);
    EXPECT_EQ(read.GetImageDescription()->GetRotation(), 5);
    // The binary form carries neither the preset nor the action, so a new entry read from it keeps
    // null and 0.
    EXPECT_EQ(read.GetOutputPreset(), nullptr);
    EXPECT_EQ(read.GetAction(), 0);

    // A name too long for the reader is cut so that the fields after it still read.
    CImageSetting longName;
    NewSetting(&longName);
    // 300 characters are reduced to 254. If only the reader shortened the name, the rest would be
    // taken for the info field, which is why that field is checked as well.
    longName.SetName(std::string(300, 'n'));
    longName.SetInfo("after");
    CMemoryFileStream longStream(true);
    longName.WriteTo(longStream);
    longStream.SetPosition(0);
    CImageSetting back;
    ASSERT_TRUE(back.ReadFrom(longStream));
    EXPECT_EQ(back.GetName(), std::string(254, 'n'));
    EXPECT_EQ(back.GetInfo(), "after");
}

// An older writer's records: a description of version 5 inside its frame, followed by bytes a
// later writer appended to the frame; the reader goes on after the frame.
TEST(ImageSetting, ReadsFramedRecordsOfOtherVersions)
{
    CInstalledStreamFactory factory;
    CMemoryFileStream stream(true);
    // The order is a leading byte, name, info, flags, the creation and modification dates, then
    // the correction and the description. From the dates on, each part is preceded by its length.
    stream.WriteInt8(1);
    stream.WriteCString("Old");
    stream.WriteCString("");
    stream.WriteUInt32(7);
    CDateTime(2001, 2, 3, 4, 5, 6, 0).WriteToWithLength(stream);
    CDateTime().WriteToWithLength(stream);
    CImageCorrection().WriteToWithLength(stream);
    const std::vector<uint8_t> description = {
        5, 0, 1, 0x01, 0x2C, 0, 1, 0, 0,                        // version .. adaptive light; mirrored, 300 ppi
        0x42, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,               // zoom 50, left 0, top 0
        0x40, 0x80, 0, 0, 0x40, 0xA0, 0, 0,                     // right 4, bottom 5
        1, 0, 90,                                               // binary-only flag, rotation
        0xAA, 0xBB, 0xCC};                                      // appended by a later writer
    // The length is 35: the version 5 fields take 9 + 12 + 8 + 3 = 32 bytes, and three appended
    // ones follow. A reader that stopped after the fields it knows would be three bytes short of
    // the next record.
    stream.WriteUInt32(uint32_t(description.size()));
    stream.WriteBytes(description.data(), int32_t(description.size()));
    stream.WriteInt8(0x5A);                                                                     // the next record
    stream.SetPosition(0);

    CImageSetting read;
    ASSERT_TRUE(read.ReadFrom(stream));
    EXPECT_EQ(read.GetName(), "Old");
    EXPECT_EQ(read.GetFlags(), 7u);
    EXPECT_EQ(read.GetCreated().GetYear(), 2001);
    const CImageDescription& d = *read.GetImageDescription();
    EXPECT_EQ(d.GetStreamedVersion(), 5);
    EXPECT_TRUE(d.GetMirror());
    EXPECT_EQ(d.GetEffectiveResolution(), 300);
    EXPECT_EQ(d.GetZoom(), 50);
    EXPECT_EQ(d.GetCropRight(), 4);
    EXPECT_EQ(d.GetCropBottom(), 5);
    EXPECT_EQ(d.GetRotation(), 90);
    // Reading the marker proves that the appended bytes were skipped by means of the frame length
    // and not read as fields.
    EXPECT_EQ(stream.ReadInt8(), 0x5A);

    // A frame that claims more than the stream holds is refused.
    std::vector<uint8_t> cut(stream.Bytes().begin(), stream.Bytes().end() - 10);
    CMemoryFileStream shorter(true, cut);
    CImageSetting damaged;
    EXPECT_FALSE(damaged.ReadFrom(shorter));
}

TEST(ImageSetting, PlistlibReadsTheKeyedForm)
{
    CInstalledStreamFactory factory;
    CKeyCoderMac coder;
    FullEntry().Encode(coder);
    const std::string path = NewScratchFolder() + "/setting.plist";
    WriteWholeFile(path, XmlOf(coder));
    // GTEST_SKIP returns from the test, so without the interpreter nothing below runs.
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    std::string output;
    // A reader independent of this program checks the types as well as the values: the zoom has to
    // arrive as a real number, 40.0, and the flags as a signed integer. The last value printed
    // confirms that the entry itself has no version key, while the nested description says 11.
    ASSERT_TRUE(RunPlistScript("d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                               "print(d['Name'], d['Action'], d['ExportName'], d['Flags'], d['Created']['Year'],\n"
                               "      d['ImageCorrection']['Contrast'], d['ImageDescription']['streamableVersion'],\n"
                               "      d['ImageDescription']['Zoom'], d['ImageDescription']['RelativeCrop']['Bottom'],\n"
                               "      d['OutputPreset']['SizeRestriction'], 'streamableVersion' in d)\n",
                               path, output))
        << output;
    EXPECT_EQ(output, ";;mine 5 out.tif -2147483647 2026 12 11 40.0 0.75 1 False");
}

TEST(RGBPixel, WrappingArithmeticAndComponents)
{
    // Each call changes the pixel in place, so an expectation starts from the result of the one
    // before. Components wrap modulo 65,536 independently: 65535 + 1 is 0, and 0 - 2 is 65534.
    CRGBPixel p(65535, 0, 1);
    EXPECT_EQ(p.Add(1), CRGBPixel(0, 1, 2));
    EXPECT_EQ(p.Subtract(2), CRGBPixel(65534, 65535, 0));
    EXPECT_EQ(p.Add(CRGBPixel(2, 1, 5)), CRGBPixel(0, 0, 5));
    EXPECT_EQ(p.Subtract(CRGBPixel(0, 1, 2)), CRGBPixel(0, 65535, 3));
    const uint16_t values[3] = {7, 8, 9};
    // Component returns a pointer into the pixel, so writing through it changes the pixel. An
    // index outside 0..2 gives null, which callers have to test for.
    CRGBPixel q(values);
    *q.Component(1) = 80;
    EXPECT_EQ(q, CRGBPixel(7, 80, 9));
    EXPECT_EQ(*q.Component(2), 9);
    EXPECT_EQ(q.Component(3), nullptr);
    EXPECT_EQ(q.Component(-1), nullptr);
}

TEST(RGBPixel, LightnessAndInverseGamma)
{
    // Luminance and lightness both run from 0 to 1. Above 216/24389 the result is 1.16 times the
    // cube root less 0.16, so 0.18 gives about 0.495; up to it the curve is a straight line, which
    // puts 0.001 at about 0.00903 and the threshold itself at 0.08.
    const struct {
        double fY, fL;
    } cases[] = {{0, 0}, {1, 1}, {0.18, 0.494961}, {0.001, 0.0090329}, {216.0 / 24389, 0.08}};
    for (const auto& c : cases)
        EXPECT_NEAR(LightnessFromLuminance(c.fY), c.fL, 1e-6) << c.fY;
    // The two branches meet.
    const double threshold = 216.0 / 24389;
    EXPECT_NEAR(LightnessFromLuminance(threshold * (1 + 1e-9)), LightnessFromLuminance(threshold), 1e-9);
    // The value is raised to 1 / gamma: 0.25 to the power of 1/2 is 0.5.
    EXPECT_DOUBLE_EQ(InverseGamma(0.25, 2), 0.5);
    EXPECT_NEAR(InverseGamma(0.5, 2.2), 0.729740, 1e-6);
}

// The raw document keeps its settings as a list of history entries: an array of keyed records
// with the current index in the settings document, and, in older files, framed binary records
// after the current index and the count.
TEST(ImageSetting, ListsOfSettingsInTheFormsOfRawFiles)
{
    CInstalledStreamFactory factory;
    CHistoryEntry first = FullEntry();
    // Differs from the first entry in action, name and mirroring, so entries read in the wrong
    // order would be noticed.
    CHistoryEntry second(3, "", "second", new CImageCorrection, new CImageDescription);
    second.GetImageDescription()->SetMirror(true);
    const CStreamable* const written[] = {&first, &second};

    CKeyCoderMac document;
    document.PutObjectArray("ImageSettings", written, 2);
    document.PutInt("CurrentIx", 1);
    CMemoryFileStream tag(false);
    ASSERT_EQ(document.WriteToStream(tag, true), 0);
    tag.SetPosition(0);
    std::unique_ptr<CKeyCoder> reader(gStreamFactory->NewKeyCoder(&tag, 0));
    ASSERT_NE(reader, nullptr);
    // The array is counted first, because decoding fills objects that must already exist.
    const size_t count = reader->GetCoderArray("ImageSettings").size();
    ASSERT_EQ(count, 2u);
    std::vector<std::unique_ptr<CHistoryEntry>> entries;
    // The raw pointers are only a view for the call; the entries stay owned by the unique pointers
    // in the other vector.
    std::vector<CStreamable*> targets;
    for (size_t i = 0; i < count; ++i) {
        entries.push_back(std::make_unique<CHistoryEntry>());
        targets.push_back(entries.back().get());
    }
    uint64_t decoded = count;
    reader->GetObjectArray("ImageSettings", targets.data(), decoded);
    EXPECT_EQ(reader->GetInt("CurrentIx"), 1);
    ExpectSameEntry(*entries[0], first);
    EXPECT_EQ(entries[1]->GetDisplayText(false, true), "second");
    EXPECT_EQ(entries[1]->GetAction(), 3);
    EXPECT_TRUE(entries[1]->GetImageDescription()->GetMirror());

    CMemoryFileStream older(false);
    // The older layout is the current index, the count and then the entries, each behind its
    // length.
    older.WriteInt32(1);
    older.WriteInt32(2);
    first.WriteToWithLength(older);
    second.WriteToWithLength(older);
    older.SetPosition(0);
    EXPECT_EQ(older.ReadInt32(), 1);
    const int32_t stored = older.ReadInt32();
    // Fatal, because the array below has room for exactly two entries.
    ASSERT_EQ(stored, 2);
    CHistoryEntry back[2];
    for (CHistoryEntry& entry : back)
        ASSERT_TRUE(entry.ReadFromWithLength(older));
    // Both frames together must use up the stream, with nothing left over.
    EXPECT_EQ(older.GetPosition(), older.GetSize());
    EXPECT_EQ(back[0].GetImageCorrection()->GetContrast(), 12);
    EXPECT_EQ(back[1].GetUserName(), "second");
    EXPECT_TRUE(back[1].GetImageDescription()->GetMirror());
}
