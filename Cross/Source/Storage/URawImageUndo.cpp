#include "URawImageUndo.h"

#include "UImageSetting.h"
#include "URawImageFile.h"
#include "UXMPData.h"

CRawImageUndoState::CRawImageUndoState(CRawImageFile* document)
{
    if (document && document->ContainsRawData()) {
        fFileSpec = document->GetFileSpec();
        fSettingIndex = document->GetCurrentSettingIndex();
    }
}

CRawImageUndoState::~CRawImageUndoState()
{
    delete fHeldSetting;
    delete fXMPData;
}

CRawImageUndoList::~CRawImageUndoList()
{
    for (CRawImageUndoState*& state : fStates) {
        delete state;
        state = nullptr;
    }
}

void CRawImageUndoList::Add(CRawImageUndoState* state)
{
    fStates.push_back(state);
}

CRawImageUndoState* CRawImageUndoList::GetAt(int32_t index) const
{
    if (index < 0 || size_t(index) >= fStates.size())
        return nullptr;
    return fStates[size_t(index)];
}

CRawImageUndoState* CRawImageUndoList::FindByFileSpec(const CFileSpec& spec) const
{
    if (spec.ActualName(true).empty())
        return nullptr;
    for (CRawImageUndoState* state : fStates)
        if (state && state->fFileSpec == spec)
            return state;
    return nullptr;
}
