#include "rlbwt/repeat_search.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace tarn::rlbwt {

namespace {

constexpr std::uint64_t kPageMask = kHistoryPageSymbols - 1;

// Nibbles i .. i + 15 of a 4-bit page as one word, nibble i lowest.
std::uint64_t nibble_word(const std::uint8_t* page, std::uint64_t i) noexcept {
    const std::uint8_t* p = page + (i >> 1);
    if ((i & 1u) == 0) return load_u64(p);
    return (load_u64(p) >> 4) | (static_cast<std::uint64_t>(p[8] & 0x0Fu) << 60);
}

std::uint32_t nibble(const std::uint8_t* page, std::uint64_t slot) noexcept {
    return (page[slot >> 1] >> ((slot & 1u) << 2)) & 0x0Fu;
}

// Symbols of an 8-, 16- or 32-bit page compared backwards from the chunk's
// last slot; returns how many match.
std::uint64_t match_chunk_bytes(const std::uint8_t* pa, const std::uint8_t* pb, std::uint64_t sa, std::uint64_t sb,
                                std::uint64_t chunk, std::size_t width) noexcept {
    const std::uint8_t* a = pa + (sa + 1 - chunk) * width;
    const std::uint8_t* b = pb + (sb + 1 - chunk) * width;
    if (std::memcmp(a, b, chunk * width) == 0) return chunk;
    for (std::uint64_t j = 0; j < chunk; ++j)
        if (std::memcmp(pa + (sa - j) * width, pb + (sb - j) * width, width) != 0) return j;
    return chunk;
}

// The same for a 4-bit page: a few symbols one at a time, then 16 at a time.
std::uint64_t match_chunk_nibbles(const std::uint8_t* pa, const std::uint8_t* pb, std::uint64_t sa,
                                  std::uint64_t sb, std::uint64_t chunk) noexcept {
    std::uint64_t j = 0;
    for (; j < chunk && j < 4; ++j)
        if (nibble(pa, sa - j) != nibble(pb, sb - j)) return j;
    while (chunk - j >= 16) {
        const std::uint64_t x = nibble_word(pa, sa - j - 15) ^ nibble_word(pb, sb - j - 15);
        if (x != 0) return j + static_cast<std::uint64_t>(std::countl_zero(x)) / 4;
        j += 16;
    }
    for (; j < chunk; ++j)
        if (nibble(pa, sa - j) != nibble(pb, sb - j)) return j;
    return chunk;
}

std::uint32_t child_lcs_min(const RlbwtTree& tree, const RlbwtNode& node, std::uint32_t i) noexcept {
    return (node.leaf_children ? tree.leaves()[node.children[i]].summary : tree.nodes()[node.children[i]].summary).lcs_min;
}

enum class Side { left, right };

// The nearest leaf on `side` of `leaf` that holds an LCS value below L, or
// kNone: climb until a sibling on that side has a subtree minimum below L,
// then descend along the child nearest to `leaf` whose minimum is below L.
std::uint32_t nearest_leaf_below(const RlbwtTree& tree, std::uint32_t leaf, std::uint64_t L, Side side) noexcept {
    const bool left = side == Side::left;
    std::uint32_t node = tree.leaves()[leaf].parent;
    std::uint32_t slot = tree.leaves()[leaf].parent_slot;
    while (node != kNone) {
        const RlbwtNode& n = tree.nodes()[node];
        const std::uint32_t siblings = left ? slot : n.child_count - slot - 1;
        for (std::uint32_t step = 1; step <= siblings; ++step) {
            const std::uint32_t i = left ? slot - step : slot + step;
            if (child_lcs_min(tree, n, i) >= L) continue;
            std::uint32_t found = n.children[i];
            bool is_leaf = n.leaf_children != 0;
            while (!is_leaf) {
                const RlbwtNode& d = tree.nodes()[found];
                std::uint32_t k = left ? d.child_count - 1 : 0;
                while (child_lcs_min(tree, d, k) >= L) k = left ? k - 1 : k + 1;
                is_leaf = d.leaf_children != 0;
                found = d.children[k];
            }
            return found;
        }
        slot = n.parent_slot;
        node = n.parent;
    }
    return kNone;
}

// Room for the LCS values of one leaf, which the delta encodings decode into
// (the searches run after the append's commit, so they allocate nothing).
using LcsBuffer = std::uint32_t[kMaxLeafEntries];

std::uint32_t child_symbol_count(const RlbwtTree& tree, const RlbwtNode& node, std::uint32_t i, std::uint32_t c,
                                 std::uint32_t sb) noexcept {
    return node.leaf_children ? symbol_count(tree.leaves()[node.children[i]], c, sb)
                              : symbol_count(tree.nodes()[node.children[i]], c, sb);
}

// Calls f(read) with a reader of a leaf's symbols typed for the tree's
// width, read as symbol_get reads them.
template <class F>
auto with_symbol_reader(const RlbwtTree& tree, std::uint32_t leaf, F&& f) {
    const std::uint8_t* a = tree.leaves()[leaf].symbols();
    switch (tree.symbol_width()) {
        case kWidth4:
            return f([a](std::uint32_t q) { return (a[q >> 1] >> ((q & 1u) << 2)) & 0x0Fu; });
        case kWidth8:
            return f([a](std::uint32_t q) { return std::uint32_t{a[q]}; });
        case kWidth16:
            return f([a](std::uint32_t q) {
                std::uint16_t v;
                std::memcpy(&v, a + 2 * std::size_t{q}, 2);
                return std::uint32_t{v};
            });
        default:
            return f([a](std::uint32_t q) {
                std::uint32_t v;
                std::memcpy(&v, a + 4 * std::size_t{q}, 4);
                return v;
            });
    }
}

// The offset of the last entry of `leaf` below `end` whose symbol is c, or
// kNone.
std::uint32_t last_symbol_before(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t end,
                                 std::uint32_t c) noexcept {
    return with_symbol_reader(tree, leaf, [&](auto symbol) {
        for (std::uint32_t q = end; q-- > 0;)
            if (symbol(q) == c) return q;
        return kNone;
    });
}

// The offset of the first entry of `leaf` from `begin` on whose symbol is c,
// or kNone.
std::uint32_t first_symbol_from(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t begin,
                                std::uint32_t c) noexcept {
    const std::uint32_t size = tree.leaves()[leaf].size;
    return with_symbol_reader(tree, leaf, [&](auto symbol) {
        for (std::uint32_t q = begin; q < size; ++q)
            if (symbol(q) == c) return q;
        return kNone;
    });
}

// The smallest LCS value of entries from..to-1 of a leaf; kLcsMinNone when
// the range is empty.
std::uint32_t leaf_lcs_min(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t from, std::uint32_t to,
                           std::uint32_t* scratch) noexcept {
    return lcs_min_range(tree.leaves()[leaf].lcs, from, to, tree.checkpoint_width(), scratch);
}

// 1 + the common suffix of the terminator's prefix and the prefix of the
// nearest entry on `side` of it whose symbol is c (which must exist): the
// smallest LCS value between the two, found within a leaf by a scan of its
// symbols and a minimum over its LCS values in between, and, past the
// terminator's leaf, by the subtrees' histograms and LCS minima.  A minimum
// of 0 ends the walk early.  Cost: O(leaf + depth x children x histogram
// lookup), whatever the common suffix's length.
std::uint32_t next_symbol_suffix(const RlbwtTree& tree, std::uint32_t c, Side side) noexcept {
    const bool left = side == Side::left;
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width());
    LcsBuffer buffer;
    std::uint32_t leaf = tree.terminator_leaf();
    const std::uint32_t o = tree.terminator_offset();
    // The range of LCS values is (j, t] on the left and (t, j] on the right,
    // for the terminator's entry t and the entry j holding c.
    std::uint32_t m = kLcsMinNone;
    if (left) {
        const std::uint32_t j = last_symbol_before(tree, leaf, o, c);
        m = leaf_lcs_min(tree, leaf, j == kNone ? 0 : j + 1, o + 1, buffer);
        if (j != kNone) return m + 1;
    } else {
        const std::uint32_t j = first_symbol_from(tree, leaf, o + 1, c);
        m = leaf_lcs_min(tree, leaf, o + 1, j == kNone ? tree.leaves()[leaf].size : j + 1, buffer);
        if (j != kNone) return m + 1;
    }
    // Climb to the nearest sibling subtree that holds c, folding the minima
    // of those passed over, then descend to its nearest leaf holding c.
    std::uint32_t node = tree.leaves()[leaf].parent;
    std::uint32_t slot = tree.leaves()[leaf].parent_slot;
    bool found = false;
    while (m > 0 && !found && node != kNone) {
        const RlbwtNode& n = tree.nodes()[node];
        const std::uint32_t siblings = left ? slot : n.child_count - slot - 1;
        for (std::uint32_t step = 1; step <= siblings && m > 0; ++step) {
            const std::uint32_t i = left ? slot - step : slot + step;
            if (child_symbol_count(tree, n, i, c, sb) > 0) {
                found = true;
                slot = i;
                break;
            }
            m = std::min(m, child_lcs_min(tree, n, i));
        }
        if (!found) {
            slot = n.parent_slot;
            node = n.parent;
        }
    }
    if (m == 0 || !found) return 1;  // (not found cannot happen while a c exists on that side)
    leaf = tree.nodes()[node].children[slot];
    bool is_leaf = tree.nodes()[node].leaf_children != 0;
    while (!is_leaf && m > 0) {
        const RlbwtNode& d = tree.nodes()[leaf];
        std::uint32_t k = left ? d.child_count - 1 : 0;
        while (child_symbol_count(tree, d, k, c, sb) == 0) {
            m = std::min(m, child_lcs_min(tree, d, k));
            k = left ? k - 1 : k + 1;
        }
        is_leaf = d.leaf_children != 0;
        leaf = d.children[k];
    }
    if (m == 0) return 1;
    const std::uint32_t size = tree.leaves()[leaf].size;
    if (left) {
        const std::uint32_t j = last_symbol_before(tree, leaf, size, c);
        return std::min(m, leaf_lcs_min(tree, leaf, j == kNone ? 0 : j + 1, size, buffer)) + 1;
    }
    const std::uint32_t j = first_symbol_from(tree, leaf, 0, c);
    return std::min(m, leaf_lcs_min(tree, leaf, 0, j == kNone ? size : j + 1, buffer)) + 1;
}

