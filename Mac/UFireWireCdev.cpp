/*
 * Keeps a list of open FireWire character devices and sends single quadlet reads and writes
 * through them. Refresh opens nodes not held yet, asks each open one for its ids and generation,
 * and drops those that no longer answer; the lookups work on that cached list. ReadQuadlet and
 * WriteQuadlet both go through Transact, which picks a node with FindNode, sends the request and
 * reads events until the matching response comes. BusGeneration and ResetBus do not look for nodes
 * themselves, so they need an earlier call that ran Refresh. System calls go through fCalls.
 */
#include "UFireWireCdev.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <endian.h>
#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "UDebugManager.h"

namespace {

// The interface version we speak: responses come as fw_cdev_event_response.
constexpr uint32_t kCdevVersion = 4;

// The names in a folder that match a pattern, sorted by their number after "fw".
std::vector<std::string> MatchingNames(const std::string& folder, const std::regex& pattern)
{
    std::vector<std::string> names;
    std::error_code error;
    // A folder that is missing or unreadable sets the error code instead of throwing, and the
    // result is then empty.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (std::regex_match(name, pattern))
            names.push_back(std::move(name));
    }
    // Compares numbers, not text, so fw2 comes before fw10. For unit names strtoul stops at the
    // dot: fw1.0 and fw1.1 count as equal and may come in either order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::strtoul(a.c_str() + 2, nullptr, 10) < std::strtoul(b.c_str() + 2, nullptr, 10);
    });
    return names;
}

}  // namespace

const sFireWireCdevCalls& sFireWireCdevCalls::System()
{
    static const sFireWireCdevCalls calls{
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd) { return ::close(fd); },
        [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
        [](int fd, void* buffer, size_t length) { return long(::read(fd, buffer, length)); },
    };
    return calls;
}

// Opens nothing: nodes are opened by the first Refresh. The call table is copied, so the caller's
// need not outlive this object.
CFireWireCdev::CFireWireCdev(std::string devRoot, std::string sysfsRoot,
                             const sFireWireCdevCalls& calls)
    : fDevRoot(std::move(devRoot)), fSysfsRoot(std::move(sysfsRoot)), fCalls(calls)
{
}

CFireWireCdev::~CFireWireCdev()
{
    for (sNode& node : fNodes)
        fCalls.fClose(node.fFd);
}

// The kernel writes the bus state through the pointer in info.bus_reset. When the call fails, the
// node keeps its former ids and generation.
bool CFireWireCdev::GetInfo(sNode& node)
{
    fw_cdev_event_bus_reset state{};
    fw_cdev_get_info info{};
    info.version = kCdevVersion;
    info.bus_reset = reinterpret_cast<uintptr_t>(&state);
    if (fCalls.fIoctl(node.fFd, FW_CDEV_IOC_GET_INFO, &info) != 0)
        return false;
    node.fNodeId = uint16_t(state.node_id);
    node.fLocalNodeId = uint16_t(state.local_node_id);
    node.fGeneration = state.generation;
    return true;
}

void CFireWireCdev::Refresh()
{
    static const std::regex kNodeName("fw[0-9]+");
    for (const std::string& name : MatchingNames(fDevRoot, kNodeName)) {
        const std::string path = fDevRoot + "/" + name;
        // A node already held is recognised by its path, so repeated calls do not open a second
        // descriptor for it.
        if (std::any_of(fNodes.begin(), fNodes.end(), [&](const sNode& n) { return n.fPath == path; }))
            continue;
        const int fd = fCalls.fOpen(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // Kept negated, as OpenLocalNode returns it: EACCES (13) is stored as -13. It is taken
            // from errno at once, before a later call can change it.
            fOpenFailure = -errno;
            if (std::find(fRefused.begin(), fRefused.end(), path) == fRefused.end()) {
                fRefused.push_back(path);
                if (gDebugManager)
                    gDebugManager->Log("Cannot open FireWire node %s: %s", path.c_str(),
                                       std::strerror(-fOpenFailure));
            }
            continue;
        }
        // Both ids are still 0 here, which Local would take for the local node. The loop below
        // fills them in or drops the node before a lookup runs.
        fNodes.push_back({path, fd});
    }
    // A node whose state cannot be read any more has left the bus.
    for (auto it = fNodes.begin(); it != fNodes.end();) {
        if (GetInfo(*it)) {
            ++it;
        } else {
            fCalls.fClose(it->fFd);
            // Erasing moves the later nodes and adding may reallocate the list, so an sNode
            // pointer must not be kept across a Refresh.
            it = fNodes.erase(it);
        }
    }
}

