#pragma once
// What the preset tests share: the platform's catalogue over the shipped English texts, a quiet
// debug manager whose log lines the tests can take, a private application-support folder, and
// factory folders of the test's own when asked.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "TestHome.h"
#include "UFileReference.h"
#include "UMessageFactoryMacNG.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

class CPresetsTest : public testing::Test {
protected:
    CPresetsTest() : fSavedResources(gResourcesFolderSpec)
    {
        fCatalogue = std::make_unique<CMessageFactoryMacNG>();
        gMessageFactory = fCatalogue.get();
        TakeLogEntries();
    }
    ~CPresetsTest() override
    {
        gMessageFactory = nullptr;
        gResourcesFolderSpec = fSavedResources;
    }

    // The resources folder becomes a new empty one; answers its factory presets folder (made).
    std::string UseOwnFactoryFolder()
    {
        const std::string resources = NewScratchFolder();
        gResourcesFolderSpec = CFileSpec(resources.c_str());
        std::filesystem::create_directories(resources + "/Settings/Standard");
        return resources + "/Settings/Standard";
    }
    // The user presets folder (not made here).
    std::string UserFolder() const { return fDebug.fFolder.Path() + "/Settings/User defined"; }
    std::string MakeUserFolder() const
    {
        std::filesystem::create_directories(UserFolder());
        return UserFolder();
    }

    CInstalledDebugManager<> fDebug;   // with its private support folder
    CScopedEnvironment fEnvironment;
    std::unique_ptr<CMessageFactoryMacNG> fCatalogue;
    CFileSpec fSavedResources;
};
