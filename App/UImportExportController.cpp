#include "UImportExportController.h"

#include "UAutoLaunchRegistry.h"
#include "UCFCardDeviceController.h"
#include "UCaptureFolders.h"
#include "UDateTime.h"
#include "UDebugManager.h"
#include "UDefaultOpener.h"
#include "UFileSystemController.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UOutputPreset.h"
#include "UPlatformStrings.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "URawImageFile.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"
#include "UTokenNameHandler.h"
#include "UUserInterface.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr const char* kTaskType = "Tasktype";
constexpr const char* kImport = "Import";
constexpr const char* kExport = "Export";
constexpr const char* kSourcePath = "SourcePath";
constexpr const char* kSourceName = "SourceName";
constexpr const char* kModificationDate = "ModificationDate";
constexpr const char* kVolumeName = "VolumeName";
constexpr const char* kFilesFoundMask = "FilesFoundMask";
constexpr const char* kFilesFileSize = "FilesFileSize";
constexpr const char* kRawName = "RawName";
constexpr const char* kSourceFile = "SourceFile";   // the path's bytes, as the search found them

// The task's file as its bytes: a card's name need not be UTF-8, and its decoded path would name
// no file. A task without them (a VXF of the capture folder) encodes its path.
QByteArray SourceFileOf(const QVariantMap& task)
{
    const QVariant bytes = task.value(kSourceFile);
    return bytes.isValid() ? bytes.toByteArray() : QFile::encodeName(task.value(kSourcePath).toString());
}

// The raw folder's key and English name.
constexpr const char* kRawFolderKey = "Locations#10";
constexpr const char* kRawFolderDefault = "Raw";

// A run's share of disk space per byte of capture: the VXF of an import, and the export of each
// preset.
constexpr double kImportFactor = 1.51;
double ExportFactor(uint64_t preset)
{
    switch (preset) {
    case 0:
        return 1.03;
    case 1:
        return 0.12;
    case 2:
        return 0.03;
    default:
        return 0.01;
    }
}

bool DefaultBoolean(const char* key, bool fallback)
{
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    return defaults.HasKey(key) ? defaults.CopyValue(key).BooleanValue() : fallback;
}

// The catalogue's format text with the argument in place of its "%@" or "%d".
QString Template(const std::string& key, int32_t index, const QString& argument)
{
    QString text = LocalizedNSString(key, index);
    for (const char* placeholder : {"%@", "%d"}) {
        const qsizetype at = text.indexOf(placeholder);
        if (at >= 0)
            return text.replace(at, 2, argument);
    }
    return text;
}

// The month's raw folder of a capture date; made with the month folder when asked.
QString RawFolder(const QString& dateText, bool create)
{
    const std::string month = MonthFolderPath(dateText.toStdString(), create);
    if (month.empty())
        return {};
    return NSStringFromString(LocalizedSubfolderPath(month, kRawFolderKey, kRawFolderDefault, create));
}

QString CaptureFolder()
{
    // The stored folder as it stands (a folder that is missing stays missing: no other folder
    // takes its place), else the default one, made.
    std::string folder = CaptureFolderPath(false);
    if (folder.empty())
        folder = CaptureFolderPath(true);
    return NSStringFromString(folder);
}

// The free space the stream factory finds for a folder; 0 when it cannot be read.
double FolderFreeSpace(const QString& path)
{
    if (path.isEmpty() || !gStreamFactory)
        return 0;
    return gStreamFactory->GetFreeSpace(CFileSpec(path.toStdString().c_str()));
}

// A failed job's status for the alert: a catalogue key (the export server posts its key) is
// looked up; any other text (the import's own reason, already in words) stands as it is.
QString JobStatusText(const std::string& status)
{
    if (status.empty())
        return LocalizedNSString("TaskMessage#6", -1);
    const bool isKey = gMessageFactory && gMessageFactory->GetEnglishTable().count(Utf8ToUnicode(status)) != 0;
    return isKey ? LocalizedNSString(status, -1) : NSStringFromString(status);
}

}   // namespace

