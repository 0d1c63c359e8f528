/*
 * Carries request and reply exchanges with the modules on the camera body's bus, over a link that
 * it creates, owns and forwards to. SelectInterface has to come first, because the forwarding
 * calls answer kNoDeviceSelected while fLink is empty, and Connect next, because the link refuses
 * traffic before it. An exchange builds its message and hands it to Request, which sends it and
 * lets WaitForReply poll the link for the matching reply; the exchange then checks that reply
 * before it copies results out. The remaining functions supply error texts, put questions and
 * alerts to the operator through gMessageFactory, write log lines and step the deciphering
 * generator.
 */
#include "UQPKLib.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UMessageFactory.h"
#include "UPlaceholderConstants.h"
#include "UQPKMorvane.h"
#include "USystemHelpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// A remainder is below its modulus, so a modulus of at most 2^32 keeps each new state within
// uint32_t and the cast in NextRandom loses nothing. A modulus of 1 would turn every state into 0,
// and 0 cannot divide.
static_assert(kQPKRandomModulus > 1 && kQPKRandomModulus <= 0x100000000ull, "the state is 32 bits");

namespace {

constexpr const char* kErrorGroup = "Ostra1FirmwareError";
// Texts longer than this are not produced by the library.
constexpr size_t kFormatBufferLength = 1024;

// The texts used when the catalogue has none.
constexpr const char* kBuiltInErrorTexts[CQPKLib::kErrorCount] = {
    "No error!",
    "Device not connected!",
    "No device selected!",
    "Unknown device selected!",
    "Error connecting to device. Another device already connected!",
    "Failed to send message!",
    "Failed to poll for incoming messages!",
    "Failed to load driver!",
    "Receive buffer empty. No Error!",
    "Reply timeout",
    "Wrong testcommand in reply!",
    "Invalid parameter in request!",
    "Error when performing ModMemoryRequest!",
    "Error: Message to int!",
    "Error when connecting to device!",
    "Error when writing to the flash memory!",
    "No WUP connector has been selected for the selected device!",
    "The message was not acknowledged!",
    "Overrun error in receive buffer",
    "User aborted the download",
};

}   // namespace

std::string CQPKLib::InfoText(int32_t index)
{
    std::string text;
    GetCatalogueString(kInfoGroup, index, text);
    return text;
}

CQPKLib::CQPKLib(CCamera* camera, CProgress* progress, bool disconnectOnDelete, tQPKLogProc log, bool showAlerts)
    : fProgress(progress), fCamera(camera), fLog(log), fDisconnectOnDelete(disconnectOnDelete), fShowAlerts(showAlerts)
{
}

CQPKLib::~CQPKLib()
{
    // The link has to exist to switch its relay off, so this comes before the reset.
    if (fLink && fDisconnectOnDelete && fLink->IsConnected())
        fLink->Disconnect();
    fLink.reset();
}

// ---- the link's operations ----

int32_t CQPKLib::SendMessage(const uint8_t* message)
{
    return fLink ? fLink->SendMessage(message) : kNoDeviceSelected;
}

int32_t CQPKLib::WaitSent()
{
    return fLink ? fLink->WaitSent() : kNoDeviceSelected;
}

int32_t CQPKLib::ReceiveMessage(tMessage& buffer)
{
    return fLink ? fLink->ReceiveMessage(buffer) : kNoDeviceSelected;
}

int32_t CQPKLib::SetWakeUp(bool on)
{
    return fLink ? fLink->SetWakeUp(on) : kNoDeviceSelected;
}

bool CQPKLib::SupportsBulkDownload()
{
    return fLink && fLink->SupportsBulkDownload();
}

int32_t CQPKLib::BulkDownload(const uint8_t* block, uint32_t size)
{
    return fLink ? fLink->BulkDownload(block, size) : kNoDeviceSelected;
}

int32_t CQPKLib::GetBulkStatus(uint8_t& status, uint8_t& progress)
{
    return fLink ? fLink->GetBulkStatus(status, progress) : kNoDeviceSelected;
}

uint8_t CQPKLib::GetOwnAddress()
{
    return fLink ? fLink->GetOwnAddress() : 0;
}

// An unconnected link is dropped and chosen anew, so the choice follows the back's present
// connection mode. Without hardware fLink stays empty, which the caller notices only at the next
// link call, as kNoDeviceSelected.
int32_t CQPKLib::SelectInterface()
{
    if (fLink) {
        if (fLink->IsConnected())
            return kAlreadyConnected;
        fLink.reset();
    }
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    if (hw) {
        if (hw->GetConnectionMode(false) == 1)
            fLink = std::make_unique<CQPKMorvane2>(fProgress, fCamera, fLog);
        else
            fLink = std::make_unique<CQPKMorvane>(fProgress, fCamera, fLog);
    }
    return kNoError;
}

