// The package tests, the camera body's modes and the recovery of a body in its boot loader.
#include "UMessageFactory.h"
#include "UPlaceholderConstants.h"
#include "UQPKLib.h"
#include "UQPKMorvane.h"
#include "UQPKPackage.h"

#include <algorithm>
#include <cstring>

namespace {

// The serial number is 16 bytes long and is read in two halves of 8, from 0x840 and from 0x848.
constexpr uint32_t kSerialAddress = 0x840;
constexpr uint32_t kSerialLength = 16;
constexpr uint32_t kReportWaitMs = 1000;
// ActivateAndGetMode gives the first wake-up report 1000 ms and the one after its acknowledgement
// 2000 ms.
constexpr uint32_t kSecondReportWaitMs = 2000;
constexpr uint32_t kSettleMs = 1000;
constexpr uint8_t kModeTestFirst = 0x32;
constexpr uint8_t kModeTestSecond = 0x43;

}   // namespace

// Both values are unsigned, so 0xFFFFFF counts as larger than 0. The caller has already masked the
// value; the reference is taken as it stands. A comparator above 5 alerts the operator and counts
// as a failed comparison.
bool CQPKLib::Compare(uint32_t value, uint32_t reference, uint8_t comparator)
{
    switch (comparator) {
    case 0:
        return value == reference;
    case 1:
        return value != reference;
    case 2:
        return value < reference;
    case 3:
        return value <= reference;
    case 4:
        return value > reference;
    case 5:
        return value >= reference;
    default:
        Log("Unknown comparator: %d", comparator);
        ShowAlert(InfoText(3) + " (1002)", false);
        return false;
    }
}

// Sends the test's command to its module and compares the three answer bytes, masked by the
// filter. A mismatch is not final: the operator is asked, and that answer becomes the result. A
// failed request ends the test without a question.
bool CQPKLib::ModTest(const sQPKTest& test, const std::string& question)
{
    uint8_t r1 = 0, r2 = 0, r3 = 0;
    const int32_t result = ModTestRequest(test.fModule, GetOwnAddress(), test.fCommand, test.fParameters[0],
                                          test.fParameters[1], test.fParameters[2], r1, r2, r3, kRequestTimeout);
    if (result != kNoError) {
        Log("Error %d when doing the ModTest test.", result);
        ShowMessage(kInfoGroup, 20);
        return false;
    }
    // The first answer byte is the most significant: 0x01, 0x02, 0x03 give 0x010203. With a filter
    // of 0x00FFFF that leaves 0x000203 to compare.
    const uint32_t value = uint32_t(r1) << 16 | uint32_t(r2) << 8 | r3;
    const uint32_t filtered = value & test.fFilter;
    Log("Value before filtering: %06x", value);
    Log("Value after filtering: %06x", filtered);
    Log("Comparision value: %06x, comparator: %d", test.fCompare, test.fComparator);
    // An unknown comparator must not reach the operator's question, where a yes could turn a
    // malformed test into a pass. Compare shows its alert and answers false.
    if (test.fComparator > 5)
        return Compare(filtered, test.fCompare, test.fComparator);
    if (Compare(filtered, test.fCompare, test.fComparator)) {
        Log("Comparison true.");
        return true;
    }
    return AskOperator(test.fAction, question);
}

// Reads the camera's serial number and compares it with the expected one regardless of letter
// case. As in ModTest, a mismatch is left to the operator, while a read error fails at once.
bool CQPKLib::SerialNumberTest(const sQPKTest& test, const std::string& expected, const std::string& question)
{
    // The extra zero byte ends the string even when all 16 bytes are in use; a shorter number ends
    // at its first zero byte.
    char serial[kSerialLength + 1] = {};
    for (uint32_t half = 0; half < 2; ++half) {
        const int32_t result = MemoryRequest(kSerialModule, GetOwnAddress(), kMemoryType, kDirectionRead, 8,
                                             kSerialAddress + 8 * half, reinterpret_cast<uint8_t*>(serial) + 8 * half,
                                             nullptr);
        if (result != kNoError) {
            Log("Error %d when doing the Serial number test.", result);
            ShowMessage(kInfoGroup, 22);
            return false;
        }
    }
    std::string read(serial);
    Log("Serial number read: %s", read.c_str());
    std::string wanted = expected;
    // Clearing bit 0x20 makes lower case letters upper case: 'a' (0x61) becomes 'A' (0x41). Digits
    // change too, '1' (0x31) becoming 0x11, so both strings must go through the same step before
    // they are compared.
    for (char& c : read)
        c = char(c & ~0x20);
    for (char& c : wanted)
        c = char(c & ~0x20);
    if (read == wanted) {
        Log("The serial number was correct");
        return true;
    }
    return AskOperator(test.fAction, question);
}

