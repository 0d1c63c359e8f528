/*
 * Writes one file of a QPK package into a module's flash or EEPROM, or runs it as a list of test
 * commands. Download picks the path: when SupportsBulkDownload says so, the whole file goes out as
 * one block built by BuildBulkBlock and its status is then polled; otherwise the file's blocks are
 * sent in small pieces, each waiting for its answer. The flash message path has a fixed order of
 * unlock, data and commit. Transfer failures are logged where they are met, and the callers get
 * only true or false.
 */
#include "UQPKDownload.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UPlaceholderConstants.h"
#include "UProgress.h"
#include "UQPKLib.h"
#include "UQPKPackage.h"

#include <algorithm>
#include <cstring>

using namespace QPKDownload;

namespace {

// Stores the value low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// Writing single bytes also means `at` needs no alignment.
void Put32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

// What a bulk status means to one kind of download.
enum class eBulk { kWorking, kWorkingWithProgress, kFinished, kFailed, kUnexpected };
// The text is set for kFailed alone, so only that case may print it; the alert number is used for
// both kFailed and kUnexpected.
struct sBulkStatus {
    eBulk fKind;
    const char* fText;   // of a failure
    int32_t fAlert;      // of a failure; -1: none
};

// One status code with its meaning for each memory, since a code that fits one may make no sense
// for the other: 33 is a write error with alert 53 for flash, but unexpected with alert 56 for
// EEPROM.
struct sBulkRow {
    uint8_t fStatus;
    sBulkStatus fFlash;
    sBulkStatus fEeprom;
};

constexpr sBulkStatus kUnexpected = {eBulk::kUnexpected, nullptr, 56};
constexpr sBulkRow kBulkRows[] = {
    {kBulkStarting, {eBulk::kWorking, nullptr, -1}, {eBulk::kWorking, nullptr, -1}},
    {kBulkPreparing, {eBulk::kWorking, nullptr, -1}, kUnexpected},
    {kBulkWritingFlash, {eBulk::kWorkingWithProgress, nullptr, -1}, kUnexpected},
    {kBulkWritingEeprom, kUnexpected, {eBulk::kWorkingWithProgress, nullptr, -1}},
    {kBulkFinished, {eBulk::kFinished, nullptr, -1}, {eBulk::kFinished, nullptr, -1}},
    {16,
     {eBulk::kFailed, "Invalid checksum on bulk download data.", 50},
     {eBulk::kFailed, "Invalid checksum on bulk download data.", 50}},
    {17,
     {eBulk::kFailed, "Invalid header on bulk download data.", 51},
     {eBulk::kFailed, "Invalid header on bulk download data.", 51}},
    {32, {eBulk::kFailed, "Timeout when erasing flash during bulk download.", -1}, kUnexpected},
    {33, {eBulk::kFailed, "Error when writing flash during bulk download.", 53}, kUnexpected},
    {34, {eBulk::kFailed, "Error when finalizing flash during bulk download.", 54}, kUnexpected},
    {35, {eBulk::kFailed, "Timeout when writing flash during bulk download.", 55}, kUnexpected},
    {48, kUnexpected, {eBulk::kFailed, "Error when writing EEPROM during bulk download.", 58}},
    {49, kUnexpected, {eBulk::kFailed, "Timeout when writing EEPROM during bulk download.", 59}},
};

// A code without a row counts as unexpected, so a status unknown to the table ends the download
// instead of being polled further.
sBulkStatus BulkStatusOf(uint8_t status, bool eeprom)
{
    for (const sBulkRow& row : kBulkRows)
        if (row.fStatus == status)
            return eeprom ? row.fEeprom : row.fFlash;
    return kUnexpected;
}

}   // namespace

