#pragma once
// The raw-correction server (kind 7, "Raw Correction"): a job server with an owner and jobs of two
// files and a value. Nothing creates one; a job it is given reads its parameters and ends with 0.
#include "UTaskServer.h"

class CTaskServerRawCorrection : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Raw Correction";

    // The owner is kept and never used.
    explicit CTaskServerRawCorrection(void* owner);
    ~CTaskServerRawCorrection() override;

    // Ends a job of its own kind with 0, any other with kErrFailed; computes nothing.
    void RunTask() override;

    void* GetOwner() const { return fOwner; }

private:
    void* fOwner;
};
