#pragma once
// The job server of the browser model's reads: folder contents, thumbnails, previews and raw data (kind 5).
// Stand-in: registers as kind 5 "ImageFile Reader" and reads nothing: every job ends with kErrFailed after one log line; replaced by the TaskServerImageFileReader family.
#include "UTaskServer.h"

#include <cstdint>



class CTaskServerImageFileReader : public CTaskServer {
public:
    static constexpr const char* kThreadName = "ImageFile Reader";

    CTaskServerImageFileReader();
    ~CTaskServerImageFileReader() override;

    // Logs "ImageFile Reader not built" and ends the job with kErrFailed.
    void RunTask() override;


};
