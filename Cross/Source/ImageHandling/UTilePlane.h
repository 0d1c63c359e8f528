#pragma once
// The work planes of the tile interpolators. An interpolator is made for each strip of an export
// and holds some forty planes of a 512 x 512 tile; filling them with zeros when made cost page
// faults and CPU in every strip, and no pass needs it: each tile's passes clear or write every
// sample they later read (the interpolators' tests fill the planes with patterns first and get
// the same output). So a plane's samples are left as the allocation gives them.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// std::allocator, but an element made without a value is default-initialised (left as it is for
// numbers) instead of value-initialised (zero).
template <class T>
class CUninitialisedAllocator : public std::allocator<T> {
public:
    template <class U>
    struct rebind {
        using other = CUninitialisedAllocator<U>;
    };
    CUninitialisedAllocator() noexcept = default;
    template <class U>
    CUninitialisedAllocator(const CUninitialisedAllocator<U>& other) noexcept : std::allocator<T>(other)
    {
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... tArgs>
    void construct(U* p, tArgs&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<tArgs>(args)...);
    }
};

// A plane of a tile, row after row at the tile's stride; resize() leaves new samples undefined.
template <class T>
using tTilePlane = std::vector<T, CUninitialisedAllocator<T>>;
