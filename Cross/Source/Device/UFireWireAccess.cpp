#include "UFireWireAccess.h"

#include "UDebugManager.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdio>

namespace {

// The high part of every register address of the node.
constexpr uint64_t kRegisterSpace = uint64_t(0xFFFF) << 32;

// The flash port's steps: set the byte address, then present the data in two phases.
constexpr uint32_t kFlashSetAddress = 0x60000000;
constexpr uint32_t kFlashDataFirst = 0x30000000;
constexpr uint32_t kFlashDataSecond = 0x20000000;

// One flash command: a value at a byte address of the flash.
struct sFlashCommand {
    uint32_t fAddress;
    uint16_t fValue;
};
// The JEDEC unlock cycles, the chip erase and the program command (x16 mode: the unlock addresses
// 0x5555 and 0x2AAA as byte addresses).
constexpr sFlashCommand kChipErase[] = {
    {0xAAAA, 0xAA}, {0x5554, 0x55}, {0xAAAA, 0x80}, {0xAAAA, 0xAA}, {0x5554, 0x55}, {0xAAAA, 0x10}};
constexpr sFlashCommand kProgram[] = {{0xAAAA, 0xAA}, {0x5554, 0x55}, {0xAAAA, 0xA0}};

// The access's state, one per process.
struct sAccessState {
    IFireWireIo* fIo = nullptr;
    bool fOpen = false;                         // the local node's device interface
    uint16_t fNodeId = kFireWireFirstNode;
    bool fUnitFound = false;
};
sAccessState gState;

// One quadlet access of the current node at the current generation, repeated once at the new
// generation when the bus was reset in between.
template <typename tAccess>
int32_t AccessRegister(tAccess access)
{
    if (!gState.fIo || !gState.fOpen)
        return -1;
    int32_t result = access(gState.fIo->BusGeneration());
    if (result == kFireWireStaleGeneration)
        result = access(gState.fIo->BusGeneration());
    return result == 0 ? 0 : -2;
}

// The three register writes of one flash command: 0 or the first failure.
int32_t WriteFlashCommand(uint32_t address, uint16_t value)
{
    if (int32_t err = WriteRegister(kFireWireFlashPort, kFlashSetAddress | address); err != 0)
        return err;
    if (int32_t err = WriteRegister(kFireWireFlashPort, kFlashDataFirst + value); err != 0)
        return err;
    return WriteRegister(kFireWireFlashPort, kFlashDataSecond | value);
}

int32_t WriteFlashCommands(const sFlashCommand* commands, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (int32_t err = WriteFlashCommand(commands[i].fAddress, commands[i].fValue); err != 0)
            return err;
    return 0;
}

}  // namespace

void SetFireWireIo(IFireWireIo* io)
{
    gState = sAccessState();
    gState.fIo = io;
}

int16_t InitFireWireAccess()
{
    IFireWireIo* io = gState.fIo;
    const bool sbp2Unit = io && io->IsSbp2UnitPresent();
    if (io && io->HasLocalNode() && !gState.fOpen) {
        const int32_t opened = io->OpenLocalNode();
        std::printf("Res %i\n", static_cast<int>(opened));
        gState.fOpen = opened == 0;
    }
    if (gState.fNodeId > kFireWireLastNode)
        return sbp2Unit ? -1 : 0;

    // A search that finds nothing leaves no node found from before: the flash writes would go to
    // whatever node id the search ended at.
    gState.fUnitFound = false;
    // Only the nodes on the bus can answer; the others count as failed reads.
    const std::vector<uint16_t> nodes = gState.fOpen ? io->ListNodes() : std::vector<uint16_t>();
    int32_t result = -1;
    for (; gState.fNodeId <= kFireWireLastNode; ++gState.fNodeId) {
        uint32_t identity = 0;
        if (gState.fOpen && std::find(nodes.begin(), nodes.end(), gState.fNodeId) == nodes.end())
            result = -2;
        else
            result = ReadRegister(kFireWireIdentityRegister, identity);
        if (result == 0 && identity == kFireWireBackIdentity) {
            gState.fUnitFound = true;
            return 0;
        }
    }
    if (gDebugManager)
        gDebugManager->Log("No back answers on the FireWire bus (last read %d)", result);
    return static_cast<int16_t>(result);
}

int32_t ReadRegister(uint32_t address, uint32_t& value)
{
    return AccessRegister([&](uint32_t generation) {
        return gState.fIo->ReadQuadlet(gState.fNodeId, kRegisterSpace | address, generation, value);
    });
}

int32_t WriteRegister(uint32_t address, uint32_t value)
{
    return AccessRegister([&](uint32_t generation) {
        return gState.fIo->WriteQuadlet(gState.fNodeId, kRegisterSpace | address, generation, value);
    });
}

bool IsUnitFound()
{
    return gState.fUnitFound;
}

void ResetBus()
{
    if (gState.fIo && gState.fOpen)
        gState.fIo->ResetBus();
}

int32_t WriteFlashBlock(uint32_t startAddress, const uint16_t* words)
{
    if (!words) {
        const int32_t err = WriteRegister(kFireWireFlashPort, kFlashEndOfProgramming);
        if (err != 0 && gDebugManager)
            gDebugManager->Log("Flash end of programming failed (%d)", err);
        return err;
    }
    if (startAddress == 0) {
        if (int32_t err = WriteFlashCommands(kChipErase, std::size(kChipErase)); err != 0) {
            if (gDebugManager)
                gDebugManager->Log("Flash chip erase failed (%d)", err);
            return err;
        }
        DelayMilliseconds(kFlashEraseWaitMs);
    }
    for (uint32_t i = 0; i < kFlashBlockWords; ++i) {
        int32_t err = WriteFlashCommands(kProgram, std::size(kProgram));
        if (err == 0)
            err = WriteFlashCommand(startAddress + 2 * i, words[i]);
        if (err != 0) {
            if (gDebugManager)
                gDebugManager->Log("Flash write of word %u of the block at 0x%X failed (%d)", i,
                                   startAddress, err);
            return err;
        }
    }
    return 0;
}