// The largest PA value other than x of the entries of a leaf, starting at
// position d, that lie in [lo, hi), when it exceeds `best`; else `best`.
// A leaf whose two largest values cannot exceed `best` is not scanned.
std::uint32_t leaf_max(const RlbwtTree& tree, std::uint32_t leaf, std::uint64_t d, std::uint64_t lo,
                       std::uint64_t hi, std::uint32_t x, std::uint32_t best) noexcept {
    const RlbwtLeaf& l = tree.leaves()[leaf];
    const std::uint32_t bound = l.summary.pa_max_except(x);
    if (bound <= best) return best;
    if (d >= lo && d + l.size <= hi) return bound;
    const std::uint64_t from = lo > d ? lo - d : 0;
    const std::uint64_t to = std::min<std::uint64_t>(hi - d, l.size);
    for (std::uint64_t o = from; o < to; ++o) {
        const std::uint32_t v = tree.entry_endpoint(leaf, static_cast<std::uint32_t>(o));
        if (v != x) best = std::max(best, v);
    }
    return best;
}

// The same for a node's subtree: the children wholly inside [lo, hi) are
// taken from their summaries first, then the partly covered ones are
// searched only where their summaries could raise the result.
std::uint32_t node_max(const RlbwtTree& tree, std::uint32_t node, std::uint64_t d, std::uint64_t lo,
                       std::uint64_t hi, std::uint32_t x, std::uint32_t best) noexcept {
    const RlbwtNode& n = tree.nodes()[node];
    const std::uint32_t bound = n.summary.pa_max_except(x);
    if (bound <= best) return best;
    if (d >= lo && d + n.size <= hi) return bound;
    std::uint64_t start[kMaxChildren];
    std::uint32_t partial[kMaxChildren];
    std::uint32_t partials = 0;
    for (std::uint32_t i = 0; i < n.child_count && d < hi; ++i) {
        const std::uint64_t size = n.child_sizes[i];
        if (d + size > lo) {
            if (d >= lo && d + size <= hi) {
                const std::uint32_t c = n.children[i];
                const Summary& summary = n.leaf_children ? tree.leaves()[c].summary : tree.nodes()[c].summary;
                best = std::max(best, summary.pa_max_except(x));
            } else {
                start[partials] = d;
                partial[partials++] = i;
            }
        }
        d += size;
    }
    for (std::uint32_t k = 0; k < partials; ++k) {
        const std::uint32_t c = n.children[partial[k]];
        best = n.leaf_children ? leaf_max(tree, c, start[k], lo, hi, x, best)
                               : node_max(tree, c, start[k], lo, hi, x, best);
    }
    return best;
}

