#pragma once
// The simulated back on a started bus for the benchmarks that download from it: unlike the tests'
// fixture it installs no virtual clock, so its transfer rate holds the reading thread for the
// real time the bytes take on the wire (to the nearest millisecond per command; a block of
// 2,048,000 bytes at 80 MB/s takes 26 ms). The process-wide device registry is left empty behind
// it.
#include "SimFixture.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"

class CRealTimeSim {
public:
    static constexpr uint64_t kGuid = 0x0050C50000001001ull;

    explicit CRealTimeSim(const sSimBackConfig& config) : fBack(config)
    {
        CScsiTaskRegistry::Instance().Reset();
        CScsiTaskRegistry::Instance().SetListener(&fListener);
        fBus.Plug(fBack, kGuid);
        fBus.Start(CScsiTaskRegistry::Instance());
    }
    ~CRealTimeSim()
    {
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    CRealTimeSim(const CRealTimeSim&) = delete;
    CRealTimeSim& operator=(const CRealTimeSim&) = delete;

    CSimBack& Back() { return fBack; }

private:
    CRecordingRegistryListener fListener;
    CSimBack fBack;
    CSimBus fBus;   // after the back: it lets go of the back first
};
