#pragma once
// The one global object through which the engine reaches files: it opens streams for CFileSpec
// values, makes memory streams and key coders, names the application's folders, lists
// folders and tests, renames, moves, copies and deletes files. The platform supplies the one
// implementation, made by CreateStreamFactory.
#include "UStream.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class CDateTime;
class CFileSpec;
class CKeyCoder;
class CStreamDirectMemory;

// A new file that takes the place of its target only once it is whole. It is written under a
// unique hidden name in the target's folder, made afresh (never an existing file or a link);
// Commit flushes it to the disk and renames it over the target in one step. Discard, a failed
// Commit, or deleting the stream without a Commit removes it: the target is either left exactly
// as it was or replaced by every byte written, whatever happens in between, a crash included.
class CReplacingStream : public CStream {
public:
    // 0 when the target now holds the bytes written; else the first error met on the way (a
    // platform error number), the temporary file removed and the target as it was. Writing
    // stops with the Commit, successful or not.
    virtual int32_t Commit() = 0;
    // Drops what was written; the target stays as it was.
    virtual void Discard() = 0;
    // Flushes the file to the disk and gives it the name only when nothing stands under that
    // name, in one step: 0 done (writing stops), EEXIST the name is taken (the file stays, for
    // another name), else the platform's error (the file stays until Discard).
    virtual int32_t Publish(const CFileSpec& name);
};

class CStreamFactory {
public:
    CStreamFactory() = default;
    CStreamFactory(const CStreamFactory&) = delete;
    CStreamFactory& operator=(const CStreamFactory&) = delete;
    virtual ~CStreamFactory();

    // A new stream of the kind the access mode asks for, owned by the caller; null, with a log
    // line, when the file does not open. Access 1 with creator 117 maps the file and sets the
    // caller's creator back to 0; access 2 opens a descriptor; anything else opens the general
    // file stream, which creates a missing file unless only reading.
    virtual CStream* OpenStream(CFileSpec& fileSpec) = 0;
    // The same for a CFileSpec the caller keeps no further.
    CStream* OpenStream(const CFileSpec& fileSpec);
    // The whole file read into a new owned memory stream; null (without a log line) when
    // nothing is there, with one when it cannot be read whole.
    CStreamDirectMemory* OpenMemoryStream(const CFileSpec& fileSpec);
    // An owned memory stream of the size, growing in steps of it; 1,000,000 bytes when 0.
    virtual CStreamDirectMemory* NewMemoryStream(uint32_t size) = 0;
    static constexpr uint32_t kDefaultMemoryStreamSize = 1000000;

    // The path as text for the platform's own file calls. The text stays valid until the next
    // call of GetNativePath or GetSupportFilePath on the same thread. The flag is not used.
    virtual const char* GetNativePath(const CFileSpec& fileSpec, bool unused);
    // The name inside the application-support folder (the name alone in the base).
    virtual const char* GetSupportFilePath(const char* name, bool unused);

    // Deletes the file or empty folder: 0 when done or when nothing is there, else the
    // platform's error.
    virtual int32_t DeleteFile(const CFileSpec& fileSpec) = 0;
    // Free bytes of the volume that holds the path.
    virtual double GetFreeSpace(const CFileSpec& fileSpec) = 0;
    virtual bool Exists(const CFileSpec& fileSpec) = 0;
    virtual bool IsTemporary(const CFileSpec& fileSpec) = 0;
    // The entries of a folder, not recursively and in the platform's order, without hidden
    // ones; with a non-empty extension set only files whose three- or four-letter extension is
    // in it (case does not matter); folders only when asked, marked by creator and type 4711.
    // With a date list, it receives each entry's modification date in parallel.
    virtual std::vector<CFileSpec> DirectoryContents(const CFileSpec& folder, const std::set<std::string>& extensions,
                                                     bool includeFolders, std::vector<CDateTime>* dates) = 0;
    // A property-list coder over `size` bytes of the source from its position (0: the count
    // stored first), or an empty coder without a source; null when the data cannot be read.
    virtual CKeyCoder* NewKeyCoder(CStream* source, uint32_t size) = 0;
    // Whether the path is a folder; when it names nothing and `create` is set, whether its last
    // component could be made a folder inside the existing parent.
    virtual bool EnsureFolder(const CFileSpec& fileSpec, bool create) = 0;
    // Makes and answers a new folder "<base> NNN" inside the folder, numbered one above the
    // highest number that an entry named so already carries (001 in an empty folder).
    virtual CFileSpec MakeUniqueFolder(const CFileSpec& folder, const std::string& baseName) = 0;
    // Renames in place; 0 (nothing done) when the file is not there, 1 for a name that is not
    // UTF-8, else the platform's error. Never replaces another file.
    virtual int32_t RenameFile(const CFileSpec& fileSpec, const std::string& newName, CFileSpec* result) = 0;
    // Moves into the folder. kErrFailed when either path is not there; a platform error e as
    // 0x80DC0000 | (e & 0xFFFF).
    virtual int32_t MoveFile(const CFileSpec& fileSpec, const CFileSpec& folder, CFileSpec* result) = 0;
    // Copies into the folder under the new name (its own when empty); errors as MoveFile.
    virtual int32_t CopyFile(const CFileSpec& fileSpec, const CFileSpec& folder, const std::string& newName,
                             CFileSpec* result);
    // Copies into the folder under the new name (the source's when empty). An existing
    // destination is kept without `overwrite`, kept when it already holds the same bytes, and
    // replaced otherwise. Every failure is kErrFailed.
    virtual int32_t CopyItem(const CFileSpec& source, const CFileSpec& folder, const std::string& newName,
                             CFileSpec* result, bool overwrite);
    // The private folder for temporary files (made when missing); empty when there is none.
    virtual CFileSpec GetTemporaryFolder() = 0;

    // A new file for the target, owned by the caller, that replaces it on Commit. An existing
    // target keeps its permissions. Null, with a log line, when the target is a folder, a link
    // or something else that is no plain file, or its folder is missing or takes no new file.
    virtual CReplacingStream* NewReplacingStream(const CFileSpec& target);
    // Removes the hidden temporary files of replacing streams in the folder that no running
    // writer will finish: those of processes that have ended, and those older than this run.
    // Answers how many went. Done at start for the folders the application writes its own
    // files into.
    virtual int32_t RemoveStaleTemporaries(const CFileSpec& folder);
    // Marks a file of the private temporary folder as in use by this process until DeleteFile
    // removes it (or the process ends), so that no other process's start takes it for a file
    // an ended process left. Marking it again marks the file that now has the name.
    virtual void HoldTemporaryFile(const CFileSpec& file);
};

// The global factory, null until CreateStreamFactory.
extern CStreamFactory* gStreamFactory;

// Makes the platform's factory, stores it in gStreamFactory and fills the global folder
// CFileSpecs (support, preferences, resources). Throws std::runtime_error "Unable to find
// Application Support folder" or "Unable to find Preference folder" when the user's folders
// cannot be had.
void CreateStreamFactory();
