#pragma once
// The stream factory of this platform, on POSIX files and the XDG folders.
#include "UStreamFactory.h"

class CStreamFactoryMac : public CStreamFactory {
public:
    using CStreamFactory::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override;
    CStreamDirectMemory* NewMemoryStream(uint32_t size) override;
    const char* GetSupportFilePath(const char* name, bool unused) override;
    int32_t DeleteFile(const CFileSpec& fileSpec) override;
    double GetFreeSpace(const CFileSpec& fileSpec) override;
    bool Exists(const CFileSpec& fileSpec) override;
    bool IsTemporary(const CFileSpec& fileSpec) override;
    std::vector<CFileSpec> DirectoryContents(const CFileSpec& folder, const std::set<std::string>& extensions,
                                             bool includeFolders, std::vector<CDateTime>* dates) override;
    CKeyCoder* NewKeyCoder(CStream* source, uint32_t size) override;
    bool EnsureFolder(const CFileSpec& fileSpec, bool create) override;
    CFileSpec MakeUniqueFolder(const CFileSpec& folder, const std::string& baseName) override;
    int32_t RenameFile(const CFileSpec& fileSpec, const std::string& newName, CFileSpec* result) override;
    int32_t MoveFile(const CFileSpec& fileSpec, const CFileSpec& folder, CFileSpec* result) override;
    int32_t CopyFile(const CFileSpec& fileSpec, const CFileSpec& folder, const std::string& newName,
                     CFileSpec* result) override;
    int32_t CopyItem(const CFileSpec& source, const CFileSpec& folder, const std::string& newName, CFileSpec* result,
                     bool overwrite) override;
    CFileSpec GetTemporaryFolder() override;
    CReplacingStream* NewReplacingStream(const CFileSpec& target) override;
    int32_t RemoveStaleTemporaries(const CFileSpec& folder) override;
    void HoldTemporaryFile(const CFileSpec& file) override;

    // Removes from the private temporary folder the files ended processes left there: temporary
    // imports ("Zevrin_tempImport_<n>.vxf"), numbered temporary files ("KDTemp <n>") and
    // replacing streams' temporaries, those no live process holds and that have not changed
    // since this process started. Answers how many went. Done at start.
    static int32_t RemoveEndedTemporaryFiles(const std::string& folder);
};
