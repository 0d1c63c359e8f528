// The camera-body firmware runners of the camera: the package's test sequence, which decides
// without talking to the body whether the package should be applied to it, and the upgrade, which
// asks the user and then writes the package into the body through the back: by the package's
// upgrade sequence, or by a fixed procedure for packages without sequences.
#include "UCamera.h"
#include "UCameraHW.h"
#include "UFileReference.h"
#include "UMessageFactory.h"
#include "UProgress.h"
#include "UQPKLib.h"
#include "UQPKPackage.h"
#include "UStreamFactory.h"

#include <array>
#include <memory>

namespace {

constexpr int32_t kReadFailed = 128;
constexpr int32_t kWrongIdentifier = 130;
constexpr int32_t kWrongVersion = 131;
constexpr int32_t kNoSequence = 134;
constexpr int32_t kNoFirmwareValue = 142;
constexpr uint32_t kMaxElements = 1000;

// A catalogue text of the library's group, or the built-in one.
std::string InfoTextOr(int32_t index, const char* fallback)
{
    const std::string text = CQPKLib::InfoText(index);
    return text.empty() ? std::string(fallback) : text;
}

}   // namespace

int32_t CCamera::TestCameraBodyFirmware(const char* modelName, int32_t firmwareValue, const CFileSpec& packageFile,
                                        void (*log)(const char* line))
{
    if (firmwareValue == -1)
        return kNoFirmwareValue;
    CQPKLib lib(this, nullptr, false, log, true);
    CQPKPackage package;
    switch (package.Read(packageFile, log)) {
    case CQPKPackage::eResult::kRead:
        break;
    case CQPKPackage::eResult::kOpenFailed:
        return kReadFailed;
    case CQPKPackage::eResult::kReadFailed:
    case CQPKPackage::eResult::kDamaged:
        lib.ShowAlert(InfoTextOr(43, CQPKPackage::kReadFailedText), false);
        return kReadFailed;
    case CQPKPackage::eResult::kWrongIdentifier:
        lib.Log("Incorrect file identifier!");
        lib.ShowMessage(CQPKLib::kInfoGroup, 0);
        return kWrongIdentifier;
    case CQPKPackage::eResult::kWrongVersion:
        lib.ShowAlert(InfoTextOr(42, CQPKPackage::kVersionText), false);
        return kWrongVersion;
    }
    lib.Log("The QPK was created: %d-%02d-%02d at %02d:%02d", package.Year(), package.Month(), package.Day(),
            package.Hour(), package.Minute());
    lib.Log("Number: %d, Version: %d", int(package.Number()), int(package.PackageVersion()));
    if (!package.HasSequences()) {
        lib.Log("QPK version %d, Test is not supported", package.Version());
        return kNoSequence;
    }

    const std::string stopped = CQPKLib::InfoText(3) + " (1008)";
    std::array<bool, 256> flags = {};
    uint32_t index = package.TestStart();
    for (uint32_t performed = 0; performed < kMaxElements && index < CQPKPackage::kFirstExit; ++performed) {
        // The reader refuses a package whose sequences leave the table; this guards the table all the same.
        if (index > package.HighestIndex()) {
            lib.Log("Sequence number ot out range: %d", int(index));
            lib.ShowAlert(stopped, false);
            break;
        }
        lib.Log("%s", "");
        lib.Log("Executes sequence entry %d", int(index));
        const sQPKElement& element = package.Elements()[index];
        bool result = false;
        bool error = false;
        switch (element.fType) {
        case CQPKPackage::kElementTest: {
            const sQPKTest& test = package.Tests()[element.fParameter];
            lib.Log("Test entry %d: TestType=%d", element.fParameter + 1, test.fType);
            if (test.fType == CQPKPackage::kTestCameraModel) {
                lib.Log("Camera Model Test: ModelStr=%s", package.Text(test.fText));
                result = CQPKLib::CameraModelTest(package.Text(test.fText), modelName ? modelName : "");
            } else if (test.fType == CQPKPackage::kTestFirmwareVersion) {
                lib.Log("Firmware Version Test: CompValue=%08x, Filter=%08x, Comparator=%d", test.fCompare,
                        test.fFilter, test.fComparator);
                result = lib.FirmwareVersionTest(test, uint32_t(firmwareValue));
            } else if (test.fType > CQPKPackage::kTestFirmwareVersion) {
                lib.Log("Unknown test type in test entry %d", element.fParameter + 1);
                lib.ShowMessage(CQPKLib::kInfoGroup, 4);
                error = true;
            } else {
                lib.Log("Unsupported test type for \"Test sequence\", Index=%d, TestType=%d", int(index), test.fType);
                error = true;
            }
            break;
        }
        case CQPKPackage::kElementSetFlag:
        case CQPKPackage::kElementClearFlag:
            flags[element.fParameter] = element.fType == CQPKPackage::kElementSetFlag;
            lib.Log(flags[element.fParameter] ? "Flag %d set to TRUE." : "Flag %d set to FALSE.", element.fParameter);
            result = true;
            break;
        case CQPKPackage::kElementTestFlag:
            result = flags[element.fParameter];
            lib.Log("Testing flag %d. Result is %s", element.fParameter, result ? "TRUE" : "FALSE");
            break;
        case CQPKPackage::kElementFile:
            lib.Log("Files are not allowed in a \"Test sequence\"");
            error = true;
            break;
        case CQPKPackage::kElementActivate:
            lib.Log("Activate And Get Mode are not allowed in a \"Test sequence\"");
            error = true;
            break;
        case CQPKPackage::kElementTestMode:
            lib.Log("Test Mode are not allowed in a \"Test sequence\"");
            error = true;
            break;
        case CQPKPackage::kElementReset:
            lib.Log("Reset are not allowed in a \"Test sequence\"");
            error = true;
            break;
        case CQPKPackage::kElementDelay:
            lib.Log("Delay are not allowed in a \"Test sequence\"");
            error = true;
            break;
        default:
            lib.Log("Sequence element %d has illegal SeqType (%d)!", int(index), element.fType);
            error = true;
            break;
        }
        if (error) {
            lib.Log("Error detected. Stopping sequence!");
            lib.ShowAlert(stopped, false);
            break;
        }
        index = result ? element.fNext : element.fNextFalse;
    }
    const int32_t exitValue = int32_t(index & 0xFF);
    lib.Log("Sequence exited with return value %d", exitValue);
    return exitValue;
}

