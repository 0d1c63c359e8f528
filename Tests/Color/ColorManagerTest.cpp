// The colour manager's platform-free part on injected profile lists: resolving names, menus,
// profile records, the profile to embed, colour worlds and the transform cache.
#include "InjectedProfiles.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UColorManager.h"

#include <gtest/gtest.h>

namespace {

using CM = CColorManager;

// Working space, sRGB, a couple of RGB outputs, CMYK, gray and Lab.
CInjectedProfiles StandardProfiles()
{
    // Position among the entries of one kind is the index the tests expect: "Adobe RGB (1998)" is
    // RGB index 1 because sRGB stands before it at 0. An RGB entry put ahead of these two would
    // shift the expected indices.
    return CInjectedProfiles{
        {CM::eProfileInput, "Quellmarin RGB", "/p/Quellmarin RGB"},
        {CM::eProfileRGB, "sRGB Profile.icc", "/p/sRGB Profile.icc"},
        {CM::eProfileRGB, "Adobe RGB (1998)", "/usr/share/color/icc/AdobeRGB1998.icc"},
        {CM::eProfileCMYK, "Press", "/icc/press.icc"},
        {CM::eProfileGray, "Generic Gray Profile.icc", "/p/Generic Gray Profile.icc"},
        {CM::eProfileGray, "Generic Gray Gamma 2.2 Profile", "/p/Generic Gray Gamma 2.2 Profile"},
        {CM::eProfileLab, "Generic Lab Profile", "/p/Generic Lab Profile"},
    };
}

}   // namespace

