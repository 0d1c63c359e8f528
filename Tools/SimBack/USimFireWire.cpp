/*
 * Simulates programming a back's flash over FireWire and booting what was written. A caller enters
 * through the bus, which checks node and generation and hands the quadlet to the node; the node
 * accepts it only in its boot state and turns flash port writes into cycles of the flash. A bus
 * reset raises the generation, then lets the node check the flashed image and, if it is sound,
 * leave the boot state and start the image. Quadlet accesses to the node lock the back's recursive
 * mutex, while the bus's own counters have no lock.
 */
#include "USimFireWire.h"

#include "UClock.h"
#include "UPlaceholderConstants.h"
#include "USimBack.h"
#include "USimFirmware.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

constexpr uint8_t kOpBootState = 0xF1;
constexpr uint64_t kRegisterSpace = uint64_t(0xFFFF) << 32;
constexpr char kBootImageMark[8] = {'Q', 'B', 'O', 'O', 'T', 'I', 'M', 'G'};

// The flash port's steps, by the top four bits of the written quadlet.
constexpr uint32_t kPortSetAddress = 0x6;
constexpr uint32_t kPortDataFirst = 0x3;
constexpr uint32_t kPortDataSecond = 0x2;
constexpr uint32_t kPortEnd = 0x8;

uint32_t ByteSum(const uint8_t* bytes, size_t count)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return sum;
}

// The image as the flash holds it, back in bytes: each word had its key XORed in and its two
// bytes swapped before it was written.
std::vector<uint8_t> FlashedBytes(const std::vector<uint16_t>& words)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(words.size() * 2);
    for (uint16_t stored : words) {
        // Undone in the reverse order of writing: first the swap, then the key. A stored 0x3412
        // becomes 0x1234 before the XOR.
        const uint16_t keyed = uint16_t((stored << 8) | (stored >> 8));
        const uint16_t word = keyed ^ kFirmwareUploadWordKey;
        bytes.push_back(uint8_t(word));
        bytes.push_back(uint8_t(word >> 8));
    }
    return bytes;
}

}  // namespace

// ---- The flash ------------------------------------------------------------------------------

CSimJedecFlash::CSimJedecFlash(size_t words, uint16_t fill) : fWords(words, fill) {}

void CSimJedecFlash::Cycle(uint32_t address, uint16_t data, int64_t now)
{
    // Checked before anything else, so a cycle during an erase is counted but neither changes a
    // word nor moves the sequence on.
    if (IsBusy(now)) {
        ++fIgnoredCycles;
        return;
    }
    // Has to come before the command decoding, since the word to program may look like an unlock
    // or a command.
    if (fState == eState::kProgram) {
        // The address counts bytes and the array words. Programming only clears bits: 0x00FF over
        // 0x1234 leaves 0x0034, and a cleared bit comes back to 1 only by an erase. A cycle past
        // the end changes no word but still ends the programming.
        if (address / 2 < fWords.size())
            fWords[address / 2] &= data;
        fState = eState::kRead;
        return;
    }
    // Commands look at the low byte only, as x16 parts do.
    const uint8_t command = uint8_t(data);
    const bool first = address == 0xAAAA && command == 0xAA;
    const bool second = address == 0x5554 && command == 0x55;
    const bool third = address == 0xAAAA;
    switch (fState) {
    // A cycle out of sequence drops back to reading, even a first unlock that comes where the
    // second was due.
    case eState::kRead: fState = first ? eState::kUnlocked1 : eState::kRead; break;
    case eState::kUnlocked1: fState = second ? eState::kUnlocked2 : eState::kRead; break;
    case eState::kUnlocked2:
        fState = third && command == 0xA0   ? eState::kProgram
                 : third && command == 0x80 ? eState::kEraseSetUp
                                            : eState::kRead;
        break;
    case eState::kEraseSetUp: fState = first ? eState::kEraseUnlocked1 : eState::kRead; break;
    case eState::kEraseUnlocked1: fState = second ? eState::kEraseUnlocked2 : eState::kRead; break;
    case eState::kEraseUnlocked2:
        if (third && command == 0x10) {
            // The words are erased at once; only the busy time passes on the clock. An erase of
            // 100 ms begun at 1000 ignores cycles up to 1099 and takes the one at 1100.
            std::fill(fWords.begin(), fWords.end(), uint16_t(0xFFFF));
            fBusyUntil = now + fEraseMs;
            ++fErases;
        }
        fState = eState::kRead;
        break;
    case eState::kProgram: break;
    }
}

