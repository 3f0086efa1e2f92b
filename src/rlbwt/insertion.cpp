// Unified insertion: the old terminator entry receives the appended symbol
// and its PA value, and a new terminator entry (the prefix one symbol longer)
// is inserted at its LF position p with its LCS value, changing the LCS value
// of the entry after it.
//
// prepare_insertion makes every allocation the change needs and records it
// as the pending insertion:
//   prepared_leaf        larger symbol/PA arrays for the insertion leaf (it
//                        grows by growth_step), or the left half of a split
//   prepared_split_leaf  the right half of a split, LCS block already filled
//   pending_lcs          the insertion leaf's LCS values after the change
//   lcs_in_place         the two LCS values change in place at commit
//   spare_nodes          one node for each node a split creates
// plus reserved room in the leaf/node vectors and in every histogram that
// the commit touches. commit_insertion then allocates nothing.
//
// A full leaf (leaf_limit entries) splits 128/129 (1024/1025 in the large
// geometry) into two leaves of split_capacity slots; a node that would get a
// 17th child splits 8/9; a split root gets a new root above it.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "rlbwt/rlbwt_tree.hpp"
#include "rlbwt/tree_internal.hpp"

namespace tarn::rlbwt {

using detail::Pending;

namespace {

// Insertion leaf and offset of position p: the end of the last leaf when p is
// entry_count, else locate(p).
EntryLocation insertion_point(const TreeFields& tree, std::uint64_t p) noexcept {
    if (p == tree.entry_count) return {tree.last_leaf, tree.leaves[tree.last_leaf].size};
    return locate(tree, p);
}

// Room for `needed` records; the arenas grow by a sixteenth at a time, since
// every slot of them is a whole leaf or node record held for the row's life.
template <class T>
void reserve_room(std::vector<T>& v, std::size_t needed) {
    if (v.capacity() >= needed) return;
    allocation_point();
    v.reserve(std::max(needed, v.capacity() + v.capacity() / 16));
}

// Holds `bytes` of histogram room with `slack` more allowed: grows to exactly
// `bytes` when short; when more than `slack` bytes beyond `bytes` are held
// (a half of a split keeps the room of the whole), shrinks to `bytes`.
void fit_room(ByteArray& v, std::size_t bytes, std::size_t slack) {
    if (v.capacity() >= bytes && v.capacity() <= bytes + slack) return;
    allocation_point();
    if (v.capacity() < bytes) {
        v.reserve(bytes);
        return;
    }
    ByteArray fitted;
    fitted.reserve(bytes);
    fitted.assign(v.begin(), v.end());
    v.swap(fitted);
}

// Room for `records` histogram records in a leaf of either form; a
// small-form leaf also gets room for the bitmap words of `word_mask`.
void reserve_leaf_histogram(RlbwtLeaf& leaf, std::uint64_t records, std::uint32_t symbol_bytes,
                            std::uint32_t word_mask) {
    if (!leaf.wide) {
        // The head, then count bytes in multiples of 16. A prepared leaf
        // gets the fixed part of its (zeroed) head here.
        const std::uint32_t fixed = small_fixed_head_bytes(leaf);
        const std::uint64_t bytes =
            fixed + 8 * mask_words(word_mask) + std::min<std::uint64_t>(256, (records + 15) / 16 * 16);
        if (leaf.histogram.capacity() < bytes) {
            allocation_point();
            leaf.histogram.reserve(static_cast<std::size_t>(bytes));
        }
        if (leaf.histogram.size() < fixed) leaf.histogram.resize(fixed);
        return;
    }
    const std::uint64_t bytes = checked_size(records, leaf_record_bytes(leaf, symbol_bytes));
    fit_room(leaf.histogram, static_cast<std::size_t>(bytes), static_cast<std::size_t>(bytes / 4));
}

// The bitmap words a small-form leaf holds with symbol c counted in it.
std::uint32_t word_mask_with(const RlbwtLeaf& leaf, std::uint32_t c) noexcept {
    if (leaf.wide) return 0;
    return small_word_mask(leaf) | (c < 256 ? word_bit(c) : 0u);
}

void reserve_counts(RlbwtNode& node, std::uint64_t records, std::uint32_t symbol_bytes) {
    ByteArray& counts = node.counts;
    const std::uint64_t bytes = checked_size(records, node_record_bytes(node, symbol_bytes));
    if (counts.capacity() >= bytes) return;
    allocation_point();
    counts.reserve(static_cast<std::size_t>(bytes));
}

// Room for one more record in every ancestor of `leaf` below the root (which
// keeps no histogram): an append adds at most one symbol to a subtree. A
// node grows by a sixteenth of its records at a time, and one holding more
// than a quarter beyond that (a half of a split node keeps the room of the
// whole) is fitted down to it.
void reserve_ancestor_counts(TreeFields& tree, std::uint32_t leaf, std::uint32_t symbol_bytes) {
    for (std::uint32_t n = tree.leaves[leaf].parent; n != kNone && n != tree.root; n = tree.nodes[n].parent) {
        const std::size_t rw = node_record_bytes(tree.nodes[n], symbol_bytes);
        ByteArray& counts = tree.nodes[n].counts;
        const std::size_t needed = counts.size() + rw;
        if (counts.capacity() >= needed && counts.capacity() <= needed + needed / 4) continue;
        fit_room(counts, needed + needed / 16 / rw * rw, needed / 4);
    }
}

thread_local std::uint32_t narrow_node_counts = kNarrowNodeCountLimit;

// The records of every ancestor of `leaf` (the terminator leaf, whose
// ancestors count `symbol` once more) that holds 16-bit counts and whose
// count of `symbol` would pass narrow_node_counts, re-encoded with 32-bit
// counts and the room reserve_ancestor_counts gives.  The counts stay the
// same; only their encoding changes.  A count is at most the node's size,
// so only a node of that many entries is looked at.
void widen_ancestor_counts(TreeFields& tree, std::uint32_t leaf, std::uint32_t symbol, std::uint32_t symbol_bytes) {
    for (std::uint32_t n = tree.leaves[leaf].parent; n != kNone && n != tree.root; n = tree.nodes[n].parent) {
        RlbwtNode& node = tree.nodes[n];
        if (node.wide_counts || std::uint64_t{node.size} + 1 <= narrow_node_counts) continue;
        if (std::uint64_t{symbol_count(node, symbol, symbol_bytes)} + 1 <= narrow_node_counts) continue;
        const std::size_t from = symbol_bytes + kNarrowNodeCountBytes;
        const std::size_t rw = symbol_bytes + kNodeCountBytes;
        const std::size_t records = node.counts.size() / from;
        const std::size_t needed = (records + 1) * rw;
        allocation_point();
        ByteArray wide;
        wide.reserve(needed + needed / 16 / rw * rw);
        wide.resize(records * rw);
        recode_records(node.counts.data(), symbol_bytes, kNarrowNodeCountBytes, records, wide.data(), symbol_bytes,
                       kNodeCountBytes);
        node.counts.swap(wide);
        node.wide_counts = 1;
    }
}

// Records a node holds.
std::uint64_t node_records(const TreeFields& tree, std::uint32_t node, std::uint32_t symbol_bytes) noexcept {
    return tree.nodes[node].counts.size() / node_record_bytes(tree.nodes[node], symbol_bytes);
}

// Copies `count` symbols between arrays of (possibly) different widths.
void copy_symbols(const std::uint8_t* from, SymbolWidth from_code, std::uint8_t* to, SymbolWidth to_code,
                  std::uint32_t count) noexcept {
    if (from_code == to_code) {
        std::memcpy(to, from, static_cast<std::size_t>(symbol_array_bytes(count, from_code)));
        return;
    }
    if (from_code == kWidth4 && to_code == kWidth8) {
        for (std::uint32_t i = 0; i < count; ++i) to[i] = static_cast<std::uint8_t>((from[i >> 1] >> ((i & 1u) << 2)) & 0x0Fu);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) symbol_set(to, to_code, i, symbol_get(from, from_code, i));
}

// Moves bits [from, to) of a little-endian bit string up by `by` bits
// (1 <= by <= 32); bits below `from` are kept, bits [from, from + by) are
// left unspecified. The string must extend 8 bytes past bit to + by.
//
// Whole 8-byte blocks of the target are written from the top down, each from
// one unaligned load (plus one byte) of the source below it, which no store
// has touched yet. The few bits between `from + by` and the lowest whole
// block are moved by masked read-modify-write in chunks of up to 56 bits.
void shift_bits_up(std::uint8_t* bits, std::uint64_t from, std::uint64_t to, std::uint32_t by) noexcept {
    const std::uint64_t low = from + by;
    const std::uint64_t high = to + by;
    const std::uint64_t first_block = (low + 7) >> 3;  // lowest byte entirely at or above low
    std::uint64_t end = high;                         // target bits below `end` remain to be written
    std::uint64_t top = (high + 7) >> 3;              // one past the top target byte
    while (top >= first_block + 8) {
        const std::uint64_t d = top - 8;
        const std::uint64_t src = d * 8 - by;
        const std::uint64_t s = src >> 3;
        const std::uint32_t sh = static_cast<std::uint32_t>(src & 7u);
        std::uint64_t v = load_u64(bits + s) >> sh;
        if (sh != 0) v |= static_cast<std::uint64_t>(bits[s + 8]) << (64 - sh);
        store_u64(bits + d, v);
        top = d;
        end = d * 8;
    }
    constexpr std::uint64_t kChunk = 56;
    while (end > low) {
        const std::uint64_t len = std::min(kChunk, end - low);
        const std::uint64_t dest = end - len;
        const std::uint64_t src = dest - by;
        const std::uint64_t mask = (std::uint64_t{1} << len) - 1u;
        const std::uint64_t value = (load_u64(bits + (src >> 3)) >> (src & 7u)) & mask;
        std::uint8_t* p = bits + (dest >> 3);
        const std::uint32_t shift = static_cast<std::uint32_t>(dest & 7u);
        const std::uint64_t word = load_u64(p);
        store_u64(p, (word & ~(mask << shift)) | (value << shift));
        end = dest;
    }
}

// Moves symbols o..size-1 of a symbol array up by one slot.
void shift_symbols_up(std::uint8_t* a, SymbolWidth width, std::uint32_t o, std::uint32_t size) noexcept {
    if (o >= size) return;
    if (width == kWidth4) {
        // Byte j holds nibbles 2j (low) and 2j + 1 (high). From the top down,
        // each byte whose low nibble lies above o takes its own low nibble as
        // its high nibble and the previous byte's high nibble as its low one.
        // The high nibble of the top byte may be the unused slot size + 1.
        // Eight bytes at a time while whole words fit above `first`.
        const std::uint32_t first = (o >> 1) + 1;
        std::uint32_t j = size >> 1;
        while (j >= first + 7) {
            const std::uint32_t d = j - 7;
            store_u64(a + d, (load_u64(a + d) << 4) | (a[d - 1] >> 4));
            j = d - 1;
        }
        for (; j >= first; --j) a[j] = static_cast<std::uint8_t>((a[j] << 4) | (a[j - 1] >> 4));
        // The byte of nibble o: when o is even, its low nibble moves up to the
        // high one; when odd, it keeps its low nibble (entry o - 1).
        if ((o & 1u) == 0) a[o >> 1] = static_cast<std::uint8_t>(a[o >> 1] << 4);
        return;
    }
    const std::size_t code = width_code(width);
    std::memmove(a + (o + 1) * code, a + o * code, (size - o) * code);
}

// Moves PA values o..size-1 of a PA array up by one slot.
void shift_pa_up(std::uint8_t* bits, std::uint32_t width, std::uint32_t o, std::uint32_t size) noexcept {
    if (o >= size) return;
    if (width % 8 == 0) {
        const std::uint32_t b = width / 8;
        std::memmove(bits + static_cast<std::size_t>(o + 1) * b, bits + static_cast<std::size_t>(o) * b,
                     static_cast<std::size_t>(size - o) * b);
        return;
    }
    // The array ends 8 bytes past its last slot, so every word stays inside.
    shift_bits_up(bits, std::uint64_t{o} * width, std::uint64_t{size} * width, width);
}

// Number of nodes a split of `leaf` creates: sibling nodes of full ancestors
// and possibly a new root.
std::uint32_t nodes_created_by_split(const TreeFields& tree, std::uint32_t leaf) noexcept {
    if (tree.root_is_leaf) return 1;
    std::uint32_t count = 0;
    std::uint32_t n = tree.leaves[leaf].parent;
    while (n != kNone && tree.nodes[n].child_count == kMaxChildren) {
        ++count;
        n = tree.nodes[n].parent;
    }
    if (n == kNone) ++count;
    return count;
}

// True when the LCS block of encoding 1 holds only values <= 15 apart from
// the one at `skip` (kNone: none skipped).
bool byte_block_fits_nibbles(const LcsBlock& block, std::uint32_t size, std::uint32_t skip) noexcept {
    for (std::uint32_t i = 0; i < size; ++i) {
        if (i != skip && block.data[i] > 15) return false;
    }
    return true;
}

// True when the 16- or 32-bit plain block holds only values <= `limit`
// apart from the one at `skip` (kNone: none skipped).
bool plain_block_fits(const LcsBlock& block, std::uint32_t size, std::uint32_t skip, std::uint32_t limit) noexcept {
    const std::uint8_t* in = block.data.data();
    const bool narrow = block.encoding == kLcsU16Plain;
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint32_t v = narrow ? load_le16(in + 2 * std::size_t{i}) : load_le32(in + 4 * std::size_t{i});
        if (v > limit && i != skip) return false;
    }
    return true;
}

std::uint32_t take_spare_node(TreeFields& tree, Pending& pending) noexcept {
    if (pending.spare_nodes.empty()) fatal("split needs a spare node that was not prepared");
    if (tree.nodes.size() >= tree.nodes.capacity()) fatal("node added without reserved room");
    const std::uint32_t index = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back(std::move(*pending.spare_nodes.back()));
    pending.spare_nodes.pop_back();
    return index;
}

// A new root over the two halves of a split root (leaves or nodes).
void grow_root(TreeFields& tree, Pending& pending, std::uint32_t left, std::uint32_t right,
               bool leaf_children) noexcept {
    const std::uint32_t r = take_spare_node(tree, pending);
    RlbwtNode& root = tree.nodes[r];
    root.children[0] = left;
    root.children[1] = right;
    root.child_count = 2;
    root.leaf_children = leaf_children ? 1 : 0;
    root.parent = kNone;
    refresh_node_shape(tree, r);  // the root keeps no histogram
    recompute_node_recent(tree, r);
    tree.root = r;
    tree.root_is_leaf = false;
}

// Inserts child c into node a at slot j + 1, splitting full nodes 8/9 and
// growing a new root when every node up to the root is full.
void insert_child(TreeFields& tree, Pending& pending, std::uint32_t a, std::uint32_t j, std::uint32_t c) noexcept {
    for (;;) {
        RlbwtNode& node = tree.nodes[a];
        if (node.child_count < kMaxChildren) {
            for (std::uint32_t i = node.child_count; i > j + 1; --i) node.children[i] = node.children[i - 1];
            node.children[j + 1] = c;
            ++node.child_count;
            // The split below moved entries between siblings but changed no
            // counted symbol of this subtree or any above it (the old
            // terminator's symbol was added along its path already).
            for (std::uint32_t x = a; x != kNone; x = tree.nodes[x].parent) refresh_node_shape(tree, x);
            return;
        }
        std::uint32_t all[kMaxChildren + 1];
        for (std::uint32_t i = 0, k = 0; i <= kMaxChildren; ++i) all[i] = i == j + 1 ? c : node.children[k++];
        const std::uint32_t v = take_spare_node(tree, pending);
        RlbwtNode& left = tree.nodes[a];
        RlbwtNode& right = tree.nodes[v];
        constexpr std::uint32_t keep = kMaxChildren / 2;
        for (std::uint32_t i = 0; i < keep; ++i) left.children[i] = all[i];
        left.child_count = keep;
        for (std::uint32_t i = keep; i <= kMaxChildren; ++i) right.children[i - keep] = all[i];
        right.child_count = kMaxChildren + 1 - keep;
        right.leaf_children = left.leaf_children;
        right.parent = left.parent;
        recompute_node(tree, a);
        recompute_node(tree, v);
        const std::uint32_t parent = tree.nodes[a].parent;
        if (parent == kNone) {
            grow_root(tree, pending, a, v, false);
            return;
        }
        j = tree.nodes[a].parent_slot;
        a = parent;
        c = v;
    }
}

}  // namespace

