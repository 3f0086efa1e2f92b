// The RLBWT tree of one row: a B-tree of all prefixes of the row's history in
// co-lexicographic order.
//
// For a history s[0..n) the tree holds n + 1 entries, one per prefix
// s[0..k), k = 0..n, sorted by comparing the prefixes from their last symbol
// backwards (a prefix that is a suffix of the other sorts first, so the empty
// prefix is always entry 0). Each entry carries
//   - its symbol: s[k], the symbol that followed the prefix; the entry of the
//     whole history (the terminator) has none and its slot holds 0;
//   - its PA value: k, the prefix length; the terminator's slot holds 0 and
//     its value reads as entry_count - 1 (the implicit PA);
//   - its LCS value: the common-suffix length with the entry before it.
//
// Entries live in leaves chained in entry order; internal nodes have 2 to 16
// children. Leaves and nodes keep summaries (symbol histograms, smallest LCS
// value, two largest PA values) that are exact after every completed
// insertion.
//
// Leaves and nodes are plain records in two vectors addressed by 32-bit
// indices; kNone (0xFFFFFFFF) means none. Nothing is ever removed.
//
// Insertion is two-phase (insertion.cpp): prepare_insertion makes every
// allocation and may throw; commit_insertion allocates nothing and cannot
// fail. Between the two only the width promotions (promotions.cpp) may run.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rlbwt/lcs_block.hpp"
#include "rlbwt/little_endian.hpp"

namespace tarn::rlbwt {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaxChildren = 16;
inline constexpr std::uint32_t kLcsMinNone = 0xFFFFFFFFu;

// Symbol width codes; the code is the width in bytes, 0 for half a byte.
inline constexpr std::uint32_t kWidth4 = 0;
inline constexpr std::uint32_t kWidth8 = 1;
inline constexpr std::uint32_t kWidth16 = 2;
inline constexpr std::uint32_t kWidth32 = 4;

// Message of every size product that does not fit 64 bits.
inline constexpr const char* kStorageOverflowMessage = "native RLBWT storage size overflow";

struct RlbwtLeaf {
    std::vector<std::uint8_t> symbols;  // `capacity` symbols at the tree's width
    std::vector<std::uint8_t> pa_bits;  // `capacity` PA values at `pa_width` bits
    LcsBlock lcs;

    // Small histogram form (wide == 0, symbols 0..255 only).
    std::uint64_t present[4] = {0, 0, 0, 0};  // bit c set when symbol c occurs
    std::vector<std::uint8_t> count_bytes;    // one byte per present symbol; 0 = 256 or more
    std::uint32_t overflow[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // symbol | (count - 256) << 8
    std::uint8_t overflow_count = 0;

    // Wide histogram form (wide == 1): records {symbol, u32 count}, sorted.
    std::vector<std::uint8_t> wide_counts;
    std::uint8_t wide = 0;

    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    std::uint32_t lcs_min = kLcsMinNone;
    std::uint32_t lcs_min_count = 0;
    std::uint32_t pa_max = 0;
    std::uint32_t pa_second = 0;
    std::uint32_t parent = kNone;
    std::uint32_t parent_slot = 0;
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
};

struct RlbwtNode {
    std::uint32_t children[kMaxChildren] = {};
    std::uint32_t child_sizes[kMaxChildren] = {};
    std::vector<std::uint8_t> counts;  // records {symbol, u32 count}, sorted by symbol
    std::uint32_t parent = kNone;
    std::uint32_t parent_slot = 0;
    std::uint32_t child_count = 0;
    std::uint32_t size = 0;
    std::uint32_t lcs_min = kLcsMinNone;
    std::uint32_t pa_max = 0;
    std::uint32_t pa_second = 0;
    std::uint8_t leaf_children = 0;
};

struct RlbwtTree {
    std::vector<RlbwtLeaf> leaves;
    std::vector<RlbwtNode> nodes;
    // Pending insertion (see insertion.cpp).
    std::unique_ptr<RlbwtLeaf> prepared_leaf;
    std::unique_ptr<RlbwtLeaf> prepared_split_leaf;
    LcsBlock pending_lcs;
    std::uint8_t lcs_prepared = 0;
    std::uint8_t lcs_in_place = 0;
    std::vector<std::unique_ptr<RlbwtNode>> spare_nodes;  // owned, one per node a split creates

