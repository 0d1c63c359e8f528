/*
 * Gives tests a scratch folder, file contents and modification times, and a stream factory that
 * counts its opens or throws from them. CInstalledFactory puts a factory into the global
 * gStreamFactory for one scope and puts the previous one back when it is destroyed. It does not
 * delete the factory it is given, which therefore has to outlive it.
 */
#pragma once
// Files, factories and times for the tests of the raw document.
#include "UStreamFactory.h"
#include "UStreamFactoryMac.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// A fresh folder for the test's files, removed with its content.
class CFolder {
public:
    CFolder()
    {
        // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards; a
        // failure leaves fPath empty.
        std::string pattern = testing::TempDir() + "/rawdoc-XXXXXX";
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~CFolder() { std::system(("rm -rf '" + fPath + "'").c_str()); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = fPath + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    std::string Path(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    return WholeFileBytes(path);
}

inline timespec ModificationTime(const std::string& path)
{
    struct stat info = {};
    stat(path.c_str(), &info);
    return info.st_mtim;
}

// A factory that notes its opens, or throws from them.
class CRecordingFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        // Counted before the throw, so a refused open is included in fOpens.
        ++fOpens;
        if (fThrow)
            throw std::runtime_error("no stream today");
        return CStreamFactoryMac::OpenStream(fileSpec);
    }
    int fOpens = 0;
    bool fThrow = false;
};

class CInstalledFactory {
public:
    explicit CInstalledFactory(CStreamFactory* factory) : fSaved(gStreamFactory) { gStreamFactory = factory; }
    ~CInstalledFactory() { gStreamFactory = fSaved; }

private:
    CStreamFactory* fSaved;
};
