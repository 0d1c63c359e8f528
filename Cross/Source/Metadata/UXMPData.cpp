#include "UXMPData.h"

bool CXMPData::HasAnyProperty() const
{
    for (const uint8_t set : fSet)
        if (set)
            return true;
    return false;
}

int32_t CXMPData::CountProperties() const
{
    int32_t count = 0;
    for (const uint8_t set : fSet)
        count += set;
    return count;
}

void CXMPData::ClearProperty(int32_t id)
{
    if (fSet[id]) {
        fSet[id] = 0;
        fValues[id].clear();
    }
}

void CXMPData::ClearAll()
{
    for (int32_t id = 0; id < kXMPPropertyCount; ++id)
        ClearProperty(id);
}

void CXMPData::SetProperty(int32_t id, const std::string& text)
{
    fValues[id] = text;
    fSet[id] = 1;
}

void CXMPData::SetPropertyArray(int32_t id, const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty())
            text += ", ";
        text += item;
    }
    SetProperty(id, text);
}

void CXMPData::ReadFromIFD(CImageFileDirectory*)
{
    ClearAll();
}