    std::uint32_t root = 0;
    std::uint32_t first_leaf = 0;
    std::uint32_t last_leaf = 0;
    std::uint32_t terminator_leaf = 0;
    std::uint32_t terminator_offset = 0;
    std::uint64_t entry_capacity = 0;  // max_length + 1
    std::uint64_t entry_count = 0;     // n + 1
    std::uint32_t pa_width_limit = 1;  // bit length of max_length
    std::uint32_t pa_width = 1;
    // Leaf geometry.
    std::uint32_t leaf_limit = 0;
    std::uint32_t split_left = 0;
    std::uint32_t split_right = 0;
    std::uint32_t split_capacity = 0;
    std::uint32_t growth_step = 0;
    std::uint32_t checkpoint_width = 2;
    std::uint32_t symbol_width = kWidth4;
    std::uint8_t root_is_leaf = 1;
};

struct EntryLocation {
    std::uint32_t leaf;
    std::uint32_t offset;
};

// ---------------------------------------------------------------------------
// Packing helpers.

// Bytes of a histogram record's symbol for a width code: 1 for 4 and 8 bits.
constexpr std::uint32_t record_symbol_bytes(std::uint32_t code) noexcept {
    return code <= kWidth8 ? 1u : code;
}

// The narrowest width code that holds symbol v.
constexpr std::uint32_t width_code_for_symbol(std::uint32_t v) noexcept {
    return v >= 65536u ? kWidth32 : v >= 256u ? kWidth16 : v > 15u ? kWidth8 : kWidth4;
}

// Bit length of v, at least 1.
constexpr std::uint32_t bit_length(std::uint64_t v) noexcept {
    std::uint32_t n = 1;
    while (n < 64 && (v >> n) != 0) ++n;
    return n;
}

// Bytes of a symbol array of `capacity` slots at width `code`.
std::uint64_t symbol_array_bytes(std::uint64_t capacity, std::uint32_t code);

// Bytes of a PA array of `capacity` values at `width` bits:
// floor(capacity * width / 8) + 8, plus 1 when the bit count is not whole bytes.
std::uint64_t pa_array_bytes(std::uint64_t capacity, std::uint32_t width);

// Symbol slot i of a symbol array at width `code`.
inline std::uint32_t symbol_get(const std::uint8_t* a, std::uint32_t code, std::uint32_t i) noexcept {
    switch (code) {
        case kWidth4:
            return (a[i >> 1] >> ((i & 1u) << 2)) & 0x0Fu;
        case kWidth8:
            return a[i];
        case kWidth16: {
            std::uint16_t v;
            std::memcpy(&v, a + 2 * static_cast<std::size_t>(i), 2);
            return v;
        }
        default: {
            std::uint32_t v;
            std::memcpy(&v, a + 4 * static_cast<std::size_t>(i), 4);
            return v;
        }
    }
}

inline void symbol_set(std::uint8_t* a, std::uint32_t code, std::uint32_t i, std::uint32_t v) noexcept {
    switch (code) {
        case kWidth4: {
            const std::uint32_t shift = (i & 1u) << 2;
            a[i >> 1] = static_cast<std::uint8_t>((a[i >> 1] & ~(0x0Fu << shift)) | ((v & 0x0Fu) << shift));
            break;
        }
        case kWidth8:
            a[i] = static_cast<std::uint8_t>(v);
            break;
        case kWidth16: {
            const std::uint16_t w = static_cast<std::uint16_t>(v);
            std::memcpy(a + 2 * static_cast<std::size_t>(i), &w, 2);
            break;
        }
        default:
            std::memcpy(a + 4 * static_cast<std::size_t>(i), &v, 4);
            break;
    }
}

// PA slot i of a PA array at `width` bits: one unaligned 64-bit load.
inline std::uint32_t pa_get(const std::uint8_t* bits, std::uint32_t width, std::uint32_t i) noexcept {
    const std::uint64_t bit = static_cast<std::uint64_t>(i) * width;
    const std::uint64_t word = load_u64(bits + (bit >> 3));
    return static_cast<std::uint32_t>((word >> (bit & 7u)) & ((std::uint64_t{1} << width) - 1u));
}

inline void pa_set(std::uint8_t* bits, std::uint32_t width, std::uint32_t i, std::uint32_t v) noexcept {
    const std::uint64_t bit = static_cast<std::uint64_t>(i) * width;
    const std::uint32_t shift = static_cast<std::uint32_t>(bit & 7u);
    const std::uint64_t mask = ((std::uint64_t{1} << width) - 1u) << shift;
    std::uint8_t* p = bits + (bit >> 3);
    const std::uint64_t word = load_u64(p);
    store_u64(p, (word & ~mask) | ((static_cast<std::uint64_t>(v) << shift) & mask));
}

// ---------------------------------------------------------------------------
// Allocation accounting. Every allocation step of a prepare or a promotion
// passes through allocation_point(), which throws std::bad_alloc when the
// test countdown reaches zero. The countdown is per thread and 0 (off) unless
// a test sets it: with k > 0 the k-th following allocation step fails.

void set_allocation_failure_countdown(int k) noexcept;
void allocation_point();

// Checked a * b for storage sizes; throws std::overflow_error with
// kStorageOverflowMessage when the product does not fit 64 bits.
std::uint64_t checked_size(std::uint64_t a, std::uint64_t b);

// A new leaf of `capacity` slots at symbol width `code` and `pa_width` bits,
// zeroed, empty, with an empty 8-bit-plain LCS block and the histogram form
// of the code. May throw.
std::unique_ptr<RlbwtLeaf> make_leaf(std::uint32_t capacity, std::uint32_t code, std::uint32_t pa_width);

// ---------------------------------------------------------------------------
// Tree operations (rlbwt_tree.cpp).

// Sets up an empty tree for `capacity` = max_length + 1 entries: the geometry,
// 1-bit PA, 4-bit symbols, and leaf 0 holding the terminator of the empty
// history. Any earlier content is released.
void init(RlbwtTree& tree, std::uint64_t capacity);

// Leaf and offset of entry position p (0 <= p <= entry_count). Position
// entry_count gives the last leaf at an offset equal to its size.
EntryLocation locate(const RlbwtTree& tree, std::uint64_t p) noexcept;

// Position of the leaf's first entry.
std::uint64_t leaf_start(const RlbwtTree& tree, std::uint32_t leaf) noexcept;

std::uint64_t terminator_position(const RlbwtTree& tree) noexcept;

// Number of non-terminator entries at positions below p whose symbol is c.
std::uint64_t rank(const RlbwtTree& tree, std::uint32_t c, std::uint64_t p) noexcept;

// Symbol of the entry at (leaf, offset); 0 for the terminator.
inline std::uint32_t entry_symbol(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t offset) noexcept {
    return symbol_get(tree.leaves[leaf].symbols.data(), tree.symbol_width, offset);
}

// PA value of the entry at (leaf, offset); entry_count - 1 for the terminator.
inline std::uint32_t entry_endpoint(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t offset) noexcept {
    if (leaf == tree.terminator_leaf && offset == tree.terminator_offset) {
        return static_cast<std::uint32_t>(tree.entry_count - 1);
    }
    return pa_get(tree.leaves[leaf].pa_bits.data(), tree.pa_width, offset);
}

// LCS value of the entry at (leaf, offset).
inline std::uint32_t entry_lcs(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t offset) noexcept {
    return lcs_at(tree.leaves[leaf].lcs, offset, tree.checkpoint_width);
}

// Histogram lookups and increments. `symbol_bytes` is the record symbol width
// (record_symbol_bytes of the width code); the small leaf form ignores it.
std::uint32_t symbol_count(const RlbwtLeaf& leaf, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;
std::uint32_t symbol_count(const std::vector<std::uint8_t>& counts, std::uint32_t c,
                           std::uint32_t symbol_bytes) noexcept;
// The increments never allocate: callers reserve the room first (an absent
// symbol needs one more byte or record).
void add_symbol(RlbwtLeaf& leaf, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;
void add_symbol(std::vector<std::uint8_t>& counts, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;

// Number of histogram records of a leaf (present symbols).
std::uint32_t leaf_record_count(const RlbwtLeaf& leaf, std::uint32_t symbol_bytes) noexcept;

// Number of distinct symbols in the tree (records of the root's histogram).
std::uint64_t distinct_symbols(const RlbwtTree& tree) noexcept;

// Summary maintenance; none of them allocates beyond reserved room.
void recompute_leaf(RlbwtTree& tree, std::uint32_t leaf) noexcept;
void recompute_leaf_lcs_min(RlbwtTree& tree, std::uint32_t leaf) noexcept;
void recompute_node(RlbwtTree& tree, std::uint32_t node) noexcept;
// recompute_node on `node` and every ancestor up to the root.
void recompute_node_path(RlbwtTree& tree, std::uint32_t node) noexcept;
// lcs_min / pa_max / pa_second of every ancestor of the given leaves
// (`second` may be kNone), level by level up to the root.
void refresh_ancestors(RlbwtTree& tree, std::uint32_t first, std::uint32_t second = kNone) noexcept;

// ---------------------------------------------------------------------------
// Unified insertion (insertion.cpp).

// True while a prepared insertion (or leftovers of a failed one) is held.
bool insertion_pending(const RlbwtTree& tree) noexcept;

// Drops every prepared object and clears both flags.
void discard_pending(RlbwtTree& tree) noexcept;

// Checks p and makes every allocation that inserting a new terminator entry
// at position p will need. `symbol` goes into the old terminator entry;
// `lcs_new` is the new entry's LCS value; `lcs_successor` the new LCS value
// of the entry after it (when has_successor). Throws std::runtime_error
// "unified insertion position is out of range", std::overflow_error or
// std::bad_alloc; the tree's entries and summaries are unchanged either way.
void prepare_insertion(RlbwtTree& tree, std::uint64_t p, std::uint32_t symbol, std::uint32_t lcs_new,
                       bool has_successor, std::uint32_t lcs_successor);

// Applies the prepared insertion; `endpoint` is n + 1. Must follow a
// successful prepare_insertion with the same arguments, with at most the
// width promotions of the same append in between (a symbol that needs a
// wider width than the tree's must have been widened to by then).
void commit_insertion(RlbwtTree& tree, std::uint32_t symbol, std::uint64_t p, std::uint32_t endpoint,
                      std::uint32_t lcs_new, bool has_successor, std::uint32_t lcs_successor) noexcept;

// ---------------------------------------------------------------------------
// Width promotions of the tree (promotions.cpp).

// New symbol arrays and histograms for every leaf, node and prepared object
// at one width, built before any of them is installed.
struct SymbolWidening {
    std::uint32_t code = kWidth4;
    std::vector<std::vector<std::uint8_t>> leaf_symbols;      // per leaf
    std::vector<std::vector<std::uint8_t>> leaf_wide_counts;  // per leaf; empty when code is 8-bit
    std::vector<std::uint8_t> prepared_wide_counts;
    std::vector<std::uint8_t> prepared_split_wide_counts;
    std::vector<std::vector<std::uint8_t>> node_counts;   // per node; empty when the record width stays
    std::vector<std::vector<std::uint8_t>> spare_counts;  // per spare node; as above
};

// Builds the widening of every leaf's symbols and histograms (and every
// node's and spare node's records) to width `code` > symbol_width. May throw
// std::bad_alloc or std::overflow_error; the tree is untouched.
SymbolWidening build_symbol_widening(const RlbwtTree& tree, std::uint32_t code);

// Installs a built widening and sets symbol_width. Cannot fail.
void switch_symbol_widening(RlbwtTree& tree, SymbolWidening& widening) noexcept;

// Both steps: build, then switch.
void widen_leaf_symbols(RlbwtTree& tree, std::uint32_t code);

// Raises the PA width to `v` bits (v > pa_width): runtime errors "PA endpoint
// exceeds configured capacity" and "PA promotion requires no pending
// insertion", or an allocation / size failure while building; the tree is
// unchanged on every failure.
void promote_pa(RlbwtTree& tree, std::uint32_t v);

}  // namespace tarn::rlbwt
