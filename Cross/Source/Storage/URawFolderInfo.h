#pragma once
// What the browser may keep for a folder of raw files: the job the folder belongs to and the
// file names selected in it, so that a selection survives leaving and entering the folder again.
// The data live only in the keyed form; the binary form is the version byte alone.
#include "UStreamable.h"
#include "UUnicodeString.h"

#include <cstdint>
#include <string>
#include <vector>

class CRawFolderInfo : public CStreamable {
public:
    CRawFolderInfo() = default;

    // "streamableVersion", "JobName" as a UTF-16 string, "Selection" as a string array.
    int16_t Encode(CKeyCoder& coder) const override;
    // A form without "Selection" leaves the selection empty.
    int16_t Decode(CKeyCoder& coder) override;

    const tUnicodeString& GetJobName() const { return fJobName; }
    void SetJobName(const tUnicodeString& name) { fJobName = name; }

    int32_t GetSelectionCount() const { return int32_t(fSelection.size()); }
    // A copy of the entry; empty outside 0 .. count - 1.
    std::string GetSelectionAt(int32_t index) const;
    // Replaces an entry below the count; nothing for any other index.
    void SetSelectionAt(int32_t index, const std::string& name);
    void AddToSelection(const std::string& name);
    // -1 empties the selection; an index below the count removes that entry; others do nothing.
    void RemoveFromSelection(int32_t index);

private:
    tUnicodeString fJobName;
    std::vector<std::string> fSelection;   // file names without folder, in selection order
};