void set_narrow_node_count_limit(std::uint32_t limit) noexcept {
    narrow_node_counts = std::min(limit, kNarrowNodeCountLimit);
}

std::uint32_t narrow_node_count_limit() noexcept { return narrow_node_counts; }

PreparedInsertion RlbwtTree::prepare(std::uint64_t p, std::uint32_t symbol, std::uint32_t lcs_new,
                                     bool has_successor, std::uint32_t lcs_successor) {
    TreeFields& tree = f_;
    if (tree.insertion_pending) fatal("insertion prepared while another is pending");
    if (p > tree.entry_count || tree.entry_count >= tree.entry_capacity) {
        throw std::runtime_error("unified insertion position is out of range");
    }
    Pending pending;
    pending.p = p;
    pending.symbol = symbol;
    pending.lcs_new = lcs_new;
    pending.has_successor = has_successor;
    pending.lcs_successor = has_successor ? lcs_successor : 0;
    const EntryLocation at = insertion_point(tree, p);
    pending.at = at;
    const std::uint32_t L = at.leaf;
    const std::uint32_t o = at.offset;
    const bool full = tree.leaves[L].size == tree.leaf_limit;
    const std::uint32_t new_nodes = full ? nodes_created_by_split(tree, L) : 0;

    reserve_room(tree.leaves, tree.leaves.size() + (full ? 1 : 0));
    if (tree.recent) {
        reserve_room(tree.recent->values, (tree.leaves.size() + (full ? 1 : 0)) * std::size_t{tree.recent->k});
        reserve_room(tree.recent->node_values, (tree.nodes.size() + new_nodes) * std::size_t{tree.recent->k});
    }
    reserve_room(tree.nodes, tree.nodes.size() + new_nodes);
    reserve_room(pending.spare_nodes, new_nodes);

    // Histogram room: one more record in the terminator leaf and in L, and
    // in every node above them but the root.
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width);
    const std::uint32_t K = tree.terminator_leaf;
    reserve_leaf_histogram(tree.leaves[K], std::uint64_t{leaf_record_count(tree.leaves[K], sb)} + 1, sb,
                           word_mask_with(tree.leaves[K], symbol));
    reserve_leaf_histogram(tree.leaves[L], std::uint64_t{leaf_record_count(tree.leaves[L], sb)} + 1, sb,
                           word_mask_with(tree.leaves[L], symbol));
    widen_ancestor_counts(tree, K, symbol, sb);
    reserve_ancestor_counts(tree, K, sb);
    reserve_ancestor_counts(tree, L, sb);

    // New leaves are made at the width the appended symbol needs, so that a
    // symbol widening within the same append finds them ready.
    const SymbolWidth code = std::max(width_code_for_symbol(symbol), tree.symbol_width);
    const RlbwtLeaf& leaf = tree.leaves[L];
    if (full) {
        pending.prepared_leaf = make_leaf(tree.split_capacity, code, tree.pa_width);
        pending.prepared_split_leaf = make_leaf(tree.split_capacity, code, tree.pa_width);
        reserve_leaf_histogram(*pending.prepared_split_leaf, std::uint64_t{leaf_record_count(leaf, sb)} + 1,
                               record_symbol_bytes(code), word_mask_with(leaf, symbol));
        // Spare nodes are taken from the back: first the new sibling of the
        // lowest node that splits, then those above, a new root last.  A
        // sibling holds part of its node's symbols plus the new one and
        // counts as wide as its node, whose counts it splits.  A root that
        // splits becomes a child: it and its sibling get the room of every
        // symbol of the tree plus the new one, with 32-bit counts when a
        // count of the tree would pass the 16-bit limit.  A new root keeps
        // no histogram.
        std::uint64_t records[kMaxChildren + 2];
        bool wide[kMaxChildren + 2];
        std::uint32_t levels = 0;
        std::uint32_t n = tree.root_is_leaf ? kNone : tree.leaves[L].parent;
        while (n != kNone && tree.nodes[n].child_count == kMaxChildren) {
            RlbwtNode& node = tree.nodes[n];
            if (n == tree.root) {
                allocation_point();
                const RootCounts counts = root_counts(tree);
                node.wide_counts = counts.largest + 1 > narrow_node_counts ? 1 : 0;
                records[levels] = counts.distinct + 1;
                reserve_counts(node, records[levels], sb);
            } else {
                records[levels] = node_records(tree, n, sb) + 1;
            }
            wide[levels++] = node.wide_counts != 0;
            n = node.parent;
        }
        if (n == kNone) {
            wide[levels] = false;
            records[levels++] = 0;
        }
        for (std::uint32_t k = levels; k-- > 0;) {
            allocation_point();
            auto spare = std::make_unique<RlbwtNode>();
            spare->wide_counts = wide[k] ? 1 : 0;
            reserve_counts(*spare, records[k], sb);
            pending.spare_nodes.push_back(std::move(spare));
        }
    } else if (leaf.size == leaf.capacity) {
        const std::uint32_t capacity = std::min(leaf.capacity + tree.growth_step, tree.leaf_limit);
        std::unique_ptr<RlbwtLeaf> grown = make_leaf(capacity, code, tree.pa_width);
        copy_symbols(leaf.symbols(), tree.symbol_width, grown->symbols(), code, leaf.size);
        const std::uint64_t pa_bits = std::uint64_t{leaf.capacity} * tree.pa_width;
        std::memcpy(grown->pa_bits(), leaf.pa_bits(), static_cast<std::size_t>((pa_bits + 7) / 8));
        pending.prepared_leaf = std::move(grown);
    }

    // The LCS change in place, when the leaf does not split and its block
    // encoding holds both new values. A leaf that grows keeps its block too:
    // a 4- or 8-bit plain block gets the room of the grown capacity here and
    // its length at commit.
    if (!full) {
        const std::uint32_t capacity = pending.prepared_leaf ? pending.prepared_leaf->capacity : leaf.capacity;
        auto in_place = [&]() {
            pending.lcs_in_place = true;
            return PreparedInsertion(tree, std::move(pending));
        };
        auto plain_in_place = [&]() {
            const std::size_t room = lcs_plain_bytes(leaf.lcs.encoding, capacity);
            if (leaf.lcs.data.capacity() < room) {
                allocation_point();
                tree.leaves[L].lcs.data.reserve(room);
            }
            return in_place();
        };
        const bool succ15 = !has_successor || lcs_successor <= 15;
        if (leaf.lcs.encoding == kLcsNibblePlain && lcs_new <= 15 && succ15) return plain_in_place();
        if (leaf.lcs.encoding == kLcsBytePlain && lcs_new <= 255 && (!has_successor || lcs_successor <= 255)) {
            const bool fits = lcs_new <= 15 && succ15 &&
                              byte_block_fits_nibbles(leaf.lcs, leaf.size, has_successor ? o : kNone);
            if (!fits) return plain_in_place();
        }
        // A value after the last of a delta block is appended in place (the
        // insertion of a prefix that sorts after every other, as in a run),
        // within room reserved once for the leaf's capacity.
        if (o == leaf.size && !has_successor && leaf.size > 0 &&
            lcs_delta_append_fits(leaf.lcs, leaf.size, lcs_new, tree.checkpoint_width)) {
            std::size_t data_room = 0, checkpoint_room = 0;
            lcs_delta_room(leaf.lcs.encoding, capacity, tree.checkpoint_width, data_room, checkpoint_room);
            if (leaf.lcs.data.capacity() < data_room + checkpoint_room) {
                allocation_point();
                LcsBlock& block = tree.leaves[L].lcs;
                ByteArray data;
                data.reserve(data_room + checkpoint_room);
                data.assign(block.data.begin(), block.data.end());
                block.data.swap(data);
            }
            return in_place();
        }
        // 16- and 32-bit blocks change in place too, unless every value then
        // fits the next narrower plain width (the block is rewritten in the
        // smallest encoding instead).  Their room is reserved here, once for
        // the leaf's whole capacity.
        const std::uint32_t w = leaf.lcs.encoding == kLcsU16Plain ? 2 : leaf.lcs.encoding == kLcsU32Plain ? 4 : 0;
        const std::uint32_t narrower = w == 2 ? 255u : 65535u;
        if (w != 0 && (w == 4 || (lcs_new <= 65535 && (!has_successor || lcs_successor <= 65535))) &&
            (lcs_new > narrower || (has_successor && lcs_successor > narrower) ||
             !plain_block_fits(leaf.lcs, leaf.size, has_successor ? o : kNone, narrower))) {
            const std::size_t room = std::size_t{w} * capacity;
            if (leaf.lcs.data.capacity() < room) {
                allocation_point();
                tree.leaves[L].lcs.data.reserve(room);
            }
            return in_place();
        }
    }

    // Otherwise the block is rewritten with the values after the insertion.
    std::uint32_t values[kMaxLeafEntries];
    const std::uint32_t k = leaf.size;
    decode_lcs(leaf.lcs, k, tree.checkpoint_width, values);
    std::memmove(values + o + 1, values + o, static_cast<std::size_t>(k - o) * sizeof(std::uint32_t));
    values[o] = lcs_new;
    if (has_successor) values[o + 1] = lcs_successor;
    allocation_point();
    if (full) {
        encode_lcs(values, tree.split_left, tree.split_capacity, tree.checkpoint_width, tree.pending_lcs);
        allocation_point();
        encode_lcs(values + tree.split_left, tree.split_right, tree.split_capacity, tree.checkpoint_width,
                   pending.prepared_split_leaf->lcs);
    } else {
        const std::uint32_t capacity = pending.prepared_leaf ? pending.prepared_leaf->capacity : leaf.capacity;
        encode_lcs(values, k + 1, capacity, tree.checkpoint_width, tree.pending_lcs);
    }
    pending.lcs_prepared = true;
    return PreparedInsertion(tree, std::move(pending));
}


