#pragma once
// The platform's stream factory with a gate for the capture manager's writer thread: its
// descriptor-mode opens (the writer's) wait while the gate is closed, so that a test holds a
// deferred write at a known point.
#include "UStreamFactory.h"
#include "UStreamFactoryMac.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CGatedFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        if (fileSpec.GetAccessMode() == CFileSpec::kAccessWriteDescriptor) {
            std::unique_lock<std::mutex> lock(fMutex);
            ++fArrived;
            fChanged.notify_all();
            fChanged.wait(lock, [this] { return fOpen; });
        }
        return CStreamFactoryMac::OpenStream(fileSpec);
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fOpen = false;
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fOpen = true;
        fChanged.notify_all();
    }
    // Waits until the writer stands at the gate.
    void AwaitWriter(int32_t count)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait(lock, [&] { return fArrived >= count; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fOpen = true;
    int32_t fArrived = 0;
};

// The gated factory as the process's, the gate open again and the former factory back at the end.
class CInstalledGatedFactory {
public:
    CInstalledGatedFactory() : fSaved(gStreamFactory) { gStreamFactory = &fFactory; }
    CInstalledGatedFactory(const CInstalledGatedFactory&) = delete;
    CInstalledGatedFactory& operator=(const CInstalledGatedFactory&) = delete;
    ~CInstalledGatedFactory()
    {
        fFactory.Open();
        gStreamFactory = fSaved;
    }
    CGatedFactory fFactory;

private:
    CStreamFactory* fSaved;
};
