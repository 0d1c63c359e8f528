// The register access over a fake bus that records every quadlet: the search for the back's
// node, the generation after a bus reset, and the flash block's register writes, on the
// virtual clock.
#include "InstalledDebugManager.h"
#include "UClock.h"
#include "UFireWireAccess.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

constexpr uint64_t kHigh = uint64_t(0xFFFF) << 32;

// One quadlet access as the fake saw it.
struct sQuadlet {
    bool fWrite;
    uint16_t fNode;
    uint64_t fOffset;
    uint32_t fGeneration;
    uint32_t fValue;
    int64_t fTime;                              // on the virtual clock
};

class CFakeBus : public IFireWireIo {
public:
    bool fLocalNode = true;
    int32_t fOpenResult = 0;
    bool fSbp2Unit = false;
    std::map<uint16_t, uint32_t> fIdentities;   // the nodes on the bus and what they answer
    std::vector<uint16_t> fFailingNodes;        // nodes on the bus whose reads fail
    uint32_t fGeneration = 7;
    std::vector<int> fResetBefore;              // the bus resets before these accesses
    int fFailingAccess = -1;                    // this access fails
    int fOpens = 0;
    int fResets = 0;
    std::vector<sQuadlet> fSeen;

    bool HasLocalNode() override { return fLocalNode; }
    int32_t OpenLocalNode() override
    {
        ++fOpens;
        return fOpenResult;
    }
    std::vector<uint16_t> ListNodes() override
    {
        std::vector<uint16_t> nodes;
        for (const auto& [node, identity] : fIdentities)
            nodes.push_back(node);
        return nodes;
    }
    uint32_t BusGeneration() override { return fGeneration; }
    int32_t ReadQuadlet(uint16_t node, uint64_t offset, uint32_t generation,
                        uint32_t& value) override
    {
        if (int32_t result = Access(false, node, offset, generation, 0); result != 0)
            return result;
        for (uint16_t failing : fFailingNodes)
            if (failing == node)
                return -5;
        value = fIdentities.count(node) ? fIdentities[node] : 0;
        return 0;
    }
    int32_t WriteQuadlet(uint16_t node, uint64_t offset, uint32_t generation,
                         uint32_t value) override
    {
        return Access(true, node, offset, generation, value);
    }
    void ResetBus() override { ++fResets; }
    bool IsSbp2UnitPresent() override { return fSbp2Unit; }

    std::vector<uint32_t> Written() const
    {
        std::vector<uint32_t> values;
        for (const sQuadlet& quadlet : fSeen)
            if (quadlet.fWrite)
                values.push_back(quadlet.fValue);
        return values;
    }

private:
    int32_t Access(bool write, uint16_t node, uint64_t offset, uint32_t generation, uint32_t value)
    {
        const int index = int(fSeen.size());
        fSeen.push_back({write, node, offset, generation, value, CurrentClock().NowMilliseconds()});
        for (int reset : fResetBefore)
            fGeneration += reset == index;
        if (generation != fGeneration)
            return kFireWireStaleGeneration;
        return index == fFailingAccess ? -5 : 0;
    }
};

class FireWireAccess : public testing::Test {
protected:
    void SetUp() override { SetFireWireIo(&fBus); }
    void TearDown() override { SetFireWireIo(nullptr); }

    CInstalledDebugManager<> fDebug;
    CScopedVirtualClock fClock;
    CFakeBus fBus;
};

