#pragma once
// Makes the platform's stream factory the global one while it lives, for tests that reach files
// through the factory without starting the whole foundation. A factory already in place (one
// that the test area made) is used as it is.
#include "UStreamFactoryMac.h"

#include <memory>

class CInstalledStreamFactory {
public:
    CInstalledStreamFactory()
    {
        if (!gStreamFactory) {
            fFactory = std::make_unique<CStreamFactoryMac>();
            gStreamFactory = fFactory.get();
        }
    }
    CInstalledStreamFactory(const CInstalledStreamFactory&) = delete;
    CInstalledStreamFactory& operator=(const CInstalledStreamFactory&) = delete;
    ~CInstalledStreamFactory()
    {
        if (fFactory && gStreamFactory == fFactory.get())
            gStreamFactory = nullptr;
    }

private:
    std::unique_ptr<CStreamFactoryMac> fFactory;
};