// ---- the upgrade ----

namespace {

// The upgrade's results besides the sequence's own exit values.
constexpr int32_t kUpgraded = 0;
constexpr int32_t kNoWakeUp = 1;
constexpr int32_t kNoCameraAtStart = 2;
constexpr int32_t kDeclined = 132;
constexpr int32_t kSelectFailed = 133;
constexpr int32_t kGeneralFailure = 134;
constexpr int32_t kRecoveryFailed = 135;
constexpr int32_t kTestFailed = 136;
constexpr int32_t kDownloadFailed = 137;
constexpr int32_t kNoCameraAfter = 138;
constexpr int32_t kServiceAfterReset = 139;
constexpr int32_t kBootAfter = 140;
constexpr int32_t kResetFailed = 141;

// The device type whose runs show no alerts of the library.
constexpr int32_t kQuietDeviceType = 4;
constexpr uint32_t kAfterResetMs = 1000;
// Delay elements count in tens of milliseconds.
constexpr uint32_t kDelayUnitMs = 10;
constexpr uint8_t kEveryModule = 0;

// An alert shown whatever the library's switch (the start's failures come before the library).
void ShowText(const std::string& text)
{
    if (gMessageFactory)
        gMessageFactory->ShowAlertText(text);
}

// One upgrade from the package read to the last exchange with the body. The caller does the checks
// before it and the cleanup after it; the library, the link and the package go with this object.
class CUpgradeRun {
public:
    CUpgradeRun(CCamera* camera, CProgress* progress, tQPKLogProc log, bool forced)
        : fCamera(camera), fProgress(progress), fLog(log), fForced(forced)
    {
    }