ImportExportController::ImportExportController()
    : fOutputPresets(MakeExportPresets()), fExportNameHandler(std::make_unique<CExportNameHandler>())
{
    fExportNameHandler->fPattern = {fExportNameHandler->GetTokenKey(CTokenNameHandler::eTokenFullRawName)};
    fExportNameHandler->fCustomDateFormat = "YYYY-MM-DD hh.mm.ss";
    // The exported pictures in one request to the viewer, as a user who opens them together.
    fFileOpener = [](const QList<QUrl>& urls) {
        std::vector<std::string> paths;
        for (const QUrl& url : urls)
            paths.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
        OpenWithDefaultApplications(paths);
    };
    fFreeSpace = FolderFreeSpace;
    fCardAgentInstalled = [] { return access(DefaultAgentPath().c_str(), X_OK) == 0; };
    fRunAutoLaunchPanel = [this] {
        if (!autoLaunchPanel)
            return 0;
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            autoLaunchPanel->move(screen->availableGeometry().center() - autoLaunchPanel->rect().center());
        return autoLaunchPanel->exec();
    };
    fBeginOptionsSheet = [this] {
        if (!optionsPanel)
            return;
        optionsPanel->setWindowModality(Qt::WindowModal);
        QObject::connect(optionsPanel, &QDialog::finished, this, &ImportExportController::optionsDialogDidEnd,
                         Qt::SingleShotConnection);
        optionsPanel->open();
    };

    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    fExportPreset = defaults.HasKey("Export Preset") ? defaults.CopyValue("Export Preset").UnsignedValue() : 3;
    setSaveRawFiles(DefaultBoolean("Save Raw Files", true));
    fShowImagesAfterExport = DefaultBoolean("Show Images After Export", true);
    fEjectCardAfterExport = DefaultBoolean("Eject Card After Export", true);

    fImportButtonTitle = LocalizedNSString("Razar", 5);
    fDoneButtonTitle = LocalizedNSString("Button", 10);
    fAutoLaunchButtonTitle = "Set Auto Launch";
    fCardInfo = LocalizedNSString("Razar", 0);
    fInstructionLabel = LocalizedNSString("Razar", 7);
    fInfoButtonTitle = LocalizedNSString("Razar", 11);
    fBackupCheckboxTitle = LocalizedNSString("Razar", 10);
    fShowCheckboxTitle = LocalizedNSString("Razar", 9);
    fEjectCheckboxTitle = LocalizedNSString("Razar", 13);
    fImageFormatTitle = LocalizedNSString("Razar", 8);
}

ImportExportController::~ImportExportController() = default;

QStringList ImportExportController::PresetMenuTitles()
{
    // By tag: DNG, full size, half size, fast preview.
    return {LocalizedNSString("FactoryPresetName", 5), LocalizedNSString("FactoryPresetName", 7),
            LocalizedNSString("FactoryPresetName", 8), LocalizedNSString("FactoryPresetName", 6)};
}

const char* ImportExportController::PresetFolderKey(uint64_t preset)
{
    switch (preset) {
    case 0:
        return "FactoryPresetName#5";
    case 1:
        return "FactoryPresetName#7";
    case 2:
        return "FactoryPresetName#8";
    default:
        return "FactoryPresetName#6";
    }
}

const char* ImportExportController::PresetFolderDefault(uint64_t preset)
{
    switch (preset) {
    case 0:
        return "DNG";
    case 1:
        return "JPEG Full Size";
    case 2:
        return "JPEG Medium Size";
    default:
        return "JPEG Fast Preview";
    }
}

void ImportExportController::setCaptureFlow(CCaptureFlow* flow)
{
    fCaptureFlow = flow;
    // Imported files get the current setting, rendered from the built-in working profile and
    // recorded as an import in their history.
    fImportSetting = std::make_unique<CHistoryEntry>();
    if (gSetupHandler) {
        const int32_t id = gSetupHandler->GetCurrentSettingId();
        if (gSetupHandler->GetSetting(id, *fImportSetting) != 0)
            fImportSetting = std::make_unique<CHistoryEntry>();
        if (CImageCorrection* correction = fImportSetting->GetImageCorrection())
            correction->SetInputProfile(CFileSpec("Quellmarin RGB"));
        fImportSetting->SetUserName(gSetupHandler->GetItemName(id));
    }
    fImportSetting->SetAction(2);
    if (!cfCardController)
        cfCardController = std::make_unique<CFCardDeviceController>();
    cfCardController->setImportDelegate(this);
}

// ---- Setters that tell the window ----

void ImportExportController::SetProgressValue(double value)
{
    if (value != fProgressValue) {
        fProgressValue = value;
        emit progressValueChanged();
    }
}

void ImportExportController::SetProgressMessage(const QString& text)
{
    if (text != fProgressMessage) {
        fProgressMessage = text;
        emit progressMessageChanged();
    }
}

void ImportExportController::SetEnableImport(bool on)
{
    if (on != fEnableImport) {
        fEnableImport = on;
        emit enableImportChanged();
    }
}

void ImportExportController::SetEnableSettings(bool on)
{
    if (on != fEnableSettings) {
        fEnableSettings = on;
        emit enableSettingsChanged();
    }
}

void ImportExportController::SetRunning(bool on)
{
    if (on != fRunning) {
        fRunning = on;
        emit runningChanged();
    }
}

void ImportExportController::SetDoneButtonTitle(const QString& text)
{
    if (text != fDoneButtonTitle) {
        fDoneButtonTitle = text;
        emit doneButtonTitleChanged();
    }
}

void ImportExportController::SetCardInfo(const QString& text)
{
    if (text != fCardInfo) {
        fCardInfo = text;
        emit cardInfoChanged();
    }
}

void ImportExportController::SetSizeRequiredTitle(const QString& text)
{
    if (text != fSizeRequiredTitle) {
        fSizeRequiredTitle = text;
        emit sizeRequiredTitleChanged();
    }
}

void ImportExportController::SetAutoLaunchOptionOn(bool on)
{
    if (on != fAutoLaunchOptionOn) {
        fAutoLaunchOptionOn = on;
        emit autoLaunchOptionOnChanged();
    }
}

void ImportExportController::SetEnableAutoLaunch(bool on)
{
    if (on != fEnableAutoLaunch) {
        fEnableAutoLaunch = on;
        emit enableAutoLaunchChanged();
    }
}

