// The mode page buffer against a simulated back: the blocks it sends as they reached the back,
// the sizing of its buffer, the retry, the rebuilt write header, the placement of identification
// pages, and the protocol object's two page calls with their trace and waits.
#include "HexBytes.h"
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePage.h"
#include "UModePagesIdentity.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tests below spell this code out as 33 in their literal command blocks and headers, so
// changing the constant alone breaks those strings.
constexpr uint8_t kTestPage = kModePageSystemStatus;   // a page whose length the back decides

// The high byte of the index is added because 7 * 256 is a multiple of 256: without it the pattern
// would repeat after 256 bytes, and data shifted by that much would still pass. With code 0x33,
// byte 3 gives 153 + 21 = 0xAE, while byte 259 gives 0xAF.
uint8_t PatternByte(uint8_t code, uint32_t pageByte)
{
    return uint8_t(code * 3 + pageByte * 7 + (pageByte >> 8));
}

// A page of the back's length (configurable per code) holding a byte pattern after its header;
// it keeps what the host last wrote.
class CPatternSimPage : public CSimPage {
public:
    explicit CPatternSimPage(uint8_t code, uint32_t length = 40) : fCode(code), fDefaultLength(length) {}
    uint8_t Code() const override { return fCode; }
    // The back is asked on each call, so a SetPageLength made after registration counts from the
    // next read on. The default of 40 makes a transfer of 48 bytes with the 8-byte mode header.
    uint32_t Length(const CSimBack& back) const override { return back.PageLength(fCode, fDefaultLength); }
    void Fill(const CSimBack& back, uint8_t, uint8_t* bytes) const override
    {
        // Bytes 0 to 2 are not touched here, because they hold the page code and the 16-bit
        // length. The buffer must have room for the length the back reports now.
        for (uint32_t i = 3; i < Length(back); ++i)
            bytes[i] = PatternByte(fCode, i);
    }
    bool Select(CSimBack&, const uint8_t* bytes, uint32_t length) override
    {
        // The bytes are copied so that a test can look at them after the command has ended. They
        // are the page without the mode header: a transfer of 309 bytes arrives here as 301.
        fWritten.assign(bytes, bytes + length);
        return true;
    }
    std::vector<uint8_t> fWritten;

private:
    uint8_t fCode;
    uint32_t fDefaultLength;
};

// A page that counts the reads that failed for good.
class CRecordingPage : public CModePage {
public:
    CRecordingPage(uint8_t code, uint32_t fixedLength) : CModePage(code, fixedLength) {}
    // A count, unlike a flag, shows that a read which fails twice reports it once and that a read
    // saved by its retry does not report it.
    void ReadFailed() override { ++fReadFailures; }
    int32_t fReadFailures = 0;
};

// The time source is a plain function, so this forwards to whichever clock is current at the call.
// The cast keeps the low 32 bits, which wrap after about 49.7 days; an unsigned difference across
// the wrap is still right.
uint32_t ClockTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

class CTestDriver : public CCameraHW {
public:
    CTestDriver() { SetTimeSource(&ClockTicks); }
    // Writes the connection state directly, so a test gets a connected driver of a chosen type
    // without a connection sequence and without commands in the log.
    void SetMode(int32_t mode, int32_t type)
    {
        fConnectionMode = mode;
        fDeviceType = type;
    }
    // Makes the driver's guard fail, so that the page calls give up before they send anything.
    void SetHWBusy(bool busy) { fHWBusy = busy; }
    sPollRecord* GetPollRecord() override { return &fPoll; }
    sPollRecord fPoll;
};

// A driver in mode 1 on the fixture's back, which also has the test page.
struct sScene {
    explicit sScene(const sSimBackConfig& config = sSimBackConfig()) : fSim(config)
    {
        auto page = std::make_unique<CPatternSimPage>(kTestPage);
        // The raw pointer has to be taken before the move, which leaves the unique_ptr empty.
        fTestPage = page.get();
        fSim.Back().RegisterPage(std::move(page));
        fHw.SetDeviceID(CDeviceID(9, 0));
        fDriver.SetHWMutex(NewMutex());
        fDriver.SetInterface(&fHw);
        // This comes last, once the mutex and the transport are set. Type 1 is the plain case; the
        // test of obsolete pages switches to type 4 afterwards.
        fDriver.SetMode(1, 1);
    }

    // The order of these members matters. They are destroyed in reverse, so the driver goes before
    // the transport it points to, and the transport before the simulated back.
    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CTestDriver fDriver;
    CPatternSimPage* fTestPage = nullptr;       // owned by the back
};

// The command blocks in the order they reached the back.
std::vector<std::string> Blocks(CSimFixture& sim)
{
    // A log line is split at white space into time, kind and command block, and the third word is
    // kept. A line with fewer words would give an empty string, not be skipped.
    std::vector<std::string> blocks;
    for (const std::string& line : sim.Log().Lines()) {
        std::istringstream in(line);
        std::string ms, kind, cdb;
        in >> ms >> kind >> cdb;
        // Nothing is filtered by kind or opcode, so busy polls count as well. Tests that let a
        // poll follow look at a fixed index instead of comparing the whole list.
        blocks.push_back(cdb);
    }
    return blocks;
}

