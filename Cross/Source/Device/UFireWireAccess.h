#pragma once
// Direct access to a back's registers over FireWire, for a back whose firmware no longer answers
// as a disk-like device: finding the back's node on the local bus, reading and writing 32-bit
// registers of that node, resetting the bus, and programming one block of 2048 16-bit words into
// the back's flash through its flash port register with the JEDEC command sequences of parallel
// flash memories.
//
// The bus itself is reached through an IFireWireIo the platform sets once; without one every
// call answers as without a device interface. The access keeps one state per process: the
// device interface of the local node, the current node id (0xFFC0, local bus node 0, at first,
// kept between calls) and whether the back's node was found.
#include <cstdint>
#include <vector>

// What a quadlet access of IFireWireIo answers besides 0 (done): the bus was reset since the
// generation the access was made at; any other value is a failure of the platform.
constexpr int32_t kFireWireStaleGeneration = 1;

// The local FireWire bus as the platform sees it.
class IFireWireIo {
public:
    virtual ~IFireWireIo() = default;

    // Whether this computer has a FireWire interface of its own (the local node).
    virtual bool HasLocalNode() = 0;
    // Opens the local node's device interface: 0, or the platform's failure.
    virtual int32_t OpenLocalNode() = 0;
    // The ids (0xFFC0 | n) of the nodes on the bus other than the local one.
    virtual std::vector<uint16_t> ListNodes() = 0;
    // The bus generation: it changes with every bus reset.
    virtual uint32_t BusGeneration() = 0;
    // One quadlet read or write of the 48-bit `offset` of node `nodeId`, valid only at
    // `generation`: 0, kFireWireStaleGeneration, or another failure.
    virtual int32_t ReadQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                                uint32_t& value) = 0;
    virtual int32_t WriteQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                                 uint32_t value) = 0;
    // Asks for a bus reset.
    virtual void ResetBus() = 0;
    // Whether an SBP-2 unit (a back answering as a disk-like device) is on the bus.
    virtual bool IsSbp2UnitPresent() = 0;
};

// Sets the platform's bus (null: none) and starts the access state afresh: no device interface,
// node id 0xFFC0, no node found. The object must outlive its use here.
void SetFireWireIo(IFireWireIo* io);

// Register addresses in the node's address space (its high part is 0xFFFF).
constexpr uint32_t kFireWireIdentityRegister = 0xF0090020;
constexpr uint32_t kFireWireFlashPort = 0xF0080000;
// What a back in its boot state answers from its identity register.
constexpr uint32_t kFireWireBackIdentity = 0x39323241;
// The node ids the search goes through.
constexpr uint16_t kFireWireFirstNode = 0xFFC0;
constexpr uint16_t kFireWireLastNode = 0xFFCF;
// Words in one flash block, and what the block takes of the flash's byte addresses.
constexpr uint32_t kFlashBlockWords = 2048;
constexpr uint32_t kFlashBlockBytes = kFlashBlockWords * 2;
// The flash port's end of programming.
constexpr uint32_t kFlashEndOfProgramming = 0x80000000;
// The wait after the chip erase: 7 ticks of 1/60 s.
constexpr uint32_t kFlashEraseWaitMs = 117;

// Finds the SBP-2 unit and the local node, opens the local node's device interface (printing
// "Res %i\n" with the open result) and, unless the current node id is already past 0xFFCF,
// reads the identity register of node after node until one answers the back's identity: 0
// with the node kept and IsUnitFound true; past 0xFFCF the last read's result, and IsUnitFound
// false even when an earlier search found a node. When the node id was already past 0xFFCF on
// entry: -1 when an SBP-2 unit is present, else 0.
int16_t InitFireWireAccess();
// A quadlet read or write of (current node, 0xFFFF, address) at the current bus generation,
// made once more at the new generation when the bus was reset in between: 0, -2 when the access
// fails, -1 without a device interface.
int32_t ReadRegister(uint32_t address, uint32_t& value);
int32_t WriteRegister(uint32_t address, uint32_t value);
// Whether the back's node was found.
bool IsUnitFound();
// Asks the device interface for a bus reset (nothing without one).
void ResetBus();
// Programs kFlashBlockWords words at the flash's byte address `startAddress`: the block at 0
// erases the whole chip first and waits kFlashEraseWaitMs (the erase's completion is not
// polled). Null words write the end of programming alone. 0, or the result of the first
// register write that failed (-1 or -2); nothing is written after it.
int32_t WriteFlashBlock(uint32_t startAddress, const uint16_t* words);
