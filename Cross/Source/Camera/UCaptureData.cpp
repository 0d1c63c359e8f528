#include "UCaptureData.h"

#include <algorithm>
#include <cstring>

CCaptureData::CCaptureData(int64_t expected) : fExpected(std::max<int64_t>(expected, 0)) {}

CCaptureData::~CCaptureData() = default;

int32_t CCaptureData::WriteImageBlock(const uint8_t* source, int32_t length, bool lastBlock)
{
    if (length < 0 || (length > 0 && !source))
        return -1;
    std::lock_guard<std::mutex> lock(fMutex);
    fData.insert(fData.end(), source, source + length);
    return 0;
}

int32_t CCaptureData::ReadImageBlock(uint8_t* destination, int32_t maximum)
{
    std::lock_guard<std::mutex> lock(fMutex);
    const size_t n = std::min(fData.size() - fReadPosition, size_t(std::max(maximum, 0)));
    if (n == 0 || !destination)
        return int32_t(n);
    std::memcpy(destination, fData.data() + fReadPosition, n);
    fReadPosition += n;
    return int32_t(n);
}

int64_t CCaptureData::RemainingDataNeeded()
{
    std::lock_guard<std::mutex> lock(fMutex);
    return std::max<int64_t>(fExpected - int64_t(fData.size()), 0);
}
