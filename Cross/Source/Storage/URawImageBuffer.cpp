#include "URawImageBuffer.h"

CRawImageBuffer::CRawImageBuffer(int32_t width, int32_t height)
    : fWidth(width), fHeight(height), fActiveRect(0, 0, width, height)
{
}

CRawImageBuffer::~CRawImageBuffer() = default;
