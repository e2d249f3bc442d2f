// Elements of caller buffers at any byte address.
//
// A raw address from Python or C promises no alignment: a float array may
// start one byte into a numpy buffer. Reading such an element through a
// plain `const float *` is undefined behaviour in C++ (x86 would load it, but
// the compiler may assume the alignment and UndefinedBehaviorSanitizer
// reports it); these copy the bytes instead. For a fixed size the compiler
// makes one move of the element's width (movss, movsd, mov) at any
// optimisation level above -O0, so hot loops cost what plain indexing does.
// Vector loads and stores of caller memory use the unaligned intrinsics
// (loadu, storeu, the masked forms) or these.
#pragma once

#include <type_traits>

namespace types {

template <class T>
[[gnu::always_inline]] inline T load_unaligned(const T *p) {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    __builtin_memcpy(&v, static_cast<const void *>(p), sizeof v);
    return v;
}

template <class T>
[[gnu::always_inline]] inline void store_unaligned(T *p, std::type_identity_t<T> v) {
    static_assert(std::is_trivially_copyable_v<T>);
    __builtin_memcpy(static_cast<void *>(p), &v, sizeof v);
}

}  // namespace types
