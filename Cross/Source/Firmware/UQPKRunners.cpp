// The camera-body firmware runners of the camera: the package's test sequence, which decides
// without talking to the body whether the package should be applied to it.
#include "UCamera.h"
#include "UQPKLib.h"
#include "UQPKPackage.h"

#include <array>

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
