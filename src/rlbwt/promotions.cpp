// Width promotions of the tree: leaf symbols (4 -> 8 -> 16 -> 32 bits) with
// their histograms, and PA values (one more bit whenever the newest endpoint
// needs it). Each promotion builds every new array first and switches only
// after all building has succeeded, so a failure leaves the tree unchanged.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "rlbwt/rlbwt_tree.hpp"
#include "rlbwt/tree_internal.hpp"

namespace tarn::rlbwt {

namespace {

// Width code of a symbol array of `bytes` bytes for `capacity` slots.
SymbolWidth array_code(std::size_t bytes, std::uint32_t capacity, SymbolWidth fallback) noexcept {
    for (SymbolWidth code : kWidths) {
        if (bytes == symbol_array_bytes(capacity, code) && (capacity > 1 || code == fallback)) return code;
    }
    return fallback;
}

// The leaf's arrays with its symbols at width `to` (read at `from`) and its
// PA array copied.
LeafArrays widened_symbols(const RlbwtLeaf& leaf, SymbolWidth from, SymbolWidth to) {
    LeafArrays out = zeroed_leaf_arrays(symbol_array_bytes(leaf.capacity, to), leaf.pa_bytes);
    std::uint8_t* symbols = out.data.get();
    std::memcpy(symbols + out.symbol_bytes, leaf.pa_bits(), leaf.pa_bytes);
    if (from == to) {
        std::memcpy(symbols, leaf.symbols(), leaf.symbol_bytes);
        return out;
    }
    for (std::uint32_t i = 0; i < leaf.size; ++i) symbol_set(symbols, to, i, symbol_get(leaf.symbols(), from, i));
    return out;
}

// The leaf's histogram as wide-form records at `to_bytes` symbol bytes (and
// the leaf's count bytes), with
// room for at least as many records as its current form has room for.
ByteArray wide_histogram(const RlbwtLeaf& leaf, std::uint32_t from_bytes, std::uint32_t to_bytes) {
    const std::uint32_t count_bytes = leaf_count_bytes(leaf);
    const std::uint32_t rw = to_bytes + count_bytes;
    const std::uint32_t from_rw = from_bytes + count_bytes;
    std::uint64_t room;
    std::uint64_t records;
    if (leaf.wide) {
        room = leaf.histogram.capacity() / from_rw;
        records = leaf.histogram.size() / from_rw;
    } else {
        // A small-form leaf may hold all 256 symbols of its form, and the
        // append that widens adds a 257th: room for one more record. A
        // prepared leaf may not have its head yet (no records).
        const bool has_head = leaf.histogram.size() >= small_fixed_head_bytes(leaf);
        const std::uint32_t head = has_head ? small_head_bytes(leaf) : 0;
        room = leaf.histogram.capacity() > head ? leaf.histogram.capacity() - head : 0;
        records = has_head ? leaf.histogram.size() - head : 0;
        room = std::max(room, records + 1);
    }
    room = std::max(room, records);
    const std::uint64_t bytes = checked_size(room, rw);
    allocation_point();
    ByteArray out;
    out.reserve(static_cast<std::size_t>(bytes));
    out.resize(static_cast<std::size_t>(records) * rw);
    if (leaf.wide) {
        recode_records(leaf.histogram.data(), from_bytes, count_bytes, records, out.data(), to_bytes, count_bytes);
    } else {
        std::uint32_t symbols[256];
        std::uint32_t counts[256];
        const std::uint32_t n =
            leaf.histogram.size() >= small_fixed_head_bytes(leaf) ? small_histogram_records(leaf, symbols, counts) : 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            write_record(out.data() + std::size_t{i} * rw, to_bytes, symbols[i], counts[i], count_bytes);
        }
    }
    return out;
}

// A node's records re-encoded at `to_bytes`, keeping its room in records.
ByteArray reencoded_counts(const RlbwtNode& node, std::uint32_t from_bytes, std::uint32_t to_bytes) {
    const ByteArray& counts = node.counts;
    const std::uint32_t cb = node_count_bytes(node);
    const std::uint32_t rw = to_bytes + cb;
    const std::uint64_t records = counts.size() / (from_bytes + cb);
    const std::uint64_t room = std::max<std::uint64_t>(counts.capacity() / (from_bytes + cb), records);
    const std::uint64_t bytes = checked_size(room, rw);
    allocation_point();
    ByteArray out;
    out.reserve(static_cast<std::size_t>(bytes));
    out.resize(static_cast<std::size_t>(records) * rw);
    recode_records(counts.data(), from_bytes, cb, records, out.data(), to_bytes, cb);
    return out;
}

void install_wide(RlbwtLeaf& leaf, ByteArray& records) noexcept {
    leaf.histogram.swap(records);  // the small form's bytes, head and all, leave with the widening
    leaf.overflow_count = 0;
    leaf.wide = 1;
}

}  // namespace