TEST(ColorManager, VerifyProfileResolvesEveryFormOfName)
{
    // The lists reach VerifyProfile without being passed, so this object has to stay alive for the
    // whole test even though it is not mentioned again.
    const CInjectedProfiles profiles = StandardProfiles();
    // A name may be a description, a file name, its stem or a full path, and only the list of the
    // requested kind is searched: "Press" exists under CMYK but fails under RGB. ".dMonitor" gives
    // the first RGB entry and fails for the gray and input kinds. An empty name or ".dp:" finds
    // the working space for the input kind only. A failed lookup empties the path, whereas kind 5,
    // which has no list, leaves it as it was.
    const struct {
        int32_t fKind;
        const char* fName;
        int16_t fIndex;
        const char* fPath;          // the reference's path afterwards
        const char* fDescription;   // "-" when untouched
    } cases[] = {
        {CM::eProfileRGB, "Adobe RGB (1998)", 1, "/usr/share/color/icc/AdobeRGB1998.icc", "Adobe RGB (1998)"},
        {CM::eProfileRGB, "AdobeRGB1998.icc", 1, "/usr/share/color/icc/AdobeRGB1998.icc", "Adobe RGB (1998)"},
        {CM::eProfileRGB, "AdobeRGB1998", 1, "/usr/share/color/icc/AdobeRGB1998.icc", "Adobe RGB (1998)"},
        {CM::eProfileRGB, "/usr/share/color/icc/AdobeRGB1998.icc", 1, "/usr/share/color/icc/AdobeRGB1998.icc",
         "Adobe RGB (1998)"},
        {CM::eProfileRGB, ".dMonitor", 0, "/p/sRGB Profile.icc", "sRGB Profile.icc"},
        {CM::eProfileGray, ".dMonitor", -1, "", "-"},
        {CM::eProfileInput, ".dMonitor", -1, "", "-"},
        {CM::eProfileInput, "", 0, "/p/Quellmarin RGB", "Quellmarin RGB"},
        {CM::eProfileInput, ".dp:", 0, "/p/Quellmarin RGB", "Quellmarin RGB"},
        {CM::eProfileRGB, "", -1, "", "-"},
        {CM::eProfileRGB, ".dp:", -1, "", "-"},
        {CM::eProfileCMYK, ".dfC:", -1, "", "-"},
        {CM::eProfileRGB, "Press", -1, "", "-"},
        {5, "Press", -1, "Press", "-"},
        {CM::eProfileLab, "Generic Lab Profile", 0, "/p/Generic Lab Profile", "Generic Lab Profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fName) + " kind " + std::to_string(c.fKind));
        // VerifyProfile rewrites the path in place, so each case needs a fresh spec. The read-only
        // mode and the creator 7 are there to be checked after the call.
        CFileSpec spec(c.fName, CFileSpec::kAccessReadOnly, 7, 9);
        // The dash separates a description that was left alone from one that was cleared to an
        // empty string.
        std::string description = "-";
        EXPECT_EQ(CM::VerifyProfile(c.fKind, spec, &description), c.fIndex);
        EXPECT_EQ(spec.GetPath(), c.fPath);
        EXPECT_EQ(description, c.fDescription);
        // Only the path changes.
        EXPECT_EQ(spec.GetAccessMode(), CFileSpec::kAccessReadOnly);
        EXPECT_EQ(spec.GetCreator(), 7);
    }
}

TEST(ColorManager, DescriptionMatchBeatsEarlierFileMatchAndLegacyStemsResolve)
{
    // Entry 0 has the file stem "Uncoated" and entry 1 has the description "Uncoated", so one name
    // can match both and the order of the matching rules decides.
    sProfileLists lists;
    lists.fLists[CM::eProfileCMYK] = {MakeProfileInfo("Coated", "/icc/Uncoated.icc"),
                                      MakeProfileInfo("Uncoated", "/icc/other.icc"),
                                      MakeProfileInfo("Tarvex skeleton", "/icc/Tarvex skeleton.icc")};
    // The platform may report a file name holding a slash.
    lists.fLists[CM::eProfileCMYK][2].fFileName = "Tarvex 330% Skel.K.  75/30%.icc";
    const CInjectedProfiles profiles(lists);
    CFileSpec spec("Uncoated");
    // Going by list order alone would give 0, through the file stem of the first entry. The
    // description match at 1 has to win.
    EXPECT_EQ(CM::VerifyProfile(CM::eProfileCMYK, spec), 1);
    EXPECT_EQ(spec.GetPath(), "/icc/other.icc");
    // A first file match wins over a later one with no description match.
    CFileSpec byFile("Uncoated.icc");
    EXPECT_EQ(CM::VerifyProfile(CM::eProfileCMYK, byFile), 0);
    // The requested name has a dash where the listed file name has a slash ("75-30%" against
    // "75/30%") and must still resolve to index 2.
    CFileSpec legacy("Tarvex 330% Skel.K.  75-30%.icc");
    std::string description;
    EXPECT_EQ(CM::VerifyProfile(CM::eProfileCMYK, legacy, &description), 2);
    EXPECT_EQ(description, "Tarvex skeleton");
}

TEST(ColorManager, BrokenGuardRecordsAreLoggedAndSkipped)
{
    CInstalledDebugManager<> debug;
    sProfileLists lists;
    lists.fLists[CM::eProfileRGB].push_back(MakeProfileInfo("Wide", "/icc/wide.icc"));
    // One damaged guard is enough to make a record unusable: here the end guard, in the input list
    // below the leading one.
    lists.fLists[CM::eProfileRGB][0].fGuardEnd = 0;
    lists.fLists[CM::eProfileRGB].push_back(MakeProfileInfo("Wide", "/icc/wide2.icc"));
    lists.fLists[CM::eProfileInput].push_back(MakeProfileInfo("In", "/icc/in.icc"));
    lists.fLists[CM::eProfileInput][0].fGuard = 1;
    const CInjectedProfiles profiles(lists);
    // Draining the log first ensures that the entries checked below come from the calls in this
    // test.
    TakeLogEntries();
    CFileSpec spec("Wide");
    // Both records are named "Wide". The broken one is passed over but keeps its place, so the
    // result is 1 and not 0.
    EXPECT_EQ(CM::VerifyProfile(CM::eProfileRGB, spec), 1);
    EXPECT_EQ(spec.GetPath(), "/icc/wide2.icc");
    CPlainColorManager manager;
    std::vector<std::string> menu;
    manager.InputProfiles(menu);
    EXPECT_TRUE(menu.empty());
    manager.OutputProfiles(menu);
    // The single "Wide" belongs to the second record, since the broken first one adds no menu
    // entry.
    EXPECT_EQ(menu, (std::vector<std::string>{"Wide"}));
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "CColorSyncManagerNG::VerifyProfile - Couldn't verify ColorSync profile! list: 1, index: 0"));
    EXPECT_TRUE(LogHas(log, "CColorManager::InputProfiles - Couldn't obtain info for profile! index: 0"));
    EXPECT_TRUE(
        LogHas(log, "CColorManager::OutputProfiles - Couldn't obtain info for Output profile! list: 1, index: 0"));
}

