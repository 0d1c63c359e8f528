/*
 * Answers two vendor commands that read and write small blocks by address, and lets a test set the
 * contents and inspect what the host did. Read serves blocks from fContents, or from the register
 * file at address 51, behind two status bytes. Write records each accepted block and files it
 * where a later read finds it, often under another address. Register must be called before the
 * commands are answered; the constructor only fills the contents. A separate function works out
 * the marker words of a readout line.
 */
#include "USimLoopChannel.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kOpLoopRead = 0xE8;
constexpr uint8_t kOpLoopWrite = 0xE9;
constexpr uint8_t kReady = 255;
constexpr uint8_t kNotReady = 0;
constexpr uint32_t kMaxBlock = 1024;
// A start is one byte and a block at most 1024, so the furthest access ends at 255 + 1024 = 1279,
// inside the 1280 bytes. Read and Write rely on this and do not check the range.
constexpr size_t kRegisterFile = 256 + kMaxBlock;

// Every address the driver reads, with the size of its contents.
const std::pair<int32_t, uint32_t> kReadAddresses[] = {
    {0, 10},  {2, 7},   {11, 8},  {20, 28}, {21, 32}, {22, 24}, {24, 6},   {26, 4},  {27, 4},
    {28, 4},  {29, 4},  {30, 64}, {31, 64}, {36, 4},  {37, 4},  {38, 4},   {40, 4},  {41, 4},
    {44, 1},  {45, 1},  {46, 1},  {47, 1},  {48, 1},  {49, 4},  {60, 4},   {100, 1}, {102, 1},
    {104, 1}, {114, 4}, {174, 4}, {178, 8}, {179, 8}, {218, 1},
};

void Put32(uint8_t* p, int32_t value)
{
    for (int32_t i = 0; i < 4; ++i)
        p[i] = uint8_t(uint32_t(value) >> (8 * i));
}

}  // namespace

CSimLoopChannel::CSimLoopChannel(CSimBack& back) : fBack(back), fMutex(back.Mutex()), fRegisters(kRegisterFile, 0)
{
    // These addresses answer with zeros until something is set; an address without contents gets
    // status 4 from Read.
    for (const auto& [address, size] : kReadAddresses)
        fContents[address].assign(size, 0);
}

void CSimLoopChannel::Register()
{
    fBack.RegisterCommand(kOpLoopRead, [this](CSimBack&, const sSimRequest& request) { return Read(request); });
    fBack.RegisterCommand(kOpLoopWrite, [this](CSimBack&, const sSimRequest& request) { return Write(request); });
}

void CSimLoopChannel::Set(int32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // Replaces the whole block, its size included, and adds the address if it had no contents.
    fContents[address] = bytes;
}

std::vector<uint8_t> CSimLoopChannel::Get(int32_t address) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto found = fContents.find(address);
    return found == fContents.end() ? std::vector<uint8_t>() : found->second;
}

void CSimLoopChannel::Set32(int32_t address, int32_t value)
{
    Set32s(address, {value});
}

void CSimLoopChannel::Set16s(int32_t address, const std::vector<int16_t>& values)
{
    std::vector<uint8_t> bytes;
    for (int16_t v : values) {
        // Low byte first, so -2 becomes FE FF.
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(uint16_t(v) >> 8));
    }
    Set(address, bytes);
}

void CSimLoopChannel::Set32s(int32_t address, const std::vector<int32_t>& values)
{
    std::vector<uint8_t> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i)
        Put32(bytes.data() + 4 * i, values[i]);
    Set(address, bytes);
}

void CSimLoopChannel::SetClock(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                               uint8_t second)
{
    // The year is a single byte counted from 2000, so 2024 is stored as 24. The fourth of the
    // seven bytes stays 0.
    Set(2, {uint8_t(year - 2000), month, day, 0, hour, minute, second});
}

void CSimLoopChannel::SetIsoList(const std::vector<int32_t>& values)
{
    // The count goes ahead of the values: a list of 100 and 200 is stored as 2, 100, 200, twelve
    // bytes in all.
    std::vector<int32_t> words{int32_t(values.size())};
    words.insert(words.end(), values.begin(), values.end());
    Set32s(174, words);
}

void CSimLoopChannel::SetIsoCount(int32_t count)
{
    // Leaves the count alone at the address and drops the values of an earlier list.
    Set32(174, count);
}

std::vector<uint8_t> CSimLoopChannel::Registers() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fRegisters;
}

uint32_t CSimLoopChannel::AccessoryFlags() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fAccessoryFlags;
}

std::vector<CSimLoopChannel::sWrite> CSimLoopChannel::Writes() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fWrites;
}

int32_t CSimLoopChannel::Reads(int32_t address) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto found = fReads.find(address);
    return found == fReads.end() ? 0 : found->second;
}

void CSimLoopChannel::ClearRecord()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fWrites.clear();
    fReads.clear();
}

void CSimLoopChannel::SetReplyStatus(uint8_t status, int32_t count)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fReplyStatus = status;
    // A positive count covers that many reads, 0 turns the status off and a negative count keeps
    // it until the next call.
    fReplyStatusCount = count;
}

