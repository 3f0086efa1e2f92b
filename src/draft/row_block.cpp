#include "draft/row_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tarn::draft {

namespace {

constexpr std::align_val_t kLine{64};

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

}  // namespace

RowBlock::RowBlock(std::size_t bytes) {
    if (bytes == 0) return;
    // A block a little short of whole huge pages is rounded up to them (at
    // most an eighth more); otherwise a block of at least one has its tail
    // past the last whole one in small pages, and a smaller one comes from
    // the heap.
    if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
    const std::size_t whole = round_up(bytes, kHugePage);
    const bool round_to_whole = whole - bytes <= whole / 8;
    if (bytes < kHugePage && !round_to_whole) {
        data_ = static_cast<std::byte*>(::operator new(bytes, kLine));
        std::memset(data_, 0, bytes);
        size_ = bytes;
        return;
    }
    // Map a huge page more than needed, then give back the unaligned head and
    // the tail beyond the rounded size.
    const std::size_t size = round_to_whole ? whole : round_up(bytes, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    const std::size_t span = size + kHugePage;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = round_up(start, kHugePage);
    if (aligned > start) munmap(p, aligned - start);
    const std::size_t tail = start + span - (aligned + size);
    if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
    data_ = reinterpret_cast<std::byte*>(aligned);
    size_ = size;
    mapped_ = true;
    // Advice only: without transparent huge pages the block works the same.
    madvise(data_, size_, MADV_HUGEPAGE);
}

RowBlock::~RowBlock() { release(); }

RowBlock::RowBlock(RowBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

RowBlock& RowBlock::operator=(RowBlock&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void RowBlock::release() noexcept {
    if (!data_) return;
    if (mapped_)
        munmap(data_, size_);
    else
        ::operator delete(data_, kLine);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace tarn::draft
