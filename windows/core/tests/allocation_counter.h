// Counts every operator new of the program (calls and bytes), for tests and benchmarks that
// show a path allocates nothing. It replaces the global operators: include it in exactly one
// source file of a program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

inline std::atomic<long> g_allocations{0};
inline std::atomic<std::size_t> g_allocated_bytes{0};

void *operator new(std::size_t size)
{
    ++g_allocations;
    g_allocated_bytes += size;
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    ++g_allocations;
    g_allocated_bytes += size;
    return std::malloc(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }

// The replaced operator delete frees what the replaced operator new took from malloc; GCC
// cannot see the pair once the library's allocators are inlined and would warn.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