// ---- The card's sources and the settings ----

void ImportExportController::setSourceFiles(const std::optional<QList<tDictionary>>& files)
{
    fSourceFiles = files;
    if (files) {
        const QString cardPath = fileSystemController ? fileSystemController->currentCFPath() : QString();
        if (cardPath == fCurrentCardPath && !fCurrentCardPath.isNull()) {
            SetEnableAutoLaunch(fAutoLaunchRequestState != -1);
        } else {
            // Another card: its auto-launch state is not known yet.
            fCurrentCardPath = cardPath;
            fCurrentCardName = files->isEmpty() ? QString() : files->first().value(kVolumeName).toString();
            fCurrentCardUUID.clear();
            fAutoLaunchRequestState = -1;
            SetEnableAutoLaunch(false);
        }
        if (cfCardController)
            cfCardController->requestAutoLaunchInfo(fCurrentCardName);
    } else {
        SetEnableAutoLaunch(false);
    }
    updateSourceInfo();
}

void ImportExportController::setSaveRawFiles(bool on)
{
    if (on != fSaveRawFiles) {
        fSaveRawFiles = on;
        emit saveRawFilesChanged();
    }
    const bool room = updateSizeInfo();
    SetEnableImport(room && fSourceFiles && !fSourceFiles->isEmpty() && !fRunning);
}

QString ImportExportController::fileSizeAsString(double bytes)
{
    double x = bytes / 1000;
    if (x < 1000)
        return QString::asprintf("%.0f KB", x);
    x /= 1000;
    if (x < 1000)
        return QString::asprintf(x < 10 ? "%.1f MB" : "%.0f MB", x);
    x /= 1000;
    return QString::asprintf(x < 10 ? "%.1f GB" : "%.0f GB", x);
}

double ImportExportController::requiredBytes() const
{
    if (!fSourceFiles)
        return 0;
    const double factor = ExportFactor(fExportPreset);
    double required = 0, largest = 0;
    for (const tDictionary& source : *fSourceFiles) {
        const double size = source.value(kFilesFileSize).toDouble();
        if ((source.value(kFilesFoundMask).toLongLong() & 1) == 0) {
            largest = std::max(largest, size);
            if (fSaveRawFiles)
                required += size * kImportFactor;
        }
        required += size * factor;
    }
    // Without raw files each capture is converted into a temporary VXF: room for the largest.
    if (!fSaveRawFiles)
        required += largest * kImportFactor;
    return required;
}

bool ImportExportController::updateSizeInfo()
{
    if (!fSourceFiles || fSourceFiles->isEmpty()) {
        SetSizeRequiredTitle(QString());
        return false;
    }
    const double free = fFreeSpace ? fFreeSpace(NSStringFromString(CaptureFolderPath(false))) : 0;
    const double required = requiredBytes();
    SetSizeRequiredTitle(required > 0 ? ScriptNSString(LocalizedNSString("RazarScript", 3),
                                                       {fileSizeAsString(required), fileSizeAsString(free)})
                                      : QString());
    return free > required;
}

void ImportExportController::updateSourceInfo()
{
    const qsizetype n = fSourceFiles ? fSourceFiles->size() : 0;
    QString info = LocalizedNSString("Razar", 0);
    if (n == 1)
        info = Template("RazarTemplates", 1, fSourceFiles->first().value(kVolumeName).toString());
    else if (n > 1)
        info = ScriptNSString(LocalizedNSString("RazarScript", 2),
                              {QString::number(n), fSourceFiles->first().value(kVolumeName).toString()});
    SetCardInfo(info);
    const bool room = updateSizeInfo();
    // During a run its own Import button and status line stand as the run sets them.
    if (fRunning)
        return;
    SetEnableImport(room && n > 0);
    if (fEnableImport) {
        fKeepLastProgressMessage = false;
        SetProgressMessage(n == 1 ? LocalizedNSString("RazarTemplates", 5)
                                  : Template("RazarTemplates", 6, QString::number(n)));
    } else if (!fKeepLastProgressMessage) {
        SetProgressMessage(QString());
    }
}

int32_t ImportExportController::LabelWidthChange(double textWidth, double frameWidth)
{
    return int32_t(std::trunc(textWidth + 1)) - int32_t(std::trunc(frameWidth));
}

double ImportExportController::CheckboxWidthToLabel(double boxX, double boxWidth, double labelX, double labelWidth)
{
    return std::trunc(labelX + labelWidth) - std::trunc(boxX + boxWidth) + boxWidth;
}

int32_t ImportExportController::adjustLabelToTextLength(QWidget* label)
{
    if (!label)
        return 0;
    const int32_t change = LabelWidthChange(label->sizeHint().width(), label->width());
    label->resize(label->width() + change, label->height());
    return change;
}

void ImportExportController::adjustCheckboxLengthTolabelLength(QWidget* box, QWidget* label)
{
    if (!box || !label)
        return;
    box->resize(int(CheckboxWidthToLabel(box->x(), box->width(), label->x(), label->width())), box->height());
}

