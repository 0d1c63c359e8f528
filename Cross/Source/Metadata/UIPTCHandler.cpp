#include "UIPTCHandler.h"

void CIPTCHandler::AddTag(const CTagIPTC& tag)
{
    if (tag.GetDataset() == 25) {
        for (const CTagIPTC& held : fTags)
            if (held == tag)
                return;
    } else {
        RemoveTags(tag.GetDataset());
    }
    fTags.push_back(tag);
}

bool CIPTCHandler::RemoveTags(uint8_t dataset)
{
    for (auto it = fTags.begin(); it != fTags.end(); ++it)
        if (it->GetDataset() == dataset) {
            fTags.erase(it);
            return true;
        }
    return false;
}

CTagIPTC CIPTCHandler::GetTag(uint8_t dataset, uint32_t index) const
{
    for (const CTagIPTC& held : fTags)
        if (held.GetDataset() == dataset && index-- == 0)
            return held;
    return CTagIPTC(dataset, std::string());
}

int32_t CIPTCHandler::ReadFromIFD(CImageFileDirectory* directory)
{
    if (directory)
        fTags.clear();
    return -1;
}