// A MODE SENSE block as it should leave the host.
std::string SenseBlock(uint8_t code, uint8_t selector, uint32_t allocation)
{
    // The block is 10 bytes, so 20 hex digits and the closing zero take 21 characters. The
    // allocation fills bytes 6 to 8, high byte first: code 0x33, selector 1 and 48 bytes give
    // 5A003301000000003000.
    char text[24];
    snprintf(text, sizeof text, "5A00%02X%02X0000%06X00", code, selector, allocation);
    return text;
}

// Hands out blocks that do or do not cross a 4,096-byte boundary, as a script says, and counts
// the blocks that are still out.
struct sPlacementScript {
    std::vector<bool> fStraddle;                // by allocation; past the end: a block that fits
    size_t fAllocations = 0;
    // The block handed out lies inside its region, and free() needs the start of the region, so
    // the pair has to be remembered.
    std::map<uint8_t*, void*> fLive;            // block -> its aligned region
    // Released blocks stay in this list, which lets a test name the allocation a page ended up in
    // by its index.
    std::vector<uint8_t*> fBlocks;
};
// The allocator consists of plain functions without a context argument, so they find their script
// here. It is null outside the life of a CScriptedAllocation, and only one of those can be active
// at a time.
sPlacementScript* gScript = nullptr;

uint8_t* ScriptedAllocate(size_t bytes)
{
    const bool straddle = gScript->fAllocations < gScript->fStraddle.size() && gScript->fStraddle[gScript->fAllocations];
    // Counted before the memory is obtained, so an attempt that ends in null is counted too.
    ++gScript->fAllocations;
    // Three times 4,096 bytes leave room on both sides. A crossing block starts at offset 4,080,
    // so even 4,096 bytes end at 8,176, inside the 12,288 of the region; the size is also a
    // multiple of the alignment.
    void* region = std::aligned_alloc(4096, 3 * 4096);
    if (!region)
        return nullptr;
    // A block that starts 16 bytes before a boundary crosses it; one at a boundary does not.
    uint8_t* block = static_cast<uint8_t*>(region) + (straddle ? 4096 - 16 : 4096);
    // The promise that a block at a boundary does not cross one holds only up to 4,096 bytes.
    // EXPECT is used because ASSERT returns without a value and would not compile in this
    // function.
    EXPECT_LE(bytes, 4096u);
    gScript->fLive[block] = region;
    gScript->fBlocks.push_back(block);
    return block;
}

void ScriptedRelease(uint8_t* block)
{
    auto live = gScript->fLive.find(block);
    // The assertion leaves the function, so an unknown pointer never reaches free(). Since a
    // released block is erased from the map, a second release of it ends here too.
    ASSERT_NE(live, gScript->fLive.end()) << "released a block it was not given";
    std::free(live->second);
    gScript->fLive.erase(live);
}

// Puts the script's allocation in place while it lives.
class CScriptedAllocation {
public:
    explicit CScriptedAllocation(sPlacementScript& script)
    {
        // The script is set before the functions that use it are installed, and the destructor
        // undoes the two in reverse, so the functions are not in place without a script.
        gScript = &script;
        fSaved = CModePage::SetAllocator({&ScriptedAllocate, &ScriptedRelease});
    }
    // A page made under the script must be gone before this runs, or its block no longer comes
    // back to ScriptedRelease with a script to look it up in. The tests ensure this with an inner
    // block or a reset().
    ~CScriptedAllocation()
    {
        CModePage::SetAllocator(fSaved);
        gScript = nullptr;
    }

private:
    sModePageAllocator fSaved;
};

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(ModePageBuffer, CapacityRule)
{
    // A fixed page gets its length plus 8, rounded up to even, whatever the used length: 39 gives
    // 47, then 48. A device page gets the next multiple of 2,048 strictly above the used length,
    // so 2,047 stays at 2,048 while 2,048 already needs 4,096.
    const struct {
        uint32_t fFixed;
        uint32_t fUsed;
        uint32_t fCapacity;
    } cases[] = {
        {39, 0, 48}, {39, 5000, 48}, {37, 0, 46}, {8, 0, 16},
        {0, 0, 2048}, {0, 12, 2048}, {0, 2047, 2048}, {0, 2048, 4096}, {0, 4095, 4096}, {0, 63487, 63488},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fFixed) + " " + std::to_string(c.fUsed));
        CModePage page(kTestPage, c.fFixed);
        EXPECT_EQ(page.CapacityFor(c.fUsed), c.fCapacity);
    }
    // A fixed page is sized and zeroed at once; a device page waits for its first read.
    CModePage fixed(kModePageDeviceID, 39);
    EXPECT_EQ(fixed.GetUsedLength(), 47u);
    EXPECT_EQ(fixed.GetCapacity(), 48u);
    // Looks at the 48th byte too, which belongs to the capacity but not to the used length of 47.
    for (uint32_t i = 0; i < 48; ++i)
        ASSERT_EQ(fixed.GetData()[i], 0) << i;
    CModePage device(kTestPage, 0);
    EXPECT_FALSE(device.HasBuffer());
    EXPECT_EQ(device.GetCapacity(), 0u);
}

