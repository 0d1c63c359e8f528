// The Linux FireWire bus against a fake table of system calls and a fixture folder of device
// nodes and sysfs units: what goes into each request, how each response becomes a result, and
// the register access on top of it. No test here needs a FireWire node of the machine.
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UFireWireCdev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <endian.h>
#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>

namespace {

// One node behind a /dev/fwN of the fixture.
struct sFwFakeNode {
    // Tests fill this struct by position, so the field order matters: {0xFFC2, 0, 0x39323241}
    // gives the node id, an open that succeeds and the register. A node is the local one when its
    // id equals the fake's fLocalNodeId.
    uint16_t fNodeId = 0;
    int fOpenErrno = 0;                         // 0: opens
    uint32_t fRegister = 0;                     // what every read answers
    // Answered only when the request carries the current generation; a stale request gets
    // RCODE_GENERATION instead.
    uint32_t fRcode = RCODE_COMPLETE;
};

// A request as the fake saw it.
struct sFwSeenRequest {
    std::string fNode;
    uint32_t fTcode;
    uint32_t fLength;
    uint64_t fOffset;
    uint32_t fGeneration;
    uint32_t fPayload;                          // a write's quadlet, in host order
};

// The state behind the faked calls: a test sets the nodes and the faults, the bus drives the
// lambdas of Calls(), and the test then reads what was recorded. The lambdas keep the address of
// this object, so it must stay in place and outlive the bus; the tests therefore declare it first.
struct sFwFakeSystem {
    std::map<std::string, sFwFakeNode> fNodes;    // by file name
    uint16_t fLocalNodeId = 0xFFC0;
    // Raising it stands for a bus reset: requests that still carry the old number are answered
    // with RCODE_GENERATION.
    uint32_t fGeneration = 3;
    int fSendErrno = 0;
    bool fResetEventFirst = false;              // a bus reset event comes before each response
    bool fResetOnNextSend = false;              // the bus resets while the next request goes
    std::map<int, std::string> fOpen;           // descriptor to file name
    // Events waiting per descriptor, oldest first. The 64-bit elements keep the buffers aligned
    // for the kernel's event structs, which begin with a 64-bit closure.
    std::map<int, std::deque<std::vector<uint64_t>>> fEvents;
    std::vector<std::string> fOpened;
    std::vector<sFwSeenRequest> fRequests;
    std::vector<std::pair<std::string, uint32_t>> fResets;
    int fCloses = 0;
    // Only counts up, so a closed descriptor's number is not handed out again and a late use of it
    // finds no entry in fOpen.
    int fNextFd = 10;

    sFireWireCdevCalls Calls()
    {
        sFireWireCdevCalls calls;
        calls.fOpen = [this](const char* path, int flags) {
            // Only the access mode is compared; further flags such as O_NONBLOCK may be set.
            EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
            const std::string name = std::strrchr(path, '/') + 1;
            // Recorded before the outcome is decided, so refused opens are listed too. A name
            // missing from fNodes gets a default node and opens, which makes a wrongly chosen file
            // show up in this list.
            fOpened.push_back(name);
            if (int error = fNodes[name].fOpenErrno; error != 0) {
                errno = error;
                return -1;
            }
            fOpen[fNextFd] = name;
            return fNextFd++;
        };
        calls.fClose = [this](int fd) {
            ++fCloses;
            fOpen.erase(fd);
            return 0;
        };
        calls.fIoctl = [this](int fd, unsigned long request, void* argument) {
            // at() throws for a descriptor that is not open, so an ioctl after the close does not
            // pass for a valid one.
            return Ioctl(fNodes[fOpen.at(fd)], fd, request, argument);
        };
        calls.fRead = [this](int fd, void* buffer, size_t length) -> long {
            auto& queue = fEvents[fd];
            // An empty queue answers as a non-blocking descriptor does instead of waiting.
            if (queue.empty()) {
                errno = EAGAIN;
                return -1;
            }
            // Each read takes one event off the queue; what does not fit the caller's buffer is
            // dropped, not kept for the next read.
            const std::vector<uint64_t> event = queue.front();
            queue.pop_front();
            const size_t bytes = std::min(length, event.size() * 8);
            std::memcpy(buffer, event.data(), bytes);
            return long(bytes);
        };
        return calls;
    }