// The largest values found so far, at most `capacity`.  Until `capacity`
// distinct values are held every value enters, unsorted; then they are
// sorted, largest first, and a value enters only above the least of them,
// in its place.  finish() leaves them sorted either way.
struct TopValues {
    std::uint32_t* out;
    std::uint32_t capacity;
    std::uint32_t size = 0;
    std::uint32_t least = 0;  // values at or below this cannot enter
    bool full = false;

    std::uint32_t floor() const noexcept { return least; }
    // A value already held is not taken twice (PA values are distinct, so
    // it is the same entry, met again).
    void add(std::uint32_t v) noexcept {
        if (v <= least) return;
        if (!full) {
            out[size++] = v;
            if (size == capacity) settle();
            return;
        }
        std::uint32_t at = size;
        while (at > 0 && out[at - 1] < v) --at;
        if (at > 0 && out[at - 1] == v) return;
        for (std::uint32_t i = size - 1; i > at; --i) out[i] = out[i - 1];
        out[at] = v;
        least = out[size - 1];
    }
    // Sorted, largest first, once for all.
    void finish() noexcept {
        if (!full) settle();
    }

private:
    void settle() noexcept {
        std::sort(out, out + size, std::greater<>());
        size = static_cast<std::uint32_t>(std::unique(out, out + size) - out);
        if (size == capacity) {
            full = true;
            least = out[size - 1];
        }
    }
};