TEST(ModePageBuffer, GrowsKeepingItsBytesAndBoundsEveryField)
{
    CModePage page(kTestPage, 0);
    EXPECT_EQ(page.SetUsedLength(20), 0);
    EXPECT_EQ(page.GetCapacity(), 2048u);
    // Page byte 0 is transfer byte 8, after the mode header, and fields are stored low byte first.
    // That is why the check looks at GetData() + 8 and finds 56 34 12.
    page.Set24(0, 0x123456);
    EXPECT_EQ(ToHex(page.GetData() + 8, 3), "56 34 12");
    page.Set64(4, 0x0102030405060708ull);
    EXPECT_EQ(ToHex(page.GetData() + 12, 8), "08 07 06 05 04 03 02 01");
    // Reads across the middle of the 64-bit value: page bytes 5 and 6 hold 07 and 06, which read
    // low byte first give 0x0607.
    EXPECT_EQ(page.Get16(5), 0x0607);
    EXPECT_EQ(page.Get32(4), 0x05060708u);

    // Used length 20: page bytes 0-11. A field that reaches byte 12 reads 0 and is not written.
    const std::vector<uint8_t> before(page.GetData(), page.GetData() + page.GetCapacity());
    EXPECT_EQ(page.GetByte(11), 0x01);
    EXPECT_EQ(page.GetByte(12), 0);
    // From here the fields start inside the page and end one byte past it: 11 + 2, 10 + 3, 9 + 4
    // and 5 + 8 are 13. The bound is on the end of a field, not on its start.
    EXPECT_EQ(page.Get16(11), 0);
    EXPECT_EQ(page.Get24(10), 0u);
    EXPECT_EQ(page.Get32(9), 0u);
    EXPECT_EQ(page.Get64(5), 0u);
    // Ends exactly at 12, so it is the last position at which eight bytes still fit.
    EXPECT_EQ(page.Get64(4), 0x0102030405060708ull);
    page.SetByte(12, 0xAA);
    page.Set16(11, 0xAAAA);
    page.Set24(10, 0xAAAAAA);
    page.Set32(9, 0xAAAAAAAA);
    page.Set64(5, ~0ull);
    const char text[4] = {'a', 'b', 'c', 'd'};
    // The copy is all or nothing: bytes 10 and 11 exist, but 12 and 13 do not, so none of the four
    // is stored.
    page.SetBytes(10, text, 4);
    // Compares the whole capacity, so a write that landed in the unused tail behind the 20 bytes
    // would show as well.
    EXPECT_EQ(std::vector<uint8_t>(page.GetData(), page.GetData() + page.GetCapacity()), before);
    // Filled with a letter first, because the getter must clear the caller's buffer when it
    // refuses, not leave it as it was.
    char out[4] = {'x', 'x', 'x', 'x'};
    page.GetBytes(10, out, 4);
    EXPECT_EQ(std::string(out, 4), std::string(4, '\0'));

    // 3,000 needs 4,096 bytes, so the buffer is enlarged. Pointers from GetData() taken before
    // such a call should not be used after it.
    page.SetUsedLength(3000);
    EXPECT_EQ(page.GetCapacity(), 4096u);
    EXPECT_EQ(page.GetUsedLength(), 3000u);
    EXPECT_EQ(page.Get64(4), 0x0102030405060708ull);
    EXPECT_EQ(page.Get24(0), 0x123456u);
    // The last page byte is 3000 - 8 - 1 = 2991. The write to 2992 is refused, and that byte would
    // have been transfer byte 3000, which is checked below.
    page.SetByte(2991, 7);
    page.SetByte(2992, 7);
    EXPECT_EQ(page.GetByte(2991), 7);
    EXPECT_EQ(page.GetData()[3000], 0);
}

TEST(ModePageRead, FixedPagesAskForTheirLengthRoundedToEven)
{
    const struct {
        const char* fName;
        std::function<std::unique_ptr<CModePage>()> fMake;
        const char* fBlock;
        uint32_t fUsed;
    } cases[] = {
        {"DeviceID", [] { return std::make_unique<CModePageDeviceID>(); }, "5A002001000000003000", 47},
        {"DeviceID2", [] { return std::make_unique<CModePageDeviceID2>(); }, "5A002001000000002E00", 45},
        {"LeicaID", [] { return std::make_unique<CModePageLeicaID>(); }, "5A002001000000002800", 39},
    };
    // The allocation is the used length rounded up to even: 47 asks for 0x30, 45 for 0x2E and 39
    // for 0x28. The used length itself stays odd, and no probe goes first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sScene scene;
        std::unique_ptr<CModePage> page = c.fMake();
        EXPECT_EQ(page->ReadPage(&scene.fHw, 0), 0);
        EXPECT_EQ(Blocks(scene.fSim), std::vector<std::string>{c.fBlock});
        EXPECT_EQ(page->GetUsedLength(), c.fUsed);
        // The figure comes from the received header, so it is the back's length and stays 37 even
        // for the page object that asks for 40 bytes only.
        EXPECT_EQ(page->GetModeDataLength(), 37u);     // the back's identity page
    }
}

