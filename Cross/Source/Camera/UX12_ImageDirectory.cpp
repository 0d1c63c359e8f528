#include "UX12_ImageDirectory.h"

bool CX12_ImageDirectory::GetEntryInfo(int32_t index, sX12DirectoryEntry& entry) const
{
    if (index < 0 || index >= GetCount())
        return false;
    entry = fEntries[size_t(index)];
    return true;
}

std::vector<int32_t> CX12_ImageDirectory::GetImagesInFolder(const std::string& folder) const
{
    std::vector<int32_t> found;
    for (size_t i = 0; i < fEntries.size(); ++i)
        if (fEntries[i].fFolder == folder)
            found.push_back(int32_t(i));
    return found;
}

int32_t CX12_ImageDirectory::FindImage(uint32_t idHigh, uint32_t idLow) const
{
    for (size_t i = 0; i < fEntries.size(); ++i)
        if (fEntries[i].fIdHigh == idHigh && fEntries[i].fIdLow == idLow)
            return int32_t(i);
    return -1;
}

int32_t CX12_ImageDirectory::FindByName(const std::string& name) const
{
    for (size_t i = 0; i < fEntries.size(); ++i)
        if (fEntries[i].fName == name)
            return int32_t(i);
    return -1;
}

bool CX12_ImageDirectory::RemoveImage(int32_t index)
{
    if (index < 0 || index >= GetCount())
        return false;
    fEntries.erase(fEntries.begin() + index);
    return true;
}

void CX12_ImageDirectory::SetFileSpec(const CFileSpec& spec)
{
    fFileSpec = spec;
    fEntries.clear();
}
