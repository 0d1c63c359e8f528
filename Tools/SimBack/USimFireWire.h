#pragma once
// The FireWire side of a simulated back: its node on the bus, the boot state in which that node is
// all the back answers, the x16 JEDEC flash behind the node's flash port, and a bus with the local
// node and the back's node that the register access drives through IFireWireIo.
//
// A back that runs normally shows itself as an SBP-2 unit and answers SCSI commands; its node
// refuses the registers. Vendor command 0xF1 (or SetBootState from another model of the back, for
// a back whose image is damaged) puts it into its boot state: every SCSI command then answers "not
// present", the node answers the identity register with the boot state's identity and takes flash
// port steps. A bus reset in the boot state boots what the flash holds when it is a sound boot
// image (SimBootImage), with the image's firmware number and revision; anything else leaves the
// back in its boot state.
//
// Times come from the clock (CurrentClock), so a test's virtual clock carries the erase.

#include <cstdint>
#include <string>
#include <vector>

#include "UFireWireAccess.h"

class CSimBack;

// A x16 parallel flash with the JEDEC command set, cycle by cycle: the unlock cycles 0xAA at byte
// address 0xAAAA and 0x55 at 0x5554; after them 0xA0 programs the next cycle's word (old AND new,
// as flash can only clear bits) and 0x80 with a second unlock and 0x10 erases the whole chip to
// 0xFFFF. The erase takes EraseMilliseconds on the clock, and every cycle that arrives meanwhile
// is ignored. A cycle that fits no sequence returns the flash to reading.
class CSimJedecFlash {
public:
    static constexpr uint32_t kDefaultEraseMs = 100;

    // `words` 16-bit words, each `fill` (the image the flash held before).
    explicit CSimJedecFlash(size_t words = 65536, uint16_t fill = 0x1234);

    // One bus cycle: `data` at byte address `address`, at `now` (ms).
    void Cycle(uint32_t address, uint16_t data, int64_t now);

    const std::vector<uint16_t>& Words() const { return fWords; }
    uint32_t EraseMilliseconds() const { return fEraseMs; }
    void SetEraseMilliseconds(uint32_t ms) { fEraseMs = ms; }
    bool IsBusy(int64_t now) const { return now < fBusyUntil; }
    // Cycles dropped because the flash was busy erasing.
    uint32_t IgnoredCycles() const { return fIgnoredCycles; }
    uint32_t Erases() const { return fErases; }

private:
    enum class eState : uint8_t { kRead, kUnlocked1, kUnlocked2, kProgram, kEraseSetUp,
                                  kEraseUnlocked1, kEraseUnlocked2 };

    std::vector<uint16_t> fWords;
    uint32_t fEraseMs = kDefaultEraseMs;
    eState fState = eState::kRead;
    int64_t fBusyUntil = 0;
    uint32_t fIgnoredCycles = 0;
    uint32_t fErases = 0;
};

// What a simulated boot image tells the back it boots.
struct sSimBootImage {
    uint32_t fFirmwareNumber = 130;     // the INQUIRY digits; below 100 the back runs its loader
    uint16_t fFirmwareRevision = 150;   // identity page bytes 6-7
};

// The bytes of a boot image of kSimBootImageBytes: "QBOOTIMG", the firmware number (32-bit) and
// revision (16-bit) little-endian, filler that follows from them, and in the last 4 bytes the
// 32-bit little-endian sum of all bytes before.
constexpr size_t kSimBootImageBytes = 131072;
std::vector<uint8_t> SimBootImage(const sSimBootImage& image);
// Reads such an image from the first kSimBootImageBytes of `bytes`: false when the bytes are too
// few, the mark is missing or the sum does not match.
bool SimReadBootImage(const std::vector<uint8_t>& bytes, sSimBootImage& image);

// The back's node: its boot state and the flash port in front of the flash. Owned by the back
// (CSimBack::FireWireNode) and serialised on the back's lock.
class CSimFireWireNode {
public:
    // The back's time to start its booted image after a bus reset.
    static constexpr uint32_t kDefaultBootMs = 300;

