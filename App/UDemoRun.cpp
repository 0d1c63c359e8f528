/*
 * Takes the application through the presets in kOrder without a user, as a chain of steps on the
 * main loop. Start() saves the options, connects to the controller's signals and begins waiting
 * for a card; ChoosePreset() selects a preset and queues PressImport(), the end of the run leads
 * to RunEnded(), and NextWhenSettled() returns to ChoosePreset(). fPreset is the place in that
 * sequence and moves on even when a run fails or has nothing to export. Success, a missing card
 * and a timeout all leave through Finish().
 */
#include "UDemoRun.h"

#include "UFileSystemController.h"
#include "UImportExportController.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UZevrinRazarAppDelegate.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// The presets in the order of the demonstration, by the menu's tags.
constexpr int kOrder[] = {3, 0, 1, 2};
constexpr int kPresets = int(std::size(kOrder));
// How long a card may take to appear, and one run to end.
constexpr int kCardSeconds = 60;
constexpr int kRunSeconds = 1800;
constexpr int kSettleMilliseconds = 300;

// Makes a title fit for a file name, where a slash would name a folder: "JPEG Fast Preview"
// becomes "jpeg-fast-preview". Each replaced character gives a dash of its own.
QString Slug(QString text)
{
    text = text.toLower();
    for (QChar& c : text)
        if (!c.isLetterOrNumber())
            c = u'-';
    return text;
}

}   // namespace

CDemoRun::CDemoRun(ZevrinRazarAppDelegate& delegate, const QString& screenshots, QObject* parent)
    : QObject(parent), fDelegate(delegate), fScreenshots(screenshots), fAlerts(new QTimer(this)),
      fDeadline(new QTimer(this))
{
    fAlerts->setInterval(100);
    connect(fAlerts, &QTimer::timeout, this, &CDemoRun::AnswerAlerts);
    fDeadline->setSingleShot(true);
}

void CDemoRun::Say(const QString& line) const
{
    std::printf("%s\n", line.toLocal8Bit().constData());
    // Output to a pipe or file is buffered, so without the flush the lines would not appear as
    // things happen.
    std::fflush(stdout);
}

QString CDemoRun::Shot(const QString& step, QWidget* widget)
{
    QWidget* shown = widget ? widget : fDelegate.window;
    // The number is padded to two digits, so the pictures sort in the order taken: the first is
    // "01-start.png". It advances even when saving fails, which leaves a gap.
    const QString path = QDir(fScreenshots).filePath(QString("%1-%2.png").arg(++fStep, 2, 10, QChar(u'0')).arg(step));
    if (!shown || !shown->grab().save(path)) {
        Say("Screenshot failed: " + path);
        return {};
    }
    fShots << path;
    return path;
}

void CDemoRun::Start()
{
    ImportExportController* controller = fDelegate.importExportController;
    QDir().mkpath(fScreenshots);
    // Taken before anything is changed below, since Finish() writes these values back.
    fSavedPreset = controller->fExportPreset;
    fSavedShow = controller->fShowImagesAfterExport;
    fSavedEject = controller->fEjectCardAfterExport;
    fSavedRaw = controller->saveRawFiles();
    // The card stays for the next preset, and nothing is opened on a desktop there is none of.
    controller->setProperty("ejectCardAfterExport", false);
    controller->setProperty("saveRawFiles", true);
    controller->fFileOpener = [this](const QList<QUrl>& urls) {
        Say(QString("Exported files to show: %1").arg(urls.size()));
    };
    connect(controller, &ImportExportController::progressMessageChanged, this, [this, controller] {
        if (controller->fRunning && !controller->fProgressMessage.isEmpty())
            Say("Status: " + controller->fProgressMessage);
    });
    connect(controller, &ImportExportController::progressValueChanged, this, [this, controller] {
        if (!controller->fRunning)
            return;
        // The progress value counts in tenths of a percent: 437 gives 43.
        const int percent = int(controller->fProgressValue / 10);
        // One line for each new ten: after 12, a 19 prints nothing and a 20 prints. From the
        // initial -1 the values 0 to 9 print nothing either, because -1 / 10 is 0. The inner test
        // keeps a repeated 100 from printing twice.
        if (percent / 10 != fLastPercent / 10 || percent == 100) {
            if (percent != fLastPercent)
                Say(QString("Progress: %1 %").arg(percent));
            fLastPercent = percent;
        }
        // One picture per run, at the first value of 50 or more; PressImport() clears the flag.
        if (percent >= 50 && !fMidShot) {
            fMidShot = true;
            Shot(Slug(ImportExportController::PresetMenuTitles()[kOrder[fPreset]]) + "-running");
        }
    });
    connect(controller, &ImportExportController::runningChanged, this, [this, controller] {
        // fRunning still holds the previous state here, so only the change from running to stopped
        // counts. RunEnded() is queued to let the controller return from its signal first.
        if (fRunning && !controller->fRunning)
            QTimer::singleShot(0, this, &CDemoRun::RunEnded);
        fRunning = controller->fRunning;
    });
    // Started before the first wait, so that a dialog opened at any later step is answered.
    fAlerts->start();
    Shot("start");
    Say("Volumes root: " + QString::fromLocal8Bit(qgetenv("ZR_VOLUMES_ROOT")));
    Say("Capture folder: " + fDelegate.fileSystemController->destination());
    WaitForCard();
}