TEST(ColorManager, OutputProfilesGroupPreferredThenSortedGroups)
{
    CPlainColorManager manager;
    std::vector<std::string> menu;
    {
        const CInjectedProfiles profiles{
            {CM::eProfileRGB, "sRGB IEC61966-2.1", "/a"}, {CM::eProfileRGB, "Adobe RGB (1998)", "/b"},
            {CM::eProfileRGB, "ProPhoto RGB", "/c"},      {CM::eProfileRGB, "beta", "/d"},
            {CM::eProfileRGB, "Alpha", "/e"},             {CM::eProfileRGB, "sRGB second", "/f"},
        };
        // Preferred names come first in an order of their own: Adobe leads although sRGB
        // IEC61966-2.1 is listed before it. The remaining names follow the delimiter, sorted.
        // "sRGB second" is in neither group and does not appear in the menu.
        manager.OutputProfiles(menu);
        EXPECT_EQ(menu, (std::vector<std::string>{"Adobe RGB (1998)", "sRGB IEC61966-2.1", "ProPhoto RGB",
                                                  "-profileDelimeter-", "Alpha", "beta"}));
    }
    {
        const CInjectedProfiles profiles{
            {CM::eProfileRGB, "wide", "/a"}, {CM::eProfileCMYK, "press b", "/b"},
            {CM::eProfileCMYK, "Press A", "/c"}, {CM::eProfileGray, "gray", "/d"},
        };
        // The menu still holds the names from the first block, so the exact comparison also shows
        // that OutputProfiles replaces the contents and does not append.
        manager.OutputProfiles(menu);
        // With no preferred names there is no leading delimiter. Delimiters stand only between the
        // kinds, and sorting stays within a kind.
        EXPECT_EQ(menu, (std::vector<std::string>{"wide", "-profileDelimeter-", "Press A", "press b",
                                                  "-profileDelimeter-", "gray"}));
    }
}