int32_t CQPKLib::Connect()
{
    return fLink ? fLink->Connect() : kNoDeviceSelected;
}

int32_t CQPKLib::Disconnect()
{
    return fLink ? fLink->Disconnect() : kNoDeviceSelected;
}

int32_t CQPKLib::IsConnected()
{
    return fLink ? (fLink->IsConnected() ? 1 : 0) : 1;
}

// ---- exchanges ----

uint32_t CQPKLib::GetMilliseconds() const
{
    return fCamera ? fCamera->GetMilliseconds() : 0;
}

// Messages that do not match are taken from the link and dropped, so a reply meant for another
// exchange is lost here. The clock is tested after the receive, so even a time-out of 0 makes one
// attempt. After kReplyTimeout the buffer may still hold the last message that did not match.
int32_t CQPKLib::WaitForReply(tMessage& buffer, uint32_t timeoutMs, uint8_t destination, uint8_t source,
                              uint8_t command, uint8_t ignore)
{
    const uint32_t start = GetMilliseconds();
    for (;;) {
        const int32_t result = ReceiveMessage(buffer);
        if (result == kNoError) {
            const bool destinationMatches = (ignore & kIgnoreDestination) || buffer[0] == destination;
            const bool sourceMatches = (ignore & kIgnoreSource) || buffer[1] == source;
            const bool commandMatches = (ignore & kIgnoreCommand) || buffer[3] == command;
            if (destinationMatches && sourceMatches && commandMatches)
                return kNoError;
        } else if (result != kReceiveEmpty) {
            return result;
        }
        Delay(0);
        // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 32 ms.
        if (GetMilliseconds() - start > timeoutMs)
            return kReplyTimeout;
    }
}

// The reply travels the other way, so ownAddress is expected as its destination and the module as
// its source. Any failed wait leads to the second send, not just a time-out, so a silent module
// costs about twice timeoutMs. A module whose first reply was lost gets the same request twice, so
// a request must bear being repeated.
int32_t CQPKLib::Request(const uint8_t* message, tMessage& reply, uint8_t ownAddress, uint8_t module, uint8_t command,
                         uint32_t timeoutMs)
{
    int32_t result = kNoError;
    for (int32_t attempt = 0; attempt < 2; ++attempt) {
        result = SendMessage(message);
        if (result != kNoError)
            return result;
        result = WaitForReply(reply, timeoutMs, ownAddress, module, command, 0);
        if (result == kNoError)
            return kNoError;
    }
    return result;
}

int32_t CQPKLib::ModTestRequest(uint8_t module, uint8_t ownAddress, uint8_t testCommand, uint8_t p1, uint8_t p2,
                                uint8_t p3, uint8_t& r1, uint8_t& r2, uint8_t& r3, uint32_t timeoutMs)
{
    // The length byte counts from the command on: 5 here, for 8 bytes in all.
    const uint8_t message[] = {module, ownAddress, 5, kModTestRequest, testCommand, p1, p2, p3};
    tMessage reply = {};
    const int32_t result = Request(message, reply, ownAddress, module, kModTestReply, timeoutMs);
    if (result != kNoError)
        return result;
    // r1 to r3 are set only after this check, so a failed call leaves the caller's values alone.
    if (reply[4] != testCommand)
        return kWrongTestCommand;
    r1 = reply[5];
    r2 = reply[6];
    r3 = reply[7];
    return kNoError;
}

int32_t CQPKLib::MemoryRequest(uint8_t module, uint8_t ownAddress, uint8_t memoryType, uint8_t direction, uint8_t count,
                               uint32_t address, uint8_t* readBuffer, const uint8_t* writeData)
{
    // The count shares the control byte with the direction and the type and sizes the copies
    // below, so it is checked before either use.
    if (count < 1 || count > 8 || (direction != kDirectionRead && direction != kDirectionWrite) ||
        (direction == kDirectionRead && !readBuffer) || (direction == kDirectionWrite && !writeData))
        return kInvalidParameter;
    // The payload is 13 bytes whatever the count: command, control byte, three address bytes and
    // eight data bytes, which stay zero for a read or past a shorter write. The control byte has
    // the count in bits 0-3, the direction in bits 4-5 and the type from bit 6: reading 8 bytes of
    // type 1 gives 8 + 32 + 64 = 0x68.
    uint8_t message[3 + 13] = {module,
                               ownAddress,
                               13,
                               kMemoryRequestCommand,
                               uint8_t(count + 16 * direction + 64 * memoryType),
                               uint8_t(address >> 16),
                               uint8_t(address >> 8),
                               uint8_t(address)};
    if (direction == kDirectionWrite)
        std::memcpy(message + 8, writeData, count);
    tMessage reply = {};
    const int32_t result = Request(message, reply, ownAddress, module, kMemoryReply, kRequestTimeout);
    if (result != kNoError)
        return result;
    // The reply repeats the direction in bits 4-5 of its control byte; 0x68 >> 4 is 6, and 6 & 3
    // is 2, a read.
    if (((reply[4] >> 4) & 3) != direction)
        return kMemoryRequestFailed;
    if (direction == kDirectionRead)
        std::memcpy(readBuffer, reply + 5, count);
    return kNoError;
}

