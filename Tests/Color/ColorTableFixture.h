#pragma once
// Colour tables for the tests: a stream factory that counts how often a table file is opened,
// a debug manager of the test's own for the tables' debug keys, the resources folder set to the
// shipped tables or to a private folder of the test's own tables, and a fresh table cache.
#include "InstalledDebugManager.h"
#include "UFileReference.h"
#include "UKeyCoder.h"
#include "UStream.h"
#include "UStreamFactoryMac.h"
#include "UXMLLut.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

class CRecordingStreamFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        if (fileSpec.GetPath().find("/Colormaps/") != std::string::npos)
            ++fTableOpens;
        return CStreamFactoryMac::OpenStream(fileSpec);
    }
    std::atomic<int> fTableOpens{0};
};

class CColorTableFixture {
public:
    CColorTableFixture() : fSavedFactory(gStreamFactory), fSavedResources(gResourcesFolderSpec)
    {
        gStreamFactory = &fFactory;
        fDebug = std::make_unique<CInstalledDebugManager<>>();
        CRawColorParams::DestroyInstance();
    }
    CColorTableFixture(const CColorTableFixture&) = delete;
    CColorTableFixture& operator=(const CColorTableFixture&) = delete;
    ~CColorTableFixture()
    {
        CRawColorParams::DestroyInstance();
        fDebug.reset();
        gStreamFactory = fSavedFactory;
        gResourcesFolderSpec = fSavedResources;
        if (!fFolder.empty())
            std::filesystem::remove_all(fFolder);
    }

    void UseShippedTables() { gResourcesFolderSpec = CFileSpec(ZR_RESOURCES_DIR); }
    // An empty resources folder of the test's own; answers its "Colormaps" folder.
    std::string UseOwnTables()
    {
        char pattern[] = "/tmp/zr-colormaps-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        std::filesystem::create_directories(fFolder + "/Colormaps");
        gResourcesFolderSpec = CFileSpec(fFolder.c_str());
        return fFolder + "/Colormaps";
    }
    void SetKey(const char* name, double value = 1)
    {
        std::string key = name;
        fDebug->fManager.SetKey(key, false, value);
    }
    // Writes a coder's record as a property-list file.
    static bool WriteCoder(const CKeyCoder& coder, const std::string& path)
    {
        const CFileSpec fileSpec(path.c_str(), CFileSpec::kAccessReadWrite);
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fileSpec));
        if (!stream)
            return false;
        stream->SetSize(0);
        const bool written = coder.WriteToStream(*stream, false) == 0;
        stream->Flush();
        return written;
    }
    static std::unique_ptr<CKeyCoder> NewCoder() { return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(nullptr, 0)); }

    CRecordingStreamFactory fFactory;

private:
    CStreamFactory* fSavedFactory;
    CFileSpec fSavedResources;
    std::unique_ptr<CInstalledDebugManager<>> fDebug;
    std::string fFolder;
};