TEST_F(FireWireAccess, WithoutDeviceInterfaceEveryCallAnswersMinusOne)
{
    SetFireWireIo(nullptr);
    uint32_t value = 0;
    EXPECT_EQ(ReadRegister(kFireWireIdentityRegister, value), -1);
    EXPECT_NE(InitFireWireAccess(), 0);
    EXPECT_FALSE(IsUnitFound());

    // A bus without a local node: nothing is opened, read or written.
    SetFireWireIo(&fBus);
    fBus.fLocalNode = false;
    fBus.fIdentities = {{0xFFC1, kFireWireBackIdentity}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitFireWireAccess(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(IsUnitFound());
    EXPECT_EQ(ReadRegister(kFireWireIdentityRegister, value), -1);
    EXPECT_EQ(WriteRegister(kFireWireFlashPort, 1), -1);
    const uint16_t words[kFlashBlockWords] = {};
    EXPECT_EQ(WriteFlashBlock(0, words), -1);
    ResetBus();
    EXPECT_EQ(fBus.fOpens, 0);
    EXPECT_EQ(fBus.fResets, 0);
    EXPECT_TRUE(fBus.fSeen.empty());

    // A local node whose device interface does not open.
    SetFireWireIo(&fBus);
    fBus.fLocalNode = true;
    fBus.fOpenResult = -13;
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitFireWireAccess(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Res -13\n");
    EXPECT_TRUE(fBus.fSeen.empty());
}

TEST_F(FireWireAccess, SearchSkipsFailingNodesAndKeepsTheFoundOne)
{
    fBus.fIdentities = {{0xFFC1, 0x12345678}, {0xFFC2, 0}, {0xFFC4, kFireWireBackIdentity},
                        {0xFFC5, kFireWireBackIdentity}};
    fBus.fFailingNodes = {0xFFC2};
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitFireWireAccess(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Res 0\n");
    EXPECT_TRUE(IsUnitFound());
    // Node 0 (the local one) and 3 are not on the bus and are not asked.
    std::vector<uint16_t> asked;
    for (const sQuadlet& quadlet : fBus.fSeen) {
        EXPECT_FALSE(quadlet.fWrite);
        EXPECT_EQ(quadlet.fOffset, kHigh | 0xF0090020);
        EXPECT_EQ(quadlet.fGeneration, 7u);
        asked.push_back(quadlet.fNode);
    }
    EXPECT_EQ(asked, (std::vector<uint16_t>{0xFFC1, 0xFFC2, 0xFFC4}));

    // Again: the first read, at the node found, succeeds; the interface stays open.
    fBus.fSeen.clear();
    EXPECT_EQ(InitFireWireAccess(), 0);
    ASSERT_EQ(fBus.fSeen.size(), 1u);
    EXPECT_EQ(fBus.fSeen[0].fNode, 0xFFC4);
    EXPECT_EQ(fBus.fOpens, 1);
    uint32_t value = 0;
    EXPECT_EQ(ReadRegister(kFireWireIdentityRegister, value), 0);
    EXPECT_EQ(value, kFireWireBackIdentity);
    ResetBus();
    EXPECT_EQ(fBus.fResets, 1);

    // The back leaves the bus: the search goes on from it, finds nothing and no node is found.
    fBus.fIdentities = {{0xFFC1, 0x12345678}};
    EXPECT_EQ(InitFireWireAccess(), -2);
    EXPECT_FALSE(IsUnitFound());
}

TEST_F(FireWireAccess, SearchWithoutBackGivesUpAfterNodeFifteen)
{
    struct sCase {
        bool fLastFails;                        // node 15's read fails
        bool fSbp2Unit;
        int16_t fFirst;                         // the search's result
        int16_t fSecond;                        // the next call's, past the last node
    };
    const sCase cases[] = {{false, false, 0, 0}, {true, false, -2, 0}, {true, true, -2, -1},
                           {false, true, 0, -1}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fLastFails << c.fSbp2Unit);
        SetFireWireIo(&fBus);
        fBus.fSeen.clear();
        fBus.fSbp2Unit = c.fSbp2Unit;
        fBus.fIdentities = {{0xFFC3, 0x11111111}, {0xFFCF, 0x22222222}};
        fBus.fFailingNodes = c.fLastFails ? std::vector<uint16_t>{0xFFCF} : std::vector<uint16_t>{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(InitFireWireAccess(), c.fFirst);
        EXPECT_FALSE(IsUnitFound());
        EXPECT_EQ(fBus.fSeen.size(), 2u);
        EXPECT_EQ(InitFireWireAccess(), c.fSecond);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fBus.fSeen.size(), 2u);      // nothing more is read
        EXPECT_FALSE(IsUnitFound());
    }
}

TEST_F(FireWireAccess, AccessAfterBusResetIsMadeAtTheNewGeneration)
{
    fBus.fIdentities = {{0xFFC2, kFireWireBackIdentity}};
    testing::internal::CaptureStdout();
    ASSERT_EQ(InitFireWireAccess(), 0);
    testing::internal::GetCapturedStdout();
    struct sCase {
        bool fWrite;
        std::vector<int> fResetBefore;          // the accesses the bus resets before
        int fFailing;
        int32_t fResult;
        std::vector<uint32_t> fGenerations;     // of each attempt
    };
    const sCase cases[] = {
        {false, {0}, -1, 0, {7, 8}},
        {true, {0}, -1, 0, {7, 8}},
        {true, {}, -1, 0, {7}},
        {true, {}, 0, -2, {7}},
        {false, {}, 0, -2, {7}},
        {true, {0}, 1, -2, {7, 8}},             // failing at the new generation
        {false, {0, 1}, -1, -2, {7, 8}},        // reset again: no third attempt
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(&c - cases);
        fBus.fSeen.clear();
        fBus.fGeneration = 7;
        fBus.fResetBefore = c.fResetBefore;
        fBus.fFailingAccess = c.fFailing;
        uint32_t value = 0;
        const int32_t result = c.fWrite ? WriteRegister(0xF0080000, 0x60000000)
                                        : ReadRegister(0xF0090020, value);
        EXPECT_EQ(result, c.fResult);
        std::vector<uint32_t> generations;
        for (const sQuadlet& quadlet : fBus.fSeen) {
            EXPECT_EQ(quadlet.fNode, 0xFFC2);
            EXPECT_EQ(quadlet.fWrite, c.fWrite);
            generations.push_back(quadlet.fGeneration);
        }
        EXPECT_EQ(generations, c.fGenerations);
    }
}

// The register values of one flash command, written out independently of the access.
void AddCommand(std::vector<uint32_t>& values, uint32_t address, uint32_t data)
{
    values.push_back(0x60000000 | address);
    values.push_back(0x30000000 + data);
    values.push_back(0x20000000 | data);
}

std::vector<uint32_t> ExpectedBlock(uint32_t start, const std::vector<uint16_t>& words)
{
    std::vector<uint32_t> values;
    if (start == 0)
        for (auto [address, data] : {std::pair{0xAAAAu, 0xAAu}, {0x5554u, 0x55u}, {0xAAAAu, 0x80u},
                                     {0xAAAAu, 0xAAu}, {0x5554u, 0x55u}, {0xAAAAu, 0x10u}})
            AddCommand(values, address, data);
    for (uint32_t i = 0; i < words.size(); ++i) {
        AddCommand(values, 0xAAAA, 0xAA);
        AddCommand(values, 0x5554, 0x55);
        AddCommand(values, 0xAAAA, 0xA0);
        AddCommand(values, start + 2 * i, words[i]);
    }
    return values;
}

TEST_F(FireWireAccess, FlashBlockWritesEraseAndProgramCommands)
{
    fBus.fIdentities = {{0xFFC1, kFireWireBackIdentity}};
    testing::internal::CaptureStdout();
    ASSERT_EQ(InitFireWireAccess(), 0);
    testing::internal::GetCapturedStdout();
    std::vector<uint16_t> words(kFlashBlockWords);
    for (uint32_t i = 0; i < kFlashBlockWords; ++i)
        words[i] = uint16_t(i * 40503u + 0xFF00);       // every bit and the top byte set somewhere

    for (uint32_t start : {0u, 4096u, 31u * 4096u}) {
        SCOPED_TRACE(start);
        fBus.fSeen.clear();
        const int64_t before = fClock->NowMilliseconds();
        EXPECT_EQ(WriteFlashBlock(start, words.data()), 0);
        EXPECT_EQ(fBus.Written().size(), (start == 0 ? 18u : 0u) + 2048u * 12u);
        EXPECT_EQ(fBus.Written(), ExpectedBlock(start, words));
        for (const sQuadlet& quadlet : fBus.fSeen)
            EXPECT_EQ(quadlet.fOffset, kHigh | 0xF0080000);
        // The chip erase is given its time before the first word is programmed.
        const int64_t waited = fBus.fSeen[start == 0 ? 18 : 0].fTime - before;
        if (start == 0)
            EXPECT_GE(fBus.fSeen[18].fTime - fBus.fSeen[17].fTime, 117);
        else
            EXPECT_LT(waited, 117);
    }

    // Without words: the end of programming alone.
    fBus.fSeen.clear();
    EXPECT_EQ(WriteFlashBlock(4096, nullptr), 0);
    EXPECT_EQ(fBus.Written(), std::vector<uint32_t>{0x80000000});
}

TEST_F(FireWireAccess, FlashBlockStopsAtTheFirstFailedWrite)
{
    fBus.fIdentities = {{0xFFC1, kFireWireBackIdentity}};
    testing::internal::CaptureStdout();
    ASSERT_EQ(InitFireWireAccess(), 0);
    testing::internal::GetCapturedStdout();
    const std::vector<uint16_t> words(kFlashBlockWords, 0x1234);
    for (int failing : {0, 17, 18, 18 + 12 * 100 + 11}) {
        SCOPED_TRACE(failing);
        fBus.fSeen.clear();
        fBus.fFailingAccess = failing;
        const int64_t before = fClock->NowMilliseconds();
        EXPECT_EQ(WriteFlashBlock(0, words.data()), -2);
        EXPECT_EQ(fBus.fSeen.size(), size_t(failing) + 1);
        if (failing < 18)                       // a failed erase is not waited for
            EXPECT_LT(fClock->NowMilliseconds() - before, 117);
    }
}

}  // namespace