int32_t CQPKLib::ModuleQuery(uint8_t ownAddress, uint8_t (&info)[kModuleInfoLength])
{
    const uint8_t message[] = {kMainModule, ownAddress, 1, kModuleQueryCommand};
    tMessage reply = {};
    const int32_t result = Request(message, reply, ownAddress, kMainModule, kModuleQueryReply, kRequestTimeout);
    if (result != kNoError)
        return result;
    std::memcpy(info, reply + 4, kModuleInfoLength);
    return kNoError;
}

int32_t CQPKLib::SendReset(uint8_t module)
{
    // The sender is kResetSource, not the host's own address, and the payload is the command
    // alone.
    const uint8_t message[] = {module, kResetSource, 1, kResetCommand};
    return SendMessage(message);
}

// ---- texts, questions and alerts ----

std::string CQPKLib::GetErrorText(int32_t number)
{
    // The number indexes the built-in table below, so both ends of its range are checked first.
    if (number < 0 || number >= kErrorCount)
        return "Illegal error number";
    std::string text;
    GetCatalogueString(kErrorGroup, number, text);
    return text.empty() ? std::string(kBuiltInErrorTexts[number]) : text;
}

bool CQPKLib::AskOperator(int32_t action, const std::string& text)
{
    Log("Comparison false. Checking Action: %d", action);
    // Without a message factory nobody can be asked, and that counts as a no. The short circuit
    // also keeps the text from being fetched then.
    const auto ask = [&](int32_t suffix) {
        return gMessageFactory != nullptr && gMessageFactory->ConfirmText(text + InfoText(suffix));
    };
    switch (action) {
    case kActionCancel:
        Log("Action CANCEL. Just return false");
        ShowMessage(kInfoGroup, 14);
        return false;
    case kActionAsk: {
        Log("Action ASK. Ask the operator");
        const bool yes = ask(15);
        Log(yes ? "Operator answered YES. Return true." : "Operator answered NO. Return false.");
        return yes;
    }
    case kActionRetry: {
        Log("Action RETRY. Ask the operator");
        const bool retry = ask(47);
        Log(retry ? "Operator answered RETRY. Return TRUE." : "Operator answered CANCEL. Return FALSE.");
        return retry;
    }
    case kActionNone:
        return false;
    // An action outside the known ones fails the test like a cancel, but names itself in the log
    // and the alert.
    default:
        Log("Unknown action: %d", action);
        ShowAlert(InfoText(3) + " (1001)", false);
        return false;
    }
}

void CQPKLib::ShowMessage(const char* group, int32_t index)
{
    if (!fShowAlerts || !gMessageFactory)
        return;
    gMessageFactory->ShowAlertText(gMessageFactory->GetString(group, index));
}

void CQPKLib::ShowAlert(const std::string& text, bool force)
{
    if ((fShowAlerts || force) && gMessageFactory)
        gMessageFactory->ShowAlertText(text);
}

// A result longer than 1023 characters is cut there and still returned, since vsnprintf then
// answers the full length; only a formatting error gives the empty string.
std::string CQPKLib::FormatString(const char* format, ...)
{
    char buffer[kFormatBufferLength];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return written < 0 ? std::string() : std::string(buffer);
}

void CQPKLib::Log(const char* format, ...)
{
    if (!fLog)
        return;
    // The line lives in this stack buffer, so the log procedure must copy it if it keeps it beyond
    // the call.
    char buffer[kFormatBufferLength];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (written >= 0)
        fLog(buffer);
}

void CQPKLib::Delay(uint32_t milliseconds)
{
    DelayMilliseconds(milliseconds);
}

// The product is formed in 64 bits because it outgrows 32 quickly: 0x80000000 times 2 already
// needs 33. The caller owns the state, so a sequence can be repeated from the same start value. A
// state of 0 stays 0 for good.
uint32_t CQPKLib::NextRandom(uint32_t& state)
{
    state = static_cast<uint32_t>((static_cast<uint64_t>(state) * kQPKRandomMultiplier) % kQPKRandomModulus);
    return state;
}
