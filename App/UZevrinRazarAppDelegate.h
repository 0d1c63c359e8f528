#pragma once
// The application's delegate: it starts the engine in its fixed order, runs the main loop's poll
// tick, brings the job servers' word that a job finished to the main thread, saves the window's
// options when the application quits and shows the help and About panels. It owns the engine's
// core objects for the life of the process and never deletes them.
#include "UApplicationStart.h"
#include "UAutoLaunchRegistry.h"
#include "UProgressMacNG.h"

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <memory>

class AboutPanel;
class CRunLoopTimersQt;
class FileSystemController;
class ImportExportController;
class NotificationsController;
class QAction;
class QMainWindow;
class QTextEdit;
class QTimer;
class QWidget;

class ZevrinRazarAppDelegate : public QObject, public CProgressDelegate {
    Q_OBJECT
    Q_PROPERTY(QColor labelColor READ labelColor WRITE setLabelColor)
    Q_PROPERTY(QString versionInfo READ versionInfo WRITE setVersionInfo)

public:
    // Makes the application-support folder, the stream factory, the message catalogue and the
    // log ("Launching"), and sets the debug key "AllowLowQuality". Throws std::runtime_error
    // when the user's folders cannot be had.
    ZevrinRazarAppDelegate();
    // The application never ends its delegate; a test does, after the engine.
    ~ZevrinRazarAppDelegate() override;

    // After the window and its controllers are made: the label colour, the engine, the window's
    // background, the help text, the version text, the hidden About item.
    void awakeFromNib();
    void initCrossPlatform();
    // The poll timer, the controllers' flow, window and card search; the notifications check
    // 20 s later.
    void applicationDidFinishLaunching();
    // Whether the application may quit now: asks the user through the capture flow when imports
    // or exports are pending or running, and cancels what is left when it may.
    bool applicationShouldTerminate();
    // Quits when the application may (the Quit item, Done while idle, the window's close box).
    void terminate();
    // The controller's end, the four user defaults (saved), "Terminated" in the log.
    void applicationWillTerminate();

    // Posted by TaskFinishedCallback; polls the task manager on the main thread.
    Q_INVOKABLE void taskFinished();
    void pollStuff(QTimer* timer);
    void showHelp(QObject* sender);
    void showAboutWindow(QObject* sender);

    // The task manager's job-finished callback, on a job server's thread: posts taskFinished to
    // the delegate and returns at once.
    static void TaskFinishedCallback(void* delegate);

    QColor labelColor() const { return fLabelColor; }
    void setLabelColor(const QColor& color) { fLabelColor = color; }
    QString versionInfo() const { return fVersionInfo; }
    void setVersionInfo(const QString& text) { fVersionInfo = text; }
    const sEngine& engine() const { return fEngine; }
    QTimer* pollTimer() const { return fPollTimer; }
    // The About panel, made the first time it is shown.
    AboutPanel* aboutPanel() const { return fAboutPanel; }
    NotificationsController* notificationsController() const { return fNotificationsController.get(); }

    // The outlets, connected when the window is made.
    QMainWindow* window = nullptr;
    FileSystemController* fileSystemController = nullptr;
    ImportExportController* importExportController = nullptr;
    QWidget* helpButton = nullptr;
    QTextEdit* helpText = nullptr;
    QWidget* helpPanel = nullptr;
    QWidget* aboutWindow = nullptr;
    QAction* aboutItem = nullptr;
    QAction* aboutSeparatorItem = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Tells the import and export controller that a job ended, and polls again at once when it
    // answers with a new job.
    void tellControllerTaskFinished();
    QTimer* fPollTimer = nullptr;
    QPixmap fBackgroundImage;
    QColor fLabelColor;
    QString fVersionInfo;
    AboutPanel* fAboutPanel = nullptr;
    bool fHelpPlaced = false;
    sEngine fEngine;
    std::unique_ptr<CRunLoopTimersQt> fRunLoopTimers;
    // Held while the application runs: the card agent launches nothing while it is taken.
    CApplicationLock fApplicationLock;
    std::unique_ptr<NotificationsController> fNotificationsController;
};

// The bundle's values: "Zevrin Razar", the build's version and "Zevrin Razar <version>".
QString BundleName();
QString BundleShortVersion();
QString BundleGetInfoString();