namespace {

// The grown symbol and PA arrays of a leaf that was at capacity.
void install_grown_arrays(TreeFields& tree, Pending& pending, RlbwtLeaf& leaf) noexcept {
    if (pending.prepared_leaf) {
        RlbwtLeaf& grown = *pending.prepared_leaf;
        if (grown.symbol_bytes != symbol_array_bytes(grown.capacity, tree.symbol_width)) {
            fatal("prepared leaf is not at the tree's symbol width");
        }
        leaf.swap_arrays(grown);
        pending.prepared_leaf.reset();
    }
    if (leaf.size >= leaf.capacity) fatal("insertion into a leaf without room was not prepared");
}

// The old terminator becomes an ordinary entry: it receives the appended
// symbol and its PA value n, and the symbol is counted in its leaf and along
// its path. Its leaf's PA pair already held n as the implicit value.
void settle_old_terminator(TreeFields& tree, std::uint32_t symbol) noexcept {
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width);
    RlbwtLeaf& leaf = tree.leaves[tree.terminator_leaf];
    const std::uint32_t q = tree.terminator_offset;
    pa_set(leaf.pa_bits(), tree.pa_width, q, static_cast<std::uint32_t>(tree.entry_count - 1));
    symbol_set(leaf.symbols(), tree.symbol_width, q, symbol);
    add_symbol(leaf, symbol, sb);
    for (std::uint32_t a = leaf.parent; a != kNone && a != tree.root; a = tree.nodes[a].parent) {
        add_symbol(tree.nodes[a], symbol, sb);
    }
}