bool ImportExportController::FolderIsWritable(const QString& folder, QString* why)
{
    // As root a permission test says nothing: only a file made there decides.
    const std::string path = folder.toStdString();
    struct stat status {};
    int error = 0;
    if (path.empty())
        error = ENOENT;
    else if (stat(path.c_str(), &status) != 0)
        error = errno;
    else if (!S_ISDIR(status.st_mode))
        error = ENOTDIR;
    else {
        std::string probe = path + "/.zr-write-probe-XXXXXX";
        const int fd = mkstemp(probe.data());
        if (fd < 0) {
            error = errno;
        } else {
            close(fd);
            unlink(probe.c_str());
        }
    }
    if (error != 0 && why)
        *why = QString::fromLocal8Bit(std::strerror(error));
    return error == 0;
}

// ---- The run ----

CTaskManager* ImportExportController::Tasks() const
{
    return fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
}

bool ImportExportController::LastStartedIsExport() const
{
    return fTaskIndex >= 1 && fTaskIndex <= uint64_t(fTaskList.size()) &&
           fTaskList[qsizetype(fTaskIndex - 1)].value(kTaskType).toString() == kExport;
}

QString ImportExportController::RunMessage(const QString& status) const
{
    const qsizetype sources = fSourceFiles ? fSourceFiles->size() : 0;
    return ScriptNSString(LocalizedNSString("RazarScript", 8),
                          {QString::number(fExportedFiles.size()), QString::number(sources), status});
}

bool ImportExportController::RecheckSources()
{
    // The card was searched when it was shown; since then a run that was cancelled or failed,
    // or another program, may have imported or exported some of its captures. Each capture's
    // state is read again from the capture folder as it is now: one exported with the chosen
    // preset is left out, one imported since is exported from its VXF.
    if (!fSourceFiles || fSourceFiles->isEmpty())
        return false;
    if (!fileSystemController)
        return true;
    const int64_t exported = int64_t(1) << (fileSystemController->exportType() % 32);
    QList<tDictionary> left;
    for (tDictionary source : *fSourceFiles) {
        QString rawName;
        const int64_t mask =
            fileSystemController->checkForImport(source.value(kSourceName).toString(),
                                                 source.value(kModificationDate).toString(),
                                                 source.value(kSourcePath).toString(), &rawName);
        if ((mask & exported) != 0)
            continue;
        source[kFilesFoundMask] = qlonglong(mask);
        source[kRawName] = rawName;
        left.append(source);
    }
    const qsizetype done = fSourceFiles->size() - left.size();
    fSourceFiles = left.isEmpty() ? std::nullopt : std::optional(left);
    if (done != 0) {
        DebugLog("ImportExportController - %d of the card's captures were exported since it was searched", int(done));
        updateSourceInfo();
    }
    return fSourceFiles.has_value();
}

QList<ImportExportController::tDictionary> ImportExportController::BuildTaskList() const
{
    // Per capture: its import, when raw files are saved and it is not imported yet, then its
    // export, which reads the capture's VXF when there is one (or will be), else the card's file.
    QList<tDictionary> list;
    if (!fSourceFiles)
        return list;
    for (const tDictionary& source : *fSourceFiles) {
        const QString date = source.value(kModificationDate).toString();
        const QString rawName = source.value(kRawName).toString();
        const QString name = source.value(kSourceName).toString();
        const QString rawPath = RawFolder(date, false) + "/" + (rawName.isEmpty() ? name : rawName) + ".vxf";
        const bool imported = (source.value(kFilesFoundMask).toLongLong() & 1) != 0;
        if (fSaveRawFiles && !imported)
            list.append({{kTaskType, kImport},
                         {kSourcePath, source.value(kSourcePath)},
                         {kSourceFile, source.value(kSourceFile)},
                         {kSourceName, name},
                         {kModificationDate, date}});
        list.append({{kTaskType, kExport},
                     {kSourcePath, imported || fSaveRawFiles ? rawPath : source.value(kSourcePath).toString()},
                     {kSourceFile, imported || fSaveRawFiles ? QVariant() : source.value(kSourceFile)},
                     {kSourceName, name},
                     {kModificationDate, date}});
    }

    return list;
}

void ImportExportController::importFromCFCard(QObject* sender)
{
    if (!fSourceFiles || !sender || fSourceFiles->isEmpty() || !fEnableSettings)
        return;
    // Nothing starts into a capture folder that cannot take files.
    const QString folder = CaptureFolder();
    QString why;
    if (!FolderIsWritable(folder, &why)) {
        DebugLog("ImportExportController - the capture folder %s cannot be written: %s", folder.toStdString().c_str(),
                 why.toStdString().c_str());
        if (gUserInterface) {
            sAlert alert;
            alert.fStyle = sAlert::kCritical;
            alert.fMessage = ScriptNSString(LocalizedNSString("RazarError", 0), {folder, why}).toStdString();
            gUserInterface->ShowAlert(alert);
        }
        return;
    }
    if (!RecheckSources())
        return;

    fImportedFiles.clear();
    fExportedFiles.clear();
    fTaskList.clear();
    SetRunning(true);
    fCurrentSourceName.clear();
    fLastDestinationFile.clear();
    RemoveFinishedJobs();
    fRunJobs.clear();
    fCountedFailures.clear();
    fWaitedJob = fToldJob = fFailedJob = 0;
    fFailureText.clear();

    fTaskList = BuildTaskList();
    // The run's exports announce themselves once, at its end.
    if (gUserInterface)
        gUserInterface->SetNotificationsHeld(true);

    SetEnableImport(false);
    SetEnableSettings(false);
    SetDoneButtonTitle(LocalizedNSString("Button", 1));
    fProgressTaskFinishedCount = 0;
    SetProgressValue(0);
    SetProgressMessage(QString());
    fDoCancel = false;
    fErrorOccured = 0;
    fTaskIndex = 0;
    importNext();
}

