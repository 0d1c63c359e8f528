#pragma once
// Stand-in: holds the window's properties with their start values (the options from the user defaults, the preset menu titled by tag, the auto-launch properties off) and the options sheet and auto-launch question as outlets, and keeps the flow; refresh, taskFinished, keepProgressAlive and willTerminate do nothing and no job is waited for; replaced by the ImportExportController family.
// The controller of the window's import and export: the properties the controls are bound to
// (each with a change signal), the export preset menu's items and the capture flow it runs on.
#include "UCaptureFlowMacNG.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QDialog;

class ImportExportController : public QObject, public CFlowFrontEnd {
    Q_OBJECT
    Q_PROPERTY(qulonglong exportPreset MEMBER fExportPreset NOTIFY exportPresetChanged)
    Q_PROPERTY(bool saveRawFiles MEMBER fSaveRawFiles NOTIFY saveRawFilesChanged)
    Q_PROPERTY(bool showImagesAfterExport MEMBER fShowImagesAfterExport NOTIFY showImagesAfterExportChanged)
    Q_PROPERTY(bool ejectCardAfterExport MEMBER fEjectCardAfterExport NOTIFY ejectCardAfterExportChanged)
    Q_PROPERTY(bool enableImport MEMBER fEnableImport NOTIFY enableImportChanged)
    Q_PROPERTY(bool enableSettings MEMBER fEnableSettings NOTIFY enableSettingsChanged)
    Q_PROPERTY(bool enableAutoLaunch MEMBER fEnableAutoLaunch NOTIFY enableAutoLaunchChanged)
    Q_PROPERTY(bool autoLaunchOptionOn MEMBER fAutoLaunchOptionOn NOTIFY autoLaunchOptionOnChanged)
    Q_PROPERTY(bool dontAskAgain MEMBER fDontAskAgain NOTIFY dontAskAgainChanged)
    Q_PROPERTY(QString autoLaunchButtonTitle MEMBER fAutoLaunchButtonTitle NOTIFY autoLaunchButtonTitleChanged)
    Q_PROPERTY(double progressValue MEMBER fProgressValue NOTIFY progressValueChanged)
    Q_PROPERTY(bool running MEMBER fRunning NOTIFY runningChanged)
    Q_PROPERTY(QString cardInfo MEMBER fCardInfo NOTIFY cardInfoChanged)
    Q_PROPERTY(QString instructionLabel MEMBER fInstructionLabel NOTIFY instructionLabelChanged)
    Q_PROPERTY(QString progressMessage MEMBER fProgressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(QString sizeRequiredTitle MEMBER fSizeRequiredTitle NOTIFY sizeRequiredTitleChanged)
    Q_PROPERTY(QString importButtonTitle MEMBER fImportButtonTitle NOTIFY importButtonTitleChanged)
    Q_PROPERTY(QString doneButtonTitle MEMBER fDoneButtonTitle NOTIFY doneButtonTitleChanged)
    Q_PROPERTY(QString infoButtonTitle MEMBER fInfoButtonTitle NOTIFY infoButtonTitleChanged)
    Q_PROPERTY(QString backupCheckboxTitle MEMBER fBackupCheckboxTitle NOTIFY backupCheckboxTitleChanged)
    Q_PROPERTY(QString showCheckboxTitle MEMBER fShowCheckboxTitle NOTIFY showCheckboxTitleChanged)
    Q_PROPERTY(QString ejectCheckboxTitle MEMBER fEjectCheckboxTitle NOTIFY ejectCheckboxTitleChanged)
    Q_PROPERTY(QString imageFormatTitle MEMBER fImageFormatTitle NOTIFY imageFormatTitleChanged)

public:
    // The start values: the four options from the user defaults ("Export Preset" 3, the three
    // boxes on when absent), the titles from the catalogue.
    ImportExportController();

    // The preset menu's titles by tag 0 to 3: the texts of "FactoryPresetName#5", "#7", "#8", "#6".
    static QStringList PresetMenuTitles();

    void setCaptureFlow(CCaptureFlow* flow) { fCaptureFlow = flow; }
    CCaptureFlow* captureFlow() const { return fCaptureFlow; }
    virtual void refresh(bool) {}
    // The flow's message that its job list changed: refresh.
    void Refresh(bool jobsAdded) override { refresh(jobsAdded); }
    virtual void taskFinished() {}
    virtual void keepProgressAlive() {}
    virtual void willTerminate() {}
    // The job of the running task the controller waits for (0: none), and whether it was told
    // that this job ended; the delegate tells it after a poll tick that took the job's last
    // messages before the posted word arrived.
    virtual int32_t waitedJob() const { return 0; }
    virtual bool toldOfJobEnd(int32_t job) const { return false; }

signals:
    void exportPresetChanged();
    void saveRawFilesChanged();
    void showImagesAfterExportChanged();
    void ejectCardAfterExportChanged();
    void enableImportChanged();
    void enableSettingsChanged();
    void enableAutoLaunchChanged();
    void autoLaunchOptionOnChanged();
    void dontAskAgainChanged();
    void autoLaunchButtonTitleChanged();
    void progressValueChanged();
    void runningChanged();
    void cardInfoChanged();
    void instructionLabelChanged();
    void progressMessageChanged();
    void sizeRequiredTitleChanged();
    void importButtonTitleChanged();
    void doneButtonTitleChanged();
    void infoButtonTitleChanged();
    void backupCheckboxTitleChanged();
    void showCheckboxTitleChanged();
    void ejectCheckboxTitleChanged();
    void imageFormatTitleChanged();

public:
    qulonglong fExportPreset = 3;
    bool fSaveRawFiles = true;
    bool fShowImagesAfterExport = true;
    bool fEjectCardAfterExport = true;
    bool fEnableImport = false;
    bool fEnableSettings = true;
    bool fEnableAutoLaunch = false;
    bool fAutoLaunchOptionOn = false;
    bool fDontAskAgain = false;
    QString fAutoLaunchButtonTitle = QStringLiteral("Set Auto Launch");
    double fProgressValue = 0;
    bool fRunning = false;
    QString fCardInfo, fInstructionLabel, fProgressMessage, fSizeRequiredTitle, fImportButtonTitle,
        fDoneButtonTitle, fInfoButtonTitle, fBackupCheckboxTitle, fShowCheckboxTitle, fEjectCheckboxTitle,
        fImageFormatTitle;

    // The outlets: the hidden options button, the options sheet and the auto-launch question
    // (each closes with result 1 for its OK button and 0 for Cancel).
    QWidget* fOptionsButton = nullptr;
    QDialog* fOptionsPanel = nullptr;
    QDialog* fAutoLaunchPanel = nullptr;

private:
    CCaptureFlow* fCaptureFlow = nullptr;
};