// A first floor, from summaries alone: along the paths to the range's two
// ends, the two largest values of every child wholly inside the range.
// O(depth x children) time.
void seed_top(const RlbwtTree& tree, std::uint32_t node, std::uint64_t d, std::uint64_t lo, std::uint64_t hi,
              std::uint32_t x, TopValues& top) noexcept {
    const RlbwtNode& n = tree.nodes()[node];
    for (std::uint32_t i = 0; i < n.child_count && d < hi; ++i) {
        const std::uint64_t size = n.child_sizes[i];
        if (d + size > lo) {
            const std::uint32_t c = n.children[i];
            const Summary& summary = n.leaf_children ? tree.leaves()[c].summary : tree.nodes()[c].summary;
            if (d >= lo && d + size <= hi) {
                for (const std::uint32_t v : {summary.pa_max, summary.pa_second})
                    if (v != x) top.add(v);
            } else if (!n.leaf_children) {
                seed_top(tree, c, d, lo, hi, x, top);
            }
        }
        d += size;
    }
}

// The entries of a leaf, starting at position d, that lie in [lo, hi), other
// than x, into `top`.
void leaf_top(const RlbwtTree& tree, std::uint32_t leaf, std::uint64_t d, std::uint64_t lo, std::uint64_t hi,
              std::uint32_t x, TopValues& top) noexcept {
    const RlbwtLeaf& l = tree.leaves()[leaf];
    if (l.summary.pa_max_except(x) <= top.floor()) return;
    std::uint32_t below = kNone;  // read only values below this
    if (d >= lo && d + l.size <= hi) {
        // Its largest values are known (the two of its summary, or the K the
        // tree keeps); the others are below the least of them.
        const std::span<const std::uint32_t> kept = tree.leaf_recent(leaf);
        if (kept.empty()) {
            for (const std::uint32_t v : {l.summary.pa_max, l.summary.pa_second})
                if (v != x) top.add(v);
            below = l.summary.pa_second;
            if (l.size <= 2 || below <= top.floor()) return;
        } else {
            for (const std::uint32_t v : kept) {
                if (v <= top.floor()) return;  // so is every value after it
                if (v != x) top.add(v);
            }
            below = kept.back();
            if (kept.size() == l.size || below <= top.floor()) return;
        }
    }
    const auto from = static_cast<std::uint32_t>(lo > d ? lo - d : 0);
    const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(hi - d, l.size));
    // The terminator's slot holds 0: its value is read apart.
    std::uint32_t skip = kNone;
    if (leaf == tree.terminator_leaf()) {
        skip = tree.terminator_offset();
        if (skip >= from && skip < to) {
            const std::uint32_t v = tree.entry_endpoint(leaf, skip);
            if (v != x && v < below) top.add(v);
        }
    }
    const std::uint8_t* bits = l.pa_bits();
    const std::uint32_t width = tree.pa_width();
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1u;
    // v lies in (floor, below) when v - floor - 1 < below - floor - 1,
    // unsigned: one comparison an entry while the floor stays.
    std::uint32_t floor = top.floor();
    std::uint32_t span = below - floor - 1;
    std::uint64_t bit = std::uint64_t{from} * width;
    for (std::uint32_t o = from; o < to; ++o, bit += width) {
        const auto v = static_cast<std::uint32_t>((load_u64(bits + (bit >> 3)) >> (bit & 7u)) & mask);
        if (v - floor - 1 < span && v != x && o != skip) {
            top.add(v);
            floor = top.floor();
            span = below - floor - 1;
        }
    }
}