void CDemoRun::WaitForCard()
{
    ImportExportController* controller = fDelegate.importExportController;
    if (controller->fEnableImport) {
        Say("Card: " + controller->fCardInfo);
        Say(controller->fSizeRequiredTitle);
        Shot("card-seen");
        ChoosePreset();
        return;
    }
    auto* waited = new QTimer(this);
    waited->setInterval(100);
    // Counts the timer's ticks, and is shared because the lambda outlives this call. At 100 ms a
    // tick, 60 seconds are 600 ticks, and the 601st gives up.
    auto started = std::make_shared<int>(0);
    connect(waited, &QTimer::timeout, this, [this, waited, started, controller] {
        if (controller->fEnableImport) {
            // The timer is still sending its signal, so it is deleted later rather than here. The
            // call below then finds the card at once and takes the first branch.
            waited->deleteLater();
            WaitForCard();
        } else if (++*started > kCardSeconds * 10) {
            waited->deleteLater();
            Say(QString("No card with captures to import appeared below the volumes root within %1 s.")
                    .arg(kCardSeconds));
            Finish(1);
        }
    });
    waited->start();
}

void CDemoRun::ChoosePreset()
{
    // A preset that had nothing to export is not counted as a failure, so a card already exported
    // in full still ends with 0.
    if (fPreset >= kPresets) {
        Finish(fFailures == 0 ? 0 : 1);
        return;
    }
    // fPreset is an index into kOrder, not a tag: index 0 stands for tag 3.
    const int tag = kOrder[fPreset];
    const QString title = ImportExportController::PresetMenuTitles()[tag];
    Say("Preset: " + title);
    // Chosen in the menu, as a click would: the controller and the card search follow it.
    auto* menu = fDelegate.window->findChild<QComboBox*>("presetMenu");
    // Looked up by the tag stored with the entry, so the menu's own order does not matter.
    const int index = menu ? menu->findData(tag) : -1;
    if (index < 0) {
        Say("The preset menu has no " + title);
        Finish(1);
        return;
    }
    menu->setCurrentIndex(index);
    QTimer::singleShot(0, this, &CDemoRun::PressImport);
}

void CDemoRun::PressImport()
{
    ImportExportController* controller = fDelegate.importExportController;
    const QString title = ImportExportController::PresetMenuTitles()[kOrder[fPreset]];
    if (!controller->fEnableImport) {
        Say("Nothing to export with " + title + ": " + controller->fCardInfo);
        ++fPreset;
        ChoosePreset();
        return;
    }
    Say("Card: " + controller->fCardInfo);
    Shot(Slug(title) + "-chosen");
    fMidShot = false;
    fLastPercent = -1;
    auto* import = fDelegate.window->findChild<QPushButton*>("importButton");
    Say("Import");
    controller->importFromCFCard(import);
    // The controller reports a refused start only by not running. No end of run will follow, so
    // the next preset is queued from here.
    if (!controller->fRunning) {
        Say("The run did not start: " + controller->fProgressMessage);
        ++fFailures;
        ++fPreset;
        QTimer::singleShot(0, this, &CDemoRun::ChoosePreset);
        return;
    }
    // Drops the previous run's connection; otherwise a timeout in the third run would call
    // Finish() three times.
    fDeadline->disconnect();
    connect(fDeadline, &QTimer::timeout, this, [this] {
        Say(QString("The run did not end within %1 s.").arg(kRunSeconds));
        Finish(1);
    });
    fDeadline->start(kRunSeconds * 1000);
}

