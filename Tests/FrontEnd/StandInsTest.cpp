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

TEST(FrontEndStandIns, FileSystemControllerKeepsTheWindowAndShowsTheCaptureFolder)
{
    // Comes before the controller is made, so that the preferences it reads are those of the test
    // home.
    UseTestHome();
    FileSystemController controller;
    EXPECT_EQ(controller.destination(), QString());   // no preferences: no capture folder
    // The controller's address serves merely as a distinct non-null pointer. No QWidget lives
    // there, so setMainWindow may store it but must not use it.
    auto* window = reinterpret_cast<QWidget*>(&controller);
    controller.setMainWindow(window);
    EXPECT_EQ(controller.mainWindow(), window);
    controller.startSearchingForCFCards();   // watches nothing
}
