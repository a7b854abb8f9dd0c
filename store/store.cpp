#include "store.h"

#include <sys/mman.h>

#include <cstdint>

namespace velofold {

namespace {

    constexpr std::size_t kHugePage = std::size_t(2) << 20;

    std::size_t mappedSize(std::size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

} // namespace

void* SpectrumStore::operator new(std::size_t size)
{
    // Mapped with a huge page's worth to spare, then trimmed to a huge-page boundary at both ends.
    const std::size_t mapped = mappedSize(size);
    void* block = ::mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    if (aligned > start)
        ::munmap(block, aligned - start);
    if (const std::size_t tail = start + mapped + kHugePage - (aligned + mapped); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + mapped), tail);
    // Only advice: without huge pages the store works the same, in small pages. The few kilobytes past the last
    // whole huge page stay in small ones rather than take a second huge page.
    if (const std::size_t whole = size & ~(kHugePage - 1); whole > 0)
        ::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void* SpectrumStore::operator new(std::size_t size, std::align_val_t) { return operator new(size); }

void SpectrumStore::operator delete(void* store, std::size_t size) noexcept
{
    if (store)
        ::munmap(store, mappedSize(size));
}

void SpectrumStore::operator delete(void* store, std::size_t size, std::align_val_t) noexcept
{
    operator delete(store, size);
}

} // namespace velofold