// The new LCS values of a leaf that keeps its entries, before its size
// grows: in place, with the leaf's LCS summary, or the prepared block
// swapped in (true: the summary is recomputed once the size has grown).
bool change_leaf_lcs(TreeFields& tree, Pending& pending, std::uint32_t leaf_index, std::uint32_t o) noexcept {
    RlbwtLeaf& leaf = tree.leaves[leaf_index];
    if (!pending.lcs_in_place) {
        if (!pending.lcs_prepared) fatal("LCS change was not prepared");
        leaf.lcs.swap(tree.pending_lcs);
        tree.pending_lcs = LcsBlock{};  // the replaced block is not kept
        pending.lcs_prepared = false;
        return true;
    }
    if (leaf.lcs.encoding == kLcsNibblePlain || leaf.lcs.encoding == kLcsBytePlain) {
        // A grown leaf's plain block takes the length of its new capacity
        // within the room its prepare reserved.
        const std::size_t bytes = lcs_plain_bytes(leaf.lcs.encoding, leaf.capacity);
        if (leaf.lcs.data.capacity() < bytes) fatal("LCS block grown without reserved room");
        leaf.lcs.data.resize(bytes);
    }
    Summary& summary = leaf.summary;
    if (pending.has_successor) {
        if (lcs_at(leaf.lcs, o, tree.checkpoint_width) == summary.lcs_min) --summary.lcs_min_count;
    }
    lcs_insert_in_place(leaf.lcs, leaf.size, o, pending.lcs_new);
    if (pending.has_successor) {
        lcs_set_in_place(leaf.lcs, o + 1, pending.lcs_successor);
        summary.add_lcs(pending.lcs_successor);
    }
    summary.add_lcs(pending.lcs_new);
    pending.lcs_in_place = false;
    return false;
}

