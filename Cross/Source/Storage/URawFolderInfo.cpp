#include "URawFolderInfo.h"

#include "UKeyCoder.h"

int16_t CRawFolderInfo::Encode(CKeyCoder& coder) const
{
    const int16_t result = CStreamable::Encode(coder);
    coder.PutUnicodeString("JobName", fJobName);
    coder.PutStringArray("Selection", fSelection.data(), fSelection.size());
    return result;
}

int16_t CRawFolderInfo::Decode(CKeyCoder& coder)
{
    const int16_t result = CStreamable::Decode(coder);
    fJobName = coder.GetUnicodeString("JobName");
    fSelection.clear();
    uint64_t count = 0;
    coder.GetStringArray("Selection", nullptr, count);
    if (count != 0) {
        fSelection.resize(count);
        coder.GetStringArray("Selection", fSelection.data(), count);
        fSelection.resize(count);   // what was actually read
    }
    return result;
}

std::string CRawFolderInfo::GetSelectionAt(int32_t index) const
{
    if (index < 0 || size_t(index) >= fSelection.size())
        return std::string();
    return fSelection[size_t(index)];
}

void CRawFolderInfo::SetSelectionAt(int32_t index, const std::string& name)
{
    if (index >= 0 && size_t(index) < fSelection.size())
        fSelection[size_t(index)] = name;
}

void CRawFolderInfo::AddToSelection(const std::string& name)
{
    fSelection.push_back(name);
}

void CRawFolderInfo::RemoveFromSelection(int32_t index)
{
    if (index == -1)
        fSelection.clear();
    else if (index >= 0 && size_t(index) < fSelection.size())
        fSelection.erase(fSelection.begin() + index);
}