void CDemoRun::RunEnded()
{
    fDeadline->stop();
    ImportExportController* controller = fDelegate.importExportController;
    const QString title = ImportExportController::PresetMenuTitles()[kOrder[fPreset]];
    Say("Status: " + controller->fProgressMessage);
    if (controller->errorOccured() != 0) {
        Say(title + ": the run stopped at a task that failed");
        ++fFailures;
    }
    Say(QString("%1: %2 capture(s) imported, %3 file(s) exported")
            .arg(title)
            .arg(controller->importedFiles().size())
            .arg(controller->exportedFiles().size()));
    // The lists of several runs may name the same file, which is kept once for the final listing.
    for (const QString& file : controller->importedFiles() + controller->exportedFiles())
        if (!fExported.contains(file))
            fExported << file;
    Shot(Slug(title) + "-done");
    ++fPreset;
    // What the end of a run brings comes first (the card search, the alert of a failed task, the
    // auto-launch question), as a photographer reads it before the next choice.
    QTimer::singleShot(kSettleMilliseconds, this, &CDemoRun::NextWhenSettled);
}

void CDemoRun::NextWhenSettled()
{
    // Looks again every 300 ms while a dialog is open or a run is going. AnswerAlerts() closes the
    // dialogs meanwhile.
    if (QApplication::activeModalWidget() || fDelegate.importExportController->fRunning) {
        QTimer::singleShot(kSettleMilliseconds, this, &CDemoRun::NextWhenSettled);
        return;
    }
    ChoosePreset();
}

void CDemoRun::AnswerAlerts()
{
    // Runs every 100 ms. A modal dialog's own event loop still serves timers, so even a dialog
    // that blocks its caller gets its answer here.
    QWidget* modal = QApplication::activeModalWidget();
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (!dialog || !dialog->isVisible())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        Say("Alert: " + box->text() + (box->informativeText().isEmpty() ? "" : " " + box->informativeText()));
        Shot("alert", box);
        // The first button is found by its object name; a box without one is accepted instead.
        if (QAbstractButton* first = box->findChild<QAbstractButton*>("button0"))
            first->click();
        else
            box->accept();
        return;
    }
    if (dialog->objectName() == "autoLaunchPanel") {
        Say("Auto-launch question: declined");
        Shot("auto-launch-question", dialog);
    } else
        Say("Dialog " + dialog->objectName() + ": cancelled");
    dialog->reject();
}

void CDemoRun::Finish(int result)
{
    fAlerts->stop();
    fDeadline->stop();
    // The application saves its options as it quits (and ejects no card, the option being off):
    // the user's own are put back after that.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        // Slots run in the order they were connected, so this one writes after those connected
        // before Finish() was called.
        CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
        defaults.SetValue("Export Preset", CPlistValue::UnsignedInteger(fSavedPreset));
        defaults.SetValue("Save Raw Files", CPlistValue::Boolean(fSavedRaw));
        defaults.SetValue("Show Images After Export", CPlistValue::Boolean(fSavedShow));
        defaults.SetValue("Eject Card After Export", CPlistValue::Boolean(fSavedEject));
        defaults.Synchronize();
    });
    Say("Files written:");
    for (const QString& file : fExported)
        Say("  " + file);
    Say("Screenshots:");
    for (const QString& shot : fShots)
        Say("  " + shot);
    Say(result == 0 ? "Demo finished." : "Demo failed.");
    // Only asks the main loop to end; the options are put back when aboutToQuit is sent.
    QCoreApplication::exit(result);
}
