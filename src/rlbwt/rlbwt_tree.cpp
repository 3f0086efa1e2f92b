/*
 * Builds the counted tree that one row's entries live in, keeps its per-leaf and per-node
 * summaries up to date, and answers position and rank queries on it. Leaves pack symbols, PA
 * values and LCS values beside a symbol histogram, while nodes hold child sizes, merged counts and
 * a summary of the LCS minimum and the two largest PA values. Reads go down from the root using
 * child sizes for position and histograms for rank, so that symbols are scanned in one leaf at
 * most. Updates go the other way: a child must be current before its parent is rebuilt or
 * refreshed from it. The update functions are noexcept and do not grow their arrays, so room has
 * to be reserved before they run, and missing room ends the process through fatal().
 */
#include "rlbwt/rlbwt_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "rlbwt/tree_internal.hpp"

namespace tarn::rlbwt {

// ---------------------------------------------------------------------------
// Internal helpers shared by the tree's source files.

void fatal(const char* message) noexcept {
    // Ends the process instead of throwing, because most callers are noexcept and may be halfway
    // through a change that cannot be undone. Plain fputs calls need no formatted string to be
    // built first.
    std::fputs("tarn_native_step: internal RLBWT tree fault: ", stderr);
    std::fputs(message, stderr);
    std::fputs("\n", stderr);
    std::abort();
}

namespace {
// Kept per thread, so that a countdown set on one thread leaves the allocations of other threads
// alone. Zero means that no failure is due.
thread_local int allocation_failure_countdown = 0;
}  // namespace

void set_allocation_failure_countdown(int k) noexcept { allocation_failure_countdown = k; }

// Makes the k-th call after set_allocation_failure_countdown(k) throw: with k = 3 two calls pass,
// the third throws, and the counter then rests at 0, so later calls pass again. A zero or negative
// k has no effect. It stands ahead of the real allocation, so a forced failure leaves nothing
// behind.
void allocation_point() {
    if (allocation_failure_countdown > 0 && --allocation_failure_countdown == 0) {
        throw std::bad_alloc();
    }
}

// The builtin reports wrap-around through its result, so a product that does not fit 64 bits
// raises overflow_error rather than giving a small size that a later allocation would accept.
std::uint64_t checked_size(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) throw std::overflow_error(kStorageOverflowMessage);
    return product;
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error(kStorageOverflowMessage);
    return sum;
}

// Two 4-bit symbols share a byte and an odd one takes a whole byte: 5 symbols need 5 / 2 + 1 = 3
// bytes. Written this way the rounding cannot wrap, as capacity + 1 could.
std::uint64_t symbol_array_bytes(std::uint64_t capacity, SymbolWidth code) {
    if (code == kWidth4) return capacity / 2 + (capacity & 1u);
    return checked_size(capacity, width_code(code));
}

// The packed bits rounded up to whole bytes, plus 8 bytes of padding, so that an 8-byte load
// starting at any byte of the packed values stays inside the array. For 136 values of 20 bits that
// is 2720 bits, 340 bytes, and 348 with the padding.
std::uint64_t pa_array_bytes(std::uint64_t capacity, std::uint32_t width) {
    const std::uint64_t bits = checked_size(capacity, width);
    return bits / 8 + 8 + ((bits % 8) != 0 ? 1 : 0);
}

// Both arrays share a single allocation, and each length is kept in 16 bits, hence the limit of
// 0xFFFF on each. The check comes before the allocation and the narrowing casts, which would
// otherwise cut a longer length short without notice.
LeafArrays zeroed_leaf_arrays(std::uint64_t symbol_bytes, std::uint64_t pa_bytes) {
    if (symbol_bytes > 0xFFFFu || pa_bytes > 0xFFFFu) fatal("leaf array longer than a leaf can hold");
    allocation_point();
    LeafArrays arrays;
    const std::size_t total = static_cast<std::size_t>(symbol_bytes + pa_bytes);
    arrays.data.reset(new std::uint8_t[total]);
    std::memset(arrays.data.get(), 0, total);
    arrays.symbol_bytes = static_cast<std::uint16_t>(symbol_bytes);
    arrays.pa_bytes = static_cast<std::uint16_t>(pa_bytes);
    return arrays;
}

LeafArrays make_leaf_arrays(std::uint32_t capacity, SymbolWidth code, std::uint32_t pa_width) {
    if (capacity > kMaxLeafSlots) fatal("leaf capacity above the largest leaf");
    return zeroed_leaf_arrays(symbol_array_bytes(capacity, code), pa_array_bytes(capacity, pa_width));
}

// Passes two allocation points, one for the leaf and one for its arrays; if the second throws, the
// unique_ptr frees the leaf. The histogram is left empty, so a small-form leaf must be given its
// zeroed head before add_symbol or recompute_leaf touches it.
std::unique_ptr<RlbwtLeaf> make_leaf(std::uint32_t capacity, SymbolWidth code, std::uint32_t pa_width) {
    allocation_point();
    auto leaf = std::make_unique<RlbwtLeaf>();
    LeafArrays arrays = make_leaf_arrays(capacity, code, pa_width);
    leaf->swap_arrays(arrays);
    leaf->capacity = static_cast<std::uint16_t>(capacity);
    // Symbols of 16 bits or more can reach 256, which the 256-bit bitmap of the small form cannot
    // express, so such leaves keep sorted records instead.
    leaf->wide = code >= kWidth16 ? 1 : 0;
    return leaf;
}

// ---------------------------------------------------------------------------
// Histograms.