void node_top(const RlbwtTree& tree, std::uint32_t node, std::uint64_t d, std::uint64_t lo, std::uint64_t hi,
              std::uint32_t x, TopValues& top) noexcept {
    const RlbwtNode& n = tree.nodes()[node];
    if (n.summary.pa_max_except(x) <= top.floor()) return;
    if (d >= lo && d + n.size <= hi && top.capacity <= tree.recent_kept()) {
        // Wholly inside: its kept largest values are all it can give, unless
        // x is among them, the list holds no more values than are wanted,
        // and a value below them may be wanted in x's place.
        const std::span<const std::uint32_t> kept = tree.node_recent(node);
        bool holds_x = false;
        for (const std::uint32_t v : kept) {
            if (v <= top.floor()) return;  // so is every value after it
            if (v == x) {
                holds_x = true;
            } else {
                top.add(v);
            }
        }
        if (!holds_x || kept.size() == n.size || kept.size() > top.capacity) return;
    }
    std::uint64_t start[kMaxChildren];
    std::uint32_t bound[kMaxChildren], child[kMaxChildren];
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < n.child_count && d < hi; ++i) {
        const std::uint64_t size = n.child_sizes[i];
        if (d + size > lo) {
            const std::uint32_t c = n.children[i];
            const Summary& summary = n.leaf_children ? tree.leaves()[c].summary : tree.nodes()[c].summary;
            // Insertion in decreasing order of the bound.
            const std::uint32_t b = summary.pa_max_except(x);
            std::uint32_t j = k++;
            for (; j > 0 && bound[j - 1] < b; --j) {
                start[j] = start[j - 1];
                bound[j] = bound[j - 1];
                child[j] = child[j - 1];
            }
            start[j] = d;
            bound[j] = b;
            child[j] = c;
        }
        d += size;
    }
    for (std::uint32_t j = 0; j < k && bound[j] > top.floor(); ++j) {
        if (n.leaf_children)
            leaf_top(tree, child[j], start[j], lo, hi, x, top);
        else
            node_top(tree, child[j], start[j], lo, hi, x, top);
    }
}

}  // namespace