    int Ioctl(const sFwFakeNode& node, int fd, unsigned long request, void* argument)
    {
        if (request == FW_CDEV_IOC_GET_INFO) {
            auto* info = static_cast<fw_cdev_get_info*>(argument);
            EXPECT_GE(info->version, 4u);
            // bus_reset holds a user-space address as a 64-bit integer. The bus state is written
            // through it, so the caller must have put the address of its own struct there.
            auto* state = reinterpret_cast<fw_cdev_event_bus_reset*>(uintptr_t(info->bus_reset));
            state->node_id = node.fNodeId;
            state->local_node_id = fLocalNodeId;
            state->generation = fGeneration;
            return 0;
        }
        if (request == FW_CDEV_IOC_INITIATE_BUS_RESET) {
            fResets.emplace_back(fOpen[fd], static_cast<fw_cdev_initiate_bus_reset*>(argument)->type);
            return 0;
        }
        if (request != FW_CDEV_IOC_SEND_REQUEST) {
            ADD_FAILURE() << "ioctl " << request;
            return -1;
        }
        // This failure comes before the request is recorded or an answer queued, so fRequests
        // counts only what went out.
        if (fSendErrno != 0) {
            errno = fSendErrno;
            return -1;
        }
        const auto* send = static_cast<const fw_cdev_send_request*>(argument);
        uint32_t payload = 0;
        // Copied before the tcode is looked at, so data must point to four readable bytes for a
        // read as well.
        std::memcpy(&payload, reinterpret_cast<const void*>(uintptr_t(send->data)), 4);
        // The generation moves on before the response is built: a request sent at 3 is compared
        // with 4 and comes back as RCODE_GENERATION. The flag clears itself, so a retry at 4 goes
        // through.
        if (fResetOnNextSend) {
            fResetOnNextSend = false;
            ++fGeneration;
        }
        fRequests.push_back({fOpen[fd], send->tcode, send->length, send->offset, send->generation,
                             be32toh(payload)});
        // The reader has to pass over this event and go on to the response queued behind it. Only
        // the type is set; the generation in the event stays 0.
        if (fResetEventFirst) {
            std::vector<uint64_t> reset(5, 0);
            reinterpret_cast<fw_cdev_event_bus_reset*>(reset.data())->type = FW_CDEV_EVENT_BUS_RESET;
            fEvents[fd].push_back(reset);
        }
        // Four 64-bit words make 32 bytes, enough for the 20 bytes before the response's data and
        // one quadlet.
        std::vector<uint64_t> event(4, 0);
        auto* response = reinterpret_cast<fw_cdev_event_response*>(event.data());
        // Handed back unchanged, since the closure is what ties a response to its request.
        response->closure = send->closure;
        response->type = FW_CDEV_EVENT_RESPONSE;
        response->rcode = send->generation != fGeneration ? RCODE_GENERATION : node.fRcode;
        response->length = send->tcode == TCODE_READ_QUADLET_REQUEST ? 4 : 0;
        // Big-endian, as quadlets travel on the bus. It is filled in for a write too, where the
        // length of 0 says that there is no data.
        response->data[0] = htobe32(node.fRegister);
        fEvents[fd].push_back(event);
        return 0;
    }
};

// A /dev folder with the fake's nodes and more names that are no nodes of ours.
void MakeFwNodes(const CFixtureFolder& folder, const sFwFakeSystem& system)
{
    // Call this once fNodes is filled: a node added later gets no file. The extra names probe the
    // filter with a missing number, a letter in its place, another kind of device and a unit's
    // name with a dot.
    std::filesystem::create_directories(folder / "dev");
    for (const char* name : {"fw", "fwx", "ttyS0", "fw1.0"})
        std::ofstream(folder / ("dev/" + std::string(name))).put('\n');
    for (const auto& [name, node] : system.fNodes)
        std::ofstream(folder / ("dev/" + std::string(name))).put('\n');
}

TEST(FireWireCdev, FindsTheNodesAndSpeaksTheirRequests)
{
    CInstalledDebugManager<> debug;
    CFixtureFolder folder;
    sFwFakeSystem system;
    // fw0 has the default fLocalNodeId and so is the local node. The ids of fw1 and fw10 run
    // against the order of their names, so the list expected below follows the names and leaves
    // fw0 out.
    system.fNodes = {{"fw0", {0xFFC0}}, {"fw1", {0xFFC2, 0, 0x39323241}}, {"fw10", {0xFFC1}}};
    MakeFwNodes(folder, system);
    {
        CFireWireCdev bus(folder / "dev", folder / "sys", system.Calls());
        EXPECT_TRUE(bus.HasLocalNode());
        EXPECT_EQ(bus.OpenLocalNode(), 0);
        EXPECT_EQ(bus.ListNodes(), (std::vector<uint16_t>{0xFFC2, 0xFFC1}));
        // Three questions have been put to the bus by now, yet each node was opened once and none
        // of the other files was touched.
        EXPECT_EQ(system.fOpened, (std::vector<std::string>{"fw0", "fw1", "fw10"}));
        EXPECT_EQ(bus.BusGeneration(), 3u);

        uint32_t value = 0;
        EXPECT_EQ(bus.ReadQuadlet(0xFFC2, 0xFFFFF0090020ull, 3, value), 0);
        EXPECT_EQ(value, 0x39323241u);
        EXPECT_EQ(bus.WriteQuadlet(0xFFC1, 0xFFFFF0080000ull, 3, 0x6000AAAA), 0);
        ASSERT_EQ(system.fRequests.size(), 2u);
        const sFwSeenRequest& read = system.fRequests[0];
        EXPECT_EQ(read.fNode, "fw1");
        EXPECT_EQ(read.fTcode, uint32_t(TCODE_READ_QUADLET_REQUEST));
        EXPECT_EQ(read.fLength, 4u);
        EXPECT_EQ(read.fOffset, 0xFFFFF0090020ull);
        EXPECT_EQ(read.fGeneration, 3u);
        const sFwSeenRequest& write = system.fRequests[1];
        EXPECT_EQ(write.fNode, "fw10");
        EXPECT_EQ(write.fTcode, uint32_t(TCODE_WRITE_QUADLET_REQUEST));
        EXPECT_EQ(write.fLength, 4u);
        EXPECT_EQ(write.fOffset, 0xFFFFF0080000ull);
        // The fake converted the payload from big-endian to host order, so equality here means the
        // bus swapped the value before sending it.
        EXPECT_EQ(write.fPayload, 0x6000AAAAu);

        bus.ResetBus();
        // The reset goes out through the local node, and as a long one.
        EXPECT_EQ(system.fResets,
                  (std::vector<std::pair<std::string, uint32_t>>{{"fw0", FW_CDEV_LONG_RESET}}));
    }
    // Counted after the inner scope has destroyed the bus: one close for each of the three opens.
    EXPECT_EQ(system.fCloses, 3);
}

TEST(FireWireCdev, ResponsesBecomeResults)
{
    struct sCase {
        const char* fName;
        uint32_t fRcode;
        int fSendErrno;
        bool fResetEventFirst;
        uint32_t fGeneration;                   // the access's; the bus is at 3
        int32_t fResult;
    };
    // Three kinds of outcome: 0 for a completed request, kFireWireStaleGeneration for an access at
    // 2 while the bus is at 3, and a negated errno otherwise. Any other rcode tried here becomes
    // -EIO, while a refused ioctl passes its own errno on, so ENODEV arrives as -ENODEV.
    const sCase cases[] = {
        {"complete", RCODE_COMPLETE, 0, false, 3, 0},
        {"after a bus reset event", RCODE_COMPLETE, 0, true, 3, 0},
        {"stale generation", RCODE_COMPLETE, 0, false, 2, kFireWireStaleGeneration},
        {"address error", RCODE_ADDRESS_ERROR, 0, false, 3, -EIO},
        {"busy", RCODE_BUSY, 0, false, 3, -EIO},
        {"not sent", RCODE_COMPLETE, ENODEV, false, 3, -ENODEV},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CInstalledDebugManager<> debug;
        CFixtureFolder folder;
        sFwFakeSystem system;
        system.fNodes = {{"fw0", {0xFFC0}}, {"fw1", {0xFFC1, 0, 0x12345678, c.fRcode}}};
        system.fSendErrno = c.fSendErrno;
        system.fResetEventFirst = c.fResetEventFirst;
        MakeFwNodes(folder, system);
        CFireWireCdev bus(folder / "dev", folder / "sys", system.Calls());
        ASSERT_TRUE(bus.HasLocalNode());
        for (bool write : {false, true}) {
            uint32_t value = 0;
            const int32_t result = write ? bus.WriteQuadlet(0xFFC1, 0xFFFFF0080000ull, c.fGeneration, 1)
                                         : bus.ReadQuadlet(0xFFC1, 0xFFFFF0090020ull, c.fGeneration, value);
            EXPECT_EQ(result, c.fResult) << write;
            // A failed read must not hand out the register's content: the value stays at the 0 it
            // was set to.
            if (!write)
                EXPECT_EQ(value, c.fResult == 0 ? 0x12345678u : 0u);
        }
        // Every failure but the stale generation leaves one line per access.
        const bool logged = c.fResult < 0;
        // For "busy" the read and the write both return -EIO and log a line each, which makes two.
        // A stale generation is expected to stay silent, as the caller can simply try again.
        EXPECT_EQ(TakeLogEntries().size(), logged ? 2u : 0u);
    }
    // A node that is not on the bus.
    CFixtureFolder folder;
    sFwFakeSystem system;
    system.fNodes = {{"fw0", {0xFFC0}}};
    MakeFwNodes(folder, system);
    CFireWireCdev bus(folder / "dev", folder / "sys", system.Calls());
    uint32_t value = 0;
    // Both accesses are refused before anything is sent, which the empty request list confirms.
    EXPECT_EQ(bus.ReadQuadlet(0xFFC4, 0xFFFFF0090020ull, 3, value), -ENODEV);
    EXPECT_EQ(bus.ReadQuadlet(0xFFC0, 0xFFFFF0090020ull, 3, value), -ENODEV);   // the local one
    EXPECT_TRUE(system.fRequests.empty());
}

TEST(FireWireCdev, NodesThatDoNotOpenAnswerAsNoBus)
{
    CInstalledDebugManager<> debug;
    CFixtureFolder folder;
    sFwFakeSystem system;
    system.fNodes = {{"fw0", {0xFFC0, EACCES}}, {"fw1", {0xFFC1, EACCES}}};
    MakeFwNodes(folder, system);
    CFireWireCdev bus(folder / "dev", folder / "sys", system.Calls());
    EXPECT_FALSE(bus.HasLocalNode());
    // The errno of the refused open comes back negated. Without any node to try, as further down,
    // the answer is -ENODEV instead.
    EXPECT_EQ(bus.OpenLocalNode(), -EACCES);
    EXPECT_TRUE(bus.ListNodes().empty());
    EXPECT_EQ(bus.BusGeneration(), 0u);
    // Without an open local node there is nothing to send the reset through, so the call does
    // nothing.
    bus.ResetBus();
    EXPECT_TRUE(system.fResets.empty());
    // Each refused node is logged once, however often it is asked for.
    const std::vector<std::string> lines = TakeLogEntries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("fw0"), std::string::npos);