namespace {

// Where symbol c (< 256) stands in a small-form histogram: whether it is
// present, the index of its count byte (present symbols below it), and the
// offset of its bitmap word (valid when that word is present).
struct SmallSlot {
    bool word_present;
    bool present;
    // For an absent symbol this is the place where its count byte has to be inserted to keep the
    // bytes in symbol order.
    std::uint32_t index;
    // When the word is absent this is where it has to be inserted, after the words of lower
    // symbols.
    std::uint32_t word_offset;
};

// The first byte is a mask of which of the four 64-symbol bitmap words are stored, and only those
// take room. For c = 130 with words 0 and 2 present (mask 5), w is 2 and one word lies before it,
// so its word starts 8 bytes into the bitmap; the index is the bits of word 0 plus the bits of
// word 2 below bit 130 & 63 = 2. c must be below 256, or the mask shift would look for a word that
// does not exist.
inline SmallSlot small_slot(const RlbwtLeaf& leaf, std::uint32_t c) noexcept {
    const std::uint8_t* h = leaf.histogram.data();
    const std::uint32_t m = h[0];
    const std::uint32_t w = c >> 6;
    const std::uint32_t before = mask_words(m & ((1u << w) - 1u));
    const std::uint8_t* words = h + small_fixed_head_bytes(leaf);
    SmallSlot slot{((m >> w) & 1u) != 0, false, 0, small_fixed_head_bytes(leaf) + 8 * before};
    for (std::uint32_t j = 0; j < before; ++j) slot.index += popcount64(load_u64(words + 8 * j));
    if (slot.word_present) {
        const std::uint64_t word = load_u64(words + 8 * before);
        const std::uint64_t bit = std::uint64_t{1} << (c & 63u);
        slot.present = (word & bit) != 0;
        slot.index += popcount64(word & (bit - 1u));
    }
    return slot;
}

// The first of `records` records whose symbol (symbol(i), ascending) is not
// below c, for records = 1 or more: a search whose steps choose by a
// conditional move, not a branch, since which half holds c is as good as
// random.
template <class Symbol>
std::size_t branchless_lower_bound(std::size_t records, std::uint32_t c, Symbol symbol) noexcept {
    // The answer stays within base to base + n at each step, whichever half is taken, so n can
    // shrink by the same amount either way. With symbols 2, 5, 9 and c = 6, base goes to 1 (5 is
    // below 6), stays there (9 is not), and the final comparison gives 2. Zero records are not
    // allowed, since the last line reads symbol(base).
    std::size_t base = 0;
    std::size_t n = records;
    while (n > 1) {
        const std::size_t half = n / 2;
        base = symbol(base + half) < c ? base + half : base;
        n -= half;
    }
    return base + (symbol(base) < c ? 1 : 0);
}

// The symbol of record i of records of `rw` bytes, symbols of SymbolBytes bytes.
template <std::uint32_t SymbolBytes>
std::uint32_t symbol_of_record(const std::uint8_t* data, std::size_t rw, std::size_t i) noexcept {
    const std::uint8_t* r = data + i * rw;
    if constexpr (SymbolBytes == 1) return r[0];
    if constexpr (SymbolBytes == 2) return load_le16(r);
    return load_le32(r);
}

template <std::uint32_t SymbolBytes>
std::size_t typed_lower_bound(const std::uint8_t* data, std::size_t records, std::uint32_t c,
                              std::uint32_t rw) noexcept {
    return branchless_lower_bound(records, c,
                                  [data, rw](std::size_t i) { return symbol_of_record<SymbolBytes>(data, rw, i); });
}

// Index of the first record whose symbol is not below c.
std::size_t record_lower_bound(const std::uint8_t* data, std::size_t records, std::uint32_t c,
                               std::uint32_t symbol_bytes, std::uint32_t count_bytes = kNodeCountBytes) noexcept {
    const std::uint32_t rw = symbol_bytes + count_bytes;
    // Records are sorted without duplicates, so if index c holds symbol c it is the answer and no
    // search is needed. This is the common case in a row that uses the low symbols densely. The c
    // < records test keeps the read inside the array.
    if (symbol_bytes == 1 && c < records && data[static_cast<std::size_t>(c) * rw] == c) return c;
    // A symbol above every record (a symbol new to the row has the highest
    // id) is answered by the last record alone.
    if (records == 0 || record_symbol(data + (records - 1) * rw, symbol_bytes) < c) return records;
    // At this point there is at least one record and the last one is not below c, which meets the
    // search's need for a non-empty array.
    switch (symbol_bytes) {
        case 1:
            return typed_lower_bound<1>(data, records, c, rw);
        case 2:
            return typed_lower_bound<2>(data, records, c, rw);
        default:
            return typed_lower_bound<4>(data, records, c, rw);
    }
}

// A count byte holds 1 to 255 directly, and 0 stands for 256 or more. In the second case an
// overflow record may carry the excess: its low 8 bits are the symbol and the rest is the count
// less 256, so 0x2C41 means symbol 0x41 with 256 + 44 = 300 occurrences.
std::uint32_t small_count(const RlbwtLeaf& leaf, std::uint32_t c) noexcept {
    if (c > 255) return 0;
    const SmallSlot slot = small_slot(leaf, c);
    if (!slot.present) return 0;
    const std::uint8_t b = leaf.histogram[small_head_bytes(leaf) + slot.index];
    if (b != 0) return b;
    for (std::uint32_t k = 0; k < leaf.overflow_count; ++k) {
        const std::uint32_t r = overflow_record(leaf, k);
        if ((r & 0xFFu) == c) return 256u + (r >> 8);
    }
    // A zero byte without an overflow record is exactly 256; add_symbol makes the record only on
    // the next occurrence.
    return 256u;
}

// The count of c in `bytes` of records of SymbolBytes + CountBytes bytes: a
// search whose every step and whose answer are chosen by conditional moves,
// with no branch on what the records hold, so that lookups of one rank,
// independent of each other, wait for memory together rather than one after
// another behind a mispredicted branch.
template <std::uint32_t SymbolBytes, std::uint32_t CountBytes>
std::uint32_t typed_records_count(const std::uint8_t* data, std::size_t bytes, std::uint32_t c) noexcept {
    constexpr std::size_t rw = SymbolBytes + CountBytes;
    const std::size_t records = bytes / rw;
    if (records == 0) return 0;
    // The first record not below c, or none (then the last record, below
    // c, is read and not taken).
    auto symbol = [data](std::size_t k) { return symbol_of_record<SymbolBytes>(data, rw, k); };
    // The search may return records, one past the end, when all symbols are below c. Clamping
    // keeps the reads below in bounds, and the mask in the return statement then rejects the last
    // record because its symbol differs.
    const std::size_t i = std::min(branchless_lower_bound(records, c, symbol), records - 1);
    const std::uint8_t* r = data + i * rw;
    std::uint32_t count;
    if constexpr (CountBytes == 1) {
        // Adding 255 under the mask subtracts one modulo 256, and the final + 1 puts it back: 200
        // becomes 199 and then 200, while 0 becomes 255 and then 256. No branch is needed for the
        // special value.
        count = ((static_cast<std::uint32_t>(r[SymbolBytes]) + 255u) & 255u) + 1u;  // 0 means 256
    } else if constexpr (CountBytes == 2) {
        count = load_le16(r + SymbolBytes);
    } else {
        count = load_le32(r + SymbolBytes);
    }
    // On a match the factor is 0 - 1, all ones, which keeps the count; otherwise it is 0 and
    // clears it.
    return count & (0u - static_cast<std::uint32_t>(symbol(i) == c));
}

std::uint32_t records_count(const std::uint8_t* data, std::size_t bytes, std::uint32_t c,
                            std::uint32_t symbol_bytes, std::uint32_t count_bytes = kNodeCountBytes) noexcept {
    if (symbol_bytes == 1) {
        // Byte symbols: the record of c often stands at index c.
        const std::uint32_t rw = symbol_bytes + count_bytes;
        const std::size_t records = bytes / rw;
        const std::size_t i = record_lower_bound(data, records, c, symbol_bytes, count_bytes);
        if (i == records) return 0;
        const std::uint8_t* r = data + i * rw;
        return record_symbol(r, symbol_bytes) == c ? record_count(r, symbol_bytes, count_bytes) : 0;
    }
    // The key is 3 for 4-byte symbols plus 0, 1 or 2 for counts of 1, 2 or 4 bytes, so 4-byte
    // symbols with 2-byte counts select case 4. Byte symbols have already returned above, so any
    // other symbol width that is not 4 is read as 2 bytes.
    switch ((symbol_bytes == 4 ? 3u : 0u) + (count_bytes == 1 ? 0u : count_bytes == 2 ? 1u : 2u)) {
        case 0:
            return typed_records_count<2, 1>(data, bytes, c);
        case 1:
            return typed_records_count<2, 2>(data, bytes, c);
        case 2:
            return typed_records_count<2, 4>(data, bytes, c);
        case 3:
            return typed_records_count<4, 1>(data, bytes, c);
        case 4:
            return typed_records_count<4, 2>(data, bytes, c);
        default:
            return typed_records_count<4, 4>(data, bytes, c);
    }
}

// Counts one more of c, either in its record or in a new one placed in symbol order. Inserting may
// not allocate here, so the caller must have reserved room for one more record whenever c might be
// new; without it the process ends.
void records_add(ByteArray& counts, std::uint32_t c, std::uint32_t symbol_bytes,
                 std::uint32_t count_bytes = kNodeCountBytes) noexcept {
    const std::uint32_t rw = symbol_bytes + count_bytes;
    const std::size_t records = counts.size() / rw;
    const std::size_t i = record_lower_bound(counts.data(), records, c, symbol_bytes, count_bytes);
    if (i < records && record_symbol(counts.data() + i * rw, symbol_bytes) == c) {
        std::uint8_t* r = counts.data() + i * rw;
        write_record(r, symbol_bytes, c, record_count(r, symbol_bytes, count_bytes) + 1, count_bytes);
        return;
    }
    if (counts.size() + rw > counts.capacity()) fatal("histogram record inserted without reserved room");
    counts.insert(counts.begin() + static_cast<std::ptrdiff_t>(i * rw), rw, std::uint8_t{0});
    write_record(counts.data() + i * rw, symbol_bytes, c, 1, count_bytes);
}

// Merges sorted (symbol, count) records into `counts` (records with
// `count_bytes` counts), adding counts of equal symbols. The merged size must
// fit the reserved room. Works backwards in place, so nothing is allocated.
template <class Source>
void merge_records(ByteArray& counts, std::uint32_t symbol_bytes, std::uint32_t count_bytes,
                   std::size_t source_count, const Source& source) noexcept {
    // Both inputs must be in ascending order without duplicates, and the source must not point
    // into `counts`, which is resized and overwritten below.
    if (source_count == 0) return;
    const std::uint32_t rw = symbol_bytes + count_bytes;
    const std::size_t existing = counts.size() / rw;
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t merged = 0;
    // A first pass only counts the distinct symbols, so that the final size is known before
    // anything moves. Existing 2, 5 and source 3, 5 give three records, as the shared 5 advances
    // both sides but counts once.
    while (i < existing && j < source_count) {
        const std::uint32_t a = record_symbol(counts.data() + i * rw, symbol_bytes);
        const std::uint32_t b = source.symbol(j);
        if (a <= b) ++i;
        if (b <= a) ++j;
        ++merged;
    }
    merged += (existing - i) + (source_count - j);
    if (merged * rw > counts.capacity()) fatal("histogram merge without reserved room");
    counts.resize(merged * rw);
    std::uint8_t* d = counts.data();
    std::ptrdiff_t ia = static_cast<std::ptrdiff_t>(existing) - 1;
    std::ptrdiff_t jb = static_cast<std::ptrdiff_t>(source_count) - 1;
    std::ptrdiff_t k = static_cast<std::ptrdiff_t>(merged) - 1;
    // Fills from the top down. The write index k stays at or above the read index ia, so no
    // existing record is overwritten before it is read. Once the source runs out, the remaining
    // existing records already stand where they belong: in the example above 5 is summed, 3 is
    // written, and 2 is not touched.
    while (jb >= 0) {
        const std::uint32_t b = source.symbol(static_cast<std::size_t>(jb));
        if (ia >= 0) {
            const std::uint8_t* ra = d + static_cast<std::size_t>(ia) * rw;
            const std::uint32_t a = record_symbol(ra, symbol_bytes);
            if (a > b) {
                // When the remaining source symbols are all present already, k equals ia and the
                // record moves onto itself, which memmove permits and memcpy does not.
                std::memmove(d + static_cast<std::size_t>(k) * rw, ra, rw);
                --ia;
                --k;
                continue;
            }
            if (a == b) {
                const std::uint32_t total =
                    record_count(ra, symbol_bytes, count_bytes) + source.count(static_cast<std::size_t>(jb));
                write_record(d + static_cast<std::size_t>(k) * rw, symbol_bytes, b, total, count_bytes);
                --ia;
                --jb;
                --k;
                continue;
            }
        }
        write_record(d + static_cast<std::size_t>(k) * rw, symbol_bytes, b, source.count(static_cast<std::size_t>(jb)),
                     count_bytes);
        --jb;
        --k;
    }
}

// A view of packed records in the form merge_records expects. It owns nothing, so the bytes must
// stay in place while it is used, and its count width may differ from that of the destination.
struct RecordBytesSource {
    const std::uint8_t* data;
    std::uint32_t symbol_bytes;
    std::uint32_t count_bytes = kNodeCountBytes;
    std::uint32_t symbol(std::size_t i) const noexcept {
        return record_symbol(data + i * (symbol_bytes + count_bytes), symbol_bytes);
    }
    std::uint32_t count(std::size_t i) const noexcept {
        return record_count(data + i * (symbol_bytes + count_bytes), symbol_bytes, count_bytes);
    }
};

// The same view over two parallel arrays, used for small-form histograms, which have no records of
// their own and are unpacked first.
struct PairSource {
    const std::uint32_t* symbols;
    const std::uint32_t* counts;
    std::uint32_t symbol(std::size_t i) const noexcept { return symbols[i]; }
    std::uint32_t count(std::size_t i) const noexcept { return counts[i]; }
};

}  // namespace

