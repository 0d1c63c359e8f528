#pragma once
// A per-user store of property-list values by key, one per domain: the application's
// preferences and the front end's user defaults. Each domain is one XML property-list file in
// the preferences folder, read when the domain is first used. Values set reach the file when the
// domain is synchronised, which replaces the file atomically: a crash at any moment leaves either
// the old file or the new one, never a part of either.
#include "UPlistValue.h"

#include <cstdint>
#include <mutex>
#include <string>

class CPreferenceDomain {
public:
    CPreferenceDomain(const CPreferenceDomain&) = delete;
    CPreferenceDomain& operator=(const CPreferenceDomain&) = delete;

    // The domain of this application.
    static CPreferenceDomain& CurrentApplication();
    // The domain of that name, made on first use; it lives as long as the process.
    static CPreferenceDomain& Named(const std::string& name);

    const std::string& GetName() const { return fName; }
    // <preferences folder>/<name>.plist, fixed when the domain is first read.
    std::string GetFilePath();

    // Stores a copy of the value (containers included); a value of no kind removes the key.
    void SetValue(const std::string& key, const CPlistValue& value);
    // A copy of the key's value, which the caller may change freely; no kind when missing.
    CPlistValue CopyValue(const std::string& key);
    bool HasKey(const std::string& key);

    // Writes the file when a value changed since it was read or last written: a temporary file
    // beside it, flushed to the disk, renamed over it. 0, or the platform's error with a log
    // line; the old file is then left as it was. A file that could not be read is never
    // written over (kErrFailed).
    int32_t Synchronize();

private:
    explicit CPreferenceDomain(std::string name);
    void LoadIfNeeded();
    void SetDamagedFileAside(const std::string& reason);
    int32_t WriteFile(const std::string& xml);

    std::mutex fMutex;
    const std::string fName;
    std::string fPath;
    tPlistDictionary fValues;
    bool fLoaded = false;
    bool fChanged = false;
    bool fUnreadable = false;       // the file is there but could not be read: never written over
};
