#pragma once
// A list of dated log entries for a host's log view: each with a kind, two texts, an optional
// file and an optional small RGB image. An entry is prepared as the "current" one and then
// committed. The list has no lock; its user serialises access.
#include "UDateTime.h"
#include "UFileReference.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sLogEntry {
    int32_t fKind = 0;
    std::string fText;
    std::string fSecondText;
    CDateTime fDateTime;
    std::optional<CFileSpec> fFileSpec;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    std::vector<uint8_t> fImage;        // width x height x 3 bytes of 8-bit RGB, empty when none
};

class CLogList {
public:
    CLogList() = default;
    CLogList(const CLogList&) = delete;
    CLogList& operator=(const CLogList&) = delete;
    virtual ~CLogList();

    // SetCurrent and CommitCurrent; the new entry's index.
    int32_t AddEntry(int32_t kind, const std::string& text, const CFileSpec* fileSpec, int32_t width, int32_t height,
                     const uint8_t* rgb);
    // Stamps the current entry and sets all of it; the second text becomes empty.
    void SetCurrent(int32_t kind, const std::string& text, const CFileSpec* fileSpec, int32_t width, int32_t height,
                    const uint8_t* rgb);
    // Appends the current entry, which hands over its file and image; the new entry's index.
    int32_t CommitCurrent();
    void StampCurrent();
    void SetCurrentKind(int32_t kind);
    void SetCurrentText(const std::string& text, bool second);
    void SetCurrentFileSpec(const CFileSpec* fileSpec);
    // Copies width x height x 3 bytes when a block is given. Without one the old image stays only
    // when it has the size the new width and height ask for.
    void SetCurrentImage(int32_t width, int32_t height, const uint8_t* rgb);

    int32_t GetCount() const { return int32_t(fEntries.size()); }
    // A copy of the entry; an empty entry when the index is out of range.
    sLogEntry GetEntry(int32_t index) const;

protected:
    // The date-time stamped on entries.
    virtual CDateTime CurrentDateTime() const = 0;

private:
    sLogEntry fCurrent;
    std::vector<sLogEntry> fEntries;
};
