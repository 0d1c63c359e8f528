// The application's entry. "--version" reports the version and the folders the application uses
// without opening a display, so that a newcomer can see where it keeps its files; otherwise the
// application opens its window on the display and runs until the user quits.
#include "UApplicationStart.h"
#include "UMainWindow.h"
#include "UPreferences.h"
#include "USystemHelpers.h"
#include "UUserInterfaceHeadless.h"
#include "UXdgFolders.h"
#include "UUserInterfaceQt.h"
#include "UZevrinRazarAppDelegate.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

int PrintVersion()
{
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    try {
        StartFoundation();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%s version %s\n", ZR_APPLICATION_NAME, ZR_APPLICATION_VERSION);
    std::printf("Application support: %s\n", XdgFolders::ApplicationSupport().c_str());
    std::printf("Preferences:         %s\n", XdgFolders::Preferences().c_str());
    std::printf("Temporary files:     %s\n", XdgFolders::Temporary().c_str());
    std::printf("Resources:           %s\n", XdgFolders::Resources().c_str());
    if (const CFileSpec* captures = gPreferences->GetRecent(CPreferences::kRecent, 0, CPreferences::kCaptureList))
        std::printf("Captures:            %s\n", captures->GetPath().c_str());
    gUserInterface = nullptr;
    return 0;
}

bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

}   // namespace

int main(int argc, char** argv)
{
    RestartWithHugePages(argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0)
            return PrintVersion();
    // Qt would abort without a display; say how to get one instead.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "%s needs a display: run it on a desktop, or under a virtual X server "
                             "(xvfb-run %s), or with QT_QPA_PLATFORM=offscreen. "
                             "\"%s --version\" reports the version and folders without one.\n",
                     ZR_APPLICATION_NAME, argv[0], argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(BundleName());
    QApplication::setApplicationVersion(BundleShortVersion());
    CUserInterfaceQt userInterface;
    gUserInterface = &userInterface;
    // The delegate lives until the process ends, with the engine it owns.
    ZevrinRazarAppDelegate* delegate = nullptr;
    try {
        delegate = new ZevrinRazarAppDelegate();
        LoadMainInterface(*delegate);
        userInterface.SetWindow(delegate->window);
        delegate->awakeFromNib();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    QObject::connect(&application, &QApplication::aboutToQuit, delegate,
                     [delegate] { delegate->applicationWillTerminate(); });
    delegate->window->show();
    delegate->applicationDidFinishLaunching();
    const int result = application.exec();
    static ZevrinRazarAppDelegate* const kept = delegate;   // reachable to the end: never freed
    (void)kept;
    gUserInterface = nullptr;
    return result;
}