sSimReply CSimLoopChannel::Read(const sSimRequest& request)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (request.fCdbLength < 10)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const int32_t address = request.fCdb[2] << 8 | request.fCdb[3];
    // The length includes the two status bytes, so 12 asks for 10 bytes of contents.
    const uint32_t length = uint32_t(request.fCdb[7] << 8 | request.fCdb[8]);
    if (length < 2 || length > kMaxBlock + 2 || request.fLength < length)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const uint32_t n = length - 2;
    // Counted before the faults and the set status, so busy replies and unknown addresses show up
    // in Reads as well.
    ++fReads[address];
    uint8_t* out = request.fData;
    // Zeroed first because the replies below return early, and because contents shorter than the
    // request leave the rest of the buffer unwritten.
    std::memset(out, 0, length);
    // A busy back, and one whose data never become ready.
    if (fBack.Faults().FireKind(eSimFaultKind::kLoopBusy)) {
        out[0] = 1;
        return sSimReply::Good(length);
    }
    if (fBack.Faults().FireKind(eSimFaultKind::kLoopNeverReady)) {
        out[1] = kNotReady;
        return sSimReply::Good(length);
    }
    if (fReplyStatusCount != 0) {
        out[0] = fReplyStatus;
        if (fReplyStatusCount > 0)
            --fReplyStatusCount;
        return sSimReply::Good(length);
    }
    if (address == 51) {
        const size_t from = request.fCdb[4];
        std::copy_n(fRegisters.begin() + ptrdiff_t(from), n, out + 2);
    } else {
        const auto found = fContents.find(address);
        if (found == fContents.end()) {
            // An unknown address is reported in the first status byte; the command itself still
            // succeeds.
            out[0] = 4;
            return sSimReply::Good(length);
        }
        std::copy_n(found->second.begin(), std::min<size_t>(n, found->second.size()), out + 2);
    }
    out[1] = kReady;
    return sSimReply::Good(length);
}

sSimReply CSimLoopChannel::Write(const sSimRequest& request)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (request.fCdbLength < 10)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const int32_t address = request.fCdb[2] << 8 | request.fCdb[3];
    const uint32_t length = uint32_t(request.fCdb[7] << 8 | request.fCdb[8]);
    if (length < 2 || length > kMaxBlock + 2 || request.fLength < length)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const uint8_t p1 = request.fCdb[4];
    const uint8_t* data = request.fData + 2;
    const std::vector<uint8_t> block(data, data + (length - 2));
    // Recorded before the address is looked at, so writes that have no effect below appear in
    // Writes too; requests refused above do not.
    fWrites.push_back(sWrite{address, p1, request.fCdb[5], block});
    switch (address) {
    case 1: {
        // Written at 1 and read back at 0, at a fixed size of 10: a longer text is cut and a
        // shorter one filled with zeros.
        std::vector<uint8_t>& text = fContents[0];
        text.assign(10, 0);
        std::copy_n(block.begin(), std::min<size_t>(10, block.size()), text.begin());
        break;
    }
    // The same contents that SetClock sets, here taken as the host sent them.
    case 19: fContents[2] = block; break;
    // The counterpart of reading address 51, with the same one-byte start.
    case 52: std::copy(block.begin(), block.end(), fRegisters.begin() + p1); break;
    case 99:
    case 101:
    case 103: fContents[address + 1] = block; break;
    case 111:
    case 112:
    case 113: {
        // Addresses 111 to 113 stand for bits 0 to 2: a nonzero parameter at 112 sets the flag of
        // value 2, and zero clears it.
        const uint32_t bit = 1u << (address - 111);
        fAccessoryFlags = p1 != 0 ? fAccessoryFlags | bit : fAccessoryFlags & ~bit;
        break;
    }
    case 175:
    case 176:
    // 175 and 176 are readable both at their own address and at 178 and 179, while 177 is kept
    // only at its own.
    case 177: fContents[address] = block; if (address != 177) fContents[address + 3] = block; break;
    // The value is taken from the command's parameter byte, not from the block.
    case 219: fContents[218] = {p1}; break;
    default: break;
    }
    return sSimReply::Good(length);
}

int32_t SimReadoutMarkerWords(uint32_t selectedOutput, int32_t line, uint16_t (&words)[4])
{
    // The low two bits hold the code and the eleven above them the counter, which wraps at 2048.
    // Counter 5 with code 1 gives 21.
    auto word = [](uint32_t counter, uint32_t code) { return uint16_t((counter & 0x7FF) << 2 | (code & 3)); };
    std::fill(std::begin(words), std::end(words), uint16_t(0));
    const uint32_t half = uint32_t((line >> 1) + 1);
    switch (selectedOutput) {
    case 16:
        words[0] = word(uint32_t(line + 1), 1);
        words[1] = word(uint32_t(line + 1), 2);
        return 2;
    case 32:
        words[0] = word(half, line % 2 != 0 ? 1 : 0);
        words[1] = word(half, line % 2 != 0 ? 2 : 3);
        return 2;
    case 64:
        if (line % 2 != 0)
            return 0;
        {
            const uint32_t codes[4] = {3, 2, 0, 1};
            for (int32_t i = 0; i < 4; ++i)
                words[i] = word(half, codes[i]);
        }
        return 4;
    default: return 0;
    }
}