// Walks the set bits of the four words from low to high, so the output is in ascending symbol
// order as merge_records needs. Both arrays must have room for 256 elements, the most symbols a
// small-form leaf can hold.
std::uint32_t small_histogram_records(const RlbwtLeaf& leaf, std::uint32_t* symbols,
                                      std::uint32_t* counts) noexcept {
    std::uint32_t n = 0;
    for (std::uint32_t w = 0; w < 4; ++w) {
        std::uint64_t bits = present_word(leaf, w);
        while (bits != 0) {
            const std::uint32_t c = w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
            // Clears the lowest set bit, so the loop runs once per symbol present rather than once
            // per possible symbol.
            bits &= bits - 1;
            symbols[n] = c;
            counts[n] = small_count(leaf, c);
            ++n;
        }
    }
    return n;
}

std::uint32_t symbol_count(const RlbwtLeaf& leaf, std::uint32_t c, std::uint32_t symbol_bytes) noexcept {
    if (!leaf.wide) return small_count(leaf, c);
    return records_count(leaf.histogram.data(), leaf.histogram.size(), c, symbol_bytes, leaf_count_bytes(leaf));
}

std::uint32_t symbol_count(const ByteArray& counts, std::uint32_t c,
                           std::uint32_t symbol_bytes) noexcept {
    return records_count(counts.data(), counts.size(), c, symbol_bytes);
}

// A node's array is a sorted main run followed by a sorted tail of recently added symbols. The
// array as a whole is not sorted, so each run needs a search of its own.
std::uint32_t symbol_count(const RlbwtNode& node, std::uint32_t c, std::uint32_t symbol_bytes) noexcept {
    const std::uint32_t cb = node_count_bytes(node);
    const std::size_t rw = symbol_bytes + cb;
    const std::size_t tail_bytes = std::size_t{node.tail_records} * rw;
    const std::size_t main_bytes = node.counts.size() - tail_bytes;
    // No symbol is in both runs: the sum of the two counts is c's.
    const std::uint32_t n = records_count(node.counts.data(), main_bytes, c, symbol_bytes, cb);
    if (tail_bytes == 0) return n;
    return n + records_count(node.counts.data() + main_bytes, tail_bytes, c, symbol_bytes, cb);
}