SymbolWidening RlbwtTree::build_symbol_widening(SymbolWidth code, const PreparedInsertion* prepared) const {
    const detail::TreeFields& tree = f_;
    const detail::Pending* pending = prepared != nullptr ? &prepared->pending_ : nullptr;
    const RlbwtLeaf* prepared_leaf = pending != nullptr ? pending->prepared_leaf.get() : nullptr;
    const RlbwtLeaf* prepared_split_leaf = pending != nullptr ? pending->prepared_split_leaf.get() : nullptr;
    SymbolWidening w;
    w.code = code;
    const SymbolWidth from = tree.symbol_width;
    const std::uint32_t from_bytes = record_symbol_bytes(from);
    const std::uint32_t to_bytes = record_symbol_bytes(code);
    const bool wide = code >= kWidth16;

    allocation_point();
    w.leaf_symbols.reserve(tree.leaves.size());
    for (const RlbwtLeaf& leaf : tree.leaves) w.leaf_symbols.push_back(widened_symbols(leaf, from, code));
    if (wide) {
        allocation_point();
        w.leaf_wide_counts.reserve(tree.leaves.size());
        for (const RlbwtLeaf& leaf : tree.leaves) w.leaf_wide_counts.push_back(wide_histogram(leaf, from_bytes, to_bytes));
        // Prepared leaves were made at the width of the appended symbol; a
        // wide one already holds records of that width.
        if (prepared_leaf) {
            const RlbwtLeaf& leaf = *prepared_leaf;
            const std::uint32_t bytes = leaf.wide ? to_bytes : from_bytes;
            w.prepared_wide_counts = wide_histogram(leaf, bytes, to_bytes);
        }
        if (prepared_split_leaf) {
            const RlbwtLeaf& leaf = *prepared_split_leaf;
            const std::uint32_t bytes = leaf.wide ? to_bytes : from_bytes;
            w.prepared_split_wide_counts = wide_histogram(leaf, bytes, to_bytes);
        }
    }
    if (to_bytes != from_bytes) {
        allocation_point();
        w.node_counts.reserve(tree.nodes.size());
        for (const RlbwtNode& node : tree.nodes) w.node_counts.push_back(reencoded_counts(node, from_bytes, to_bytes));
        allocation_point();
        if (pending != nullptr) {
            w.spare_counts.reserve(pending->spare_nodes.size());
            for (const auto& node : pending->spare_nodes) {
                w.spare_counts.push_back(reencoded_counts(*node, from_bytes, to_bytes));
            }
        }
    }
    // Prepared leaves whose symbol arrays are not at the target width (made
    // for a narrower symbol) are converted as well.
    if (prepared_leaf) {
        const RlbwtLeaf& leaf = *prepared_leaf;
        const SymbolWidth at = array_code(leaf.symbol_bytes, leaf.capacity, from);
        if (at != code) {
            w.leaf_symbols.push_back(widened_symbols(leaf, at, code));
        }
    }
    if (prepared_split_leaf) {
        const RlbwtLeaf& leaf = *prepared_split_leaf;
        const SymbolWidth at = array_code(leaf.symbol_bytes, leaf.capacity, from);
        if (at != code) {
            w.leaf_symbols.push_back(widened_symbols(leaf, at, code));
        }
    }
    return w;
}

