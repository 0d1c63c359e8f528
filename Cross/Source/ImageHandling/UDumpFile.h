#pragma once
// Developer dump files: where they go and how a whole file is written without ever leaving a
// half-written one under its final name.
#include <cstdio>
#include <memory>
#include <string>

class CReplacingStream;

// The folder prefix of developer dumps, ending in "/": $ZR_DUMP_DIR when it names an absolute
// folder, else "KDDumpDir" in the application-support folder once that is known, else
// "KDDumpDir" in the stream factory's private temporary folder (without a factory, in $TMPDIR,
// where nothing is written). Nothing is created here but that private folder; the first dump
// written makes the dump folder.
std::string GetDumpFolder();

// A file that replaces its target on Commit, through the stream factory's replacing stream. The
// target's folder is created when missing. Dropping the object without a successful Commit
// leaves the target as it was.
class CDumpFile {
public:
    explicit CDumpFile(std::string path);
    CDumpFile(const CDumpFile&) = delete;
    CDumpFile& operator=(const CDumpFile&) = delete;
    ~CDumpFile();

    // The open temporary file, or null when it could not be made.
    std::FILE* Get() const { return fFile; }
    // Flushes, closes and renames; false (the temporary removed) when any step fails.
    bool Commit();

private:
    void Discard();

    std::string fPath;
    std::unique_ptr<CReplacingStream> fStream;
    std::FILE* fFile = nullptr;
};
