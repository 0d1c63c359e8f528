#pragma once
// The local FireWire bus on Linux through the kernel's FireWire character devices: every node on
// the bus is a /dev/fwN, the local node among them. The generation and the node ids come from
// FW_CDEV_IOC_GET_INFO, quadlets go as FW_CDEV_IOC_SEND_REQUEST with their response read from
// the node's descriptor, and a bus reset is FW_CDEV_IOC_INITIATE_BUS_RESET. Whether a back
// answers as an SBP-2 unit is read from sysfs.
//
// Opening /dev/fw* needs root or a udev rule that gives the user the nodes (see README.md).
// Every system call goes through a table the tests replace with a fake.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "UFireWireAccess.h"

// The system calls of the bus. A default table calls the system's own.
struct sFireWireCdevCalls {
    std::function<int(const char* path, int flags)> fOpen;
    std::function<int(int fd)> fClose;
    std::function<int(int fd, unsigned long request, void* argument)> fIoctl;
    std::function<long(int fd, void* buffer, size_t length)> fRead;

    // The table of the system's calls.
    static const sFireWireCdevCalls& System();
};

class CFireWireCdev : public IFireWireIo {
public:
    // The SBP-2 unit's specifier id in sysfs.
    static constexpr uint32_t kSbp2SpecifierId = 0x00609E;
    // Events read while waiting for one response before giving up (bus resets come between).
    static constexpr int kMaxEventsPerResponse = 16;

    // The nodes are looked for in `devRoot` ("/dev"), the units in `sysfsRoot` ("/sys").
    explicit CFireWireCdev(std::string devRoot = "/dev", std::string sysfsRoot = "/sys",
                           const sFireWireCdevCalls& calls = sFireWireCdevCalls::System());
    ~CFireWireCdev() override;

    CFireWireCdev(const CFireWireCdev&) = delete;
    CFireWireCdev& operator=(const CFireWireCdev&) = delete;

    // Opens the fwN nodes not open yet and asks every open one for its state.
    bool HasLocalNode() override;
    // 0 when the local node is open; else the negated errno of the last node that did not open,
    // or -ENODEV.
    int32_t OpenLocalNode() override;
    std::vector<uint16_t> ListNodes() override;
    // The local node's generation (0 without one).
    uint32_t BusGeneration() override;
    // Through the node's own /dev/fwN; the quadlet goes on the bus in its byte order (big-endian).
    // A response code of "generation" gives kFireWireStaleGeneration, any other failure a
    // negative value with a log line.
    int32_t ReadQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                        uint32_t& value) override;
    int32_t WriteQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                         uint32_t value) override;
    // A long bus reset through the local node.
    void ResetBus() override;
    // Whether a unit in <sysfs>/bus/firewire/devices/fw*.* has the SBP-2 specifier id.
    bool IsSbp2UnitPresent() override;

private:
    struct sNode {
        std::string fPath;
        int fFd = -1;
        uint16_t fNodeId = 0;
        uint16_t fLocalNodeId = 0;
        uint32_t fGeneration = 0;
    };

    void Refresh();
    bool GetInfo(sNode& node);
    sNode* Local();
    sNode* FindNode(uint16_t nodeId, uint32_t generation);
    // Sends one quadlet request and waits for its response: 0, the stale generation or a failure.
    int32_t Transact(uint16_t nodeId, uint64_t offset, uint32_t generation, bool write,
                     uint32_t& quadlet);

    std::string fDevRoot;
    std::string fSysfsRoot;
    sFireWireCdevCalls fCalls;
    std::vector<sNode> fNodes;
    std::vector<std::string> fRefused;          // nodes that did not open, logged once each
    int32_t fOpenFailure = 0;
    uint64_t fNextClosure = 1;
};