CFireWireCdev::sNode* CFireWireCdev::Local()
{
    for (sNode& node : fNodes)
        if (node.fNodeId == node.fLocalNodeId)
            return &node;
    return nullptr;
}

bool CFireWireCdev::HasLocalNode()
{
    Refresh();
    return Local() != nullptr;
}

int32_t CFireWireCdev::OpenLocalNode()
{
    Refresh();
    if (Local())
        return 0;
    return fOpenFailure != 0 ? fOpenFailure : -ENODEV;
}

std::vector<uint16_t> CFireWireCdev::ListNodes()
{
    Refresh();
    std::vector<uint16_t> ids;
    for (const sNode& node : fNodes)
        if (node.fNodeId != node.fLocalNodeId)
            ids.push_back(node.fNodeId);
    return ids;
}

// Asks only the local node for fresh state. The other nodes keep their cached generation until a
// Refresh, which is why FindNode may miss at first after a bus reset.
uint32_t CFireWireCdev::BusGeneration()
{
    sNode* local = Local();
    if (local && !GetInfo(*local))
        return 0;
    return local ? local->fGeneration : 0;
}

CFireWireCdev::sNode* CFireWireCdev::FindNode(uint16_t nodeId, uint32_t generation)
{
    // The first pass uses the cached state, the second the refreshed one. If the caller asks for
    // generation 7 while the cache holds 6, the first pass misses, Refresh loads 7 and the second
    // pass finds the node.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (sNode& node : fNodes)
            if (node.fNodeId == nodeId && node.fNodeId != node.fLocalNodeId &&
                node.fGeneration == generation)
                return &node;
        Refresh();                              // node ids move with a bus reset
    }
    // Not at that generation: the node with that id now, if any, lets the kernel judge.
    for (sNode& node : fNodes)
        if (node.fNodeId == nodeId && node.fNodeId != node.fLocalNodeId)
            return &node;
    return nullptr;
}