// Repeats the query for as long as the operator agrees and the action is kActionRetry, so a module
// can be attached between two rounds. With another action the operator's consent alone passes the
// test. A refusal or a failed query ends it with false.
bool CQPKLib::AttachedModuleTest(const sQPKTest& test, const std::string& question)
{
    for (;;) {
        uint8_t info[kModuleInfoLength] = {};
        const int32_t result = ModuleQuery(GetOwnAddress(), info);
        if (result != kNoError) {
            Log("Error %d when doing the Attached Module test.", result);
            ShowMessage(kInfoGroup, 20);
            return false;
        }
        // Only equality is tested here; the comparator of the test plays no part. The filter picks
        // the bits of byte 6 that matter, so fCompare must not have bits outside it or the test
        // can never match.
        if ((info[6] & test.fFilter) == test.fCompare)
            return true;
        if (!AskOperator(test.fAction, question))
            return false;
        if (test.fAction != kActionRetry)
            return true;
    }
}

bool CQPKLib::InfoMessage(const std::string& text)
{
    ShowAlert(text, true);
    return true;
}

// Changes the caller's text in place, turning each '|' into a space, so the question must be
// writable and end with a zero. Without a message factory nobody can confirm, and the answer is
// false.
bool CQPKLib::QuestionMessage(char* question, const char* second, const char* third)
{
    (void)second;
    (void)third;
    for (char* c = question; *c != 0; ++c)
        if (*c == '|')
            *c = ' ';
    return gMessageFactory != nullptr && gMessageFactory->ConfirmText(question);
}

// Copies bytes from the camera's EEPROM into a block of the package held in memory. More than 4
// bytes are copied without any comparison; up to 4 are merged under a mask and then compared, and
// the comparison decides the result.
bool CQPKLib::EepromReadoutTest(const sQPKTest& test, CQPKPackage& package)
{
    const sQPKBlock* block = package.BlockOf(test.fFileIndex, test.fBlockNumber);
    // The sum is formed in 64 bits so that a large offset plus a large length cannot wrap round
    // and seem to fit. The second check keeps the readout inside its own block, not merely inside
    // the package.
    if (!block || uint64_t(block->fData) + block->fLength > package.Bytes().size() ||
        test.fByteCount > block->fLength) {
        Log("The EEPROM readout of %u bytes does not fit its target block.", test.fByteCount);
        ShowMessage(kInfoGroup, 23);
        return false;
    }
    uint8_t* const data = package.MutableBytes() + block->fData;
    const uint8_t own = GetOwnAddress();
    const auto failed = [&](int32_t error) {
        Log("Error %d when reading EEPROM.", error);
        ShowMessage(kInfoGroup, 23);
        return false;
    };
    if (test.fByteCount > 4) {
        // Calibration bytes, copied as they are.
        for (uint32_t offset = 0; offset < test.fByteCount; offset += 8) {
            // A request carries at most 8 bytes, so 20 bytes are read as 8, 8 and 4. If a later
            // request fails, the pieces already read stay in the package.
            const uint32_t count = std::min<uint32_t>(8, test.fByteCount - offset);
            const int32_t result = MemoryRequest(test.fModule, own, kMemoryType, kDirectionRead, uint8_t(count),
                                                 test.fAddress + offset, data + offset, nullptr);
            if (result != kNoError)
                return failed(result);
        }
        return true;
    }
    // Bytes that are not read stay zero, so the 32-bit value below is defined for counts under 4.
    uint8_t read[4] = {};
    const int32_t result = MemoryRequest(test.fModule, own, kMemoryType, kDirectionRead, uint8_t(test.fByteCount),
                                         test.fAddress, read, nullptr);
    if (result != kNoError)
        return failed(result);
    // Byte j of the mask, counted from the lowest, governs byte j of the data: set bits come from
    // the camera, clear bits keep what the package had. With a mask of 0x0000FF00 and two bytes,
    // data[0] stays and data[1] is replaced. The merge comes before the comparison, so the package
    // is changed even when the test then fails.
    for (uint32_t j = 0; j < test.fByteCount; ++j) {
        const uint8_t mask = uint8_t(test.fMergeMask >> (8 * j));
        data[j] = test.fMergeMask == 0xFFFFFFFF ? read[j] : uint8_t((data[j] & ~mask) | (read[j] & mask));
    }
    // The first byte is the lowest here, unlike in ModTest. The value is built from the bytes as
    // read, not from the merged ones.
    const uint32_t value = uint32_t(read[0]) | uint32_t(read[1]) << 8 | uint32_t(read[2]) << 16 | uint32_t(read[3]) << 24;
    const uint32_t filtered = value & test.fFilter;
    Log("Value before filtering: %08x", value);
    Log("Value after filtering: %08x", filtered);
    Log("Comparision value: %08x, comparator: %d", test.fCompare, test.fComparator);
    const bool passed = Compare(filtered, test.fCompare, test.fComparator);
    Log(passed ? "Comparison TRUE." : "Comparison FALSE.");
    return passed;
}

