// What the window's controllers do today.
#include "InstalledDebugManager.h"
#include "TestHome.h"
#include "TestMessageFactory.h"
#include "UCFCardDeviceController.h"
#include "UImportExportController.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UPreferences.h"

#include <gtest/gtest.h>

#include <QWidget>

TEST(FrontEndStandIns, CFCardDeviceControllerLeavesEveryRequestOpen)
{
    UseTestHome();
    ImportExportController importer;
    CFCardDeviceController cards;
    cards.setImportDelegate(&importer);
    EXPECT_EQ(cards.importDelegate(), &importer);
    cards.requestAutoLaunchInfo("QM_CARD");
    EXPECT_EQ(cards.requestCardName(), "QM_CARD");
    cards.updateAutoLaunchPath("QM_CARD", false);
    cards.stopBrowsing();
    // No answer came: the card's state is still unknown.
    EXPECT_FALSE(importer.fAutoLaunchOptionOn);
    EXPECT_FALSE(importer.fEnableAutoLaunch);
}