void ImportExportController::importNext()
{
    if (fTaskIndex >= uint64_t(fTaskList.size()))
        return;
    const tDictionary task = fTaskList[qsizetype(fTaskIndex)];
    fCurrentSourceName = task.value(kSourceName).toString();
    const QByteArray file = SourceFileOf(task);
    const QString date = task.value(kModificationDate).toString();
    fWaitedJob = 0;
    if (task.value(kTaskType).toString() == kImport) {
        fErrorOccured = import(file, date);
    } else {
        // A card's files are only ever read.
        const bool onCard =
            (fSourceFiles && std::any_of(fSourceFiles->begin(), fSourceFiles->end(),
                                         [&](const tDictionary& s) { return SourceFileOf(s) == file; }));
        CRawImageFile document(
            CFileSpec(file.constData(), onCard ? CFileSpec::kAccessReadOnly : CFileSpec::kAccessReadWrite), false, 0);
        fErrorOccured = exportFile(&document, date);
    }
    if (fErrorOccured == 0 && fWaitedJob == 0)
        fErrorOccured = -1;   // no job was made: the run would wait for nothing
    if (fErrorOccured != 0) {
        fFailedTask = task;
        if (fFailureText.isEmpty())
            fFailureText = LocalizedNSString("TaskMessage#6", -1);
    }
    ++fTaskIndex;
    if (fErrorOccured != 0)
        taskFinished();
}

int32_t ImportExportController::import(const QByteArray& sourceFile, const QString& modificationDate)
{
    const QFileInfo source(QFile::decodeName(sourceFile));
    SetProgressMessage(QString("Importing %1").arg(source.fileName()));
    const QString destination = RawFolder(modificationDate, true);
    auto names = std::make_unique<CExportNameHandler>();
    names->fPattern = {names->GetTokenKey(CTokenNameHandler::eTokenFullRawName)};
    names->fCustomDateFormat = "YYYY-MM-DD hh.mm.ss";
    // The job chooses the final name itself; the name it wrote is read when it has finished.
    fLastDestinationFile = destination + "/" + source.completeBaseName() + ".vxf";
    auto setting =
        fImportSetting ? std::make_unique<CHistoryEntry>(*fImportSetting) : std::make_unique<CHistoryEntry>();
    CTaskManager* tasks = Tasks();
    if (!fCaptureFlow || !tasks)
        return 0;
    int32_t before = 0;
    for (CTask* job : tasks->GetJobsOfKind(kServerKindImport, false))
        before = std::max(before, job->GetId());
    fCaptureFlow->Import({CFileSpec(sourceFile.constData(), CFileSpec::kAccessReadOnly)},
                         CFileSpec(destination.toStdString().c_str()), std::move(names), std::move(setting), nullptr,
                         -1);
    for (CTask* job : tasks->GetJobsOfKind(kServerKindImport, false))
        if (job->GetId() > before)
            fWaitedJob = job->GetId();
    if (fWaitedJob != 0)
        fRunJobs.push_back(fWaitedJob);
    return 0;
}

void ImportExportController::setExportDateTime()
{
    if (!fExportDateTime)
        fExportDateTime = std::make_unique<CDateTime>();
    if (fCaptureFlow)
        *fExportDateTime = fCaptureFlow->GetCurrentDateTime();
}

int32_t ImportExportController::exportFile(CRawImageFile* document, const QString& modificationDate)
{
    const uint64_t presetIndex = fExportPreset;
    const std::string month = MonthFolderPath(modificationDate.toStdString(), true);
    const QString destination =
        month.empty() ? QString()
                      : NSStringFromString(LocalizedSubfolderPath(month, PresetFolderKey(presetIndex),
                                                                  PresetFolderDefault(presetIndex), true));
    const COutputPreset& preset = fOutputPresets[presetIndex < 3 ? size_t(presetIndex) : 3];
    setExportDateTime();
    CThumbnailHandler* browser = fCaptureFlow ? fCaptureFlow->GetThumbnailHandler() : nullptr;
    if (!browser || destination.isEmpty() || !document)
        return -1;
    fLastDestinationFile = destination + "/" +
                           NSStringFromString(fExportNameHandler->MakeName(document, fExportDateTime.get())) +
                           (presetIndex == 0 ? ".dng" : ".jpg");
    // The file's own setting renders every preset; the flow's current image has no part in it.
    int32_t id = 0;
    const int16_t result =
        browser->ExportFiles({document}, CFileSpec(destination.toStdString().c_str()), fExportDateTime.get(), &preset,
                             fExportNameHandler.get(), 0, true, &id, false);
    if (result == 0 && id != 0) {
        fWaitedJob = id;
        fRunJobs.push_back(id);
    }
    return int32_t(result);
}

