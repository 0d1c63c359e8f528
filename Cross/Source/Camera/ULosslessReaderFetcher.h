#pragma once
// Decodes a compressed capture while the capture fetcher is still receiving it.
#include "ULosslessReader.h"

class CCaptureFetcher;

class CLosslessReaderFetcher : public CLosslessReader {
public:
    CLosslessReaderFetcher(CCaptureFetcher* fetcher, int32_t captureId);

    // Pulls the capture's bytes until `count` are in or none are expected any more: an empty
    // read while bytes are still expected waits a millisecond and asks again. A capture the
    // fetcher no longer knows, or whose decoding failed, ends the data.
    int32_t ReadData(uint8_t* buffer, int32_t count) override;

private:
    CCaptureFetcher* fFetcher;
    int32_t fCaptureId;
};