// Adds one occurrence of c to either form of the histogram. A small-form leaf may need up to 9
// more bytes, 8 for a bitmap word and 1 for a count, and these must be reserved beforehand since
// nothing here may allocate.
void add_symbol(RlbwtLeaf& leaf, std::uint32_t c, std::uint32_t symbol_bytes) noexcept {
    if (leaf.wide) {
        records_add(leaf.histogram, c, symbol_bytes, leaf_count_bytes(leaf));
        return;
    }
    if (c > 255) fatal("symbol of 256 or more added to a small-form leaf histogram");
    if (leaf.histogram.size() < small_fixed_head_bytes(leaf)) fatal("small-form leaf histogram without its head");
    SmallSlot slot = small_slot(leaf, c);
    if (!slot.word_present) {
        // A zero word for the symbol's part of the bitmap.
        if (leaf.histogram.size() + 8 > leaf.histogram.capacity()) {
            fatal("histogram bitmap word inserted without reserved room");
        }
        leaf.histogram.insert(leaf.histogram.begin() + slot.word_offset, 8, std::uint8_t{0});
        leaf.histogram[0] = static_cast<std::uint8_t>(leaf.histogram[0] | word_bit(c));
    }
    // Computed after a missing word has gone in, because that word lengthens the head and moves
    // the count bytes up by 8. slot.index still holds, since an empty word adds no symbol before
    // c.
    const std::uint32_t at = small_head_bytes(leaf) + slot.index;
    if (!slot.present) {
        if (leaf.histogram.size() >= leaf.histogram.capacity()) {
            fatal("histogram byte inserted without reserved room");
        }
        leaf.histogram.insert(leaf.histogram.begin() + at, std::uint8_t{1});
        // The count byte went in above the bitmap, so the word's offset is unchanged. The symbol's
        // bit is found by byte: c = 77 is bit 13 of its word, that is byte 1, bit 5.
        std::uint8_t& bits = leaf.histogram[slot.word_offset + ((c & 63u) >> 3)];
        bits = static_cast<std::uint8_t>(bits | (1u << (c & 7u)));
        return;
    }
    // The byte counts up to 255, turns to 0 for the 256th occurrence and stays 0 from then on,
    // while further occurrences are counted in an overflow record.
    std::uint8_t& b = leaf.histogram[at];
    if (b == 255) {
        b = 0;  // 256
    } else if (b != 0) {
        ++b;
    } else {
        if (small_fixed_head_bytes(leaf) == 1) fatal("count above 256 in a leaf without an overflow block");
        std::uint32_t k = 0;
        while (k < leaf.overflow_count && (overflow_record(leaf, k) & 0xFFu) != c) ++k;
        // The loop above stops at c's record or at the first free place. In a leaf of up to 2048
        // entries at most seven symbols can exceed 256, because 8 x 257 = 2056, so the block does
        // not run out.
        if (k == kOverflowRecords) fatal("ninth symbol above 256 in one small-form leaf histogram");
        // 257 for a new record.
        const std::uint32_t r = k < leaf.overflow_count ? overflow_record(leaf, k) + 0x100u : (c | 0x100u);
        if (k == leaf.overflow_count) ++leaf.overflow_count;
        // Records follow the mask byte at 4 bytes each, so record 2 starts at byte 9. The low byte
        // is the symbol, and adding 0x100 raises the count above it without touching the symbol.
        std::uint8_t* q = leaf.histogram.data() + 1 + 4 * k;
        for (std::uint32_t i = 0; i < 4; ++i) q[i] = static_cast<std::uint8_t>(r >> (8 * i));
    }
}

void add_symbol(ByteArray& counts, std::uint32_t c, std::uint32_t symbol_bytes) noexcept {
    records_add(counts, c, symbol_bytes);
}

namespace {

// Records a node's tail may hold: about the square root of its records, none
// for a node small enough that moving its records costs little.
std::uint32_t tail_limit(std::size_t records) noexcept {
    // Below 1024 records each new symbol goes straight into the main run. Above that the limit is
    // the largest r with r * r <= records, capped at kMaxTailRecords; the search starts at 32
    // because 32 x 32 = 1024. A node with 1100 records may have 33 in its tail, as 34 x 34 = 1156
    // is too many.
    if (records < 1024) return 0;
    std::uint32_t r = 32;
    while (r < kMaxTailRecords && std::size_t{r + 1} * (r + 1) <= records) ++r;
    return r;
}

// Merges the tail run of a node into its main run in place: each tail record,
// from the highest, goes above the main records above it, which move up as
// one block.  No symbol is in both runs.
void merge_tail(RlbwtNode& node, std::uint32_t symbol_bytes) noexcept {
    const std::uint32_t cb = node_count_bytes(node);
    const std::size_t rw = symbol_bytes + cb;
    const std::size_t tail = node.tail_records;
    std::uint8_t* d = node.counts.data();
    std::size_t main = node.counts.size() / rw - tail;
    // add_symbol merges when the tail has just gone one over its limit, hence kMaxTailRecords + 1,
    // and 8 bytes is the widest record, a 4-byte symbol with a 4-byte count. The copy is needed
    // because main records move up over the place where the tail lies.
    std::uint8_t scratch[(kMaxTailRecords + 1) * 8];
    std::memcpy(scratch, d + main * rw, tail * rw);
    // With main 1, 4, 9 and tail 2, 6: for 6, the 9 moves up by two and 6 lands below it; for 2,
    // the 4 moves up by one and 2 lands below it, giving 1, 2, 4, 6, 9. Each main record moves at
    // most once.
    for (std::size_t j = tail; j-- > 0;) {
        const std::uint8_t* r = scratch + j * rw;
        const std::size_t at = record_lower_bound(d, main, record_symbol(r, symbol_bytes), symbol_bytes, cb);
        // Main records [at, main) move up by j + 1 places, then the record
        // lands below them.
        std::memmove(d + (at + j + 1) * rw, d + at * rw, (main - at) * rw);
        std::memcpy(d + (at + j) * rw, r, rw);
        // Main records from here on are in their final place, so the next, lower tail symbol is
        // searched for only among those below.
        main = at;
    }
    node.tail_records = 0;
}

}  // namespace

// Looks for c in the main run first, then in the tail, so that a symbol ends up in one run only;
// symbol_count adds the two results and merge_tail relies on it as well. An increment needs no
// room, while a new symbol needs one record reserved.
void add_symbol(RlbwtNode& node, std::uint32_t c, std::uint32_t symbol_bytes) noexcept {
    const std::uint32_t cb = node_count_bytes(node);
    const std::size_t rw = symbol_bytes + cb;
    ByteArray& counts = node.counts;
    const std::size_t records = counts.size() / rw;
    const std::size_t main = records - node.tail_records;
    const std::size_t i = record_lower_bound(counts.data(), main, c, symbol_bytes, cb);
    if (i < main && record_symbol(counts.data() + i * rw, symbol_bytes) == c) {
        std::uint8_t* r = counts.data() + i * rw;
        write_record(r, symbol_bytes, c, record_count(r, symbol_bytes, cb) + 1, cb);
        return;
    }
    const std::uint32_t limit = tail_limit(records);
    // An empty tail is required even when c is above the whole main run: with a tail present c
    // might already be in it, and adding it to the main run would put one symbol in both.
    if (node.tail_records == 0 && (i == main || limit == 0)) {
        // Above every symbol (the end of the main run), or a small node:
        // straight into the one run.
        if (counts.size() + rw > counts.capacity()) fatal("histogram record inserted without reserved room");
        write_record(counts.insert(counts.data() + i * rw, rw, std::uint8_t{0}), symbol_bytes, c, 1, cb);
        return;
    }
    // Into the tail, where a present symbol only counts one more.
    const std::size_t tail = node.tail_records;
    const std::size_t k = record_lower_bound(counts.data() + main * rw, tail, c, symbol_bytes, cb);
    std::uint8_t* r = counts.data() + (main + k) * rw;
    if (k < tail && record_symbol(r, symbol_bytes) == c) {
        write_record(r, symbol_bytes, c, record_count(r, symbol_bytes, cb) + 1, cb);
        return;
    }
    if (counts.size() + rw > counts.capacity()) fatal("histogram record inserted without reserved room");
    r = counts.insert(r, rw, std::uint8_t{0});
    write_record(r, symbol_bytes, c, 1, cb);
    // The tail may exceed its limit by one record for a moment and is then folded into the main
    // run. New symbols thus move a short tail most of the time, and the long main run only once in
    // many insertions.
    if (++node.tail_records > limit) merge_tail(node, symbol_bytes);
}

// The number of distinct symbols: one bitmap bit each in the small form, one record each in the
// wide form. The terminator is not among them, since recompute_leaf leaves it out.
std::uint32_t leaf_record_count(const RlbwtLeaf& leaf, std::uint32_t symbol_bytes) noexcept {
    if (!leaf.wide) {
        return popcount64(present_word(leaf, 0)) + popcount64(present_word(leaf, 1)) +
               popcount64(present_word(leaf, 2)) + popcount64(present_word(leaf, 3));
    }
    return static_cast<std::uint32_t>(leaf.histogram.size() / leaf_record_bytes(leaf, symbol_bytes));
}