// ---- Boot images ------------------------------------------------------------------------------

std::vector<uint8_t> SimBootImage(const sSimBootImage& image)
{
    std::vector<uint8_t> bytes(kSimBootImageBytes);
    std::memcpy(bytes.data(), kBootImageMark, sizeof(kBootImageMark));
    for (int i = 0; i < 4; ++i)
        bytes[8 + i] = uint8_t(image.fFirmwareNumber >> (8 * i));
    bytes[12] = uint8_t(image.fFirmwareRevision);
    bytes[13] = uint8_t(image.fFirmwareRevision >> 8);
    uint32_t state = image.fFirmwareNumber * 65599u + image.fFirmwareRevision;
    // Stops short of the last four bytes, which are kept for the sum.
    for (size_t i = 14; i + 4 < bytes.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = uint8_t(state >> 24);
    }
    const uint32_t sum = ByteSum(bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i)
        bytes[bytes.size() - 4 + size_t(i)] = uint8_t(sum >> (8 * i));
    return bytes;
}

bool SimReadBootImage(const std::vector<uint8_t>& bytes, sSimBootImage& image)
{
    if (bytes.size() < kSimBootImageBytes ||
        std::memcmp(bytes.data(), kBootImageMark, sizeof(kBootImageMark)) != 0)
        return false;
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= uint32_t(bytes[kSimBootImageBytes - 4 + size_t(i)]) << (8 * i);
    // Checked before the image record is filled, so the caller's record is unchanged on false.
    if (stored != ByteSum(bytes.data(), kSimBootImageBytes - 4))
        return false;
    image.fFirmwareNumber = uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 |
                            uint32_t(bytes[11]) << 24;
    image.fFirmwareRevision = uint16_t(bytes[12] | bytes[13] << 8);
    return true;
}

// ---- The back's node ---------------------------------------------------------------------------

CSimFireWireNode::CSimFireWireNode(CSimBack& back) : fBack(back) {}

void CSimFireWireNode::Register()
{
    fBack.RegisterCommand(kOpBootState, [this](CSimBack&, const sSimRequest&) {
        if (!fIgnoresBootCommand)
            SetBootState(true);
        return sSimReply::Good(0);
    });
}

bool CSimFireWireNode::InBootState() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fBootState;
}

void CSimFireWireNode::SetBootState(bool boot)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Only a real entry clears the mark; setting the boot state again while in it keeps an end
    // already received.
    if (boot && !fBootState)
        fEnded = false;
    fBootState = boot;
}

void CSimFireWireNode::SetIgnoresBootCommand(bool ignores)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fIgnoresBootCommand = ignores;
}

bool CSimFireWireNode::ProgrammingEnded() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fEnded;
}

int32_t CSimFireWireNode::ReadQuadlet(uint64_t offset, uint32_t& value)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    if (!fBootState || offset != (kRegisterSpace | kFireWireIdentityRegister))
        return -1;
    value = kFireWireBackIdentity;
    return 0;
}

int32_t CSimFireWireNode::WriteQuadlet(uint64_t offset, uint32_t value)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    if (!fBootState || offset != (kRegisterSpace | kFireWireFlashPort))
        return -1;
    // Writing 0x6000AAAA, 0x300000AA and 0x200000AA gives one cycle with 0xAA at byte address
    // 0xAAAA. The address stays set until another 0x6 write.
    switch (value >> 28) {
    case kPortSetAddress: fPortAddress = value & 0x0FFFFFFF; break;
    case kPortDataFirst: break;                 // the strobe's first phase; the second carries it
    case kPortDataSecond:
        fFlash.Cycle(fPortAddress, uint16_t(value), CurrentClock().NowMilliseconds());
        break;
    case kPortEnd: fEnded = true; break;
    default: return -1;
    }
    return 0;
}

