// Sends the transport's own commands to a SCSI generic node, for the check by hand on a
// workstation where a node exists (scsi_debug, or a real back):
//
//   ZevrinScsiCheck /dev/sgN
//
// Prints the 36 bytes of INQUIRY as `sg_inq -r -l 36 /dev/sgN | od -An -tx1` shows them, the
// status and event of the vendor command 0xDF, the result of a second exclusive open and the
// largest transfer the node takes. The node is taken as a back whatever its vendor says. The
// exit status is 0 when the node could be opened and answered INQUIRY, 1 otherwise, 2 on bad
// usage.
#include "UHWInterfaceSCSITaskMac.h"
#include "UScsiTaskRegistry.h"
#include "USgIoPassThrough.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
const char* const kUsage =
    "Usage: ZevrinScsiCheck [--help] [--version] /dev/sgN\n"
    "  Sends the transport's own commands to the SCSI generic node /dev/sgN: prints the INQUIRY\n"
    "  answer, the status and event of the vendor command 0xDF, the result of a second exclusive\n"
    "  open and the largest transfer the node takes. Exits with 0 when the node could be opened\n"
    "  and answered INQUIRY, 1 when not, 2 on bad usage.\n";
}   // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ZevrinScsiCheck %s\n", ZR_APPLICATION_VERSION);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const auto device = std::make_shared<CSgIoPassThrough>(argv[1]);
    sScsiService service;
    service.fHandle = 1;
    service.fVendor = "QUELLMAR";
    service.fInterconnect = CScsiTaskRegistry::kFireWire;
    service.fDevice = device;
    const CDeviceID id = CScsiTaskRegistry::Instance().RegisterService(service);

    CHWInterfaceSCSITaskMac hw;
    hw.SetDeviceID(id);
    if (!hw.Connect()) {
        const int32_t opened = device->Open();
        if (opened == -EACCES || opened == -EPERM)
            std::printf("open %s: %s (%d)\n", argv[1], CSgIoPassThrough::kPermissionAdvice, opened);
        else
            std::printf("open %s: %s (%d)\n", argv[1], opened == kScsiHeldElsewhere ? "held elsewhere" : "failed",
                        opened);
        return 1;
    }
    uint8_t inquiry[36] = {};
    const bool answered = hw.Inquiry(inquiry, sizeof(inquiry));
    std::printf("INQUIRY status %d residual %u\n", hw.GetStatus(), hw.GetLastResidual());
    for (size_t index = 0; index < sizeof(inquiry); ++index)
        std::printf("%s%02x", index % 16 == 0 ? (index == 0 ? " " : "\n ") : " ", inquiry[index]);
    std::printf("\n");

    uint8_t answer[2] = {};
    const int16_t sent = hw.BuildAndSend(0xDF, 0, sizeof(answer), answer, false, 0);
    std::printf("0xDF: result %d status %d", sent, hw.GetStatus());
    while (hw.EventCount() > 0)
        std::printf(" event 0x%04x", hw.PopEvent());
    std::printf("\n");

    CSgIoPassThrough second(argv[1]);
    const int32_t again = second.Open();
    std::printf("second exclusive open: %s (%d)\n",
                again == kScsiHeldElsewhere ? "held elsewhere (EBUSY)" : again == 0 ? "opened" : "failed", again);
    std::printf("largest transfer: %u bytes\n", hw.MaxTransferSize());
    hw.Disconnect();
    return answered ? 0 : 1;
}
