#pragma once
// A simulated back on its bus with a transport to it, for pages that travel: read them with
// ReadPage, write them with WritePage, and look at what the back holds.
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePage.h"

struct sPageSim {
    explicit sPageSim(const sSimBackConfig& config = sSimBackConfig()) : fSim(config)
    {
        fHw.SetDeviceID(CDeviceID(9, 0));
    }
    int16_t Read(CModePage& page) { return page.ReadPage(&fHw, 0); }
    int16_t Write(CModePage& page) { return page.WritePage(&fHw, 0, false); }
    CSimBack& Back() { return fSim.Back(); }

    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
};

// A back of a firmware revision, optionally with the length of one page set.
inline sSimBackConfig BackOfRevision(uint16_t revision, uint8_t page = 0, uint32_t length = 0)
{
    sSimBackConfig config;
    config.fFirmwareRevision = revision;
    if (length != 0)
        config.fPageLengths[page] = length;
    return config;
}
