/*
 * Counts each hardware preview handed in and reads neither argument.
 */
#include "URawHardwarePreview.h"

#include "URawImageBuffer.h"

void CRawImageBuffer::InsertHardwarePreview(const sHardwarePreview&, bool)
{
    ++fHardwarePreviewCount;
}