TEST(ColorManager, ProfileInfoNamesAndKinds)
{
    CInstalledDebugManager<> debug;
    const CInjectedProfiles profiles{
        {CM::eProfileCMYK, "A", "/a"}, {CM::eProfileCMYK, "B", "/b"}, {CM::eProfileCMYK, "C", "/c"},
        {CM::eProfileGray, "Both", "/g"}, {CM::eProfileLab, "Lab", "/l"}, {CM::eProfileInput, "In", "/i"},
    };
    CPlainColorManager manager;
    TakeLogEntries();
    // Index 7 is past the three CMYK entries. The caller gets a record with intact guards and an
    // empty description, so IsValid alone does not tell that a profile was found.
    const sProfileInfo info = manager.GetProfileInfo(CM::eProfileCMYK, 7);
    EXPECT_TRUE(info.IsValid());
    EXPECT_TRUE(info.fDescription.empty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CColorManager::GetProfileInfo - No info for profile: type 2, list size: 3, index: 7"));
    EXPECT_EQ(manager.GetProfileInfo(CM::eProfileCMYK, 1).fDescription, "B");
    EXPECT_EQ(manager.GetProfileName(CM::eProfileCMYK, 2).GetPath(), "C");

    // Kinds 1 to 4 in order; kind 0 never.
    EXPECT_EQ(manager.FindProfileKind("Both"), CM::eProfileGray);
    EXPECT_EQ(manager.FindProfileKind("Lab"), CM::eProfileLab);
    // "In" is in the input list, which this search leaves out, so 0 here means that no match was
    // found.
    EXPECT_EQ(manager.FindProfileKind("In"), 0);
    // With kind -1 the input list is searched as well, so "In" resolves here although
    // FindProfileKind does not find it. An unknown name such as "zz" comes back unchanged.
    EXPECT_EQ(manager.ResolveProfileSpec(CFileSpec("In"), -1).GetPath(), "/i");
    EXPECT_EQ(manager.ResolveProfileSpec(CFileSpec("Lab"), -1).GetPath(), "/l");
    EXPECT_EQ(manager.ResolveProfileSpec(CFileSpec("zz"), -1).GetPath(), "zz");

    // Storing by name: a change reports true, the same name false, kind 4 nothing.
    EXPECT_TRUE(manager.SetProfileByName(CM::eProfileCMYK, "B"));
    // The change is judged by the resolved path, not by the spelling: "B" was stored as "/b", so
    // asking for "/b" changes nothing.
    EXPECT_FALSE(manager.SetProfileByName(CM::eProfileCMYK, "/b"));
    EXPECT_TRUE(manager.SetProfileByName(CM::eProfileCMYK, "nothing"));   // no match: an empty path is stored
    EXPECT_TRUE(manager.GetProfileSpec(CM::eProfileCMYK).GetPath().empty());
    // A second unknown name also resolves to an empty path, which equals the stored one, so no
    // change is reported.
    EXPECT_FALSE(manager.SetProfileByName(CM::eProfileCMYK, "nothing else"));
    EXPECT_TRUE(manager.SetProfileByName(CM::eProfileCMYK, "/c"));
    EXPECT_EQ(manager.GetProfileSpec(CM::eProfileCMYK).GetPath(), "/c");
    // Index -1 asks for the profile currently stored for the kind. That is "/c", set just above,
    // whose description is "C".
    EXPECT_EQ(manager.GetProfileName(CM::eProfileCMYK, -1).GetPath(), "C");
    EXPECT_FALSE(manager.SetProfileByName(CM::eProfileLab, "Lab"));
    // No CMYK profile ships: the default CMYK name is no RGB profile.
    EXPECT_TRUE(manager.GetDefaultProfileName(CM::eProfileCMYK).GetPath().empty());
    EXPECT_EQ(manager.GetDefaultProfileName(CM::eProfileInput).GetPath(), "Quellmarin RGB");
    EXPECT_TRUE(manager.GetDefaultProfileName(9).GetPath().empty());
}

TEST(ColorManager, OutputProfileAndEmbedding)
{
    CInstalledDebugManager<> debug;
    const CInjectedProfiles profiles = StandardProfiles();
    CPlainColorManager manager;
    // The test manager reports this number as the size of a profile, so 560 below means that a
    // profile was found to embed.
    manager.fProfileSize = 560;
    manager.SetProfileByName(CM::eProfileInput, "");
    manager.SetProfileByName(CM::eProfileRGB, "Adobe RGB (1998)");
    CFileSpec spec("untouched");
    int32_t kind = 9;
    // Mode 3 fails while conversion is off and must leave both outputs alone. The path "untouched"
    // and the kind 9 are start values that would reveal a write.
    EXPECT_EQ(manager.GetOutputProfile(3, spec, kind), -1);
    EXPECT_EQ(spec.GetPath(), "untouched");
    EXPECT_EQ(kind, 9);
    EXPECT_EQ(manager.GetOutputProfile(1, spec, kind), 0);
    EXPECT_EQ(spec.GetPath(), "Quellmarin RGB");
    EXPECT_EQ(kind, 0);
    // Conversion switches mode 1 from the input profile to the chosen RGB output profile, and the
    // reported kind changes with it.
    manager.SetConvert(true);
    EXPECT_EQ(manager.GetOutputProfile(1, spec, kind), 0);
    EXPECT_EQ(spec.GetPath(), "Adobe RGB (1998)");
    EXPECT_EQ(kind, CM::eProfileRGB);
    EXPECT_EQ(manager.GetEmbeddedProfileSize(0), 560u);
    // Without a transform the input profile is embedded.
    manager.fTransforms = false;
    EXPECT_EQ(manager.GetOutputProfile(4, spec, kind), 0);
    EXPECT_EQ(spec.GetPath(), "Quellmarin RGB");
    EXPECT_EQ(kind, 0);
    // Nothing to embed (no working profile installed): the failure line names the modes and profiles.
    const CInjectedProfiles withoutWorking{{CM::eProfileRGB, "Adobe RGB (1998)", "/usr/share/color/icc/AdobeRGB1998.icc"}};
    TakeLogEntries();
    EXPECT_EQ(manager.GetEmbeddedProfileSize(1), 0u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Failed to embed profile - image mode = 1, inpProfile = Quellmarin RGB , facProfile = "
                                         "Quellmarin RGB, outProfile = AdobeRGB1998.icc, embProfile = "));
    // With conversion off the failure line has no outProfile field, unlike the one expected above.
    manager.SetConvert(false);
    EXPECT_EQ(manager.GetEmbeddedProfileSize(3), 0u);
    EXPECT_TRUE(LogHas(TakeLogEntries(),
                       "Failed to embed profile - image mode = 3, inpProfile = Quellmarin RGB , facProfile = Quellmarin RGB, "
                                         "embProfile = "));
}