namespace {

using SymbolCounts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Appends {symbol, count} of every record of a node, or of a leaf, to `out`.
void append_records(const ByteArray& records, std::uint32_t sb, std::uint32_t cb, SymbolCounts& out) {
    for (std::size_t k = 0; k < records.size(); k += sb + cb) {
        const std::uint8_t* r = records.data() + k;
        out.emplace_back(record_symbol(r, sb), record_count(r, sb, cb));
    }
}
// Reads the main run and the tail as one sequence, so the result is not in symbol order as a
// whole; root_counts sorts what it gathers.
void append_records(const RlbwtNode& node, std::uint32_t sb, SymbolCounts& out) {
    append_records(node.counts, sb, node_count_bytes(node), out);
}
void append_records(const RlbwtLeaf& leaf, std::uint32_t sb, SymbolCounts& out) {
    if (leaf.wide) {
        append_records(leaf.histogram, sb, leaf_count_bytes(leaf), out);
        return;
    }
    std::uint32_t symbols[256];
    std::uint32_t counts[256];
    const std::uint32_t n = small_histogram_records(leaf, symbols, counts);
    for (std::uint32_t k = 0; k < n; ++k) out.emplace_back(symbols[k], counts[k]);
}

}  // namespace

// The root keeps no histogram of its own (its counts are the whole row's,
// which the row keeps): its counts are gathered from its children's
// records, sorted and summed.
RootCounts root_counts(const TreeFields& tree) {
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width);
    RootCounts out;
    SymbolCounts records;
    if (tree.root_is_leaf) {
        append_records(tree.leaves[tree.root], sb, records);
    } else {
        const RlbwtNode& root = tree.nodes[tree.root];
        for (std::uint32_t i = 0; i < root.child_count; ++i) {
            if (root.leaf_children) {
                append_records(tree.leaves[root.children[i]], sb, records);
            } else {
                append_records(tree.nodes[root.children[i]], sb, records);
            }
        }
    }
    // Sorting brings the records of one symbol from different children together, so a single pass
    // can sum them. Records (3, 2), (3, 5) and (7, 1) give 2 distinct symbols and a largest count
    // of 7.
    std::sort(records.begin(), records.end());
    for (std::size_t k = 0; k < records.size();) {
        std::uint64_t total = 0;
        const std::uint32_t c = records[k].first;
        for (; k < records.size() && records[k].first == c; ++k) total += records[k].second;
        ++out.distinct;
        out.largest = std::max(out.largest, total);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Initialisation.

RlbwtTree::RlbwtTree(std::uint64_t capacity, LeafGeometry geometry) {
    TreeFields& t = f_;
    // One entry of the capacity is the terminator's, so a row holds at most capacity - 1 tokens.
    // The test keeps a capacity of zero from wrapping.
    const std::uint64_t max_length = capacity > 0 ? capacity - 1 : 0;
    t.entry_capacity = capacity;
    // A fresh tree is not empty: it holds the terminator's entry, in leaf 0 at offset 0.
    t.entry_count = 1;
    t.pa_width_limit = bit_length(max_length);
    t.pa_width = 1;
    if (geometry == LeafGeometry::small) {
        // In both geometries the two split sizes add up to one more than the limit (128 + 129 =
        // 257, 1024 + 1025 = 2049), and split_capacity leaves spare slots above the larger part
        // (136 - 129 = 7, 1088 - 1025 = 63). Keep these relations when changing any of the
        // numbers.
        t.leaf_limit = 256;
        t.split_left = 128;
        t.split_right = 129;
        t.split_capacity = 136;
        t.growth_step = 32;
    } else {
        t.leaf_limit = 2048;
        t.split_left = 1024;
        t.split_right = 1025;
        t.split_capacity = 1088;
        t.growth_step = 256;
    }
    // With a capacity of 65536 no suffix is longer than 65535, which just fits 2 bytes; a larger
    // capacity needs 4.
    t.checkpoint_width = capacity <= 65536 ? 2 : 4;
    t.symbol_width = kWidth4;
    t.leaves.reserve(2);
    t.nodes.reserve(2);

    std::unique_ptr<RlbwtLeaf> first = make_leaf(t.leaf_limit / 2, kWidth4, 1);
    first->size = 1;
    // The zeroed head has to be in place before recompute_leaf runs, which does not allocate and
    // stops the process if the array has no room for it.
    first->histogram.assign(small_fixed_head_bytes(first->capacity), 0);
    const std::uint32_t zero = 0;
    encode_lcs(&zero, 1, first->capacity, t.checkpoint_width, first->lcs);
    t.leaves.push_back(std::move(*first));
    // Set before the leaf is summarised: recompute_leaf needs the terminator's place to leave its
    // slot out of the histogram, where it would otherwise count as symbol 0.
    t.root = t.first_leaf = t.last_leaf = t.terminator_leaf = 0;
    t.terminator_offset = 0;
    t.root_is_leaf = true;
    recompute_leaf(t, 0);
}

// Turns on the lists of largest PA values. Only a tree with the terminator alone is accepted,
// because just leaf 0 is filled in here and entries already present elsewhere would be missed.
void RlbwtTree::keep_recent(std::uint32_t k) {
    if (k == 0 || k > 64) throw std::invalid_argument("largest PA values kept per leaf and node must be in [1, 64]");
    if (f_.entry_count != 1 || f_.insertion_pending) throw std::runtime_error("largest PA values are kept from the start");
    // Built completely before it is attached to the tree, so running out of memory leaves the tree
    // as it was, without the lists.
    auto recent = std::make_unique<detail::KeptRecent>();
    recent->values.reserve(k);
    recent->values.resize(k);
    recent->k = k;
    f_.recent = std::move(recent);
    recompute_leaf_recent(f_, 0);
}

// ---------------------------------------------------------------------------
// Positions.

namespace {
// The child of `node` that holds position `p` of the node's range; `p`
// becomes the position within that child.
inline std::uint32_t child_holding(const RlbwtNode& node, std::uint64_t& p) noexcept {
    // The last child is taken without looking at its size, so a position one past the end is valid
    // and lands just after that child's last entry, which a rank over all entries needs. With
    // sizes 100, 50, 70, position 120 becomes 20 in child 1, 100 becomes 0 in child 1, and 220
    // becomes 70 in child 2.
    std::uint32_t i = 0;
    while (i + 1 < node.child_count && p >= node.child_sizes[i]) {
        p -= node.child_sizes[i];
        ++i;
    }
    return i;
}
}  // namespace

// Goes down one child per level and turns p into an offset within the leaf. p is not checked: the
// entry count itself gives the last leaf with an offset equal to its size, so a caller that reads
// the entry must pass less.
EntryLocation locate(const TreeFields& tree, std::uint64_t p) noexcept {
    if (tree.root_is_leaf) return {tree.root, static_cast<std::uint32_t>(p)};
    std::uint32_t n = tree.root;
    for (;;) {
        const RlbwtNode& node = tree.nodes[n];
        const std::uint32_t i = child_holding(node, p);
        if (node.leaf_children) return {node.children[i], static_cast<std::uint32_t>(p)};
        n = node.children[i];
    }
}

// The reverse of locate(): climbs to the root and adds the sizes of the siblings to the left at
// each level. It depends on parent and parent_slot of leaves and nodes being current, which
// rebuild_node restores whenever children change.
std::uint64_t leaf_start(const TreeFields& tree, std::uint32_t leaf) noexcept {
    std::uint64_t start = 0;
    std::uint32_t parent = tree.leaves[leaf].parent;
    std::uint32_t slot = tree.leaves[leaf].parent_slot;
    while (parent != kNone) {
        const RlbwtNode& node = tree.nodes[parent];
        for (std::uint32_t i = 0; i < slot; ++i) start += node.child_sizes[i];
        slot = node.parent_slot;
        parent = node.parent;
    }
    return start;
}

// Counts c in slots from up to but not including to, by a scan whose form follows the symbol width
// of the tree. A c that the width cannot express is answered without a scan.
std::uint32_t count_symbol_range(const TreeFields& tree, std::uint32_t leaf_index, std::uint32_t c,
                                 std::uint32_t from, std::uint32_t to) noexcept {
    const RlbwtLeaf& leaf = tree.leaves[leaf_index];
    const std::uint8_t* a = leaf.symbols();
    std::uint32_t n = 0;
    switch (tree.symbol_width) {
        case kWidth4: {
            if (c > 15) break;
            std::uint32_t i = from;
            // An even slot is the low half of its byte and an odd one the high half, so an odd
            // start is taken alone to let the loop below read whole bytes. For slots 3 to 9: slot
            // 3 here, 4 to 7 in pairs, and slot 8 as a single low half at the end.
            if ((i & 1u) != 0 && i < to) n += static_cast<std::uint32_t>((a[i++ >> 1] >> 4) == c);
            // The min keeps the unsigned difference from wrapping if the range is reversed, and
            // clearing the low bit leaves an odd last slot to the line after the loop.
            const std::uint32_t whole_end = i + ((to - std::min(i, to)) & ~1u);
            for (; i < whole_end; i += 2) {
                const std::uint8_t b = a[i >> 1];
                n += static_cast<std::uint32_t>((b & 0x0Fu) == c) + static_cast<std::uint32_t>((b >> 4) == c);
            }
            if (i < to) n += static_cast<std::uint32_t>((a[i >> 1] & 0x0Fu) == c);
            break;
        }
        case kWidth8:
            if (c > 255) break;
            for (std::uint32_t i = from; i < to; ++i) n += static_cast<std::uint32_t>(a[i] == c);
            break;
        case kWidth16:
            if (c > 65535) break;
            for (std::uint32_t i = from; i < to; ++i) n += static_cast<std::uint32_t>(symbol_get(a, kWidth16, i) == c);
            break;
        default:
            for (std::uint32_t i = from; i < to; ++i) n += static_cast<std::uint32_t>(symbol_get(a, kWidth32, i) == c);
            break;
    }
    // The terminator's slot holds 0 but is no symbol.
    if (c == 0 && leaf_index == tree.terminator_leaf && tree.terminator_offset >= from && tree.terminator_offset < to) --n;
    return n;
}

std::uint32_t count_symbol_prefix(const TreeFields& tree, std::uint32_t leaf_index, std::uint32_t c,
                                  std::uint32_t r) noexcept {
    return count_symbol_range(tree, leaf_index, c, 0, r);
}

namespace {

// Count of symbol c in child i of `node`.
std::uint32_t child_count(const TreeFields& tree, const RlbwtNode& node, std::uint32_t i, std::uint32_t c,
                          std::uint32_t sb) noexcept {
    return node.leaf_children ? symbol_count(tree.leaves[node.children[i]], c, sb)
                              : symbol_count(tree.nodes[node.children[i]], c, sb);
}

}  // namespace

// Occurrences of c among the first r entries of a leaf that holds `total`
// of them: the shorter side of the leaf is scanned.
std::uint64_t leaf_rank(const TreeFields& tree, std::uint32_t leaf, std::uint32_t c, std::uint32_t r,
                        std::uint64_t total) noexcept {
    const std::uint32_t size = tree.leaves[leaf].size;
    if (r <= size / 2) return count_symbol_range(tree, leaf, c, 0, r);
    // The total must be this leaf's exact count of c. In a leaf of 200 entries with 12
    // occurrences, 3 of them from slot 150 on, the rank at 150 is 12 - 3 = 9 after reading 50
    // slots instead of 150.
    return total - count_symbol_range(tree, leaf, c, r, size);
}

namespace {

// The occurrences of c in child i of a node that holds `here` of them, and
// in the children before it, summed over the nearer side: its left
// siblings, or the node's own count less the child's and its right
// siblings'.
struct ChildCounts {
    std::uint64_t before = 0, child = 0;
};
ChildCounts counts_at_child(const TreeFields& tree, const RlbwtNode& node, std::uint32_t i, std::uint32_t c,
                            std::uint32_t sb, std::uint64_t here) noexcept {
    // Once a child on the path has no c, the levels below it need no histogram lookups at all.
    if (here == 0) return {};
    auto count = [&](std::uint32_t k) -> std::uint64_t { return child_count(tree, node, k, c, sb); };
    ChildCounts got{0, count(i)};
    // Reads the side with fewer siblings: for child 6 of 8 that is one on the right instead of six
    // on the left. The subtraction on that side is right only if `here` is the node's exact count
    // of c.
    if (i <= node.child_count - 1 - i) {
        for (std::uint32_t k = 0; k < i; ++k) got.before += count(k);
    } else {
        std::uint64_t after = 0;
        for (std::uint32_t k = i + 1; k < node.child_count; ++k) after += count(k);
        got.before = here - got.child - after;
    }
    return got;
}

// Rank below node n, where c occurs `here` times, plus `before`.
std::uint64_t rank_below(const TreeFields& tree, std::uint32_t c, std::uint64_t p, std::uint32_t n,
                         std::uint64_t here, std::uint64_t before) noexcept {
    // Each level adds the occurrences in the children to the left and passes the child's own count
    // down as `here`, so that the next level can again choose the nearer side. A leaf without c is
    // not scanned.
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width);
    for (;;) {
        const RlbwtNode& node = tree.nodes[n];
        const std::uint32_t i = child_holding(node, p);
        const ChildCounts got = counts_at_child(tree, node, i, c, sb, here);
        before += got.before;
        if (node.leaf_children) {
            return got.child == 0 ? before
                                  : before + leaf_rank(tree, node.children[i], c, static_cast<std::uint32_t>(p), got.child);
        }
        here = got.child;
        n = node.children[i];
    }
}


}  // namespace