    // No nodes at all, and no folder.
    std::filesystem::create_directories(folder / "empty");
    // A folder that is missing must behave like one that is empty, without an exception from the
    // directory listing.
    for (const std::string& dev : {folder / "empty", folder / "missing"}) {
        CFireWireCdev none(dev, folder / "sys", system.Calls());
        EXPECT_FALSE(none.HasLocalNode());
        EXPECT_EQ(none.OpenLocalNode(), -ENODEV);
        uint32_t value = 0;
        EXPECT_EQ(none.ReadQuadlet(0xFFC1, 0xFFFFF0090020ull, 0, value), -ENODEV);
    }
}

TEST(FireWireCdev, Sbp2UnitFromSysfs)
{
    struct sCase {
        const char* fUnit;                      // under bus/firewire/devices
        const char* fSpecifier;
        bool fPresent;
    };
    // The specifier is compared as a number: the case of its digits and a final newline make no
    // difference, but a stray character after it or an empty file rules the unit out. The folder
    // name must have the unit's form, with a dot, as in fw12.3.
    const sCase cases[] = {
        {"fw1.0", "0x00609e\n", true},
        {"fw12.3", "0x00609E", true},
        {"fw1.0", "0x00a02d\n", false},
        {"fw1", "0x00609e\n", false},           // a device, not a unit
        {"fw1.0", "0x00609ex\n", false},
        {"fw1.0", "", false},
        {nullptr, nullptr, false},              // no firewire folder at all
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.fUnit ? c.fUnit : "none") << " "
                                        << (c.fSpecifier ? c.fSpecifier : ""));
        CFixtureFolder folder;
        // The last case skips this block, so the bus meets a sysfs folder that does not exist.
        if (c.fUnit) {
            const std::string unit = folder / ("sys/bus/firewire/devices/" + std::string(c.fUnit));
            std::filesystem::create_directories(unit);
            std::ofstream(unit + "/specifier_id") << c.fSpecifier;
            // Another unit without the file beside it.
            std::filesystem::create_directories(folder / "sys/bus/firewire/devices/fw0.0");
        }
        // No nodes and no dev folder are set up: the answer has to come from sysfs alone.
        sFwFakeSystem system;
        CFireWireCdev bus(folder / "dev", folder / "sys", system.Calls());
        EXPECT_EQ(bus.IsSbp2UnitPresent(), c.fPresent);
    }
}

