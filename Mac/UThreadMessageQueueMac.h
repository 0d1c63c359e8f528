#pragma once
// The platform's message queue: messages packed into entries of three 64-bit words on a
// platform queue. The packing is the format between threads:
//   word 1: the type, zero-extended;
//   cancel and status text: word 2 the payload, word 3 the address of the heap text (0: none);
//   rectangle: word 2 = left x 65536 + top, word 3 = right x 65536 + bottom, each computed in
//     32 bits and sign-extended, so a rectangle survives only with left and right in
//     -32768..32767 and top and bottom in 0..65535;
//   every other type: word 2 the payload, word 3 the text slot as a plain value.
#include "UThreadMessage.h"

#include <memory>

class CPlatformQueue;

class CThreadMessageQueueMac : public CThreadMessageQueue {
public:
    CThreadMessageQueueMac();
    // Frees the texts of entries that were never received.
    ~CThreadMessageQueueMac() override;

    // A waiting receive blocks without limit on a platform worker thread; any other thread
    // (the main thread) waits in 200 ms slices until an entry arrives.
    bool Receive(CThreadMessage& message, bool wait) override;
    int32_t Post(CThreadMessage& message) override;

private:
    std::unique_ptr<CPlatformQueue> fQueue;
};