// Occurrences of c before position p. The caller supplies the count of c in the whole row, which
// saves gathering it from the root's children; a wrong total gives a wrong rank wherever the
// right-hand side is the one read.
std::uint64_t rank(const TreeFields& tree, std::uint32_t c, std::uint64_t p, std::uint64_t total) noexcept {
    if (total == 0) return 0;
    if (tree.root_is_leaf) return leaf_rank(tree, tree.root, c, static_cast<std::uint32_t>(p), total);
    return rank_below(tree, c, p, tree.root, total, 0);
}

std::uint64_t rank(const TreeFields& tree, std::uint32_t c, std::uint64_t p) noexcept {
    // The root keeps no histogram: its count of c is its children's.
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width);
    if (tree.root_is_leaf) return rank(tree, c, p, symbol_count(tree.leaves[tree.root], c, sb));
    const RlbwtNode& root = tree.nodes[tree.root];
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < root.child_count; ++k) total += child_count(tree, root, k, c, sb);
    return rank(tree, c, p, total);
}

// ---------------------------------------------------------------------------
// Summaries.

void recompute_leaf(TreeFields& tree, std::uint32_t leaf_index) noexcept {
    // Rebuilds the histogram and the summary of a leaf from its entries. The size, the packed
    // arrays and the terminator's place must already be right, and the histogram's capacity must
    // cover the leaf's symbols, because clear() keeps the room and add_symbol adds none.
    RlbwtLeaf& leaf = tree.leaves[leaf_index];
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width);
    leaf.histogram.clear();
    if (!leaf.wide) {
        // The fixed part of the head stays, zeroed, within the room the array holds.
        if (leaf.histogram.capacity() < small_fixed_head_bytes(leaf)) fatal("small-form leaf histogram without its head");
        leaf.histogram.resize(small_fixed_head_bytes(leaf));
    }
    leaf.overflow_count = 0;
    leaf.summary = Summary{};
    std::uint32_t lcs[kMaxLeafEntries];
    decode_lcs(leaf.lcs, leaf.size, tree.checkpoint_width, lcs);
    // The terminator is left out of the histogram only; its LCS and PA values still count in the
    // summary.
    const std::uint32_t terminator = leaf_index == tree.terminator_leaf ? tree.terminator_offset : kNone;
    for (std::uint32_t i = 0; i < leaf.size; ++i) {
        if (i != terminator) add_symbol(leaf, symbol_get(leaf.symbols(), tree.symbol_width, i), sb);
        leaf.summary.add_lcs(lcs[i]);
        leaf.summary.add_pa(entry_endpoint(tree, leaf_index, i));
    }
}