// The register access over the Linux bus: the back's node is found among the nodes and a bus
// reset between two accesses is met at the new generation.
TEST(FireWireCdev, RegisterAccessFindsTheBackAcrossABusReset)
{
    CInstalledDebugManager<> debug;
    CFixtureFolder folder;
    sFwFakeSystem system;
    system.fLocalNodeId = 0xFFC1;
    system.fNodes = {{"fw0", {0xFFC0, 0, 0x11111111}}, {"fw1", {0xFFC1}},
                     {"fw2", {0xFFC3, 0, 0x39323241}}};
    MakeFwNodes(folder, system);
    CFireWireCdev bus(folder / "dev", folder / "sys", system.Calls());
    // The register functions reach the bus through this pointer, so it is taken back at the end of
    // the test, before the bus is destroyed.
    SetFireWireIo(&bus);
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitFireWireAccess(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Res 0\n");
    EXPECT_TRUE(IsUnitFound());
    // One read for each node that is not local: fw0 answers 0x11111111 and is passed over, fw2
    // answers 0x39323241 and is taken. The local fw1 is not asked.
    ASSERT_EQ(system.fRequests.size(), 2u);
    EXPECT_EQ(system.fRequests[0].fNode, "fw0");
    EXPECT_EQ(system.fRequests[1].fNode, "fw2");

    // A bus reset while the write goes: made again at the new generation.
    system.fResetOnNextSend = true;
    // Drops the search's requests, so that the count below covers the write alone.
    system.fRequests.clear();
    EXPECT_EQ(WriteRegister(0xF0080000, kFlashEndOfProgramming), 0);
    // The first attempt goes out at 3 and is answered with RCODE_GENERATION; the second carries 4
    // and completes.
    ASSERT_EQ(system.fRequests.size(), 2u);
    EXPECT_EQ(system.fRequests[0].fGeneration, 3u);
    EXPECT_EQ(system.fRequests[1].fGeneration, 4u);
    EXPECT_EQ(system.fRequests[1].fNode, "fw2");
    EXPECT_EQ(system.fRequests[1].fPayload, 0x80000000u);
    // A bus reset seen before the next access: made at the new generation at once.
    system.fGeneration = 5;
    system.fRequests.clear();
    uint32_t value = 0;
    EXPECT_EQ(ReadRegister(0xF0090020, value), 0);
    // The fake queues no event for this change, so the bus can learn of 5 only by asking for its
    // state again before the access. A single request shows that no attempt was wasted at 4.
    ASSERT_EQ(system.fRequests.size(), 1u);
    EXPECT_EQ(system.fRequests[0].fGeneration, 5u);
    SetFireWireIo(nullptr);
}

// The system's own nodes, where the machine has any: whatever the permissions, the bus answers
// without failing.
TEST(FireWireCdev, SystemNodes)
{
    std::error_code error;
    bool any = false;
    // The error_code forms end the loop where /dev cannot be read, instead of throwing.
    for (std::filesystem::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error))
        any = any || it->path().filename().string().rfind("fw", 0) == 0;
    if (!any)
        GTEST_SKIP() << "This machine has no /dev/fw* node: the real FireWire bus is not tried";
    CInstalledDebugManager<> debug;
    CFireWireCdev bus;
    // Nodes may exist and still refuse to open, for instance for lack of permission; then only an
    // error code is required.
    if (!bus.HasLocalNode())
        EXPECT_NE(bus.OpenLocalNode(), 0);
    // The result depends on the machine and is left unchecked; the call only has to return.
    bus.IsSbp2UnitPresent();
}

}  // namespace