void update_fingerprints(const RlbwtConfig& config, const RowFingerprints& fp, std::uint64_t n,
                         std::uint32_t code) noexcept {
    for (std::uint32_t j = 0; j < config.lanes; ++j)
        fp.lane[j][n + 1] = fp.lane[j][n] * config.lane_bases[j] + code + 1;
}

std::uint64_t common_suffix_length(const RlbwtHistory& history, std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t m = std::min(a, b);
    if (a == b) return m;
    const SymbolWidth code = history.history_width;
    const HistoryPages& pages = history_pages(history, code);
    std::uint64_t k = 0;
    while (k < m) {
        const std::uint64_t ia = a - k - 1, ib = b - k - 1;  // the next symbols compared
        const std::uint64_t sa = ia & kPageMask, sb = ib & kPageMask;
        const std::uint64_t chunk = std::min({m - k, sa + 1, sb + 1});
        const std::uint8_t* pa = pages[ia / kHistoryPageSymbols].get();
        const std::uint8_t* pb = pages[ib / kHistoryPageSymbols].get();
        const std::uint64_t matched = code == kWidth4 ? match_chunk_nibbles(pa, pb, sa, sb, chunk)
                                                     : match_chunk_bytes(pa, pb, sa, sb, chunk, width_code(code));
        k += matched;
        if (matched < chunk) return k;
    }
    return m;
}

std::uint64_t fingerprint_suffix_length(const RlbwtConfig& config, const RowFingerprints& fp,
                                        const RlbwtHistory& history, std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t m = std::min(a, b);
    if (config.lanes == 0 || m <= 64) return common_suffix_length(history, a, b);
    std::uint64_t lo = 0, hi = m + 1;
    while (lo + 1 < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        bool match = true;
        for (std::uint32_t j = 0; j < config.lanes && match; ++j) {
            const std::uint64_t* F = fp.lane[j];
            const std::uint64_t P = config.lane_powers[j][mid];
            match = F[b] - P * F[b - mid] == F[a] - P * F[a - mid];
        }
        if (match)
            lo = mid;
        else
            hi = mid;
    }
    if (lo > 64) return lo;
    return common_suffix_length(history, a, b);
}

NeighbourLcs neighbour_lcs(const RlbwtConfig& config, const RowFingerprints& fp, const RlbwtRow& row,
                           std::uint64_t n, std::uint64_t p) {
    const std::uint64_t u = n + 1;
    if (p > u) throw std::runtime_error("PA insertion position is out of range");
    const RlbwtTree& tree = row.tree;
    auto against = [&](std::uint64_t position) {
        const EntryLocation at = tree.locate(position);
        const std::uint64_t end = tree.entry_endpoint(at.leaf, at.offset);
        return static_cast<std::uint32_t>(fingerprint_suffix_length(config, fp, row.history, u, end));
    };
    NeighbourLcs out{0, 0};
    if (p > 0) out.prev = against(p - 1);
    if (p < u) out.next = against(p);
    return out;
}

NeighbourLcs neighbour_lcs_by_lf(const RlbwtTree& tree, std::uint32_t c, std::uint64_t before,
                                std::uint64_t total, std::uint64_t p) {
    if (p > tree.entry_count()) throw std::runtime_error("PA insertion position is out of range");
    NeighbourLcs out{0, 0};
    if (before > 0) out.prev = next_symbol_suffix(tree, c, Side::left);
    if (before < total) out.next = next_symbol_suffix(tree, c, Side::right);
    return out;
}