// An exact comparison in which case matters; a missing name on either side is a mismatch.
bool CQPKLib::CameraModelTest(const char* packageModel, const char* cameraModel)
{
    return packageModel && cameraModel && std::strcmp(packageModel, cameraModel) == 0;
}

// Works on a value the caller has already obtained and sends nothing to the camera. A mismatch is
// final, with no question to the operator.
bool CQPKLib::FirmwareVersionTest(const sQPKTest& test, uint32_t firmwareValue)
{
    const uint32_t filtered = firmwareValue & test.fFilter;
    Log("Value before filtering: %06x", firmwareValue);
    Log("Value after filtering: %06x", filtered);
    Log("Comparision value: %06x, comparator: %d", test.fCompare, test.fComparator);
    const bool passed = Compare(filtered, test.fCompare, test.fComparator);
    Log(passed ? "Comparison TRUE." : "Comparison FALSE.");
    return passed;
}

// Passes when the module does not enter flash programming at all. If it does, the result depends
// on whether it accepts a write of one byte, 0xFF, at the test's address.
bool CQPKLib::BootTypeTest(const sQPKTest& test)
{
    const uint8_t own = GetOwnAddress();
    if (StartFlashProgramming(test.fModule, own) != kNoError)
        return true;
    const uint8_t erased = 0xFF;
    return FlashWrite(test.fModule, own, 1, test.fAddress, &erased) == kNoError;
}

// The common exit for failures in ActivateAndGetMode; it answers false so that callers can return
// it directly. The format must take exactly one integer. Pass release as true only while the
// wake-up line is still raised, so that it is not left active.
bool CQPKLib::ModeFailure(const char* format, int32_t error, bool release)
{
    Log(format, error);
    ShowMessage(kInfoGroup, 32);
    if (release)
        SetWakeUp(false);
    return false;
}