void RlbwtTree::switch_symbol_widening(SymbolWidening& w, PreparedInsertion* prepared) noexcept {
    detail::TreeFields& tree = f_;
    detail::Pending* pending = prepared != nullptr ? &prepared->pending_ : nullptr;
    RlbwtLeaf* prepared_leaf = pending != nullptr ? pending->prepared_leaf.get() : nullptr;
    RlbwtLeaf* prepared_split_leaf = pending != nullptr ? pending->prepared_split_leaf.get() : nullptr;
    const std::size_t leaves = tree.leaves.size();
    for (std::size_t i = 0; i < leaves; ++i) tree.leaves[i].swap_arrays(w.leaf_symbols[i]);
    std::size_t extra = leaves;
    for (RlbwtLeaf* leaf : {prepared_leaf, prepared_split_leaf}) {
        if (leaf != nullptr && leaf->symbol_bytes != symbol_array_bytes(leaf->capacity, w.code)) {
            leaf->swap_arrays(w.leaf_symbols[extra++]);
        }
    }
    if (w.code >= kWidth16) {
        for (std::size_t i = 0; i < leaves; ++i) install_wide(tree.leaves[i], w.leaf_wide_counts[i]);
        if (prepared_leaf) install_wide(*prepared_leaf, w.prepared_wide_counts);
        if (prepared_split_leaf) install_wide(*prepared_split_leaf, w.prepared_split_wide_counts);
    }
    if (!w.node_counts.empty() || !w.spare_counts.empty()) {
        for (std::size_t i = 0; i < w.node_counts.size(); ++i) tree.nodes[i].counts.swap(w.node_counts[i]);
        for (std::size_t i = 0; i < w.spare_counts.size(); ++i) pending->spare_nodes[i]->counts.swap(w.spare_counts[i]);
    }
    tree.symbol_width = w.code;
    // The old arrays now held by `w` are released with it.
}

void RlbwtTree::widen_symbols(SymbolWidth code, PreparedInsertion* prepared) {
    SymbolWidening w = build_symbol_widening(code, prepared);
    switch_symbol_widening(w, prepared);
}

void RlbwtTree::promote_pa(std::uint32_t v) {
    detail::TreeFields& tree = f_;
    if (v > tree.pa_width_limit) throw std::runtime_error("PA endpoint exceeds configured capacity");
    if (tree.insertion_pending) throw std::runtime_error("PA promotion requires no pending insertion");
    if (v <= tree.pa_width) return;
    const std::uint32_t from = tree.pa_width;
    allocation_point();
    std::vector<LeafArrays> arrays;
    arrays.reserve(tree.leaves.size());
    for (const RlbwtLeaf& leaf : tree.leaves) {
        // The symbols are copied as they are; the PA values are re-packed.
        LeafArrays& out = arrays.emplace_back(zeroed_leaf_arrays(leaf.symbol_bytes, pa_array_bytes(leaf.capacity, v)));
        std::memcpy(out.data.get(), leaf.symbols(), leaf.symbol_bytes);
        std::uint8_t* pa = out.data.get() + out.symbol_bytes;
        for (std::uint32_t i = 0; i < leaf.size; ++i) pa_set(pa, v, i, pa_get(leaf.pa_bits(), from, i));
    }
    for (std::size_t i = 0; i < arrays.size(); ++i) tree.leaves[i].swap_arrays(arrays[i]);
    tree.pa_width = v;
}

}  // namespace tarn::rlbwt
