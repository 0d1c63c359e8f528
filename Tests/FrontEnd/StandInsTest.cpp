// What the window's controllers do today.
#include "InstalledDebugManager.h"
#include "TestHome.h"
#include "TestMessageFactory.h"
#include "UFileSystemController.h"
#include "UImportExportController.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UPreferences.h"

#include <gtest/gtest.h>

#include <QWidget>

TEST(FrontEndStandIns, ImportExportControllerHoldsItsStartValuesAndKeepsTheFlow)
{
    UseTestHome();
    CInstalledDebugManager<> log;
    CTestMessageFactory catalogue;
    catalogue.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
    catalogue.LoadTables();

    // The options come from the user defaults (their start values without them: the window's test).
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    defaults.SetValue("Export Preset", CPlistValue::UnsignedInteger(2));
    defaults.SetValue("Save Raw Files", CPlistValue::Boolean(true));
    defaults.SetValue("Show Images After Export", CPlistValue::Boolean(false));
    defaults.SetValue("Eject Card After Export", CPlistValue::Boolean(true));
    ImportExportController controller;
    EXPECT_EQ(controller.property("exportPreset").toULongLong(), 2u);
    EXPECT_TRUE(controller.property("saveRawFiles").toBool());
    EXPECT_FALSE(controller.property("showImagesAfterExport").toBool());
    EXPECT_TRUE(controller.property("ejectCardAfterExport").toBool());
    EXPECT_TRUE(controller.property("enableSettings").toBool());
    EXPECT_FALSE(controller.property("enableImport").toBool());
    EXPECT_FALSE(controller.property("running").toBool());
    for (const char* off : {"enableAutoLaunch", "autoLaunchOptionOn", "dontAskAgain"})
        EXPECT_FALSE(controller.property(off).toBool()) << off;
    EXPECT_EQ(controller.property("autoLaunchButtonTitle").toString(), "Set Auto Launch");
    EXPECT_EQ(controller.property("importButtonTitle").toString(), "Import");
    EXPECT_EQ(controller.property("doneButtonTitle").toString(), "Done");
    EXPECT_EQ(ImportExportController::PresetMenuTitles(),
              QStringList({"DNG", "JPEG Full Size", "JPEG Medium Size", "JPEG Fast Preview"}));
    // A run does nothing yet; the flow is kept.
    int changes = 0;
    QObject::connect(&controller, &ImportExportController::progressValueChanged, [&changes] { ++changes; });
    controller.refresh(true);
    controller.taskFinished();
    controller.keepProgressAlive();
    controller.willTerminate();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(controller.captureFlow(), nullptr);
    auto* flow = reinterpret_cast<CCaptureFlow*>(&changes);
    controller.setCaptureFlow(flow);
    EXPECT_EQ(controller.captureFlow(), flow);
}

TEST(FrontEndStandIns, FileSystemControllerKeepsTheWindowAndShowsTheCaptureFolder)
{
    UseTestHome();
    FileSystemController controller;
    EXPECT_EQ(controller.destination(), QString());   // no preferences: no capture folder
    auto* window = reinterpret_cast<QWidget*>(&controller);
    controller.setMainWindow(window);
    EXPECT_EQ(controller.mainWindow(), window);
    controller.startSearchingForCFCards();            // watches nothing
}
