#pragma once
// What a component download brings to a simulated back: the 8-byte header (length and byte sum,
// both little-endian) on selector 20 or on the kind's own header selector (kind - 1), the blocks
// of a block-wise download on 13 and 14, the data of a one-command download on the kind's
// selector, and the closing command on 150. Every write is noted in arrival order and accepted;
// a handler that was registered on the selector before (the relay body's bulk image on 20, 13
// and 14) still gets what arrives. Faults on these commands come from the back's fault list.

#include "USimBack.h"

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

struct sSimComponentWrite {
    uint8_t fSelector = 0;
    uint32_t fAddress = 0;
    std::vector<uint8_t> fBytes;
};

class CSimComponents {
public:
    static constexpr uint8_t kBlockHeaderSelector = 20;
    static constexpr uint8_t kFirstBlockSelector = 13;
    static constexpr uint8_t kNextBlockSelector = 14;
    static constexpr uint8_t kCloseSelector = 150;

    // Registers the block-wise selectors and, for each kind-and-flags value given, its header
    // selector (kind - 1) and its data selector (the value itself). The recorder must outlive
    // the back's use of these selectors.
    CSimComponents(CSimBack& back, std::initializer_list<uint8_t> kindsAndFlags);
    CSimComponents(const CSimComponents&) = delete;
    CSimComponents& operator=(const CSimComponents&) = delete;

    std::vector<sSimComponentWrite> Writes() const;
    void Clear();
    // The length and sum of a header as it arrived (0 for a write of fewer than 8 bytes).
    static uint32_t HeaderLength(const sSimComponentWrite& write);
    static uint32_t HeaderSum(const sSimComponentWrite& write);

private:
    void Listen(CSimBack& back, uint8_t selector);

    mutable std::mutex fMutex;
    std::vector<sSimComponentWrite> fWrites;
};
