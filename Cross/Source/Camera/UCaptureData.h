#pragma once
// The raw data of one tethered capture while it arrives from the camera back, block by block,
// and while other threads read it out again.
// Stand-in: CCaptureData keeps the bytes written into it in memory and reads them out in order; replaced by the CaptureData family.
#include <cstdint>
#include <mutex>
#include <vector>

class CCaptureData {
public:
    // A capture of `expected` bytes (0: not known).
    explicit CCaptureData(int64_t expected = 0);
    CCaptureData(const CCaptureData&) = delete;
    CCaptureData& operator=(const CCaptureData&) = delete;
    virtual ~CCaptureData();

    // Stores one block; 0, or -1 when it cannot be stored.
    virtual int32_t WriteImageBlock(const uint8_t* source, int32_t length, bool lastBlock);
    // Copies up to `maximum` bytes from the read position and advances it; the bytes copied.
    virtual int32_t ReadImageBlock(uint8_t* destination, int32_t maximum);
    // The bytes still expected: expected minus written, never below 0.
    virtual int64_t RemainingDataNeeded();

private:
    std::mutex fMutex;
    std::vector<uint8_t> fData;
    int64_t fExpected = 0;
    size_t fReadPosition = 0;
};