// The new terminator entry at offset o of a leaf with room: the entries
// from o move up, the sizes along its path grow by one.
void place_new_terminator(TreeFields& tree, std::uint32_t leaf_index, std::uint32_t o) noexcept {
    RlbwtLeaf& leaf = tree.leaves[leaf_index];
    shift_symbols_up(leaf.symbols(), tree.symbol_width, o, leaf.size);
    shift_pa_up(leaf.pa_bits(), tree.pa_width, o, leaf.size);
    symbol_set(leaf.symbols(), tree.symbol_width, o, 0);
    pa_set(leaf.pa_bits(), tree.pa_width, o, 0);
    push_leaf_recent(tree, leaf_index, static_cast<std::uint32_t>(tree.entry_count));
    ++leaf.size;
    leaf.summary.add_pa(static_cast<std::uint32_t>(tree.entry_count));  // its implicit value
    std::uint32_t child = leaf_index;
    bool leaf_child = true;
    for (std::uint32_t a = leaf.parent; a != kNone; a = tree.nodes[a].parent) {
        RlbwtNode& node = tree.nodes[a];
        ++node.child_sizes[leaf_child ? tree.leaves[child].parent_slot : tree.nodes[child].parent_slot];
        ++node.size;
        child = a;
        leaf_child = false;
    }
    push_ancestors_recent(tree, leaf_index, static_cast<std::uint32_t>(tree.entry_count));
    tree.terminator_leaf = leaf_index;
    tree.terminator_offset = o;
    ++tree.entry_count;
}

