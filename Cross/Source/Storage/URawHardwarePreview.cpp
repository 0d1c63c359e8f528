#include "URawHardwarePreview.h"

#include "UCaptureHeader.h"
#include "URawImageBuffer.h"

#include <cstring>

namespace {
constexpr uint8_t kEightBitPreview = 16;
}

// The pixels go into the buffer's preview store as they are (an 8-bit preview through its tone
// table); no colour matrix, gain, rotation or callback yet.
void CRawImageBuffer::InsertHardwarePreview(const sHardwarePreview& record, bool)
{
    ++fHardwarePreviewCount;
    const CCaptureSettings* header = record.fHeader;
    if (!header || !record.fPixels)
        return;
    const int32_t width = header->fPreviewWidth, height = header->fPreviewHeight;
    const bool eightBit = header->fPreviewType == kEightBitPreview;
    if (width < 1 || height < 1 || (eightBit && !record.fCompanion))
        return;
    fPreview.Resize(width, height);
    uint16_t* store = fPreview.GetBuffer();
    if (!store)
        return;
    const size_t values = size_t(width) * size_t(height) * 3;
    if (eightBit) {
        for (size_t i = 0; i < values; ++i)
            store[i] = record.fCompanion[3 * size_t(record.fPixels[i]) + i % 3];
    } else {
        std::memcpy(store, record.fPixels, values * sizeof(uint16_t));
    }
    fPreview.SetRowsDone(height);
}