TEST(ModePageRead, DeviceLengthPagesAreProbedThenReadWhole)
{
    const struct {
        uint32_t fPageLength;
        uint32_t fAllocation;
        uint32_t fCapacity;
    } cases[] = {
        {40, 48, 2048},
        {2039, 2048, 2048},         // 2,047 bytes to read
        {2040, 2048, 4096},
        {63479, 63488, 63488},      // the longest transfer a page buffer holds
    };
    // The probe asks for 12 bytes, enough for the length. The second command asks for page length
    // plus 8, rounded up to even: 2,039 gives 2,047 and asks for 2,048, while the buffer stays at
    // 2,048.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPageLength);
        sScene scene;
        scene.fSim.Back().SetPageLength(kTestPage, c.fPageLength);
        CRecordingPage page(kTestPage, 0);
        ASSERT_EQ(page.ReadPage(&scene.fHw, 0), 0);
        EXPECT_EQ(Blocks(scene.fSim), (std::vector<std::string>{"5A003301000000000C00",
                                                                SenseBlock(kTestPage, 1, c.fAllocation)}));
        EXPECT_EQ(page.GetUsedLength(), c.fPageLength + 8);
        EXPECT_EQ(page.GetCapacity(), c.fCapacity);
        EXPECT_EQ(page.PageBytes(), c.fPageLength);
        EXPECT_EQ(page.GetByte(0), kTestPage);
        // The length field does not count the page code and itself, hence the 3 bytes less.
        EXPECT_EQ(page.Get16(1), c.fPageLength - 3);
        EXPECT_EQ(page.GetByte(3), PatternByte(kTestPage, 3));
        EXPECT_EQ(page.GetByte(c.fPageLength - 1), PatternByte(kTestPage, c.fPageLength - 1));
        // One byte past the page reads 0 although the rounded allocation may have covered it,
        // because the used length is not rounded.
        EXPECT_EQ(page.GetByte(c.fPageLength), 0);
        EXPECT_EQ(page.fReadFailures, 0);
    }
}

TEST(ModePageRead, ABufferOnlyGrowsUntilTheLengthIsFixed)
{
    sScene scene;
    CModePage page(kTestPage, 0);
    scene.fSim.Back().SetPageLength(kTestPage, 2040);
    ASSERT_EQ(page.ReadPage(&scene.fHw, 0), 0);
    scene.fSim.Back().SetPageLength(kTestPage, 40);
    ASSERT_EQ(page.ReadPage(&scene.fHw, 0), 0);
    // The shorter page changes the used length but not the capacity. Fixing the length below is
    // what makes the buffer small again.
    EXPECT_EQ(page.GetCapacity(), 4096u);
    EXPECT_EQ(page.GetUsedLength(), 48u);

    // Fixed from the last probe: the next read asks for the page without probing.
    page.FixLengthFromDevice();
    // Fixing turns the probed 40 into the fixed length and leaves a zeroed buffer of 48 bytes, so
    // the contents of the last read are gone until the page is read again.
    EXPECT_EQ(page.GetFixedLength(), 40u);
    EXPECT_EQ(page.GetCapacity(), 48u);
    EXPECT_EQ(page.GetByte(3), 0);
    scene.fSim.Log().Clear();
    ASSERT_EQ(page.ReadPage(&scene.fHw, 0), 0);
    EXPECT_EQ(Blocks(scene.fSim), std::vector<std::string>{SenseBlock(kTestPage, 1, 48)});
    EXPECT_EQ(page.GetByte(39), PatternByte(kTestPage, 39));
}

// The transport some platforms answer a probe with: the data arrived, the result says 0xE112.
class CE112Transport : public CHWInterfaceSCSITaskMac {
public:
    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async) override
    {
        const int16_t result = CHWInterfaceSCSITaskMac::SendCommand(cdb, length, buffer, async);
        // The command really runs first, so the buffer is filled. Only a good MODE SENSE of probe
        // size gets the odd result; the full read and real failures pass through unchanged.
        return result == 0 && cdb[0] == 0x5A && length == CModePage::kProbeLength ? int16_t(0xE112) : result;
    }
};

TEST(ModePageRead, AProbeAnsweredWith0xE112Succeeds)
{
    sScene scene;
    CE112Transport hw;
    hw.SetDeviceID(CDeviceID(9, 0));
    CRecordingPage page(kTestPage, 0);
    EXPECT_EQ(page.ReadPage(&hw, 0), 0);
    // Selector 1 in both blocks shows that the result was taken as success, not as a failure that
    // happened to be cured by the retry.
    EXPECT_EQ(Blocks(scene.fSim), (std::vector<std::string>{"5A003301000000000C00", SenseBlock(kTestPage, 1, 48)}));
    EXPECT_EQ(page.GetByte(39), PatternByte(kTestPage, 39));
    EXPECT_EQ(page.fReadFailures, 0);
}

