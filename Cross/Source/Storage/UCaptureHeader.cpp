#include "UCaptureHeader.h"

CCaptureHeader::CCaptureHeader(CStream* stream) : fStream(stream)
{
}

CCaptureHeader::~CCaptureHeader() = default;
