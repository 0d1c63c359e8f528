// The application's entry. Until the front end has its windows it starts the runtime foundation
// with the headless user interface (which declines the debug keys) and reports its version and
// the folders it uses, so that a newcomer can see where the application keeps its files. The
// camera controller is made at start-up, as the capture transfer needs it.
#include "UApplicationStart.h"
#include "UCameraMac.h"
#include "UColorSyncManagerNG.h"
#include "UPreferences.h"
#include "USystemHelpers.h"
#include "UUserInterfaceHeadless.h"
#include "UXdgFolders.h"

#include <cstdio>
#include <exception>

int main(int, char** argv)
{
    RestartWithHugePages(argv);
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    try {
        StartFoundation();
        // The whole-settings presets, without a capture flow: a capture opened without settings
        // takes the default preset's.
        StartPresets();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    // The one camera controller, from start-up to the end of the process. No device is ever
    // attached: it answers with its plain protocol object and a raw buffer for CCD type 6.
    CColorSyncManagerNG colorManager;
    CCameraMac camera(nullptr, nullptr, nullptr);
    camera.SetColorManager(&colorManager);
    std::printf("%s version %s\n", ZR_APPLICATION_NAME, ZR_APPLICATION_VERSION);
    std::printf("Application support: %s\n", XdgFolders::ApplicationSupport().c_str());
    std::printf("Preferences:         %s\n", XdgFolders::Preferences().c_str());
    std::printf("Temporary files:     %s\n", XdgFolders::Temporary().c_str());
    std::printf("Resources:           %s\n", XdgFolders::Resources().c_str());
    if (const CFileSpec* captures = gPreferences->GetRecent(CPreferences::kRecent, 0, CPreferences::kCaptureList))
        std::printf("Captures:            %s\n", captures->GetPath().c_str());
    return 0;
}
