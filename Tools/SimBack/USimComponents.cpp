/*
 * Records the writes that arrive on a set of selectors of a simulated back. The constructor puts a
 * listener on each selector, in front of the handler already there; a write is noted under the
 * mutex and then passed to that earlier handler, whose reply is the one returned. Without one the
 * write is answered as good for its full length.
 */
#include "USimComponents.h"

namespace {

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at)
{
    if (bytes.size() < at + 4)
        return 0;
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

}  // namespace

CSimComponents::CSimComponents(CSimBack& back, std::initializer_list<uint8_t> kindsAndFlags)
{
    for (const uint8_t selector : {kBlockHeaderSelector, kFirstBlockSelector, kNextBlockSelector, kCloseSelector})
        Listen(back, selector);
    for (const uint8_t value : kindsAndFlags) {
        // The top bit is a flag and not part of the kind: 0x85 is kind 5, with its header on 4 and
        // its data on 0x85.
        Listen(back, uint8_t((value & 0x7F) - 1));
        Listen(back, value);
    }
}

void CSimComponents::Listen(CSimBack& back, uint8_t selector)
{
    SimWriteHandler earlier = back.WriteSelectorHandler(selector);
    back.RegisterWriteSelector(selector, [this, selector, earlier](CSimBack& target, uint32_t address,
                                                                  const uint8_t* bytes, uint32_t length) {
        {
            // The lock ends with this block, so the earlier handler runs without it and may call
            // Writes or Clear.
            std::lock_guard<std::mutex> lock(fMutex);
            sSimComponentWrite write;
            write.fSelector = selector;
            write.fAddress = address;
            if (bytes && length > 0)
                write.fBytes.assign(bytes, bytes + length);
            fWrites.push_back(std::move(write));
        }
        return earlier ? earlier(target, address, bytes, length) : sSimReply::Good(length);
    });
}

std::vector<sSimComponentWrite> CSimComponents::Writes() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fWrites;
}

void CSimComponents::Clear()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fWrites.clear();
}

uint32_t CSimComponents::HeaderLength(const sSimComponentWrite& write)
{
    return write.fBytes.size() >= 8 ? Le32(write.fBytes, 0) : 0;
}

uint32_t CSimComponents::HeaderSum(const sSimComponentWrite& write)
{
    return write.fBytes.size() >= 8 ? Le32(write.fBytes, 4) : 0;
}
