#pragma once
// A CFileSpec that keeps an alias of its file, so that a stored reference (a folder in
// the preferences, a file of a collection) finds the file again after it was renamed or its
// folder was. Beside it, the platform's path operations on CFileSpec values.
#include "UFileReference.h"

#include <cstdint>
#include <string>
#include <vector>

// A reference to an existing file or folder of this platform: its absolute path.
struct sFSRef {
    std::string fPath;
};

// The keyed form is the alias alone, under "Alias": neither the base keys nor the path. After
// Decode the path stays as it was until Resolve finds the file.
class CFileSpecPersistentMac : public CFileSpec {
public:
    CFileSpecPersistentMac();
    // Copies path, access and codes, then makes an alias of the path (none when the path is
    // empty or names nothing that exists).
    explicit CFileSpecPersistentMac(const CFileSpec& fileSpec);
    ~CFileSpecPersistentMac() override;

    // -1 without an alias. Otherwise 0 with the found path, or the platform's error with the
    // path emptied and the unresolved flag set.
    int16_t Resolve() override;
    // -1 and nothing written without an alias; 0 otherwise.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    bool HasAlias() const { return !fAlias.empty(); }

private:
    std::vector<uint8_t> fAlias;        // the alias record's bytes; empty when there is none
};

// While one lives, the searches for moved files of this thread share its count of folder entries
// (each search still looks at most at its own limit): a start-up that resolves many stored
// references of files long gone stays quick. When the count is spent, a reference resolves only
// where its recorded path still holds the file. Scopes nest; the innermost counts.
class CAliasSearchBudget {
public:
    explicit CAliasSearchBudget(size_t entries);
    ~CAliasSearchBudget();
    CAliasSearchBudget(const CAliasSearchBudget&) = delete;
    CAliasSearchBudget& operator=(const CAliasSearchBudget&) = delete;

    size_t GetRemaining() const { return fRemaining; }
    // The budget of this thread, null when none lives.
    static CAliasSearchBudget* Current();
    // Takes up to `entries` from the budget; what is left of them goes back with GiveBack.
    size_t Take(size_t entries);
    void GiveBack(size_t entries) { fRemaining += entries; }

private:
    size_t fRemaining;
    CAliasSearchBudget* fOuter;
};

// Resolves the path; when it names nothing and createFolder is set, creates its last component
// as a folder inside the existing parent. Answers whether the reference is valid.
bool MakeFSRef(const CFileSpec& fileSpec, sFSRef& ref, bool createFolder);
// A default CFileSpec of the reference's path.
CFileSpec FileSpecFromFSRef(const sFSRef& ref);
// When the path exists: whether it is a folder. When it does not and create is set: whether its
// last component could be made a folder inside the existing parent. Otherwise false.
bool EnsureFolder(const CFileSpec& fileSpec, bool create);
// A new alias record of the path; empty when the path names nothing that exists.
std::vector<uint8_t> AliasFromPath(const CFileSpec& fileSpec);
// Log a non-zero platform result with the caller's text.
void LogIOReturn(const char* text, int32_t value);
void LogOSErr(const char* text, int32_t value);