TEST(ModePageRead, FailuresAreRetriedOnceWithSelector2)
{
    const std::string probe1 = "5A003301000000000C00", probe2 = "5A003302000000000C00";
    const std::string read1 = SenseBlock(kTestPage, 1, 48), read2 = SenseBlock(kTestPage, 2, 48);
    // A page or selector of -1 matches any, and a count of -1 lets the fault strike without end. A
    // skip of 1 lets the probe pass and hits the full read that follows with the same selector.
    auto fault = [](eSimFaultKind kind, int32_t page, int32_t selector, int32_t skip, int32_t count, uint32_t value) {
        sSimFault f;
        f.fOpcode = 0x5A;
        f.fPage = page;
        f.fSelector = selector;
        f.fSkip = skip;
        f.fKind = kind;
        f.fSenseKey = kSimSenseIllegalRequest;
        f.fAsc = kSimAscInvalidField;
        f.fCount = count;
        f.fValue = value;
        return f;
    };
    // The retry starts over with a probe under selector 2 and takes place only when the caller
    // passed 0; selector 3 gets one attempt. If both attempts fail the second result is returned:
    // 0xFFFD, then 0xFFFC, gives -4. Two empty answers return 0, so the result alone does not
    // prove that a page arrived.
    const struct {
        const char* fName;
        std::vector<sSimFault> fFaults;
        uint8_t fSelector;
        int16_t fResult;
        std::vector<std::string> fBlocks;       // a command failed by the platform never arrives
        int32_t fReadFailures;
        bool fHasPage;
    } cases[] = {
        {"empty on selector 1", {fault(eSimFaultKind::kEmptyPageOnSelector1, kTestPage, 1, 0, 1, 0)}, 0, 0,
         {probe1, probe2, read2}, 0, true},
        {"first read fails", {fault(eSimFaultKind::kPlatformFailure, kTestPage, 1, 1, 1, 0xFFFD)}, 0, 0,
         {probe1, probe2, read2}, 0, true},
        {"probe status 2, then good", {fault(eSimFaultKind::kCheckCondition, kTestPage, 1, 0, 1, 0)}, 0, 0,
         {probe1, probe2, read2}, 0, true},
        {"probe status 2 twice", {fault(eSimFaultKind::kCheckCondition, kTestPage, -1, 0, -1, 0)}, 0, -1,
         {probe1, probe2}, 1, false},
        {"both reads fail", {fault(eSimFaultKind::kPlatformFailure, kTestPage, 1, 1, 1, 0xFFFD),
                             fault(eSimFaultKind::kPlatformFailure, kTestPage, 2, 1, 1, 0xFFFC)},
         0, -4, {probe1, probe2}, 1, false},
        {"empty twice", {fault(eSimFaultKind::kShortTransfer, kTestPage, -1, 0, -1, 0)}, 0, 0, {probe1, probe2},
         1, false},
        {"caller's own selector", {fault(eSimFaultKind::kCheckCondition, kTestPage, -1, 0, -1, 0)}, 3, -1,
         {"5A003303000000000C00"}, 1, false},
        // A length no page buffer holds is refused before anything is allocated.
        {"oversize page", {fault(eSimFaultKind::kOversizePage, kTestPage, -1, 0, -1, 0)}, 0, -1,
         {probe1, probe2}, 1, false},
        {"oversize page, largest length", {fault(eSimFaultKind::kOversizePage, kTestPage, -1, 0, -1, 0xFFFF)}, 0,
         -1, {probe1, probe2}, 1, false},
        {"oversize, then good", {fault(eSimFaultKind::kOversizePage, kTestPage, 1, 0, 1, 0)}, 0, 0,
         {probe1, probe2, read2}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sScene scene;
        for (const sSimFault& f : c.fFaults)
            scene.fSim.Back().Faults().Add(f);
        // Script and allocation live outside the inner block, so the page gives its buffer back
        // while both still exist, and the check after the block can look for leaks.
        sPlacementScript script;
        CScriptedAllocation allocation(script);
        {
            CRecordingPage page(kTestPage, 0);
            EXPECT_EQ(page.ReadPage(&scene.fHw, c.fSelector), c.fResult);
            EXPECT_EQ(Blocks(scene.fSim), c.fBlocks);
            EXPECT_EQ(page.fReadFailures, c.fReadFailures);
            // 40 is the simulated page's default length, so the comparison is true only when its
            // header really came in.
            EXPECT_EQ(page.GetModeDataLength() == 40, c.fHasPage);
            // Matches the names that begin this way. The case "oversize, then good" is left out on
            // purpose, since its retry does need a buffer.
            if (std::string(c.fName).find("oversize page") == 0)
                EXPECT_EQ(script.fAllocations, 0u);
        }
        EXPECT_TRUE(script.fLive.empty());
    }
}

TEST(ModePageRead, AFixedPageFoundEmptyIsReadAgain)
{
    sScene scene;
    sSimFault empty;
    empty.fOpcode = 0x5A;
    empty.fKind = eSimFaultKind::kEmptyPageOnSelector1;
    scene.fSim.Back().Faults().Add(empty);
    CModePageDeviceID2 page;
    EXPECT_EQ(page.ReadPage(&scene.fHw, 0), 0);
    // A fixed page has no length to probe, so the retry repeats the same read and changes only the
    // selector.
    EXPECT_EQ(Blocks(scene.fSim), (std::vector<std::string>{"5A002001000000002E00", "5A002002000000002E00"}));
    EXPECT_EQ(page.GetSerialNumber(), 1001u);
}

TEST(ModePageRead, WithoutATransportNothingHappens)
{
    CRecordingPage page(kTestPage, 0);
    // The result is 0 as for a good read, so a caller that may lack a transport has to look at
    // HasBuffer() as well.
    EXPECT_EQ(page.ReadPage(nullptr, 0), 0);
    EXPECT_FALSE(page.HasBuffer());
    EXPECT_EQ(page.fReadFailures, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(ModePageWrite, RebuildsTheHeaderFromTheUsedLength)
{
    // Byte 2 of the block holds the selector plus 0x10 for a save, so selector 2 saved is 0x12.
    // The length is 0x2D = 45, not rounded up to even as it is for a read.
    const struct {
        uint8_t fSelector;
        bool fSave;
        const char* fBlock;
    } cases[] = {
        {0, false, "55010000000000002D00"},
        {0, true, "55010010000000002D00"},
        {2, true, "55010012000000002D00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBlock);
        sScene scene;
        CModePageDeviceID2 page;
        ASSERT_EQ(page.ReadPage(&scene.fHw, 0), 0);
        // Whatever the header holds now, the write sends one made from the used length.
        std::memset(page.GetData(), 0xEE, 11);
        page.SetSerialNumber(0x01020304);
        scene.fSim.Log().Clear();
        EXPECT_EQ(page.WritePage(&scene.fHw, c.fSelector, c.fSave), 0);
        EXPECT_EQ(Blocks(scene.fSim), std::vector<std::string>{c.fBlock});
        // 0x25 is the page length 37, 20 the page code, and 22 00 is 34, the length without its
        // first 3 bytes. These 11 bytes are exactly the ones overwritten above.
        EXPECT_EQ(ToHex(page.GetData(), 11), "25 00 00 00 00 01 00 00 20 22 00");
        EXPECT_EQ(ToHex(page.GetHeader(), 11), "25 00 00 00 00 01 00 00 20 22 00");
        EXPECT_EQ(scene.fSim.Back().BackSerial(), 0x01020304u);
    }
}

TEST(ModePageWrite, ADevicePageGoesBackWithItsReadLength)
{
    sScene scene;
    scene.fSim.Back().SetPageLength(kTestPage, 301);
    CModePage page(kTestPage, 0);
    ASSERT_EQ(page.ReadPage(&scene.fHw, 0), 0);
    page.SetByte(300, 0x5C);
    scene.fSim.Log().Clear();
    EXPECT_EQ(page.WritePage(&scene.fHw, 0, false), 0);
    // 301 page bytes and the 8-byte header make 309, which is 0x135. In the header below, 2D 01 is
    // 301 and 2A 01 is 298.
    EXPECT_EQ(Blocks(scene.fSim), std::vector<std::string>{"55010000000000013500"});
    EXPECT_EQ(ToHex(page.GetData(), 11), "2D 01 00 00 00 01 00 00 33 2A 01");
    const std::vector<uint8_t>& written = scene.fTestPage->fWritten;
    ASSERT_EQ(written.size(), 301u);
    EXPECT_EQ(written[300], 0x5C);
    EXPECT_EQ(written[299], PatternByte(kTestPage, 299));
}

TEST(ModePageWrite, FewerThan12BytesSendNothing)
{
    sScene scene;
    CModePage empty(kTestPage, 0);
    EXPECT_EQ(empty.WritePage(&scene.fHw, 0, false), 1);
    CModePage shortPage(kTestPage, 0);
    // Eleven bytes are the mode header and the 3-byte page header, so there would be no page
    // content to send. The driver turns the page's result of 1 into its own -2.
    shortPage.SetUsedLength(11);
    EXPECT_EQ(shortPage.WritePage(&scene.fHw, 0, false), 1);
    EXPECT_EQ(scene.fDriver.WriteModePage(shortPage, kTestPage), -2);
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
}

// ---------------------------------------------------------------------------------------------

TEST(ModePagePlacement, IdentificationPagesAvoidA4096ByteBoundary)
{
    const struct {
        const char* fName;
        std::vector<bool> fStraddle;
        size_t fPlacedIn;                       // the allocation the page ends in
    } cases[] = {
        {"fits at once", {false}, 0},
        {"straddles, then fits", {true, false}, 1},
        {"fits on the last attempt", {true, true, true, false}, 3},
        {"straddles four times: the first block stays", {true, true, true, true}, 0},
    };
    const std::function<std::unique_ptr<CModePage>()> makers[] = {
        [] { return std::make_unique<CModePageDeviceID2>(); },
        [] { return std::make_unique<CModePageDeviceID>(); },
        [] { return std::make_unique<CModePageLeicaID>(); },
    };
    for (const auto& c : cases)
        for (const auto& make : makers) {
            SCOPED_TRACE(c.fName);
            sPlacementScript script;
            script.fStraddle = c.fStraddle;
            {
                CScriptedAllocation allocation(script);
                std::unique_ptr<CModePage> page = make();
                // This count is what limits the search: it ends at the first block that fits or
                // after four. A fifth request would be given a fitting block by the script, so it
                // would show here.
                EXPECT_EQ(script.fAllocations, c.fStraddle.size());
                ASSERT_EQ(script.fBlocks.size(), c.fStraddle.size());
                EXPECT_EQ(page->GetData(), script.fBlocks[c.fPlacedIn]);
                // The rejected blocks have been released by now, in the last case the three later
                // ones, although their addresses are still in fBlocks.
                EXPECT_EQ(script.fLive.size(), 1u);
                for (uint32_t i = 0; i < page->GetCapacity(); ++i)
                    ASSERT_EQ(page->GetData()[i], 0) << i;
                EXPECT_EQ(page->GetUsedLength(), page->GetFixedLength() + 8);
                page.reset();
                EXPECT_TRUE(script.fLive.empty());
            }
        }
}

// ---------------------------------------------------------------------------------------------

TEST(CameraHWModePages, AFailedGuardSendsNothing)
{
    sScene scene;
    scene.fDriver.SetHWBusy(true);
    CModePageDeviceID2 page;
    // The two calls report a failed guard with different numbers, so a read's -1 and a write's -2
    // must not be treated as one code.
    EXPECT_EQ(scene.fDriver.ReadModePage(page, kModePageDeviceID), -1);
    EXPECT_EQ(scene.fDriver.WriteModePage(page, kModePageDeviceID), -2);
    EXPECT_TRUE(scene.fSim.Log().Lines().empty());
}

TEST(CameraHWModePages, TracesTheResultAndTheElapsedTime)
{
    // The top byte of an entry tells a read (A0) from a write (E0). The next holds the low byte of
    // the transport's result, and bits 8 to 15 the milliseconds, held at 255: 300 ms must not wrap
    // to 44. A transport result of 0xFFFD leaves FD in the trace while the caller gets -2.
    const struct {
        const char* fName;
        uint32_t fDelayMs;                      // of the MODE SENSE; 0: the back's own time
        bool fFail;
        int32_t fResult;
        uint32_t fEntry;                        // with the elapsed byte masked off
        uint32_t fMinElapsed;
        uint32_t fMaxElapsed;
    } cases[] = {
        {"quick", 0, false, 0, 0xA0000000u, 1, 5},
        {"200 ms", 200, false, 0, 0xA0000000u, 200, 210},
        {"capped at 255", 300, false, 0, 0xA0000000u, 255, 255},
        {"failed exchange", 0, true, -2, 0xA0FD0000u, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sScene scene;
        scene.fDriver.SetTracing(true);
        sSimFault fault;
        fault.fOpcode = 0x5A;
        fault.fKind = c.fFail ? eSimFaultKind::kPlatformFailure : eSimFaultKind::kDelay;
        fault.fValue = c.fFail ? 0xFFFD : c.fDelayMs;
        // The fault has to outlast the retry, or the failing case would be cured by the second
        // attempt.
        fault.fCount = -1;
        if (c.fFail || c.fDelayMs != 0)
            scene.fSim.Back().Faults().Add(fault);
        CModePageDeviceID2 page;
        EXPECT_EQ(scene.fDriver.ReadModePage(page, kModePageDeviceID), c.fResult);
        // One entry per page call, not per command: the failing read is tried twice and is still
        // traced once.
        ASSERT_EQ(scene.fDriver.GetTraceCount(), 1u);
        const uint32_t entry = scene.fDriver.GetTraceEntry(0);
        EXPECT_EQ(entry & 0xFFFF00FFu, c.fEntry);
        EXPECT_GE((entry >> 8) & 0xFF, c.fMinElapsed);
        EXPECT_LE((entry >> 8) & 0xFF, c.fMaxElapsed);
        scene.fDriver.SetTracing(false);
    }

    sScene scene;
    scene.fDriver.SetTracing(true);
    CModePageDeviceID2 page;
    ASSERT_EQ(scene.fDriver.ReadModePage(page, kModePageDeviceID), 0);
    ASSERT_EQ(scene.fDriver.WriteModePage(page, kModePageDeviceID), 0);
    // The write's entry, then the busy poll that followed it.
    ASSERT_GE(scene.fDriver.GetTraceCount(), 3u);
    // Entry 0 belongs to the read before it, so the write is at index 1 and its poll at index 2.
    const uint32_t write = scene.fDriver.GetTraceEntry(1);
    EXPECT_EQ(write & 0xFFFF00FFu, 0xE0000000u);
    EXPECT_GE((write >> 8) & 0xFF, 1u);
    EXPECT_EQ(scene.fDriver.GetTraceEntry(2) >> 24, 0xDFu);
    scene.fDriver.SetTracing(false);
}

TEST(CameraHWModePages, ReadsFailOnABadStatusOrNoData)
{
    sScene scene;
    sSimFault refused;
    refused.fOpcode = 0x5A;
    refused.fKind = eSimFaultKind::kCheckCondition;
    refused.fSenseKey = kSimSenseIllegalRequest;
    refused.fAsc = kSimAscInvalidField;
    refused.fCount = -1;
    scene.fSim.Back().Faults().Add(refused);
    CModePageDeviceID2 fixed;
    EXPECT_EQ(scene.fDriver.ReadModePage(fixed, kModePageDeviceID), -2);
    // Without this the refusal would go on striking and hide the empty answers tested next.
    scene.fSim.Back().Faults().Clear();

    // Nothing arrives, before and after the retry: a fixed page keeps its bytes and counts as
    // read, a device page has none.
    sSimFault empty;
    empty.fOpcode = 0x5A;
    empty.fKind = eSimFaultKind::kShortTransfer;
    empty.fValue = 0;
    empty.fCount = -1;
    scene.fSim.Back().Faults().Add(empty);
    CModePage device(kTestPage, 0);
    EXPECT_EQ(scene.fDriver.ReadModePage(device, kTestPage), -2);
    // A result of 0 for a fixed page therefore does not prove that its bytes are fresh: this
    // object's earlier read was refused, and its buffer dates from construction.
    EXPECT_EQ(scene.fDriver.ReadModePage(fixed, kModePageDeviceID), 0);
}

TEST(CameraHWModePages, ObsoletePagesOfTheNewestBackAreNamedAndStillRead)
{
    const struct {
        int32_t fType;
        uint8_t fCode;
        const char* fLine;
    } cases[] = {
        {4, 0x21, "ReadModePage(0x21) Reading obsolete mode page on Zumko\n"},
        {4, 0x22, "ReadModePage(0x22) Reading obsolete mode page on Zumko\n"},
        {4, 0x33, ""},
        {1, 0x21, ""},
    };
    // The line depends on both the type and the code. Code 0x33 on type 4 and code 0x21 on type 1
    // must stay silent, and the read goes ahead in each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fType) + " " + std::to_string(c.fCode));
        sScene scene;
        scene.fSim.Back().RegisterPage(std::make_unique<CPatternSimPage>(c.fCode, 20));
        scene.fDriver.SetMode(1, c.fType);
        CModePage page(c.fCode, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(scene.fDriver.ReadModePage(page, c.fCode), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.fLine);
        EXPECT_EQ(page.GetByte(19), PatternByte(c.fCode, 19));
    }
}

TEST(CameraHWModePages, AWriteWaitsWhileTheBackIsBusy)
{
    const struct {
        uint32_t fBusyMs;
        int32_t fResult;
        int64_t fMinElapsed;
        int64_t fMaxElapsed;
    } cases[] = {
        {0, 0, 0, 100},
        {300, 0, 300, 400},
        {kSimForever, -5, 5000, 5100},
    };
    // The wait follows the write and lasts until the back is ready, or gives up with -5 after
    // 5,000 ms. The upper limits leave 100 ms for polling.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBusyMs);
        sScene scene;
        CModePageDeviceID2 page;
        ASSERT_EQ(scene.fDriver.ReadModePage(page, kModePageDeviceID), 0);
        // Set only after the page has been read, and tied to opcode 0x55, so the busy time begins
        // with the write.
        scene.fSim.Back().SetBusyAfter(0x55, c.fBusyMs);
        const int64_t start = scene.fSim.Clock().Peek();
        EXPECT_EQ(scene.fDriver.WriteModePage(page, kModePageDeviceID), c.fResult);
        const int64_t elapsed = scene.fSim.Clock().Peek() - start;
        EXPECT_GE(elapsed, c.fMinElapsed);
        EXPECT_LE(elapsed, c.fMaxElapsed);
        // The write has gone out in the -5 case too: that result means the back stayed busy, not
        // that the page was not sent.
        EXPECT_EQ(Blocks(scene.fSim)[1], "55010000000000002D00");
    }
}

TEST(CameraHWModePages, ARefusedWriteIsNamed)
{
    sScene scene;
    CModePageDeviceID2 page;
    ASSERT_EQ(scene.fDriver.ReadModePage(page, kModePageDeviceID), 0);
    sSimFault refused;
    refused.fOpcode = 0x55;
    refused.fKind = eSimFaultKind::kCheckCondition;
    refused.fSenseKey = kSimSenseIllegalRequest;
    refused.fAsc = kSimAscInvalidParameter;
    scene.fSim.Back().Faults().Add(refused);
    testing::internal::CaptureStderr();
    EXPECT_EQ(scene.fDriver.WriteModePage(page, kModePageDeviceID), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WriteModePage(0x20) failed\n");
    // No wait for a write the back refused: no poll follows.
    EXPECT_EQ(Blocks(scene.fSim).size(), 2u);
}