namespace {

// Where the interval of the entries whose common suffix with an entry is at
// least L starts, the entry lying in `leaf` at `offset`, the leaf's first
// entry at position `first`.
std::uint64_t start_from(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t offset, std::uint64_t first,
                         std::uint64_t L, LcsBuffer& buffer) noexcept {
    const std::uint32_t cw = tree.checkpoint_width();
    std::uint32_t o = lcs_last_below(tree.leaves()[leaf].lcs, offset + 1, L, cw, buffer);
    if (o != kLcsNoIndex) return first + o;
    const std::uint32_t left = nearest_leaf_below(tree, leaf, L, Side::left);
    if (left == kNone) return 0;
    o = lcs_last_below(tree.leaves()[left].lcs, tree.leaves()[left].size, L, cw, buffer);
    return o != kLcsNoIndex ? tree.leaf_start(left) + o : 0;  // (always found while the summaries are exact)
}

// Where it ends: the first entry from `offset` in `leaf` on (none in the
// leaf when offset is its size) whose LCS value is below L.
std::uint64_t end_from(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t offset, std::uint64_t first,
                       std::uint64_t L, LcsBuffer& buffer) noexcept {
    const std::uint32_t cw = tree.checkpoint_width();
    const RlbwtLeaf& l = tree.leaves()[leaf];
    std::uint32_t o = offset < l.size ? lcs_first_below(l.lcs, offset, l.size, L, cw, buffer) : kLcsNoIndex;
    if (o != kLcsNoIndex) return first + o;
    const std::uint32_t right = nearest_leaf_below(tree, leaf, L, Side::right);
    if (right == kNone) return tree.entry_count();
    o = lcs_first_below(tree.leaves()[right].lcs, 0, tree.leaves()[right].size, L, cw, buffer);
    return o != kLcsNoIndex ? tree.leaf_start(right) + o : tree.entry_count();  // (always found)
}

}  // namespace

std::uint64_t interval_start(const RlbwtTree& tree, std::uint64_t p, std::uint64_t L) {
    LcsBuffer buffer;
    const EntryLocation at = tree.locate(p);
    return start_from(tree, at.leaf, at.offset, p - at.offset, L, buffer);
}

std::uint64_t interval_end(const RlbwtTree& tree, std::uint64_t q, std::uint64_t L) {
    if (q >= tree.entry_count()) return tree.entry_count();
    LcsBuffer buffer;
    const EntryLocation at = tree.locate(q);
    return end_from(tree, at.leaf, at.offset, q - at.offset, L, buffer);
}

EntryInterval terminator_interval(const RlbwtTree& tree, std::uint64_t t, std::uint64_t L) noexcept {
    LcsBuffer buffer;
    const std::uint32_t leaf = tree.terminator_leaf();
    const std::uint32_t offset = tree.terminator_offset();
    const std::uint64_t first = t - offset;
    const std::uint64_t lo = start_from(tree, leaf, offset, first, L, buffer);
    const std::uint64_t hi =
        t + 1 >= tree.entry_count() ? tree.entry_count() : end_from(tree, leaf, offset + 1, first, L, buffer);
    return {lo, hi};
}

std::uint32_t max_endpoint(const RlbwtTree& tree, std::uint64_t lo, std::uint64_t hi, std::uint32_t excluded) {
    if (lo >= hi) return 0;
    return tree.root_is_leaf() ? leaf_max(tree, tree.root(), 0, lo, hi, excluded, 0)
                             : node_max(tree, tree.root(), 0, lo, hi, excluded, 0);
}

std::uint32_t top_endpoints(const RlbwtTree& tree, std::uint64_t lo, std::uint64_t hi, std::uint32_t excluded,
                            std::uint32_t* out, std::uint32_t count) {
    if (lo >= hi || count == 0) return 0;
    TopValues top{out, count};
    if (tree.root_is_leaf()) {
        leaf_top(tree, tree.root(), 0, lo, hi, excluded, top);
    } else {
        // The floor the summaries give first spares reading leaves whose
        // values cannot reach it; a tree that keeps as many values as asked
        // per node and leaf answers the nodes inside the range from them,
        // and needs none.
        if (tree.recent_kept() < count) seed_top(tree, tree.root(), 0, lo, hi, excluded, top);
        node_top(tree, tree.root(), 0, lo, hi, excluded, top);
    }
    top.finish();
    return top.size;
}

}  // namespace tarn::rlbwt