// Lays the file out as a header followed by the blocks of its chain, each with start address,
// length, offset of the next block and data. On failure `block` is left empty.
bool QPKDownload::BuildBulkBlock(const CQPKPackage& package, uint32_t fileIndex, uint8_t memory,
                                 std::vector<uint8_t>& block)
{
    block.clear();
    if (fileIndex >= package.Files().size())
        return false;
    const sQPKFile& file = package.Files()[fileIndex];
    const std::vector<const sQPKBlock*> chain = package.Chain(fileIndex);
    uint64_t held = 0;
    for (const sQPKBlock* b : chain)
        held += b->fLength;
    // The lengths in the chain must add up to the size in the file's entry: blocks of 100 and 28
    // bytes need a total of 128. The sum is kept in 64 bits so that it does not wrap to a matching
    // value as a 32-bit one could.
    if (held != file.fTotalSize)
        return false;
    // Each block takes its header, its data and at most 3 bytes up to the next 4-byte boundary.
    const uint64_t needed = kBulkHeaderSize + 16 * uint64_t(chain.size()) + held;
    // Rounds the size up to whole granules and fills with zeros, so the alignment gaps and the
    // tail go out as zeros.
    block.assign(size_t((needed + kBulkGranule - 1) / kBulkGranule * kBulkGranule), 0);
    uint8_t* const out = block.data();
    std::memcpy(out, kBulkText, sizeof kBulkText);
    // The first size counts block headers and data, the second the data alone; neither includes
    // the alignment gaps.
    Put32(out + 32, uint32_t(held + kBlockHeaderSize * chain.size()));
    Put32(out + 36, uint32_t(held));
    out[40] = memory;
    out[41] = file.fModule;
    Put32(out + 44, kBulkHeaderSize);
    const uint8_t* const bytes = package.Bytes().data();
    uint32_t at = kBulkHeaderSize;
    for (size_t n = 0; n < chain.size(); ++n) {
        const sQPKBlock& b = *chain[n];
        // Offsets count from the start of the buffer, and each next one is rounded up to a
        // multiple of 4: an end at 77 gives 80, an end at 80 stays 80. The last block gets 0 as
        // its link instead, as no block follows.
        const uint32_t next = (at + kBlockHeaderSize + b.fLength + 3) & ~3u;
        Put32(out + at, b.fStart);
        Put32(out + at + 4, b.fLength);
        Put32(out + at + 8, n + 1 < chain.size() ? next : 0);
        std::memcpy(out + at + kBlockHeaderSize, bytes + b.fData, b.fLength);
        at = next;
    }
    return true;
}

// ---- flash programming messages ----

int32_t CQPKLib::StartFlashProgramming(uint8_t module, uint8_t ownAddress)
{
    // Target, sender and payload length lead the message, and the payload is the four unlock
    // bytes. The reply is awaited with the two addresses swapped, and its content is not looked
    // at.
    const uint8_t message[] = {module, ownAddress, 4, kQPKFlashUnlock[0], kQPKFlashUnlock[1], kQPKFlashUnlock[2],
                               kQPKFlashUnlock[3]};
    int32_t result = SendMessage(message);
    if (result != kNoError)
        return result;
    tMessage reply = {};
    return WaitForReply(reply, kUnlockWaitMs, ownAddress, module, 0, kIgnoreCommand);
}

// Sends one piece of 1 to kFlashPiece bytes and waits for its answer. A failed wait causes one
// more send of the same message; a failed send returns at once.
int32_t CQPKLib::FlashWrite(uint8_t module, uint8_t ownAddress, uint8_t count, uint32_t address, const uint8_t* data)
{
    if (count < 1 || count > kFlashPiece || !data)
        return kInvalidParameter;
    // The length byte covers the 4 address bytes as well as the data, so 1 data byte gives 5. The
    // address goes low byte first.
    uint8_t message[3 + 4 + kFlashPiece] = {module,          ownAddress,           uint8_t(count + 4),
                                            uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
                                            uint8_t(address >> 24)};
    std::memcpy(message + 7, data, count);
    tMessage reply = {};
    int32_t result = kNoError;
    for (int32_t attempt = 0; attempt < 2; ++attempt) {
        result = SendMessage(message);
        if (result != kNoError)
            return result;
        result = WaitForReply(reply, kRequestTimeout, ownAddress, module, 0, kIgnoreCommand);
        if (result == kNoError)
            break;
    }
    if (result != kNoError)
        return result;
    // The fourth reply byte is the result, with 0 for success. The commit acknowledge value passes
    // only for a write to the commit address.
    if (reply[3] == 0 || (reply[3] == kQPKFlashCommitAcknowledge && address == kQPKFlashCommitAddress))
        return kNoError;
    return kFlashWriteFailed;
}

// ---- downloads ----

bool CQPKLib::FlashDownload(const CQPKPackage& package, uint32_t fileIndex)
{
    return Download(package, fileIndex, false);
}

bool CQPKLib::EepromDownload(const CQPKPackage& package, uint32_t fileIndex)
{
    return Download(package, fileIndex, true);
}

// `start` must be an earlier GetMilliseconds value; a difference of 2500 is logged as 2.50 s.
void CQPKLib::LogDownloadTime(uint32_t start)
{
    Log("Download time = %.2f s.", double(GetMilliseconds() - start) / 1000.0);
}

