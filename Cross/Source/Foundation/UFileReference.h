#pragma once
// A file or folder named by a "/"-separated UTF-8 path, with the access mode it is to be opened
// in, the four-character creator and type codes a file receives when opening creates it, and a
// flag telling that a stored reference could not be found again. Two paths are placeholders for
// temporary files. Persists in keyed form only; the stream form is the version byte alone.
#include "UStreamable.h"
#include "UUnicodeString.h"

#include <cstdint>
#include <string>

class CKeyCoder;

class CFileSpec : public CStreamable {
public:
    static constexpr int32_t kAccessReadOnly = 1;
    static constexpr int32_t kAccessWriteDescriptor = 2;   // write-only, on a file descriptor
    static constexpr int32_t kAccessReadWrite = 3;
    static constexpr int32_t kAccessReadOnlyCheck = 4;     // read-only, to test readability
    // With read-only access, this creator asks for a memory-mapped stream.
    static constexpr int32_t kCreatorMemoryMapped = 117;
    // Creator and type of a folder in a directory listing.
    static constexpr int32_t kFolderCode = 4711;

    static constexpr const char* kTemporaryPath = "*temp*";
    static constexpr const char* kTemporaryIncrementPath = "*tempinc*";

    CFileSpec();
    explicit CFileSpec(const char* path, bool readOnly = false, int32_t creator = 0, int32_t type = 0);
    explicit CFileSpec(const tUnicodeString& path, bool readOnly = false, int32_t creator = 0,
                       int32_t type = 0);
    CFileSpec(const char* path, int32_t accessMode, int32_t creator = 0, int32_t type = 0);

    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;
    // Finds the file again: 0 when there is nothing to do or it was found.
    virtual int16_t Resolve();

    std::string GetPath() const { return fPath; }
    std::string GetFullPath() const { return fPath; }
    // Changes the path alone; the other fields stay.
    void SetPath(const std::string& path) { fPath = path; }
    int32_t GetAccessMode() const { return fAccessMode; }
    void SetAccessMode(int32_t accessMode) { fAccessMode = accessMode; }
    int32_t GetCreator() const { return fCreator; }
    void SetCreator(int32_t creator) { fCreator = creator; }
    int32_t GetType() const { return fType; }
    void SetType(int32_t type) { fType = type; }
    bool IsUnresolved() const { return fUnresolved; }

    // Adds "/" unless the path is empty or ends with one, then the component.
    void Append(const char* component);
    // The text after the last "/", or the whole path without one. Without keepExtension a final
    // extension of three characters is cut first.
    std::string ActualName(bool keepExtension) const;
    // The text before the last "/"; empty without one.
    std::string GetFolderPath() const;
    bool IsTemporary() const;
    // Access 3, no codes, flag cleared; the path stays.
    void ResetAttributes();

    // Both compare the paths byte by byte and nothing else.
    bool operator==(const CFileSpec& other) const { return fPath == other.fPath; }
    bool operator<(const CFileSpec& other) const { return fPath < other.fPath; }

protected:
    friend bool FileSpecLessNoCase(const CFileSpec& a, const CFileSpec& b);

    std::string fPath;
    int32_t fAccessMode = kAccessReadWrite;
    int32_t fCreator = 0;
    int32_t fType = 0;
    bool fUnresolved = false;
};

// The order of sorted file lists: paths compared with ASCII letters lower-cased.
bool FileSpecLessNoCase(const CFileSpec& a, const CFileSpec& b);

// The "Devices" folder inside the application-support folder.
CFileSpec MakeDevicesFolderSpec();

// The application's folders, empty until the stream factory fills them when it is created.
extern CFileSpec gPreferencesFolderSpec;
extern CFileSpec gSupportFolderSpec;
extern CFileSpec gResourcesFolderSpec;
extern CFileSpec gLocalizedResourcesFolderSpec;     // where the localised texts are found
