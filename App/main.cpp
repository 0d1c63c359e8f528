// The application's entry. "--help" prints the usage and "--version" the version and the folders
// the application uses, both without opening a display, so that a newcomer can see where it keeps
// its files. "--check-display" opens Qt's platform and closes it again: 0 when a window could be
// shown. "--demo [FOLDER]" runs the application on Qt's offscreen platform and imports and exports
// the card below the volumes root with each preset in turn (UDemoRun.h), FOLDER being the capture
// folder. "--capture-folder FOLDER" makes FOLDER the capture folder before the window opens.
// Otherwise the application opens its window on the display and runs until the user quits. An
// unknown option or a stray argument prints the usage on the error stream and exits with 2.
#include "UApplicationStart.h"
#include "UDemoRun.h"
#include "UFileSystemController.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UWidgetStateWriter.h"
#include "UMainWindow.h"
#include "UPreferences.h"
#include "USystemHelpers.h"
#include "UUserInterfaceHeadless.h"
#include "UXdgFolders.h"
#include "UUserInterfaceQt.h"
#include "UZevrinRazarAppDelegate.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

// Qt ends the process when its platform cannot be opened: the trial runs in a child.
int CheckDisplay(int argc, char** argv)
{
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "No display: neither DISPLAY nor WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set.\n");
        return 1;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        bool shown = false;
        {
            QGuiApplication application(argc, argv);
            shown = QGuiApplication::primaryScreen() != nullptr;
        }
        _exit(shown ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    const bool shown = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("%s\n", shown ? "The display can be opened." : "The display cannot be opened.");
    return shown ? 0 : 1;
}

struct sOptions {
    bool fDemo = false;
    bool fCheckDisplay = false;
    bool fVersion = false;
    std::string fCaptureFolder;
};

// Reads the command line; -1 when the application goes on, else the exit status. The parser runs
// on a core application of its own, closed again before the window's is made (Qt allows one at a
// time), so that neither the usage nor a refusal needs a display.
int ParseArguments(int argc, char** argv, sOptions& options)
{
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(ZR_APPLICATION_NAME);
    QCoreApplication::setApplicationVersion(ZR_APPLICATION_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Imports the raw captures of a memory card into corrected raw files, a folder per month, "
        "and exports them with a preset (DNG, full-size JPEG, half-size JPEG or fast preview).\n"
        "Without options it opens its window on the display.");
    const QCommandLineOption help({"h", "help"}, "Prints this usage and exits.");
    const QCommandLineOption version("version", "Prints the version and the folders the application uses, and exits.");
    const QCommandLineOption checkDisplay("check-display", "Exits with 0 when a window can be shown on the display, else 1.");
    const QCommandLineOption demo("demo", "Imports and exports the card below the volumes root with each preset in turn, "
                                          "on Qt's offscreen platform, FOLDER being the capture folder.");
    const QCommandLineOption captureFolder("capture-folder", "Makes FOLDER the capture folder before the window opens.", "FOLDER");
    parser.addOptions({help, version, checkDisplay, demo, captureFolder});
    parser.addPositionalArgument("FOLDER", "With --demo: the capture folder.", "[FOLDER]");
    const auto usage = [&parser](const QString& why) {
        std::fprintf(stderr, "%s: %s\n\n%s", ZR_APPLICATION_NAME, qPrintable(why), qPrintable(parser.helpText()));
        return 2;
    };
    if (!parser.parse(QCoreApplication::arguments()))
        return usage(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty() && !parser.isSet(demo))
        return usage("unexpected argument " + positional.first());
    if (positional.size() > 1)
        return usage("too many arguments");
    options.fVersion = parser.isSet(version);
    options.fCheckDisplay = parser.isSet(checkDisplay);
    options.fDemo = parser.isSet(demo);
    // The folder's name as its bytes: Qt's arguments are decoded, which a name that is not UTF-8
    // would not survive.
    bool positionalOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (positionalOnly || argument.empty() || argument[0] != '-')
            options.fCaptureFolder = argument;
        else if (argument == "--")
            positionalOnly = true;
        else if (argument == "--capture-folder" && i + 1 < argc)
            options.fCaptureFolder = argv[++i];
        else if (argument.rfind("--capture-folder=", 0) == 0)
            options.fCaptureFolder = argument.substr(std::strlen("--capture-folder="));
    }
    return -1;
}

// The capture folder given on the command line, made when missing, as the stored one.
bool UseCaptureFolder(const std::string& folder)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (!error)
        std::filesystem::create_directories(absolute, error);
    if (error || !std::filesystem::is_directory(absolute)) {
        std::fprintf(stderr, "The capture folder %s cannot be made: %s\n", folder.c_str(), error.message().c_str());
        return false;
    }
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    defaults.SetValue("destination", CPlistValue::String(absolute.lexically_normal().string()));
    defaults.Synchronize();
    return true;
}

}   // namespace

int main(int argc, char** argv)
{
    RestartWithHugePages(argv);
    sOptions options;
    if (const int status = ParseArguments(argc, argv, options); status >= 0)
        return status;
    if (options.fVersion)
        return PrintVersion();
    if (options.fCheckDisplay)
        return CheckDisplay(argc, argv);
    // The demonstration needs no display.
    if (options.fDemo)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
        if (!options.fCaptureFolder.empty() && !UseCaptureFolder(options.fCaptureFolder))
            return 1;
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
    // For whoever drives the window from outside, when asked for.
    CWidgetStateWriter::FromEnvironment(&application);
    if (options.fDemo) {
        const QString captures = delegate->fileSystemController->destination();
        auto* demo = new CDemoRun(*delegate, QDir(captures).filePath("Screenshots"), &application);
        QMetaObject::invokeMethod(demo, [demo] { demo->Start(); }, Qt::QueuedConnection);
    }
    const int result = application.exec();
    static ZevrinRazarAppDelegate* const kept = delegate;   // reachable to the end: never freed
    (void)kept;
    gUserInterface = nullptr;
    return result;
}
