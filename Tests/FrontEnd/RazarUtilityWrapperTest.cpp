/*
 * Takes the shared wrapper through one sequence in a scratch home: lookups before the capture
 * folder exists, then its creation with a month folder below it, then the naming functions. The
 * localized folders and the preferences are shared state, so the test resets them at both ends.
 */
#include "InstalledDebugManager.h"
#include "ScopedEnvironment.h"
#include "TestHome.h"
#include "URazarUtilityWrapper.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

// The controllers' way to the capture folder tree: the shared object, the run's list, and the
// folder and name functions in the window's strings.
TEST(RazarUtilityWrapper, ReachesTheCaptureFolderTree)
{
    const std::string home = NewScratchFolder() + "/h\xC3\xA9";
    fs::create_directories(home);
    CScopedEnvironment environment;
    environment.Set("HOME", home.c_str());
    environment.Set("XDG_CONFIG_HOME", (home + "/config").c_str());
    // Fixes the time zone, so that the month taken from a date does not depend on the machine.
    environment.Set("TZ", "UTC");
    CreateStreamFactory();
    CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue());
    CLocalizedFolders::Shared().Clear();

    RazarUtilityWrapper& wrapper = RazarUtilityWrapper::getRazarUtilityWrapper();
    EXPECT_EQ(&wrapper, &RazarUtilityWrapper::getRazarUtilityWrapper());
    EXPECT_EQ(&wrapper.localizedFolders(), &CLocalizedFolders::Shared());

    // Must run before the call with true below, which makes the folder; with false a folder not
    // there yet is answered with null.
    EXPECT_TRUE(wrapper.zevrinCapturePath(false).isNull());
    // Starts as true, so that the false seen afterwards must have been written by the call.
    bool success = true;
    EXPECT_TRUE(wrapper.localizedDateFolder("2011-03-15 10:20:30 +0000", true, &success).isNull());
    EXPECT_FALSE(success);

    const QString captures = wrapper.zevrinCapturePath(true);
    EXPECT_EQ(captures.toStdString(), home + "/Pictures/Zevrin Captures.localized");
    const QString month = wrapper.localizedDateFolder("2011-03-15 10:20:30 +0000", true, &success);
    EXPECT_EQ(month, captures + "/2011-03.localized");
    EXPECT_TRUE(success);
    EXPECT_EQ(wrapper.localizedFolders().Paths().size(), 2u);      // the capture and the month folder
    // The caller may pass null when it does not want to know about success.
    wrapper.localizedDateFolder("2011-03-15 10:20:30 +0000", false, nullptr);

    EXPECT_EQ(wrapper.canonicFolderName("FactoryPresetName#6", "fallback", true), "JPEG Fast Preview.localized");
    // A key without a text gives the fallback name.
    EXPECT_EQ(wrapper.canonicFolderName("No such key#1", "Mine", false), "Mine");
    EXPECT_EQ(wrapper.canonicDateFolderName(2011, 3, true), "2011-03.localized");
    EXPECT_FALSE(wrapper.monthYearSubPath(2011, 3).isEmpty());
    EXPECT_TRUE(wrapper.monthYearSubPath(2011, 13).isNull());
    EXPECT_EQ(wrapper.transScriptMessage("The folder \"#1@\" is gone", {"/a/b"}), "The folder \"/a/b\" is gone");

    CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue());
    CPreferenceDomain::CurrentApplication().Synchronize();
    CLocalizedFolders::Shared().Clear();
    UseTestHome();
}