// Shared by both memories: takes the start time that the log and the bulk timeout use, sets up the
// progress display and hands over to one transport.
bool CQPKLib::Download(const CQPKPackage& package, uint32_t fileIndex, bool eeprom)
{
    if (!fCamera || fileIndex >= package.Files().size())
        return false;
    const sQPKFile& file = package.Files()[fileIndex];
    const char* description = package.Text(file.fDescription);
    Log(eeprom ? "EepromDownload: %s" : "FlashDownload: %s", description);
    const uint32_t start = GetMilliseconds();
    const bool bulk = SupportsBulkDownload();
    if (fProgress) {
        const std::string text = *description != 0 ? std::string(description) + "..."
                                 : eeprom           ? "Performing EEprom Download..."
                                                    : "Performing Flash Download please wait...";
        // The range must match what the chosen path reports later: the bulk path passes on the
        // polled progress and sets 100 at the end, while the message paths report the bytes
        // written so far.
        fProgress->Start(bulk ? 100 : int32_t(file.fTotalSize), text.c_str(), false, false);
        fProgress->SetValue(0);
        if (CCameraHW* hw = fCamera->GetHW())
            hw->SetProgress(fProgress, 0);
    }
    if (bulk)
        return BulkTransport(package, fileIndex, eeprom, start);
    return eeprom ? EepromMessages(package, fileIndex, start) : FlashMessages(package, fileIndex, start);
}

bool CQPKLib::BulkTransport(const CQPKPackage& package, uint32_t fileIndex, bool eeprom, uint32_t start)
{
    {
        // The inner scope frees the block before the polling starts, as the loop no longer needs
        // it.
        std::vector<uint8_t> block;
        if (!BuildBulkBlock(package, fileIndex, eeprom ? kMemoryEeprom : kMemoryFlash, block)) {
            Log("Error %d when starting bulk download.", kInvalidParameter);
            Log("The blocks of file %u do not hold the %u bytes its entry gives.", fileIndex,
                package.Files()[fileIndex].fTotalSize);
            ShowMessage(kInfoGroup, 48);
            return false;
        }
        const int32_t result = BulkDownload(block.data(), uint32_t(block.size()));
        if (result != kNoError) {
            Log("Error %d when starting bulk download.", result);
            ShowMessage(kInfoGroup, 48);
            return false;
        }
    }
    // Polls until a status ends the download, a status request fails or the time is up. The limit
    // is measured from `start`, taken in Download, so building and sending the block use up part
    // of it.
    for (;;) {
        uint8_t status = 0;
        uint8_t progress = 0;
        const int32_t result = GetBulkStatus(status, progress);
        if (result != kNoError) {
            Log(eeprom ? "Error %d when downloading EEPROM data." : "Error %d when downloading flash data.", result);
            ShowMessage(kInfoGroup, eeprom ? 57 : 49);
            return false;
        }
        const sBulkStatus meaning = BulkStatusOf(status, eeprom);
        switch (meaning.fKind) {
        case eBulk::kWorkingWithProgress:
            if (fProgress)
                fProgress->SetValue(progress);
            [[fallthrough]];
        case eBulk::kWorking:
        case eBulk::kFinished:
            break;
        case eBulk::kFailed:
            Log("%s", meaning.fText);
            // Flash status 32 has -1 here: it is logged, but no message is shown.
            if (meaning.fAlert >= 0)
                ShowMessage(kInfoGroup, meaning.fAlert);
            return false;
        case eBulk::kUnexpected:
            Log(eeprom ? "Unexpected status received during bulk download. Status=%d, Progress=%d."
                       : "Unexpected status received during bulk download. Status=%d, Progres=%d.",
                status, progress);
            ShowMessage(kInfoGroup, meaning.fAlert);
            return false;
        }
        // The wait comes before the finished test, so a finished download also gets one more
        // kBulkPollMs before success is reported. That test in turn precedes the timeout, so a
        // finished status read close to the limit still counts as success.
        Delay(kBulkPollMs);
        if (meaning.fKind == eBulk::kFinished) {
            if (fProgress)
                fProgress->SetValue(100);
            LogDownloadTime(start);
            return true;
        }
        // A back that has not finished in time has not programmed the body: a failure, never
        // a success.
        if (GetMilliseconds() - start >= kBulkTimeoutMs) {
            Log(eeprom ? "Error %d when downloading EEPROM data." : "Error %d when downloading flash data.",
                kReplyTimeout);
            ShowMessage(kInfoGroup, eeprom ? 57 : 49);
            return false;
        }
    }
}