void ImportExportController::refresh(bool)
{
    CTaskManager* tasks = Tasks();
    if (fTaskList.isEmpty() || !tasks)
        return;
    // Only this run's jobs count: a job cancelled by an earlier run that ends later is not ours.
    int32_t failures = 0;
    for (const int32_t id : fRunJobs) {
        const CTask* job = tasks->FindTask(id);
        if (job && job->GetState() == kTaskFailed && fCountedFailures.insert(id).second) {
            ++failures;
            fFailedJob = id;
            fFailedTask = fTaskList[qsizetype(fTaskIndex >= 1 ? fTaskIndex - 1 : 0)];
            const std::string& status = job->GetStatusText();
            fFailureText = JobStatusText(status);
        }
    }
    if (failures != 0) {
        fErrorOccured = -1;
        return;
    }
    const CTask* job = fWaitedJob != 0 ? tasks->FindTask(fWaitedJob) : nullptr;
    if (job && job->GetState() == kTaskRunning) {
        const double fraction = std::clamp(double(job->GetProgress()), 0.0, 1.0);
        const double p = (double(fProgressTaskFinishedCount) + fraction) * 1000 / double(fTaskList.size());
        if (p > fProgressValue)
            SetProgressValue(p);
        SetProgressMessage(RunMessage(Template("RazarTemplates", 10, fCurrentSourceName)));
    }
}

void ImportExportController::taskFinished()
{
    const qsizetype n = fTaskList.size();
    if (n < 1)
        return;
    CTaskManager* tasks = Tasks();
    // Any notice may come: the run moves on only when the job of the running task has ended,
    // and each job's end is counted once.
    if (!fDoCancel && fErrorOccured == 0 && fWaitedJob != 0 && tasks) {
        const CTask* job = tasks->FindTask(fWaitedJob);
        if (fWaitedJob == fToldJob || (job && job->GetState() < kTaskDone)) {
            refresh(true);
            return;
        }
    }
    fToldJob = fWaitedJob;
    const bool isExport = LastStartedIsExport();
    if (fErrorOccured == 0)
        refresh(true);
    if (fErrorOccured == 0 && !fDoCancel) {
        const CTask* job = tasks && fWaitedJob != 0 ? tasks->FindTask(fWaitedJob) : nullptr;
        QString written = fLastDestinationFile;
        if (!job) {
            // Gone before its end was seen: nothing tells what it wrote.
            fErrorOccured = -1;
            fFailedTask = fTaskList[qsizetype(fTaskIndex - 1)];
            fFailureText = LocalizedNSString("TaskMessage#6", -1);
        } else if (const auto* imported = dynamic_cast<const CTaskContextImport*>(job->GetContext())) {
            // The VXF this import wrote, under whatever name it took, is the one its export reads.
            if (!imported->fWrittenFiles.empty())
                written = NSStringFromString(imported->fWrittenFiles.back().GetPath());
            if (fTaskIndex < uint64_t(n)) {
                tDictionary next = fTaskList[qsizetype(fTaskIndex)];
                if (next.value(kTaskType).toString() == kExport &&
                    next.value(kSourceName) == fTaskList[qsizetype(fTaskIndex - 1)].value(kSourceName)) {
                    next[kSourcePath] = written;
                    next[kSourceFile] = imported->fWrittenFiles.empty()
                                            ? QFile::encodeName(written)
                                            : QByteArray::fromStdString(imported->fWrittenFiles.back().GetPath());
                    fTaskList[qsizetype(fTaskIndex)] = next;
                }
            }
        } else if (const auto* exported = dynamic_cast<const CTaskContextSaveFromKv*>(job->GetContext())) {
            written = NSStringFromString(exported->fDestination.GetPath());
        }
        if (fErrorOccured == 0) {
            ++fProgressTaskFinishedCount;
            (isExport ? fExportedFiles : fImportedFiles).append(written);
        }
    }
    if (fErrorOccured != 0 || fDoCancel)
        cancelAllTasks();

    if (fErrorOccured == 0 && !fDoCancel && fProgressTaskFinishedCount != n) {
        const double p = double(fProgressTaskFinishedCount) * 1000 / double(n);
        if (p > fProgressValue)
            SetProgressValue(p);
        if (isExport)
            SetProgressMessage(RunMessage(QString()));
        importNext();
        return;
    }

    // The run ends.
    SetProgressValue(1000);
    // Folders of the card the search could not list were skipped: their captures are still only
    // on the card, which is then not all taken.
    const QStringList unreadable = fileSystemController ? fileSystemController->unreadableFolders() : QStringList();
    const QString status = fDoCancel            ? LocalizedNSString("Razar", 12)
                           : fErrorOccured != 0 ? Template("RazarTemplates", 9, fCurrentSourceName)
                           : !unreadable.isEmpty()
                               ? QString("Folders that could not be read were skipped: %1").arg(unreadable.join(", "))
                               : QString();
    SetProgressMessage(RunMessage(status));
    fKeepLastProgressMessage = true;
    fTaskList.clear();
    SetRunning(false);
    SetEnableSettings(true);
    SetDoneButtonTitle(LocalizedNSString("Button", 10));
    const bool failed = fErrorOccured != 0 && !fDoCancel;
    const bool completed = fErrorOccured == 0 && !fDoCancel;
    fWaitedJob = 0;
    RemoveFinishedJobs();
    // What stopped the run is told first: the auto-launch question waits for the answer, where
    // it would hide the alert until it is answered itself.
    if (failed)
        ShowFailure();
    checkAutoLaunch();
    // Only a run that finished shows its pictures, once it has told everything else: a viewer
    // opened over the window would hide its alert, and a cancelled or failed run's files are
    // left to the next one.
    if (completed && fShowImagesAfterExport)
        showExportedFiles();
    if (gUserInterface) {
        gUserInterface->SetNotificationsHeld(false);
        const qsizetype exported = fExportedFiles.size();
        std::string title = exported == 1 ? "1 image exported" : std::to_string(exported) + " images exported";
        if (fDoCancel)
            title += " (cancelled)";
        else if (failed)
            title += " (failed)";
        else if (!unreadable.isEmpty())
            title += " (folders not read)";
        gUserInterface->PostNotification(title, fProgressMessage.toStdString(), "");
    }
    if (completed && fileSystemController) {
        // A card with folders left unread keeps what they hold: it is not ejected as finished.
        if (fEjectCardAfterExport && unreadable.isEmpty())
            EjectAfterRun();
        fileSystemController->searchForAvailableFiles();
    }
}

