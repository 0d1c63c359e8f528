#pragma once
// The controller of the window's import and export: the card's captures become a task list
// (each capture's import, when raw files are saved and it is not imported yet, directly followed
// by its export with the chosen preset), run one task at a time as jobs of the capture flow;
// the progress bar and status line follow them, and at the end the exported images open, the
// card is ejected and searched again. Around the runs stand the window's settings: the four
// export presets, the options with their user defaults, the card line and the size line.
// Everything runs on the main thread; jobs are seen only through the task manager's list.
#include "UCFCardDeviceController.h"
#include "UCaptureFlowMacNG.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class CDateTime;
class QDialog;
class CExportNameHandler;
class CHistoryEntry;
class COutputPreset;
class CRawImageFile;
class FileSystemController;

class ImportExportController : public QObject, public CFlowFrontEnd, public CAutoLaunchInfoDelegate {
    Q_OBJECT
    Q_PROPERTY(qulonglong exportPreset MEMBER fExportPreset NOTIFY exportPresetChanged)
    Q_PROPERTY(bool saveRawFiles READ saveRawFiles WRITE setSaveRawFiles NOTIFY saveRawFilesChanged)
    Q_PROPERTY(bool showImagesAfterExport MEMBER fShowImagesAfterExport NOTIFY showImagesAfterExportChanged)
    Q_PROPERTY(bool ejectCardAfterExport MEMBER fEjectCardAfterExport NOTIFY ejectCardAfterExportChanged)
    Q_PROPERTY(bool enableImport MEMBER fEnableImport NOTIFY enableImportChanged)
    Q_PROPERTY(bool enableSettings MEMBER fEnableSettings NOTIFY enableSettingsChanged)
    Q_PROPERTY(bool enableAutoLaunch MEMBER fEnableAutoLaunch NOTIFY enableAutoLaunchChanged)
    Q_PROPERTY(bool dontAskAgain MEMBER fDontAskAgain NOTIFY dontAskAgainChanged)
    Q_PROPERTY(bool autoLaunchOptionOn MEMBER fAutoLaunchOptionOn NOTIFY autoLaunchOptionOnChanged)
    Q_PROPERTY(double progressValue MEMBER fProgressValue NOTIFY progressValueChanged)
    Q_PROPERTY(bool running MEMBER fRunning NOTIFY runningChanged)
    Q_PROPERTY(QString cardInfo MEMBER fCardInfo NOTIFY cardInfoChanged)
    Q_PROPERTY(QString instructionLabel MEMBER fInstructionLabel NOTIFY instructionLabelChanged)
    Q_PROPERTY(QString progressMessage MEMBER fProgressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(QString sizeRequiredTitle MEMBER fSizeRequiredTitle NOTIFY sizeRequiredTitleChanged)
    Q_PROPERTY(QString importButtonTitle MEMBER fImportButtonTitle NOTIFY importButtonTitleChanged)
    Q_PROPERTY(QString doneButtonTitle MEMBER fDoneButtonTitle NOTIFY doneButtonTitleChanged)
    Q_PROPERTY(QString autoLaunchButtonTitle MEMBER fAutoLaunchButtonTitle NOTIFY autoLaunchButtonTitleChanged)
    Q_PROPERTY(QString infoButtonTitle MEMBER fInfoButtonTitle NOTIFY infoButtonTitleChanged)
    Q_PROPERTY(QString backupCheckboxTitle MEMBER fBackupCheckboxTitle NOTIFY backupCheckboxTitleChanged)
    Q_PROPERTY(QString showCheckboxTitle MEMBER fShowCheckboxTitle NOTIFY showCheckboxTitleChanged)
    Q_PROPERTY(QString ejectCheckboxTitle MEMBER fEjectCheckboxTitle NOTIFY ejectCheckboxTitleChanged)
    Q_PROPERTY(QString imageFormatTitle MEMBER fImageFormatTitle NOTIFY imageFormatTitleChanged)

public:
    // A source dictionary's keys, as the file-system controller fills them: "VolumeName",
    // "SourcePath", "SourceName", "ModificationDate" ("YYYY-MM-DD hh:mm:ss +hhmm"),
    // "FilesFoundMask" (bit 0: the capture's VXF is in the raw folder), "FilesFileSize", and
    // "RawName", the name (without extension) of the capture's own VXF when it is imported.
    using tDictionary = QVariantMap;
    // Opens the files with their default applications, in one request.
    using tFileOpener = std::function<void(const QList<QUrl>&)>;

    // The start values: the presets, the name handler, the four options from the user defaults
    // ("Export Preset" 3, the three boxes on when absent), the titles from the catalogue.
    ImportExportController();
    ~ImportExportController() override;

    // The preset menu's titles by tag 0 to 3: the texts of "FactoryPresetName#5", "#7", "#8", "#6".
    static QStringList PresetMenuTitles();
    // The export presets by index, and the preset folder's key, English name and extension of an
    // index (any index above 2 is the fast preview).
    const std::vector<COutputPreset>& outputPresets() const { return fOutputPresets; }
    static const char* PresetFolderKey(uint64_t preset);
    static const char* PresetFolderDefault(uint64_t preset);

    // Keeps the flow and builds the setting imported files get.
    void setCaptureFlow(CCaptureFlow* flow);
    CCaptureFlow* captureFlow() const { return fCaptureFlow; }
    const CHistoryEntry* importSetting() const { return fImportSetting.get(); }

    // The card's source dictionaries (none: no card); updates the card line and the size line.
    void setSourceFiles(const std::optional<QList<tDictionary>>& files);
    const std::optional<QList<tDictionary>>& sourceFiles() const { return fSourceFiles; }
    // The other mounted cards, by volume name: the instruction line says they wait while the
    // current card is shown, and is the plain instruction again when none waits.
    void setWaitingCards(const QStringList& names);
    bool saveRawFiles() const { return fSaveRawFiles; }
    void setSaveRawFiles(bool on);

    // The Import button: the task list of the card's captures, then its first task. Nothing
    // without a sender or without sources; no task starts when the capture folder cannot be
    // written (an alert names it).
    void importFromCFCard(QObject* sender);
    // Reads each source's state again from the capture folder and leaves out those exported with
    // the chosen preset; false when none is left.
    bool RecheckSources();
    // The task list of the sources as the options stand.
    QList<tDictionary> BuildTaskList() const;
    void importNext();
    // One import or export job of the document's file; the export's submission result.
    int32_t import(const QByteArray& sourceFile, const QString& modificationDate);
    int32_t exportFile(CRawImageFile* document, const QString& modificationDate);
    void setExportDateTime();
    // Follows the running job of the run and finds its failed jobs.
    virtual void refresh(bool);
    // The flow's message that its job list changed: refresh.
    void Refresh(bool jobsAdded) override { refresh(jobsAdded); }
    // A job ended: advances the run when the job of the running task has ended (any other notice
    // only refreshes), or ends it.
    virtual void taskFinished();
    // The Done/Cancel button: quits when idle, else cancels the run without waiting for its job.
    void cancel(QObject* sender);
    void cancelAllTasks();
    void showExportedFiles();
    virtual void keepProgressAlive();
    // At quit: card browsing stops; the cards are ejected when asked.
    virtual void willTerminate();

    // The card device controller's answer for a card: whether this application is its
    // auto-launch application. Answers for a card that is no longer current change nothing.
    void autoLaunchInfo(bool set, const QString& cardName, const QString& uuid) override;
    // After a run: asks once per card whether to become its auto-launch application, unless the
    // card is set already or its identity is in "DontAskUUIDs".
    void checkAutoLaunch();
    void autoLaunchDialogOK(QObject* sender);
    void autoLaunchDialogCancel(QObject* sender);
    // The options sheet: it shows the card's state; its OK asks for the change, and the shown
    // state follows only the card device controller's answer.
    void optionsDialog(QObject* sender);
    void optionsDialogOK(QObject* sender);
    void optionsDialogCancel(QObject* sender);
    void optionsDialogDidEnd(int returnCode);
    int32_t autoLaunchRequestState() const { return fAutoLaunchRequestState; }
    // The job of the running task the controller waits for (0: none), and whether it was told
    // that this job ended.
    virtual int32_t waitedJob() const { return fWaitedJob; }
    virtual bool toldOfJobEnd(int32_t job) const { return job != 0 && job == fToldJob; }

    // "1000 KB", "1.0 MB", "10 MB", "2.5 GB": decimal units.
    static QString fileSizeAsString(double bytes);
    // The space a run of the sources needs; the size line; whether the free space is larger.
    bool updateSizeInfo();
    double requiredBytes() const;
    void updateSourceInfo();
    // Label fitting: the change of width that fits a label of `frameWidth` to a text needing
    // `textWidth` (whole points, the text's width plus one), and the width that makes a check
    // box end where its label ends.
    static int32_t LabelWidthChange(double textWidth, double frameWidth);
    static double CheckboxWidthToLabel(double boxX, double boxWidth, double labelX, double labelWidth);
    // The same on the window's widgets: the label's width fitted to its text (the change is
    // answered), the check box widened or narrowed to its label's end.
    static int32_t adjustLabelToTextLength(QWidget* label);
    static void adjustCheckboxLengthTolabelLength(QWidget* box, QWidget* label);
    // Whether the folder can take files: a hidden probe file made and removed there; else why not.
    static bool FolderIsWritable(const QString& folder, QString* why);

    // The window's other controller (eject, search again, the current card's path).
    FileSystemController* fileSystemController = nullptr;
    // Made with the capture flow; a test may put its own in place.
    std::unique_ptr<CFCardDeviceController> cfCardController;
    // The auto-launch question and the options sheet, when the window has them; a modal run of
    // the question answers its result (1: yes). Tests script the runs.
    QDialog* autoLaunchPanel = nullptr;
    QDialog* optionsPanel = nullptr;
    std::function<int()> fRunAutoLaunchPanel;
    std::function<void()> fBeginOptionsSheet;
    // Where exported files are opened; the desktop's default applications unless a test sets it.
    tFileOpener fFileOpener;
    // The free space of the capture folder's file system; statvfs unless a test sets it.
    std::function<double(const QString&)> fFreeSpace;
    // Whether the card agent an auto-launch registration starts is there to run; the agent
    // beside this program unless a test sets it.
    std::function<bool()> fCardAgentInstalled;

    const QList<tDictionary>& taskList() const { return fTaskList; }
    const QStringList& importedFiles() const { return fImportedFiles; }
    const QStringList& exportedFiles() const { return fExportedFiles; }
    int64_t progressTaskFinishedCount() const { return fProgressTaskFinishedCount; }
    uint64_t taskIndex() const { return fTaskIndex; }
    int32_t errorOccured() const { return fErrorOccured; }

signals:
    void exportPresetChanged();
    void saveRawFilesChanged();
    void showImagesAfterExportChanged();
    void ejectCardAfterExportChanged();
    void enableImportChanged();
    void enableSettingsChanged();
    void enableAutoLaunchChanged();
    void dontAskAgainChanged();
    void autoLaunchOptionOnChanged();
    void progressValueChanged();
    void runningChanged();
    void cardInfoChanged();
    void instructionLabelChanged();
    void progressMessageChanged();
    void sizeRequiredTitleChanged();
    void importButtonTitleChanged();
    void doneButtonTitleChanged();
    void autoLaunchButtonTitleChanged();
    void infoButtonTitleChanged();
    void backupCheckboxTitleChanged();
    void showCheckboxTitleChanged();
    void ejectCheckboxTitleChanged();
    void imageFormatTitleChanged();
    // Done while no run goes on: the application should quit.
    void terminateRequested();

public:
    qulonglong fExportPreset = 3;
    bool fSaveRawFiles = true;
    bool fShowImagesAfterExport = true;
    bool fEjectCardAfterExport = true;
    bool fEnableImport = false;
    bool fEnableSettings = true;
    bool fEnableAutoLaunch = false;
    bool fDontAskAgain = false;
    bool fAutoLaunchOptionOn = false;
    double fProgressValue = 0;
    bool fRunning = false;
    QString fCardInfo, fInstructionLabel, fProgressMessage, fSizeRequiredTitle, fImportButtonTitle, fDoneButtonTitle,
        fAutoLaunchButtonTitle, fInfoButtonTitle, fBackupCheckboxTitle, fShowCheckboxTitle, fEjectCheckboxTitle,
        fImageFormatTitle;
    QString fCurrentCardPath, fCurrentCardName, fCurrentCardUUID, fCurrentSourceName, fLastDestinationFile;
    int32_t fAutoLaunchRequestState = -1;
    bool fKeepLastProgressMessage = false;
    bool fUseOptionsVersion = false;

private:
    // Setters that tell the window.
    void SetProgressValue(double value);
    void SetProgressMessage(const QString& text);
    void SetEnableImport(bool on);
    void SetEnableSettings(bool on);
    void SetRunning(bool on);
    void SetDoneButtonTitle(const QString& text);
    void SetCardInfo(const QString& text);
    void SetSizeRequiredTitle(const QString& text);
    void SetEnableAutoLaunch(bool on);
    void SetAutoLaunchOptionOn(bool on);
    // The status line of a run: exported count, source count and the status text.
    QString RunMessage(const QString& status) const;
    // What the run's last task that failed came to: the alert that names its cause.
    void ShowFailure();
    // After a completed run: ejects the card, and says in an alert when it could not be ejected.
    void EjectAfterRun();
    // Removes the finished jobs this run and earlier ones left in the task manager.
    void RemoveFinishedJobs();
    CTaskManager* Tasks() const;
    bool LastStartedIsExport() const;

    CCaptureFlow* fCaptureFlow = nullptr;
    std::vector<COutputPreset> fOutputPresets;
    std::unique_ptr<CHistoryEntry> fImportSetting;
    std::unique_ptr<CExportNameHandler> fExportNameHandler;
    std::unique_ptr<CDateTime> fExportDateTime;
    std::optional<QList<tDictionary>> fSourceFiles;
    QList<tDictionary> fTaskList;
    QStringList fImportedFiles, fExportedFiles;
    uint64_t fTaskIndex = 0;
    int64_t fProgressTaskFinishedCount = 0;
    int32_t fErrorOccured = 0;
    bool fDoCancel = false;
    // The run's own jobs: every one it submitted, the one of the running task, the last one whose
    // end was handled, and its failed ones already counted. Jobs of earlier runs still running
    // when they ended are removed once they have finished.
    std::vector<int32_t> fRunJobs;
    std::vector<int32_t> fLeftoverJobs;
    int32_t fWaitedJob = 0;
    int32_t fToldJob = 0;
    std::set<int32_t> fCountedFailures;
    // The failed job's outcome, taken when it is found: its status text and the task.
    int32_t fFailedJob = 0;
    QString fFailureText;
    tDictionary fFailedTask;
    double fFailedTaskNeeds = 0;
};