    explicit CSimFireWireNode(CSimBack& back);
    CSimFireWireNode(const CSimFireWireNode&) = delete;
    CSimFireWireNode& operator=(const CSimFireWireNode&) = delete;

    // Registers vendor command 0xF1 (no data): the back enters its boot state after answering.
    void Register();

    bool InBootState() const;
    // Enters (true) or leaves (false) the boot state; for the back's other models, such as a
    // firmware download that leaves the image damaged.
    void SetBootState(bool boot);
    // A back that ignores 0xF1 and stays as it runs (the command is still answered).
    void SetIgnoresBootCommand(bool ignores);

    CSimJedecFlash& Flash() { return fFlash; }
    // Whether the flash port has received the end of programming since the boot state began.
    bool ProgrammingEnded() const;

    // A quadlet of the node's register space: in the boot state the identity register reads the
    // back's identity and the flash port takes writes; 0, or -1 for an address the node does not
    // answer (every address outside the boot state).
    int32_t ReadQuadlet(uint64_t offset, uint32_t& value);
    int32_t WriteQuadlet(uint64_t offset, uint32_t value);
    // The bus was reset: a back in its boot state boots the flashed image when it is sound.
    void BusReset();

private:
    CSimBack& fBack;
    CSimJedecFlash fFlash;
    bool fBootState = false;
    bool fIgnoresBootCommand = false;
    bool fEnded = false;
    uint32_t fPortAddress = 0;
};

// A bus with the local node and the back's node (none while the back is gone or without a back).
// Quadlet accesses at an old generation answer kFireWireStaleGeneration; the faults below make a
// write fail with a response code or reset the bus before a write.
class CSimFireWireBus : public IFireWireIo {
public:
    static constexpr uint16_t kDefaultBackNode = 0xFFC2;
    // What a write answers that the bus fails: a response code of "type error".
    static constexpr int32_t kFailedWrite = -6;

    explicit CSimFireWireBus(CSimBack* back, uint16_t backNode = kDefaultBackNode);
    ~CSimFireWireBus() override;
    CSimFireWireBus(const CSimFireWireBus&) = delete;
    CSimFireWireBus& operator=(const CSimFireWireBus&) = delete;

    // Whether the computer has its own FireWire interface (true at first).
    void SetLocalNode(bool present) { fLocalNode = present; }
    // Write n (counted from 0 over the bus's life) answers kFailedWrite.
    void FailWrite(uint64_t n) { fFailingWrite = n; }
    // Something else resets the bus just before write n: the write arrives at an old generation.
    void ResetBeforeWrite(uint64_t n) { fResetBeforeWrite = n; }

    uint64_t Writes() const { return fWrites; }
    uint32_t Resets() const { return fResets; }

    // Keeps a sysfs tree under `root` in step with the back: bus/firewire/devices/fw1.0 with its
    // specifier_id of the SBP-2 unit while the back runs normally, nothing in its boot state or
    // while it is gone. SysfsRoot brings the tree up to date and gives its root (empty: none).
    void UseSysfsTree(const std::string& root);
    std::string SysfsRoot();

    bool HasLocalNode() override { return fLocalNode; }
    int32_t OpenLocalNode() override { return fLocalNode ? 0 : -19; }
    std::vector<uint16_t> ListNodes() override;
    uint32_t BusGeneration() override { return fGeneration; }
    int32_t ReadQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                        uint32_t& value) override;
    int32_t WriteQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                         uint32_t value) override;
    void ResetBus() override;
    bool IsSbp2UnitPresent() override;

private:
    bool BackNodePresent() const;
    void Reset();

    CSimBack* fBack;
    uint16_t fBackNode;
    bool fLocalNode = true;
    uint32_t fGeneration = 1;
    uint64_t fWrites = 0;
    uint32_t fResets = 0;
    uint64_t fFailingWrite = UINT64_MAX;
    uint64_t fResetBeforeWrite = UINT64_MAX;
    std::string fSysfsRoot;
};
