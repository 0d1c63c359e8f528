#pragma once
// Selection of the element of rank k of an array in place (the classic two-index exchange
// around a[k], Wirth's form): the array is reordered, a[k] is the answer.
#include <cstdint>
#include <utility>

template <class T>
T SelectRank(T* a, int32_t count, int32_t k)
{
    int32_t l = 0, r = count - 1;
    while (l < r) {
        const T pivot = a[k];
        int32_t i = l, j = r;
        do {
            while (a[i] < pivot)
                ++i;
            while (pivot < a[j])
                --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        if (j < k)
            l = i;
        if (k < i)
            r = j;
    }
    return a[k];
}