void recompute_leaf_recent(TreeFields& tree, std::uint32_t leaf_index) noexcept {
    if (!tree.recent) return;
    // All lists lie in one flat array, k values per leaf index, largest first. A leaf with fewer
    // than k entries leaves the rest of its part unset, so readers must stop at min(k, leaf size).
    std::vector<std::uint32_t>& values = tree.recent->values;
    const std::uint32_t k = tree.recent->k;
    if (values.capacity() < (std::size_t{leaf_index} + 1) * k) fatal("largest PA values without reserved room");
    if (values.size() < (std::size_t{leaf_index} + 1) * k) values.resize((std::size_t{leaf_index} + 1) * k);
    std::uint32_t* top = values.data() + std::size_t{leaf_index} * k;
    const RlbwtLeaf& leaf = tree.leaves[leaf_index];
    std::uint32_t held = 0;
    for (std::uint32_t i = 0; i < leaf.size; ++i) {
        const std::uint32_t v = entry_endpoint(tree, leaf_index, i);
        // An insertion into a short descending list, in which a full list drops its smallest
        // value. With k = 3 the values 4, 9, 2, 7 lead to 9, 4, 2 and then to 9, 7, 4.
        if (held == k && v <= top[k - 1]) continue;
        std::uint32_t at = held < k ? held++ : k - 1;
        for (; at > 0 && top[at - 1] < v; --at) top[at] = top[at - 1];
        top[at] = v;
    }
}

void recompute_node_recent(TreeFields& tree, std::uint32_t node_index) noexcept {
    if (!tree.recent) return;
    std::vector<std::uint32_t>& values = tree.recent->node_values;
    const std::uint32_t k = tree.recent->k;
    const std::size_t end = (std::size_t{node_index} + 1) * k;
    if (values.capacity() < end) fatal("largest PA values without reserved room");
    if (values.size() < end) values.resize(end);
    // Taken only after the resize above, and so are the pointers into the children's lists, since
    // inner nodes share this same array.
    std::uint32_t* top = values.data() + std::size_t{node_index} * k;
    const RlbwtNode& node = tree.nodes[node_index];
    std::uint32_t held = 0;
    for (std::uint32_t i = 0; i < node.child_count; ++i) {
        const std::uint32_t child = node.children[i];
        const std::uint32_t size = node.leaf_children ? tree.leaves[child].size : tree.nodes[child].size;
        const std::uint32_t* from = node.leaf_children ? tree.recent->values.data() + std::size_t{child} * k
                                                       : values.data() + std::size_t{child} * k;
        // Merges the lists of the children, which must be current themselves. The min leaves out
        // the unset places of a child with fewer than k entries.
        for (std::uint32_t j = 0; j < std::min(k, size); ++j) {
            const std::uint32_t v = from[j];
            if (held == k && v <= top[k - 1]) break;  // so is every value after it
            std::uint32_t at = held < k ? held++ : k - 1;
            for (; at > 0 && top[at - 1] < v; --at) top[at] = top[at - 1];
            top[at] = v;
        }
    }
}

// Puts v at the front of the list of each node above the leaf without comparing it, so v must be
// larger than every value the row already holds.
void push_ancestors_recent(TreeFields& tree, std::uint32_t leaf, std::uint32_t v) noexcept {
    if (!tree.recent) return;
    const std::uint32_t k = tree.recent->k;
    for (std::uint32_t a = tree.leaves[leaf].parent; a != kNone; a = tree.nodes[a].parent) {
        std::uint32_t* top = tree.recent->node_values.data() + std::size_t{a} * k;
        if (top[0] == v) continue;  // a node recomputed with it
        // The node's size already includes the new entry, so one less is the number of values held
        // so far. With k = 3 and size 2 one value moves down; with size 5 two move and the
        // smallest drops out.
        const std::uint32_t held = std::min<std::uint32_t>(k, tree.nodes[a].size - 1);
        std::memmove(top + 1, top, std::size_t{std::min(held, k - 1)} * sizeof(std::uint32_t));
        top[0] = v;
    }
}

void push_leaf_recent(TreeFields& tree, std::uint32_t leaf_index, std::uint32_t v) noexcept {
    if (!tree.recent) return;
    const std::uint32_t k = tree.recent->k;
    std::uint32_t* top = tree.recent->values.data() + std::size_t{leaf_index} * k;
    // The leaf's size is used as the count before v was added, unlike in push_ancestors_recent,
    // where one is taken off.
    const std::uint32_t held = std::min<std::uint32_t>(k, tree.leaves[leaf_index].size);
    std::memmove(top + 1, top, std::size_t{std::min(held, k - 1)} * sizeof(std::uint32_t));
    top[0] = v;
}

// Reads the LCS minimum and the number of times it occurs again from all entries, leaving the PA
// pair and the histogram as they are. This is for changes that may have raised the minimum, which
// cannot be worked out from the old pair.
void recompute_leaf_lcs_min(TreeFields& tree, std::uint32_t leaf_index) noexcept {
    RlbwtLeaf& leaf = tree.leaves[leaf_index];
    leaf.summary.lcs_min = kLcsMinNone;
    leaf.summary.lcs_min_count = 0;
    std::uint32_t lcs[kMaxLeafEntries];
    decode_lcs(leaf.lcs, leaf.size, tree.checkpoint_width, lcs);
    for (std::uint32_t i = 0; i < leaf.size; ++i) leaf.summary.add_lcs(lcs[i]);
}

namespace {

// Sizes, child links and the summary of a node from its children; with
// `histogram` also its merged counts.
void rebuild_node(TreeFields& tree, std::uint32_t node_index, bool histogram) noexcept {
    // Besides the node's own fields this rewrites the parent and parent_slot of each child, so it
    // must run after children are added, removed or shifted. next_leaf and leaf_start follow those
    // links.
    RlbwtNode& node = tree.nodes[node_index];
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width);
    const std::uint32_t cb = node_count_bytes(node);
    node.size = 0;
    node.summary = Summary{};
    if (histogram) {
        // Clearing keeps the capacity, and the merges below must fit into it. The tail is reset
        // too, because the merged counts form one sorted run.
        node.counts.clear();
        node.tail_records = 0;
    }
    for (std::uint32_t i = 0; i < node.child_count; ++i) {
        const std::uint32_t child = node.children[i];
        std::uint32_t& parent = node.leaf_children ? tree.leaves[child].parent : tree.nodes[child].parent;
        parent = node_index;
        if (node.leaf_children) {
            tree.leaves[child].parent_slot = static_cast<std::uint8_t>(i);
        } else {
            tree.nodes[child].parent_slot = i;
        }
        const std::uint32_t size = node.leaf_children ? tree.leaves[child].size : tree.nodes[child].size;
        node.child_sizes[i] = size;
        node.size += size;
        node.summary.add(node.leaf_children ? tree.leaves[child].summary : tree.nodes[child].summary);
        if (!histogram) continue;
        if (!node.leaf_children) {
            // Its main run, then its tail.
            const RlbwtNode& sub = tree.nodes[child];
            const std::uint32_t sub_cb = node_count_bytes(sub);
            const std::size_t tail = sub.tail_records;
            const std::size_t main = sub.counts.size() / (sb + sub_cb) - tail;
            // The main run and the tail are merged one after the other, as merge_records needs
            // ascending input and only each run alone is sorted. Counts are read at the child's
            // width and written at the node's.
            merge_records(node.counts, sb, cb, main, RecordBytesSource{sub.counts.data(), sb, sub_cb});
            merge_records(node.counts, sb, cb, tail,
                          RecordBytesSource{sub.counts.data() + main * (sb + sub_cb), sb, sub_cb});
        } else if (const RlbwtLeaf& leaf = tree.leaves[child]; leaf.wide) {
            merge_records(node.counts, sb, cb, leaf.histogram.size() / leaf_record_bytes(leaf, sb),
                          RecordBytesSource{leaf.histogram.data(), sb, leaf_count_bytes(leaf)});
        } else {
            std::uint32_t symbols[256];
            std::uint32_t counts[256];
            const std::uint32_t n = small_histogram_records(leaf, symbols, counts);
            merge_records(node.counts, sb, cb, n, PairSource{symbols, counts});
        }
    }
}

}  // namespace