// Finds the mode by elimination: a wake-up report means normal mode; without one, a test request
// tells apart no camera (not acknowledged), service mode (answered) and boot mode (acknowledged
// but unanswered). True means that the mode was determined, even if it is kModeNoCamera. Check the
// result before using mode, which is already kModeNormal when a later step of the wake-up exchange
// fails.
bool CQPKLib::ActivateAndGetMode(int32_t& mode)
{
    mode = 0;
    int32_t result = SetWakeUp(true);
    if (result != kNoError)
        return ModeFailure("Error %d when setting the WUP.", result, false);
    tMessage report = {};
    // The report may be addressed to any destination, as the address the body uses is not known
    // yet; it is taken from the report.
    result = WaitForReply(report, kReportWaitMs, 0, kMainModule, kWakeUpReport, kIgnoreDestination);
    const uint8_t own = GetOwnAddress();
    if (result == kNoError) {
        mode = kModeNormal;
        // The first byte of a message is its destination and the second its sender. The
        // acknowledgement therefore goes out under the address the body reported to, and the
        // second report is awaited there.
        const uint8_t to = report[0];
        const uint8_t acknowledge[] = {kMainModule, to, 2, kWakeUpAcknowledge, 0};
        result = SendMessage(acknowledge);
        if (result != kNoError)
            return ModeFailure("Error %d when sending message", result, true);
        result = WaitForReply(report, kSecondReportWaitMs, to, kMainModule, kWakeUpReport, 0);
        if (result != kNoError)
            return ModeFailure("Error %d when waiting for wakeup reply.", result, true);
        // The line is released only after the second report, and before the two test requests that
        // complete the start in normal mode.
        result = SetWakeUp(false);
        if (result != kNoError)
            return ModeFailure("Error %d when setting the WUP.", result, false);
        uint8_t r1 = 0, r2 = 0, r3 = 0;
        result = ModTestRequest(kMainModule, own, kModeTestFirst, 0, 0, 0, r1, r2, r3, kRequestTimeout);
        if (result == kNoError)
            result = ModTestRequest(kMainModule, own, kModeTestSecond, kQPKModeTestParameters[0],
                                    kQPKModeTestParameters[1], 0, r1, r2, r3, kRequestTimeout);
        if (result != kNoError)
            return ModeFailure("Error %d when sending ModTestRequest.", result, false);
        return true;
    }
    // Only a timeout leads on to the other modes; any other error says nothing about the body and
    // ends the search.
    if (result != kReplyTimeout)
        return ModeFailure("Error %d when waiting for wakeup reply.", result, true);
    // No report: a body in service or boot mode, or none at all.
    result = SetWakeUp(false);
    if (result != kNoError)
        return ModeFailure("Error %d when setting the WUP.", result, false);
    Delay(kSettleMs);
    // The length byte 5 counts the command and the four zero bytes after it.
    const uint8_t request[] = {kMainModule, own, 5, kModTestRequest, 0, 0, 0, 0};
    result = SendMessage(request);
    if (result != kNoError)
        return ModeFailure("Error %d when sending ModTestRequest.", result, false);
    result = WaitSent();
    // A missing acknowledgement is a finding here and not an error: nothing on the bus took the
    // message.
    if (result == kNotAcknowledged) {
        mode = kModeNoCamera;
        return true;
    }
    if (result != kNoError)
        return ModeFailure("Error %d when checking send.", result, false);
    tMessage reply = {};
    result = WaitForReply(reply, kRequestTimeout, own, kMainModule, kModTestReply, 0);
    if (result == kNoError) {
        mode = kModeService;
        return true;
    }
    if (result == kReplyTimeout) {
        mode = kModeBoot;
        return true;
    }
    return ModeFailure("Error %d when waiting for ModTestReply.", result, false);
}

// Answers -1 when there is no link, otherwise the link's own result.
int32_t CQPKLib::Reboot()
{
    if (!fLink)
        return -1;
    const int32_t result = fLink->Reboot();
    if (result == kNoError)
        Log("Camera rebooted successfully!");
    else
        Log("Camera rebooting failed res:%i!", result);
    return result;
}

// Flashes the main module's firmware from the package once the operator agrees, then checks which
// mode the body comes up in. Normal and service mode count as recovered; boot mode or no camera
// does not.
bool CQPKLib::RecoverSequence(const CQPKPackage& package, int32_t& mode)
{
    const std::vector<sQPKFile>& files = package.Files();
    uint32_t index = 0;
    // Takes the first flash file meant for the main module; later ones are ignored. An empty
    // package ends with index 0 equal to the size and is reported as having no firmware.
    while (index < files.size() && !(files[index].fModule == kMainModule && files[index].fType == CQPKPackage::kFileFlash))
        ++index;
    if (index == files.size()) {
        Log("No firmware found in this package");
        ShowMessage(kInfoGroup, 31);
        return false;
    }
    if (!AskOperator(kActionAsk, InfoText(27)))
        return false;
    if (!FlashDownload(package, index)) {
        Log("Flash download failed in recover sequence");
        ShowMessage(kInfoGroup, 30);
        return false;
    }
    // No message is needed here, as ModeFailure has already logged and shown the error.
    if (!ActivateAndGetMode(mode))
        return false;
    switch (mode) {
    case kModeNormal:
        Log("Normal mode after recover");
        return true;
    case kModeService:
        Log("Service mode after recover");
        return true;
    case kModeBoot:
        Log("Boot mode after reover");
        ShowMessage(kInfoGroup, 28);
        return false;
    case kModeNoCamera:
        Log("No camera connected after recover");
        ShowMessage(kInfoGroup, 5);
        return false;
    default:
        Log("Unknown nMode=%d", mode);
        ShowAlert(InfoText(3) + " (1003)", false);
        return false;
    }
}