void ImportExportController::EjectAfterRun()
{
    const QString card = fCurrentCardName;
    // No card to eject (it went already) is no failure.
    if (fileSystemController->currentCFPath().isEmpty() || fileSystemController->ejectCurrentCFCard())
        return;
    DebugLog("ImportExportController - the card %s could not be ejected", card.toStdString().c_str());
    // Said in an alert: the status line gives way to the next card as soon as one is offered.
    if (gUserInterface) {
        sAlert alert;
        alert.fStyle = sAlert::kWarning;
        alert.fMessage = ScriptNSString(LocalizedNSString("RazarScript", 12), {card}).toStdString();
        alert.fInformation = fProgressMessage.toStdString();
        gUserInterface->ShowAlert(alert);
    }
}

void ImportExportController::setWaitingCards(const QStringList& names)
{
    const QString text = names.isEmpty() ? LocalizedNSString("Razar", 7)
                                         : ScriptNSString(LocalizedNSString("RazarScript", 13), {names.join(", ")});
    if (text != fInstructionLabel) {
        fInstructionLabel = text;
        emit instructionLabelChanged();
    }
}

void ImportExportController::RemoveFinishedJobs()
{
    CTaskManager* tasks = Tasks();
    if (!tasks)
        return;
    std::vector<int32_t> left;
    for (const std::vector<int32_t>* list : {&fLeftoverJobs, &fRunJobs})
        for (const int32_t id : *list) {
            const CTask* job = tasks->FindTask(id);
            if (!job)
                continue;
            if (job->GetState() >= kTaskDone && tasks->RemoveJob(id) == 0)
                continue;
            left.push_back(id);
        }
    fLeftoverJobs = std::move(left);
    fRunJobs.clear();
}

void ImportExportController::ShowFailure()
{
    // The cause, looked at now: the card gone, the destination full or read-only, or else what
    // the job said.
    const QString name = fFailedTask.value(kSourceName).toString();
    const QByteArray source = SourceFileOf(fFailedTask);
    const bool isImport = fFailedTask.value(kTaskType).toString() == kImport;
    const QString date = fFailedTask.value(kModificationDate).toString();
    const std::string month = MonthFolderPath(date.toStdString(), false);
    const QString destination =
        month.empty() ? CaptureFolder()
        : isImport    ? RawFolder(date, false)
                      : NSStringFromString(LocalizedSubfolderPath(month, PresetFolderKey(fExportPreset),
                                                                  PresetFolderDefault(fExportPreset), false));
    QString message;
    struct stat sourceStatus {};
    struct statvfs volume {};
    const bool volumeKnown = statvfs(destination.toStdString().c_str(), &volume) == 0;
    // A volume that went away: its file is gone, or its file system no longer answers (a cached
    // file status may still be given).
    struct statvfs sourceVolume {};
    if (stat(source.constData(), &sourceStatus) != 0 || statvfs(source.constData(), &sourceVolume) != 0) {
        message = ScriptNSString(LocalizedNSString("RazarError", 1), {name});
    } else {
        const double needed = double(sourceStatus.st_size) * (isImport ? kImportFactor : ExportFactor(fExportPreset));
        const double free = volumeKnown ? double(volume.f_bavail) * double(volume.f_frsize) : -1;
        QString why;
        if (volumeKnown && free < needed)
            message = ScriptNSString(LocalizedNSString("RazarError", 2), {name, fileSizeAsString(free)});
        else if ((volumeKnown && (volume.f_flag & ST_RDONLY) != 0) || !FolderIsWritable(destination, &why))
            message = ScriptNSString(LocalizedNSString("RazarError", 0),
                                     {destination, why.isEmpty() ? QString::fromLocal8Bit(std::strerror(EROFS)) : why});
        else
            message = ScriptNSString(LocalizedNSString("RazarError", 3), {name, fFailureText});
    }
    DebugLog("ImportExportController - the run ended: %s", message.toStdString().c_str());
    if (gUserInterface) {
        sAlert alert;
        alert.fStyle = sAlert::kCritical;
        alert.fMessage = message.toStdString();
        alert.fInformation = fProgressMessage.toStdString();
        gUserInterface->ShowAlert(alert);
    }
}

