#pragma once
// The simulated back's own firmware: the installed image in container form, whose check entries
// give what the back reports (code 68 its firmware revision, 62, 64 and 54 its identity values
// 20 to 22, 52 or 87 value 24), the component download of kind 13 that replaces it (the header
// with length and byte sum on selector 20, blocks on 13 and 14, the close on 150) and the restart
// after it, during which the back is not ready (a back of the X1006 generation, which the host
// takes as device type 4, leaves the bus for that time instead). A download whose close does not match its header,
// or one the back was switched off in the middle of, leaves the image damaged: the back then
// returns in its loader (firmware number below 100) or, with fBootStateOnDamage, in its boot
// state (USimFireWire.h), where it answers no SCSI command at all and only its FireWire node is
// there. A bus reset that boots a sound boot image flashed over FireWire (SimBootImage) hands it
// to this model, which from then on runs it: the back is no longer damaged and reports the boot
// image's firmware number and revision (its identity values stay as they were). The model is made
// by CSimBack::Firmware() on first use, which is when it starts to take the selectors.
#include <cstdint>
#include <mutex>
#include <vector>

class CSimBack;

class CSimFirmware {
public:
    static constexpr uint32_t kLoaderFirmwareNumber = 90;

    explicit CSimFirmware(CSimBack& back);
    CSimFirmware(const CSimFirmware&) = delete;
    CSimFirmware& operator=(const CSimFirmware&) = delete;

    // The image the back runs from now on, with its values; no restart.
    void Install(const std::vector<uint8_t>& image);
    std::vector<uint8_t> Image() const;
    bool IsDamaged() const;
    bool IsInBootState() const;
    // Restarts so far: after each download's close, good or damaged, and each power cycle.
    int32_t Restarts() const;
    // The back is switched off and on again: a download under way is lost and damages the image.
    void PowerCycle();
    // Boot state (kept by the back's FireWire node, which 0xF1 also puts there): no SCSI command
    // finds the back, only the FireWire node answers.
    void EnterBootState();
    // The back's FireWire node booted `image`, a sound boot image read from its flash, after a bus
    // reset (the node has left its boot state): the back runs that image from now on.
    void BootFlashedImage(const std::vector<uint8_t>& image);

    // How long the back is not ready, or away, after a download's close.
    uint32_t fRestartMs = 8000;
    bool fBootStateOnDamage = false;

private:
    void Register(CSimBack& back);
    // Takes the installed image's values (a container's check entries, or a boot image's number
    // and revision), or the loader's for a damaged image.
    void Apply();
    // After a download's close (true) or a power cycle.
    void Restart(bool afterDownload);

    CSimBack& fBack;
    // The back's own lock: a download's blocks arrive while the back holds it for the command,
    // and a restart or a new image sets the back's values under it, so one lock serves both.
    std::recursive_mutex& fMutex;
    std::vector<uint8_t> fImage;
    std::vector<uint8_t> fIncoming;
    uint32_t fHeaderLength = 0;
    uint32_t fHeaderSum = 0;
    bool fDownloading = false;
    bool fDamaged = false;
    int32_t fRestarts = 0;
    uint32_t fNormalFirmwareNumber;
};
