#pragma once
// What one undo step of the workflow changed in each file of a batch. The records only carry
// values; the workflow fills them and, on undo and on redo alike, exchanges each stored value with
// the file's present one, so one list serves both directions.
#include "UFileReference.h"

#include <cstdint>
#include <string>
#include <vector>

class CImageSetting;
class CRawImageFile;
class CXMPData;

class CRawImageUndoState {
public:
    CRawImageUndoState() = default;
    // The defaults, then the file path and current setting index of a document that holds raw
    // data; a null document or one without raw data leaves the defaults.
    explicit CRawImageUndoState(CRawImageFile* document);
    CRawImageUndoState(const CRawImageUndoState&) = delete;
    CRawImageUndoState& operator=(const CRawImageUndoState&) = delete;
    // Deletes the held setting and the XMP data.
    virtual ~CRawImageUndoState();

    CFileSpec fFileSpec;
    int32_t fSettingIndex = -1;   // the current-setting index to make current again
    // At most one of the next two is 0 or more: undoing an added setting moves it into the held
    // setting with its index, redoing puts it back.
    int32_t fAddedSettingIndex = -1;
    int32_t fHeldSettingIndex = -1;
    CImageSetting* fHeldSetting = nullptr;   // owned
    CXMPData* fXMPData = nullptr;            // owned; exchanged with the document's
    std::string fName;                       // the file name to rename back to
    int32_t fApproval = -1;                  // -1: no level recorded
};

class CRawImageUndoList {
public:
    CRawImageUndoList() = default;
    CRawImageUndoList(const CRawImageUndoList&) = delete;
    CRawImageUndoList& operator=(const CRawImageUndoList&) = delete;
    // Deletes every record, in order.
    virtual ~CRawImageUndoList();

    // Appends; the list owns the record from then on.
    void Add(CRawImageUndoState* state);
    // Null when the index is not below the count.
    CRawImageUndoState* GetAt(int32_t index) const;
    // The first record of an equal file path; null for none and for a path without a file name.
    CRawImageUndoState* FindByFileSpec(const CFileSpec& spec) const;
    int32_t GetCount() const { return int32_t(fStates.size()); }

private:
    std::vector<CRawImageUndoState*> fStates;   // in the order the files were changed
};