void CSimFireWireNode::BusReset()
{
    std::vector<uint8_t> flashed;
    sSimBootImage image;
    {
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        if (!fBootState)
            return;
        flashed = FlashedBytes(fFlash.Words());
        if (!SimReadBootImage(flashed, image))
            return;                             // nothing sound to boot: the boot state stays
        // From here the node refuses quadlets again. This block's lock is let go before the
        // firmware model and the back are called.
        fBootState = false;
    }
    // The back's firmware model, when it has one, runs the booted image and reports its values.
    flashed.resize(kSimBootImageBytes);
    if (CSimFirmware* firmware = fBack.MadeFirmware()) {
        firmware->BootFlashedImage(flashed);
    } else {
        fBack.SetFirmwareNumber(image.fFirmwareNumber);
        fBack.SetFirmwareRevision(image.fFirmwareRevision);
    }
    fBack.SetStartingFor(kDefaultBootMs);
}

// ---- The bus ------------------------------------------------------------------------------------

CSimFireWireBus::CSimFireWireBus(CSimBack* back, uint16_t backNode) : fBack(back), fBackNode(backNode)
{
}

CSimFireWireBus::~CSimFireWireBus() = default;

bool CSimFireWireBus::BackNodePresent() const
{
    return fBack && !fBack->IsGone();
}

std::vector<uint16_t> CSimFireWireBus::ListNodes()
{
    if (!BackNodePresent())
        return {};
    return {fBackNode};
}

int32_t CSimFireWireBus::ReadQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                                     uint32_t& value)
{
    // The node is checked before the generation, so a wrong or absent node answers -1 even when
    // the generation is old too.
    if (nodeId != fBackNode || !BackNodePresent())
        return -1;
    if (generation != fGeneration)
        return kFireWireStaleGeneration;
    return fBack->FireWireNode().ReadQuadlet(offset, value);
}

int32_t CSimFireWireBus::WriteQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                                      uint32_t value)
{
    // Counts attempts, whatever becomes of them, so the write numbers given for the faults include
    // refused writes.
    const uint64_t n = fWrites++;
    // The reset comes before the generation check so that this very write finds its generation
    // old: a caller at 1 meets 2 and gets the stale answer.
    if (n == fResetBeforeWrite)
        Reset();
    if (nodeId != fBackNode || !BackNodePresent())
        return -1;
    if (generation != fGeneration)
        return kFireWireStaleGeneration;
    // Reached only by a write that passed the checks above; one refused there uses up its number
    // without this fault.
    if (n == fFailingWrite)
        return kFailedWrite;
    return fBack->FireWireNode().WriteQuadlet(offset, value);
}

void CSimFireWireBus::ResetBus()
{
    Reset();
}

void CSimFireWireBus::Reset()
{
    ++fResets;
    ++fGeneration;
    if (BackNodePresent())
        fBack->FireWireNode().BusReset();
}

bool CSimFireWireBus::IsSbp2UnitPresent()
{
    return BackNodePresent() && !fBack->FireWireNode().InBootState();
}

void CSimFireWireBus::UseSysfsTree(const std::string& root)
{
    fSysfsRoot = root;
}

std::string CSimFireWireBus::SysfsRoot()
{
    if (fSysfsRoot.empty())
        return fSysfsRoot;
    namespace fs = std::filesystem;
    const fs::path unit = fs::path(fSysfsRoot) / "bus" / "firewire" / "devices" / "fw1.0";
    std::error_code error;
    // The unit directory follows the back's state at the time of this call; later changes show at
    // the next one.
    if (IsSbp2UnitPresent()) {
        fs::create_directories(unit, error);
        // The temporary stream is closed at the end of the statement, so the file is written out
        // before the root is returned.
        std::ofstream(unit / "specifier_id") << "0x00609e\n";
    } else {
        fs::remove_all(unit, error);
    }
    return fSysfsRoot;
}