// A full leaf L with the new terminator at offset o: its entries and the new
// one are written into the two prepared halves, the right half becomes a new
// leaf after L in the chain, and it is linked under L's parent (splitting
// full nodes) or under a new root.
void split_leaf(TreeFields& tree, Pending& pending, std::uint32_t L, std::uint32_t o) noexcept {
    if (!pending.prepared_leaf || !pending.prepared_split_leaf || !pending.lcs_prepared) {
        fatal("leaf split was not prepared");
    }
    if (tree.leaves.size() >= tree.leaves.capacity()) fatal("leaf added without reserved room");
    if (pending.prepared_leaf->symbol_bytes != symbol_array_bytes(tree.split_capacity, tree.symbol_width) ||
        pending.prepared_split_leaf->symbol_bytes != symbol_array_bytes(tree.split_capacity, tree.symbol_width)) {
        fatal("prepared leaf is not at the tree's symbol width");
    }
    // The leaf's entries with the new terminator (symbol and PA slot 0) at o.
    std::uint32_t symbols[kMaxLeafEntries];
    std::uint32_t pas[kMaxLeafEntries];
    {
        const RlbwtLeaf& leaf = tree.leaves[L];
        for (std::uint32_t i = 0, k = 0; i <= leaf.size; ++i, ++k) {
            if (i == o) {
                symbols[k] = 0;
                pas[k++] = 0;
            }
            if (i == leaf.size) break;
            symbols[k] = symbol_get(leaf.symbols(), tree.symbol_width, i);
            pas[k] = pa_get(leaf.pa_bits(), tree.pa_width, i);
        }
    }

    const std::uint32_t r = static_cast<std::uint32_t>(tree.leaves.size());
    tree.leaves.push_back(std::move(*pending.prepared_split_leaf));
    pending.prepared_split_leaf.reset();
    RlbwtLeaf& left = tree.leaves[L];
    RlbwtLeaf& right = tree.leaves[r];
    right.parent = left.parent;
    if (tree.last_leaf == L) tree.last_leaf = r;

    left.swap_arrays(*pending.prepared_leaf);
    pending.prepared_leaf.reset();
    left.lcs.swap(tree.pending_lcs);
    tree.pending_lcs = LcsBlock{};
    pending.lcs_prepared = false;

    for (std::uint32_t i = 0; i < tree.split_left; ++i) {
        symbol_set(left.symbols(), tree.symbol_width, i, symbols[i]);
        pa_set(left.pa_bits(), tree.pa_width, i, pas[i]);
    }
    left.size = static_cast<std::uint16_t>(tree.split_left);
    for (std::uint32_t i = 0; i < tree.split_right; ++i) {
        symbol_set(right.symbols(), tree.symbol_width, i, symbols[tree.split_left + i]);
        pa_set(right.pa_bits(), tree.pa_width, i, pas[tree.split_left + i]);
    }
    right.size = static_cast<std::uint16_t>(tree.split_right);

    if (o < tree.split_left) {
        tree.terminator_leaf = L;
        tree.terminator_offset = o;
    } else {
        tree.terminator_leaf = r;
        tree.terminator_offset = o - tree.split_left;
    }
    ++tree.entry_count;
    recompute_leaf(tree, L);
    recompute_leaf(tree, r);
    recompute_leaf_recent(tree, L);
    recompute_leaf_recent(tree, r);

    if (tree.root_is_leaf) {
        grow_root(tree, pending, L, r, true);
    } else {
        insert_child(tree, pending, tree.leaves[L].parent, tree.leaves[L].parent_slot, r);
    }
    push_ancestors_recent(tree, tree.terminator_leaf, static_cast<std::uint32_t>(tree.entry_count - 1));
    // The old terminator's leaf kept its LCS values and PA pair (its
    // implicit value n is now stored), so nothing above it changes further;
    // the successor's new LCS value is part of L's or R's recomputed block.
}

}  // namespace

void RlbwtTree::commit(PreparedInsertion&& prepared) noexcept {
    TreeFields& tree = f_;
    if (prepared.tree_ != &tree) fatal("insertion committed to a tree it was not prepared for");
    Pending& pending = prepared.pending_;
    // Only the promotions ran since the prepare, and they move no entry.
    const EntryLocation at = pending.at;
    const bool split = tree.leaves[at.leaf].size == tree.leaf_limit;
    if (!split) install_grown_arrays(tree, pending, tree.leaves[at.leaf]);
    settle_old_terminator(tree, pending.symbol);
    if (split) {
        split_leaf(tree, pending, at.leaf, at.offset);
    } else {
        const Summary before = tree.leaves[at.leaf].summary;
        const bool swapped = change_leaf_lcs(tree, pending, at.leaf, at.offset);
        place_new_terminator(tree, at.leaf, at.offset);
        if (swapped) recompute_leaf_lcs_min(tree, at.leaf);
        refresh_ancestors(tree, at.leaf, before);
    }
    tree.terminator_position = static_cast<std::uint32_t>(pending.p);
    prepared.tree_ = nullptr;
    tree.insertion_pending = false;
}

}  // namespace tarn::rlbwt
