#pragma once
// Little-endian loads and stores for wire, file and shared-memory layouts. Written with shifts so
// the layout does not depend on the host; compilers turn them into single moves on x86_64.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kestrel {

template <typename T>
inline void StoreLE(uint8_t* p, T v) {
    static_assert(std::is_unsigned_v<T>);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
inline T LoadLE(const uint8_t* p) {
    static_assert(std::is_unsigned_v<T>);
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

}  // namespace kestrel