// The children must be complete first, with their histograms, summaries and lists of largest
// values, so when several levels change the lowest is rebuilt first.
void recompute_node(TreeFields& tree, std::uint32_t node_index) noexcept {
    rebuild_node(tree, node_index, true);
    recompute_node_recent(tree, node_index);
}

// Leaves the histogram and the list of largest PA values as they stand, so it suits a node whose
// set of entries has not changed, or one that keeps no histogram.
void refresh_node_shape(TreeFields& tree, std::uint32_t node_index) noexcept {
    rebuild_node(tree, node_index, false);
}

namespace {

void refresh_node_summary(TreeFields& tree, std::uint32_t node_index) noexcept {
    RlbwtNode& node = tree.nodes[node_index];
    node.summary = Summary{};
    for (std::uint32_t i = 0; i < node.child_count; ++i) {
        const std::uint32_t child = node.children[i];
        node.summary.add(node.leaf_children ? tree.leaves[child].summary : tree.nodes[child].summary);
    }
}

}  // namespace

void refresh_ancestors(TreeFields& tree, std::uint32_t leaf) noexcept {
    // Goes from the leaf's parent up to the root, because each node reads the summaries of its
    // children, which the step before has just renewed.
    for (std::uint32_t a = tree.leaves[leaf].parent; a != kNone; a = tree.nodes[a].parent) refresh_node_summary(tree, a);
}

namespace {

// A node's LCS minimum after one child's changed from `before` to `after`;
// false when it cannot tell (the child held the minimum alone and its
// minimum went up), and the node is read again from its children.
bool update_lcs_min(Summary& node, const Summary& before, const Summary& after) noexcept {
    // A child's new value below the node's minimum is also below those of all other children, so
    // its count is the whole count.
    if (after.lcs_min < node.lcs_min) {
        node.lcs_min = after.lcs_min;
        node.lcs_min_count = after.lcs_min_count;
        return true;
    }
    // Takes the child's old share out of the count and puts its new share in. For a node minimum
    // of 3 seen 4 times, a child going from two 3s to one leaves 3; if the child had all four and
    // its minimum rose to 5, nothing is left and the other children must be read. On false the
    // node is unchanged.
    const std::uint32_t gone = before.lcs_min == node.lcs_min ? before.lcs_min_count : 0;
    const std::uint32_t come = after.lcs_min == node.lcs_min ? after.lcs_min_count : 0;
    if (node.lcs_min_count - gone + come == 0) return false;
    node.lcs_min_count = node.lcs_min_count - gone + come;
    return true;
}

}  // namespace

void refresh_ancestors(TreeFields& tree, std::uint32_t leaf, Summary before) noexcept {
    Summary after = tree.leaves[leaf].summary;
    for (std::uint32_t a = tree.leaves[leaf].parent; a != kNone; a = tree.nodes[a].parent) {
        Summary& node = tree.nodes[a].summary;
        // A copy is needed since the node changes below: at the next level up this node is the
        // child, and its old and new summaries take the place of the leaf's.
        const Summary old = node;
        // The child's pair gained a value above every value of the node:
        // the node's pair gains it too.  Otherwise, or when the LCS minimum
        // cannot be told from the change, the node is read from its children.
        const bool gained_top = after.pa_max > node.pa_max && after.pa_second == before.pa_max;
        // The old maximum having become the second value shows that exactly one value came in on
        // top. A child going from (9, 4) to (12, 9) under a node with maximum 10 passes both
        // tests, and adding 12 is enough. The && matters: the LCS pair is updated in place only
        // when the PA values can be too.
        if (gained_top && update_lcs_min(node, before, after)) {
            node.add_pa(after.pa_max);
        } else {
            refresh_node_summary(tree, a);
        }
        before = old;
        after = node;
    }
}

// ---------------------------------------------------------------------------
// The tree's reads.

EntryLocation RlbwtTree::locate(std::uint64_t p) const noexcept { return rlbwt::locate(f_, p); }
std::uint64_t RlbwtTree::leaf_start(std::uint32_t leaf) const noexcept { return rlbwt::leaf_start(f_, leaf); }

std::uint32_t RlbwtTree::next_leaf(std::uint32_t leaf) const noexcept {
    // Up to the nearest node with a child after the path, then down its
    // first children.
    std::uint32_t slot = f_.leaves[leaf].parent_slot;
    // The leaf that is itself the root has no parent, so it skips the climb and returns kNone, as
    // does the last leaf of the tree.
    std::uint32_t n = f_.leaves[leaf].parent;
    while (n != kNone && slot + 1 >= f_.nodes[n].child_count) {
        slot = f_.nodes[n].parent_slot;
        n = f_.nodes[n].parent;
    }
    if (n == kNone) return kNone;
    std::uint32_t child = f_.nodes[n].children[slot + 1];
    // For the last leaf of the root's first child the climb ends at the root with slot 0, the step
    // right takes child 1, and this loop then follows first children down. If the node found
    // already has leaves as children, the loop does not run.
    while (!f_.nodes[n].leaf_children) {
        n = child;
        child = f_.nodes[n].children[0];
    }
    return child;
}
std::uint64_t RlbwtTree::terminator_position() const noexcept { return f_.terminator_position; }
std::uint64_t RlbwtTree::rank(std::uint32_t c, std::uint64_t p) const noexcept { return rlbwt::rank(f_, c, p); }
std::uint64_t RlbwtTree::rank(std::uint32_t c, std::uint64_t p, std::uint64_t total) const noexcept {
    return rlbwt::rank(f_, c, p, total);
}
// Gathers and sorts the records of the root's children on each call, so it allocates and may
// throw; it is not a cheap accessor to use per append.
std::uint64_t RlbwtTree::distinct_symbols() const { return root_counts(f_).distinct; }

namespace {

void add_bytes(std::uint64_t& total, std::uint64_t bytes) { total = checked_sum(total, bytes); }

}  // namespace

RlbwtTree::Bytes RlbwtTree::bytes() const {
    Bytes b;
    // The arenas count by capacity, including slots not in use yet, whereas the loops below add
    // what each existing leaf and node holds outside its own object.
    add_bytes(b.arenas, checked_size(f_.leaves.capacity(), sizeof(RlbwtLeaf)));
    add_bytes(b.arenas, checked_size(f_.nodes.capacity(), sizeof(RlbwtNode)));
    for (const RlbwtLeaf& leaf : f_.leaves) {
        add_bytes(b.bwt, leaf.symbol_bytes);
        add_bytes(b.pa, leaf.pa_bytes);
        add_bytes(b.lcs, leaf.lcs.data.capacity());
        add_bytes(b.histograms, leaf.histogram.capacity());
    }
    for (const RlbwtNode& node : f_.nodes) add_bytes(b.histograms, node.counts.capacity());
    // The lists of largest PA values exist only after keep_recent() and are counted with the PA
    // values.
    if (f_.recent) {
        add_bytes(b.pa, sizeof(detail::KeptRecent));
        add_bytes(b.pa, checked_size(f_.recent->values.capacity(), sizeof(std::uint32_t)));
        add_bytes(b.pa, checked_size(f_.recent->node_values.capacity(), sizeof(std::uint32_t)));
    }
    // This buffer belongs to the tree rather than to a leaf, so the loop over the leaves does not
    // cover it.
    add_bytes(b.lcs, f_.pending_lcs.data.capacity());
    return b;
}

}  // namespace tarn::rlbwt