    // The result; `failure` gets the text to show after the cleanup (read failures only).
    int32_t Run(const CFileSpec& file, std::string& failure);

private:
    bool Ask();
    int32_t Sequence();
    int32_t FixedProcedure();
    // A test of the list: the result, or an error (false) for a type this runner does not perform.
    bool PerformTest(uint32_t index, bool& result, bool sequence);
    // A file of the list: the download's result; `unknown` for a type without a download.
    bool DownloadFile(uint32_t index, bool& unknown);
    // Every end after the link was selected takes the back and body out of the relay mode.
    int32_t Rebooted(int32_t result)
    {
        fLib->Reboot();
        return result;
    }
    std::string Stopped(const char* number) const { return CQPKLib::InfoText(3) + number; }

    CCamera* fCamera;
    CProgress* fProgress;
    tQPKLogProc fLog;
    bool fForced;
    CQPKPackage fPackage;
    std::unique_ptr<CQPKLib> fLib;
    int32_t fMode = 0;
    std::array<bool, 256> fFlags = {};
};

int32_t CUpgradeRun::Run(const CFileSpec& file, std::string& failure)
{
    const CQPKPackage::eResult read = fPackage.Read(file, fLog);
    if (read == CQPKPackage::eResult::kOpenFailed || read == CQPKPackage::eResult::kReadFailed ||
        read == CQPKPackage::eResult::kDamaged) {
        failure = InfoTextOr(read == CQPKPackage::eResult::kOpenFailed ? 44 : 43, CQPKPackage::FailureText(read));
        return kReadFailed;
    }
    if (fProgress) {
        fProgress->EnableCancel(false);
        fProgress->Start(100, InfoTextOr(37, "Verifying firmware file please wait...").c_str(), false, false);
    }
    if (read == CQPKPackage::eResult::kWrongIdentifier) {
        if (gMessageFactory)
            gMessageFactory->ShowAlert(CQPKLib::kInfoGroup, 0);
        return kWrongIdentifier;
    }
    if (read == CQPKPackage::eResult::kWrongVersion) {
        ShowText(InfoTextOr(42, CQPKPackage::kVersionText));
        return kWrongVersion;
    }

    CCameraHW* hw = fCamera->GetHW();
    fLib = std::make_unique<CQPKLib>(fCamera, fProgress, false, fLog,
                                     !hw || hw->GetDeviceType() != kQuietDeviceType);
    fPackage.LogNameAndDescription(fLog);
    if (!Ask()) {
        fLib->Log("Operator did not wanted to download this package!");
        return kDeclined;
    }
    if (const int32_t error = fLib->SelectInterface(); error != CQPKLib::kNoError) {
        fLib->ShowAlert(CQPKLib::FormatString("%s%s", (InfoTextOr(1, "Error when selecting interface") + "\n").c_str(),
                                              CQPKLib::GetErrorText(error).c_str()),
                        false);
        return kSelectFailed;
    }
    // A connection that failed shows in the first exchange.
    fLib->Connect();
    return fPackage.HasSequences() ? Sequence() : FixedProcedure();
}

// Nothing is written into the body without the user's yes; without a catalogue there is no yes.
bool CUpgradeRun::Ask()
{
    const std::string name = fPackage.Name();
    const std::string description = fPackage.Description();
    std::string question;
    if (fForced) {
        question = InfoTextOr(60, "An upgrade of the camera body firmware is necessary.\nSkipping this step may "
                                  "render the camera system inoperational.");
        question += "\n\n";
        question += description;
        question += "\n\n" + CQPKLib::InfoText(61);
    } else {
        if (!name.empty())
            question += CQPKLib::InfoText(34) + " " + name + "\n";
        if (!description.empty())
            question += CQPKLib::InfoText(35) + " " + description;
        question += "\n\n" + CQPKLib::InfoText(36);
    }
    return gMessageFactory && gMessageFactory->ConfirmText(question);
}

bool CUpgradeRun::PerformTest(uint32_t index, bool& result, bool sequence)
{
    const sQPKTest& test = fPackage.Tests()[index];
    fLib->Log("Test entry %d: TestType=%d", int(index + 1), test.fType);
    const std::string question = fPackage.Text(test.fQuestion);
    switch (test.fType) {
    case CQPKPackage::kTestModTest:
        fLib->Log("ModTest Test: TestCmd: %02x", test.fCommand);
        result = fLib->ModTest(test, question);
        return true;
    case CQPKPackage::kTestSerialNumber:
        fLib->Log("Serial Number Test: Serial number: %s", fPackage.Text(test.fText));
        result = fLib->SerialNumberTest(test, fPackage.Text(test.fText), question);
        return true;
    case CQPKPackage::kTestAttachedModule:
        fLib->Log("Attached Module Test: CompValue: %02x, Filter: %02x", test.fCompare, test.fFilter);
        if (fMode == CQPKLib::kModeNormal) {
            result = fLib->AttachedModuleTest(test, question);
        } else {
            if (sequence)
                fLib->Log("Not possible to perform Attached Module Test when camera mode is not Normal!");
            result = true;
        }
        return true;
    case CQPKPackage::kTestInfoMessage:
        fLib->Log("Info Message Test: %s", fPackage.Text(test.fText));
        fLib->InfoMessage(fPackage.Text(test.fText));
        result = true;
        return true;
    default:
        break;
    }
    if (sequence) {
        switch (test.fType) {
        case CQPKPackage::kTestQuestion: {
            // The question is shown with its bars as blanks; the package keeps its own text.
            std::string text = fPackage.Text(test.fText);
            fLib->Log("Question Message Test: %s", text.c_str());
            result = fLib->QuestionMessage(text.data(), fPackage.Text(test.fSecond), fPackage.Text(test.fThird));
            return true;
        }
        case CQPKPackage::kTestEepromReadout:
            fLib->Log("Eeprom Readout Test: Addr=%08x, Size=%08x", test.fAddress, test.fByteCount);
            result = fLib->EepromReadoutTest(test, fPackage);
            return true;
        case CQPKPackage::kTestBootType:
            fLib->Log("Boot Type Test: Addr=%08x", test.fAddress);
            result = fLib->BootTypeTest(test);
            return true;
        default:
            fLib->Log("Unsupported test type for \"Upgrade sequence\", Index=%d, TestType=%d", int(index), test.fType);
            break;
        }
    } else {
        fLib->Log("Unknown test type %d in test entry %d", test.fType, int(index + 1));
    }
    fLib->ShowMessage(CQPKLib::kInfoGroup, 4);
    return false;
}

bool CUpgradeRun::DownloadFile(uint32_t index, bool& unknown)
{
    const sQPKFile& file = fPackage.Files()[index];
    fLib->Log("File entry: %d, File type: %d, Total size: %d", int(index), file.fType, int(file.fTotalSize));
    fLib->Log("Description: %s", fPackage.Text(file.fDescription));
    unknown = false;
    switch (file.fType) {
    case CQPKPackage::kFileFlash:
        return fLib->FlashDownload(fPackage, index);
    case CQPKPackage::kFileEeprom:
        return fLib->EepromDownload(fPackage, index);
    case CQPKPackage::kFileTestCommands:
        return fLib->TestCmd(fPackage, index);
    default:
        fLib->Log("Unknown file type %d in file entry %d", file.fType, int(index));
        fLib->ShowMessage(CQPKLib::kInfoGroup, 4);
        unknown = true;
        return false;
    }
}

int32_t CUpgradeRun::Sequence()
{
    const std::vector<sQPKElement>& elements = fPackage.Elements();
    uint32_t index = fPackage.UpgradeStart();
    for (uint32_t performed = 0; performed < kMaxElements && index < CQPKPackage::kFirstExit; ++performed) {
        if (index > fPackage.HighestIndex()) {
            fLib->Log("Sequence number ot out range: %d", int(index));
            fLib->ShowAlert(Stopped(" (1001)"), false);
            break;
        }
        fLib->Log("Executes sequence entry %d", int(index));
        const sQPKElement& element = elements[index];
        bool result = false;
        bool error = false;
        switch (element.fType) {
        case CQPKPackage::kElementTest:
            // The reader refuses a package whose elements name tests past the list; guarded all the same.
            error = element.fParameter >= fPackage.Tests().size() || !PerformTest(element.fParameter, result, true);
            break;
        case CQPKPackage::kElementFile: {
            bool unknown = true;
            if (element.fParameter < fPackage.Files().size())
                result = DownloadFile(element.fParameter, unknown);
            error = unknown;
            break;
        }
        case CQPKPackage::kElementSetFlag:
        case CQPKPackage::kElementClearFlag:
            fFlags[element.fParameter] = element.fType == CQPKPackage::kElementSetFlag;
            fLib->Log(fFlags[element.fParameter] ? "Flag %d set to TRUE." : "Flag %d set to FALSE.", element.fParameter);
            result = true;
            break;
        case CQPKPackage::kElementTestFlag:
            result = fFlags[element.fParameter];
            fLib->Log("Testing flag %d. Result is %s", element.fParameter, result ? "TRUE" : "FALSE");
            break;
        case CQPKPackage::kElementActivate:
            result = fLib->ActivateAndGetMode(fMode);
            fLib->Log("Activate and get mode. Result=%s", result ? "TRUE" : "FALSE");
            break;
        case CQPKPackage::kElementTestMode:
            result = fMode == element.fParameter;
            fLib->Log("Testing mode against %d. Result=%s", element.fParameter, result ? "TRUE" : "FALSE");
            break;
        case CQPKPackage::kElementReset:
            fLib->Log("Reset");
            if (const int32_t e = fLib->SendReset(kEveryModule); e != CQPKLib::kNoError) {
                fLib->Log("Error %d when sending a Reset", e);
                fLib->ShowAlert(CQPKLib::FormatString("%s%s", CQPKLib::InfoText(8).c_str(),
                                                      CQPKLib::GetErrorText(e).c_str()),
                                false);
            } else {
                result = true;
            }
            break;
        case CQPKPackage::kElementDelay:
            fLib->Log("Delay %d ms", element.fParameter * int(kDelayUnitMs));
            CQPKLib::Delay(element.fParameter * kDelayUnitMs);
            result = true;
            break;
        default:
            fLib->Log("Sequence element %d has illegal SeqType (%d)!", int(index), element.fType);
            error = true;
            break;
        }
        if (error) {
            fLib->Log("Error detected. Stopping sequence!");
            fLib->ShowAlert(Stopped(" (1001)"), false);
            break;
        }
        index = result ? element.fNext : element.fNextFalse;
    }
    const int32_t exitValue = int32_t(index & 0xFF);
    fLib->Log("Sequence exited with return value %d", exitValue);
    fLib->Reboot();
    return exitValue;
}

int32_t CUpgradeRun::FixedProcedure()
{
    if (!fLib->ActivateAndGetMode(fMode))
        return Rebooted(kNoWakeUp);
    switch (fMode) {
    case CQPKLib::kModeNormal:
        fLib->Log("Normal mode");
        break;
    case CQPKLib::kModeService:
        fLib->Log("Service mode");
        break;
    case CQPKLib::kModeBoot:
        fLib->Log("Boot mode");
        if (!fLib->RecoverSequence(fPackage, fMode))
            return Rebooted(kRecoveryFailed);
        break;
    case CQPKLib::kModeNoCamera:
        fLib->Log("No camera connected");
        fLib->ShowMessage(CQPKLib::kInfoGroup, 2);
        return Rebooted(kNoCameraAtStart);
    default:
        fLib->Log("Unknown nMode=%d", fMode);
        fLib->ShowAlert(Stopped(" (1004)"), false);
        return Rebooted(kGeneralFailure);
    }

    const uint32_t tests = uint32_t(fPackage.Tests().size());
    fLib->Log("Number of tests in TestList: %d", int(tests));
    for (uint32_t i = 0; i < tests; ++i) {
        bool passed = false;
        if (!PerformTest(i, passed, false) || !passed) {
            fLib->Log("Test %d failed. Aborting sequence", int(i + 1));
            return Rebooted(kTestFailed);
        }
    }

    for (uint32_t i = 0; i < fPackage.Files().size(); ++i) {
        bool unknown = false;
        if (!DownloadFile(i, unknown)) {
            fLib->Log("File download %d failed. Aborting sequence.", int(i));
            return Rebooted(kDownloadFailed);
        }
        if (!fLib->ActivateAndGetMode(fMode))
            return Rebooted(kNoWakeUp);
        switch (fMode) {
        case CQPKLib::kModeNormal:
            fLib->Log("Normal mode after download entry %d", int(i));
            break;
        case CQPKLib::kModeService:
            fLib->Log("Service mode after download entry %d", int(i));
            break;
        case CQPKLib::kModeBoot:
            fLib->Log("Boot mode after download entry %d", int(i));
            fLib->ShowMessage(CQPKLib::kInfoGroup, 6);
            return Rebooted(kBootAfter);
        case CQPKLib::kModeNoCamera:
            fLib->Log("No camera connected after download entry %d", int(i));
            fLib->ShowMessage(CQPKLib::kInfoGroup, 5);
            return Rebooted(kNoCameraAfter);
        default:
            fLib->Log("Unknown nMode=%d", fMode);
            fLib->ShowAlert(Stopped(" (1005)"), false);
            return Rebooted(kGeneralFailure);
        }
    }

    if (const int32_t e = fLib->SendReset(kEveryModule); e != CQPKLib::kNoError) {
        fLib->Log("Error %d when sending a Reset", e);
        fLib->ShowAlert(
            CQPKLib::FormatString("%s%s", CQPKLib::InfoText(8).c_str(), CQPKLib::GetErrorText(e).c_str()), false);
        return Rebooted(kResetFailed);
    }
    CQPKLib::Delay(kAfterResetMs);
    if (!fLib->ActivateAndGetMode(fMode))
        return Rebooted(kNoWakeUp);
    switch (fMode) {
    case CQPKLib::kModeNormal:
        fLib->Log("Normal mode after reset");
        fLib->SendReset(kEveryModule);
        CQPKLib::Delay(kAfterResetMs);
        if (fProgress)
            fProgress->Stop();
        fLib->ShowMessage(CQPKLib::kInfoGroup, 9);
        fLib->Log("Download completed successfully");
        return Rebooted(kUpgraded);
    case CQPKLib::kModeService:
        fLib->Log("Service mode after reset");
        fLib->ShowMessage(CQPKLib::kInfoGroup, 10);
        return Rebooted(kServiceAfterReset);
    case CQPKLib::kModeBoot:
        fLib->Log("Boot mode after reset");
        fLib->ShowMessage(CQPKLib::kInfoGroup, 11);
        return Rebooted(kBootAfter);
    case CQPKLib::kModeNoCamera:
        fLib->Log("No camera connected after reset");
        fLib->ShowMessage(CQPKLib::kInfoGroup, 5);
        return Rebooted(kNoCameraAfter);
    default:
        fLib->Log("Unknown nMode=%d", fMode);
        fLib->ShowAlert(Stopped(" (1006)"), false);
        return Rebooted(kGeneralFailure);
    }
}

}   // namespace

