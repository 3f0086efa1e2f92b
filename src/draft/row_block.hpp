// One block of memory holding the arrays of a row's index.
//
// A row's appends read its arrays at scattered places.  With 4 KiB pages the
// rows of a large batch span far more pages than the TLB holds, and on a
// virtual machine every miss walks two page tables; so a block of at least a
// huge page (2 MiB), or a little short of one, is mapped on a huge-page
// boundary and advised to the kernel for transparent huge pages.  Smaller
// blocks come from the heap.  Either way the memory starts zeroed.
#pragma once

#include <cstddef>

namespace tarn::draft {

class RowBlock {
public:
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    RowBlock() noexcept = default;
    // Raises std::bad_alloc when the memory cannot be had.  Time: O(bytes) to
    // zero a small block, O(1) for a mapped one (the system zeroes its pages
    // as they are first touched); space: `bytes`.
    explicit RowBlock(std::size_t bytes);
    ~RowBlock();
    RowBlock(const RowBlock&) = delete;
    RowBlock& operator=(const RowBlock&) = delete;
    RowBlock(RowBlock&& other) noexcept;
    RowBlock& operator=(RowBlock&& other) noexcept;

    std::byte* data() const noexcept { return data_; }
    // Bytes held: what was asked for, rounded up to whole pages (or huge
    // pages) when mapped.
    std::size_t size() const noexcept { return size_; }

private:
    void release() noexcept;

    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace tarn::draft