void ImportExportController::cancel(QObject*)
{
    if (fEnableSettings) {
        emit terminateRequested();
        return;
    }
    fDoCancel = true;
    taskFinished();
    fDoCancel = false;
}

void ImportExportController::cancelAllTasks()
{
    CTaskManager* tasks = Tasks();
    if (!tasks)
        return;
    // Never waits: the jobs get their cancel and end on their own threads.
    for (const int32_t kind : {kServerKindImport, kServerKindSaveFromKv})
        if (tasks->CountActiveJobs(kind) != 0)
            tasks->CancelJobsOfKind(kind, false);
}

void ImportExportController::showExportedFiles()
{
    // Every file listed was written: a failed export never is.
    QList<QUrl> urls;
    for (const QString& path : fExportedFiles)
        if (QFileInfo::exists(path))
            urls.append(QUrl::fromLocalFile(path));
    if (!urls.isEmpty() && fFileOpener)
        fFileOpener(urls);
}

void ImportExportController::keepProgressAlive()
{
    if (!fEnableSettings)
        emit progressValueChanged();
}

// ---- Auto-launch and quitting ----

void ImportExportController::autoLaunchInfo(bool set, const QString& cardName, const QString& uuid)
{
    if (cardName != fCurrentCardName)
        return;
    fCurrentCardUUID = uuid;
    SetAutoLaunchOptionOn(set);
    fAutoLaunchRequestState = set ? 1 : 0;
    const QString title = set ? "Remove Auto Launch" : "Set Auto Launch";
    if (title != fAutoLaunchButtonTitle) {
        fAutoLaunchButtonTitle = title;
        emit autoLaunchButtonTitleChanged();
    }
    SetEnableAutoLaunch(true);
}

void ImportExportController::checkAutoLaunch()
{
    if (!fEnableAutoLaunch || fAutoLaunchRequestState != 0 || fUseOptionsVersion)
        return;
    // Without the card agent a registration would start nothing: the question is not asked.
    if (fCardAgentInstalled && !fCardAgentInstalled()) {
        DebugLog("ImportExportController - the card agent \"%s\" is not installed: auto-launch is not offered",
                 DefaultAgentPath().c_str());
        return;
    }
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    const CPlistValue declined = defaults.CopyValue("DontAskUUIDs");
    std::vector<CPlistValue> uuids;
    if (declined.Kind() == CPlistValue::eArray && declined.ArrayValue())
        uuids = *declined.ArrayValue();
    const std::string uuid = fCurrentCardUUID.toStdString();
    for (const CPlistValue& value : uuids)
        if (value.Kind() == CPlistValue::eString && value.StringValue() == uuid)
            return;
    const int result = fRunAutoLaunchPanel ? fRunAutoLaunchPanel() : 0;
    if (result == 1) {
        if (cfCardController)
            cfCardController->updateAutoLaunchPath(fCurrentCardName, false);
    } else if (fDontAskAgain) {
        uuids.push_back(CPlistValue::String(uuid));
        defaults.SetValue("DontAskUUIDs", CPlistValue::Array(std::make_shared<tPlistArray>(std::move(uuids))));
        defaults.Synchronize();
    }
}

void ImportExportController::autoLaunchDialogOK(QObject*)
{
    if (autoLaunchPanel)
        autoLaunchPanel->done(1);
}

void ImportExportController::autoLaunchDialogCancel(QObject*)
{
    if (autoLaunchPanel)
        autoLaunchPanel->done(0);
}

void ImportExportController::optionsDialog(QObject*)
{
    if (fAutoLaunchRequestState != -1)
        SetAutoLaunchOptionOn(fAutoLaunchRequestState == 1);
    if (fBeginOptionsSheet)
        fBeginOptionsSheet();
}

void ImportExportController::optionsDialogOK(QObject*)
{
    if (optionsPanel)
        optionsPanel->done(1);
}

void ImportExportController::optionsDialogCancel(QObject*)
{
    if (optionsPanel)
        optionsPanel->done(0);
    if (fAutoLaunchRequestState != -1)
        SetAutoLaunchOptionOn(fAutoLaunchRequestState == 1);
}

void ImportExportController::optionsDialogDidEnd(int returnCode)
{
    if (returnCode != 1 || fAutoLaunchRequestState == -1)
        return;
    const bool registered = fAutoLaunchRequestState == 1;
    if (fAutoLaunchOptionOn == registered)
        return;
    // The change is asked for; what is shown follows the card device controller's answer, so a
    // change that does not happen is never shown as made.
    if (cfCardController)
        cfCardController->updateAutoLaunchPath(fCurrentCardName, registered);
    SetAutoLaunchOptionOn(registered);
}

void ImportExportController::willTerminate()
{
    if (cfCardController)
        cfCardController->stopBrowsing();
    if (fEjectCardAfterExport && fileSystemController)
        fileSystemController->ejectAllCFCards();
}