TEST(ColorManager, WorldsResolveCompareAndShareOneCacheEntry)
{
    const CInjectedProfiles profiles = StandardProfiles();
    // The constructor resolves both names at once: the empty one to the working space and
    // ".dMonitor" to the first RGB entry.
    const CColorWorld world(CFileSpec(""), CM::eProfileInput, CFileSpec(".dMonitor"), CM::eProfileRGB);
    EXPECT_TRUE(world.IsValid());
    EXPECT_EQ(world.GetProfile(0).GetPath(), "/p/Quellmarin RGB");
    EXPECT_EQ(world.GetProfile(1).GetPath(), "/p/sRGB Profile.icc");
    // The world holds two profiles, at 0 and 1. Index 2 is past them, and the accessors answer
    // with 4 or an empty path.
    EXPECT_EQ(world.GetIntent(2), 4);
    EXPECT_EQ(world.GetTransformTag(2), 4);
    EXPECT_TRUE(world.GetProfile(2).GetPath().empty());

    const CColorWorld unknown(CFileSpec(""), CM::eProfileInput, CFileSpec("Nowhere"), CM::eProfileRGB);
    EXPECT_FALSE(unknown.IsValid());
    // A profile that cannot be resolved still takes its slot, with an empty path, so the count
    // alone does not show that a world is usable.
    EXPECT_EQ(unknown.CountProfiles(), 2);
    EXPECT_TRUE(unknown.GetProfile(1).GetPath().empty());
    EXPECT_FALSE(CColorWorld(CFileSpec(""), CM::eProfileInput, CFileSpec("sRGB Profile.icc"), 5).IsValid());
    EXPECT_FALSE(CColorWorld().IsValid());

    CPlainColorManager manager;
    // These names are spelled differently from those of the first world but resolve to the same
    // paths. Equality, and with it the cache lookup, depends on the resolved profiles.
    const CColorWorld same(CFileSpec("Quellmarin RGB"), CM::eProfileInput, CFileSpec("sRGB Profile"), CM::eProfileRGB);
    EXPECT_TRUE(same == world);
    void* first = manager.GetTransform(world);
    ASSERT_NE(first, nullptr);
    // The use count starts at 0 when the transform is created and rises only when the entry is
    // found again, so the second request makes it 1.
    EXPECT_EQ(manager.CachedUseCount(world), 0);
    EXPECT_EQ(manager.GetTransform(same), first);
    EXPECT_EQ(manager.fCreated, 1);
    EXPECT_EQ(manager.CachedUseCount(world), 1);
    EXPECT_EQ(manager.CachedWorldCount(), 1u);
    // A transform that cannot be made is not cached, and is tried again.
    EXPECT_EQ(manager.GetTransform(unknown), nullptr);
    EXPECT_EQ(manager.GetTransform(unknown), nullptr);
    // Failed attempts count too: one transform made for the shared world plus two tries for the
    // unknown one give 3, while the cache still holds one world.
    EXPECT_EQ(manager.fCreated, 3);
    EXPECT_EQ(manager.CachedWorldCount(), 1u);
}