bool CQPKLib::FlashMessages(const CQPKPackage& package, uint32_t fileIndex, uint32_t start)
{
    const sQPKFile& file = package.Files()[fileIndex];
    const uint8_t own = GetOwnAddress();
    // The boot loader's answer shows in the writes that follow.
    StartFlashProgramming(file.fModule, own);
    const uint8_t* const bytes = package.Bytes().data();
    uint32_t written = 0;
    uint32_t number = 0;
    for (const sQPKBlock* b : package.Chain(fileIndex)) {
        Log("Flash block %d: Start=%06x, Stop=%06x, Size=%06x, Next=%06x", int(number++), b->fStart,
            b->fStart + b->fLength - 1, b->fLength, b->fNextRecord);
        for (uint32_t offset = 0; offset < b->fLength; offset += kFlashPiece) {
            // The last piece takes what is left: a block of kFlashPiece + 1 bytes goes out as one
            // full piece and one of a single byte. The count stays within FlashWrite's range, as
            // the loop does not run for an empty block.
            const uint32_t count = std::min(kFlashPiece, b->fLength - offset);
            const int32_t result =
                FlashWrite(file.fModule, own, uint8_t(count), b->fStart + offset, bytes + b->fData + offset);
            if (result != kNoError) {
                Log("Error %d when downloading flash data.", result);
                ShowMessage(kInfoGroup, 18);
                return false;
            }
            written += count;
            if (fProgress)
                fProgress->SetValue(int32_t(written));
        }
    }
    // The commit comes last: a failed piece returns above, so a partly written file is not
    // committed. This is the write for which FlashWrite also accepts the commit acknowledge value.
    const int32_t result = FlashWrite(file.fModule, own, sizeof kQPKFlashCommitValue, kQPKFlashCommitAddress,
                                      kQPKFlashCommitValue);
    if (result != kNoError) {
        Log("Error %d when finalising the download to the flash memory.", result);
        ShowMessage(kInfoGroup, 19);
        return false;
    }
    LogDownloadTime(start);
    return true;
}

// Writes through MemoryRequest piece by piece, with no unlock before and no commit after, unlike
// the flash path.
bool CQPKLib::EepromMessages(const CQPKPackage& package, uint32_t fileIndex, uint32_t start)
{
    const sQPKFile& file = package.Files()[fileIndex];
    const uint8_t own = GetOwnAddress();
    const uint8_t* const bytes = package.Bytes().data();
    uint32_t written = 0;
    for (const sQPKBlock* b : package.Chain(fileIndex)) {
        for (uint32_t offset = 0; offset < b->fLength; offset += kEepromPiece) {
            const uint32_t count = std::min(kEepromPiece, b->fLength - offset);
            // The 64-bit sum cannot wrap round to a small address that would pass the test below.
            // The test looks at the piece's last byte: one of 4 bytes may start no higher than
            // kMaxEepromAddress - 3.
            const uint64_t address = uint64_t(b->fStart) + offset;
            // The request carries 24 bits of address: a larger one would write elsewhere.
            const int32_t result =
                address + count - 1 > kMaxEepromAddress
                    ? kInvalidParameter
                    : MemoryRequest(file.fModule, own, kMemoryType, kDirectionWrite, uint8_t(count),
                                    uint32_t(address), nullptr, bytes + b->fData + offset);
            if (result != kNoError) {
                Log("Error %d when downloading Eeprom data.", result);
                ShowMessage(kInfoGroup, 23);
                return false;
            }
            written += count;
            if (fProgress)
                fProgress->SetValue(int32_t(written));
        }
    }
    LogDownloadTime(start);
    return true;
}

// Treats each block as one command: the low byte of its start address and its three data bytes
// become the arguments, so a start of 0x0105 passes 5. The first failure stops the run, and a file
// without blocks succeeds.
bool CQPKLib::TestCmd(const CQPKPackage& package, uint32_t fileIndex)
{
    if (fileIndex >= package.Files().size())
        return false;
    const sQPKFile& file = package.Files()[fileIndex];
    Log("TestCmd: %s", package.Text(file.fDescription));
    const uint8_t* const bytes = package.Bytes().data();
    const uint8_t own = GetOwnAddress();
    for (const sQPKBlock* b : package.Chain(fileIndex)) {
        // Must come before the request, which reads data[0] to data[2].
        if (b->fLength != 3) {
            Log("Error in TestCmd. Size=%d, shall be 3.", int(b->fLength));
            ShowMessage(kInfoGroup, 24);
            return false;
        }
        const uint8_t* data = bytes + b->fData;
        // The request needs places for three answer bytes, but they are not examined; its result
        // code alone decides.
        uint8_t r1 = 0, r2 = 0, r3 = 0;
        const int32_t result = ModTestRequest(file.fModule, own, uint8_t(b->fStart), data[0], data[1], data[2], r1,
                                              r2, r3, kRequestTimeout);
        if (result != kNoError) {
            Log("Error %d when send ModTestRequest.", result);
            ShowMessage(kInfoGroup, 25);
            return false;
        }
    }
    return true;
}