int32_t CFireWireCdev::Transact(uint16_t nodeId, uint64_t offset, uint32_t generation, bool write,
                                uint32_t& quadlet)
{
    sNode* node = FindNode(nodeId, generation);
    if (!node)
        return -ENODEV;
    uint32_t payload = write ? htobe32(quadlet) : 0;
    fw_cdev_send_request request{};
    request.tcode = write ? TCODE_WRITE_QUADLET_REQUEST : TCODE_READ_QUADLET_REQUEST;
    request.length = 4;
    request.offset = offset;
    // The response brings this number back, so a late answer to an earlier request on the same
    // descriptor is told apart and skipped.
    request.closure = fNextClosure++;
    request.data = reinterpret_cast<uintptr_t>(&payload);
    request.generation = generation;
    if (fCalls.fIoctl(node->fFd, FW_CDEV_IOC_SEND_REQUEST, &request) != 0) {
        // Saved first, because logging may change errno.
        const int error = errno;
        if (gDebugManager)
            gDebugManager->Log("FireWire request to node 0x%04X at 0x%012llX not sent: %s", nodeId,
                               static_cast<unsigned long long>(offset), std::strerror(error));
        return -error;
    }
    // The response comes as an event on the node's descriptor; bus reset events may come first.
    for (int events = 0; events < kMaxEventsPerResponse; ++events) {
        // The response struct ends in a data array of no fixed size; fSpace gives the read 64
        // bytes, room for the header and the quadlet.
        union {
            fw_cdev_event_response fResponse;
            uint64_t fSpace[8];
        } event{};
        const long got = fCalls.fRead(node->fFd, &event, sizeof(event));
        if (got < 0) {
            const int error = errno;
            if (gDebugManager)
                gDebugManager->Log("FireWire response from node 0x%04X not read: %s", nodeId,
                                   std::strerror(error));
            return -error;
        }
        // Short events, other types and answers to other requests are skipped, but each uses up
        // one of the allowed reads. A negative count has already returned, so the cast cannot
        // wrap.
        if (size_t(got) < sizeof(fw_cdev_event_response) ||
            event.fResponse.type != FW_CDEV_EVENT_RESPONSE ||
            event.fResponse.closure != request.closure)
            continue;
        const fw_cdev_event_response& response = event.fResponse;
        if (response.rcode == RCODE_GENERATION)
            return kFireWireStaleGeneration;
        // A write is answered without data. For a read the data starts at byte 20, so at least 24
        // bytes must have arrived before data[0] may be used.
        const bool complete = response.rcode == RCODE_COMPLETE &&
                              (write || (response.length >= 4 &&
                                         size_t(got) >= offsetof(fw_cdev_event_response, data) + 4));
        if (!complete) {
            if (gDebugManager)
                gDebugManager->Log("FireWire %s of node 0x%04X at 0x%012llX: response code 0x%X",
                                   write ? "write" : "read", nodeId,
                                   static_cast<unsigned long long>(offset), response.rcode);
            return -EIO;
        }
        if (!write)
            quadlet = be32toh(response.data[0]);
        return 0;
    }
    // Reached by number of events, not by elapsed time: 16 were read and none matched.
    if (gDebugManager)
        gDebugManager->Log("FireWire response from node 0x%04X did not come", nodeId);
    return -ETIMEDOUT;
}

int32_t CFireWireCdev::ReadQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                                   uint32_t& value)
{
    return Transact(nodeId, offset, generation, false, value);
}

int32_t CFireWireCdev::WriteQuadlet(uint16_t nodeId, uint64_t offset, uint32_t generation,
                                    uint32_t value)
{
    return Transact(nodeId, offset, generation, true, value);
}

void CFireWireCdev::ResetBus()
{
    // After the reset the cached ids and generations may be out of date; FindNode refreshes them
    // when its first pass misses.
    sNode* local = Local();
    if (!local)
        return;
    fw_cdev_initiate_bus_reset reset{};
    reset.type = FW_CDEV_LONG_RESET;
    if (fCalls.fIoctl(local->fFd, FW_CDEV_IOC_INITIATE_BUS_RESET, &reset) != 0 && gDebugManager)
        gDebugManager->Log("FireWire bus reset refused: %s", std::strerror(errno));
}

bool CFireWireCdev::IsSbp2UnitPresent()
{
    // The dot is required, so the nodes themselves, such as fw0, are left out.
    static const std::regex kUnitName("fw[0-9]+\\.[0-9]+");
    const std::string folder = fSysfsRoot + "/bus/firewire/devices";
    for (const std::string& name : MatchingNames(folder, kUnitName)) {
        std::ifstream file(folder + "/" + name + "/specifier_id");
        std::string text;
        if (!(file >> text))
            continue;
        char* end = nullptr;
        const unsigned long id = std::strtoul(text.c_str(), &end, 16);
        // The whole word must be hexadecimal, with or without 0x: "0x00609e" matches, while
        // trailing characters rule the unit out.
        if (end != text.c_str() && *end == '\0' && id == kSbp2SpecifierId)
            return true;
    }
    return false;
}