int32_t CCamera::UpgradeCameraBodyFirmware(CProgress* progress, const CFileSpec& packageFile,
                                           void (*log)(const char* line), bool forced)
{
    std::string failure = InfoTextOr(45, "Downloading Ostra-system firmware failed!");
    const char* native = gStreamFactory ? gStreamFactory->GetNativePath(packageFile, false) : nullptr;
    if ((native ? std::string(native) : packageFile.GetPath()).empty()) {
        ShowText(failure);
        return kGeneralFailure;
    }
    CCameraHW* hw = fHW.get();
    if (!hw || hw->GetConnectionMode(false) != 1) {
        ShowText(InfoTextOr(46, "The camera is not a Ostra-system type!"));
        return kGeneralFailure;
    }

    // The camera's own polling leaves the device alone while the run lasts.
    const bool wasBusy = fBusy;
    fBusy = true;
    failure.clear();
    int32_t result = 0;
    {
        // The library goes without disconnecting its link; the package buffer goes with it.
        CUpgradeRun run(this, progress, log, forced);
        result = run.Run(packageFile, failure);
    }
    hw->SetProgress(nullptr, 0);
    if (progress)
        progress->Stop();
    fBusy = wasBusy;
    if (!failure.empty())
        ShowText(failure);
    return result;
}
