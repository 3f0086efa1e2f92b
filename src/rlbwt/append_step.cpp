#include "rlbwt/append_step.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "rlbwt/repeat_search.hpp"

namespace tarn::rlbwt {

namespace {

constexpr std::uint64_t kMaxSymbols = 4294967295ULL;

}  // namespace

std::int64_t append_token(const RlbwtConfig& config, RlbwtRow& row, const RowFingerprints& fp, std::uint64_t n,
                          std::int64_t token, bool find_source) {
    RlbwtHistory& history = row.history;
    RlbwtTree& tree = row.tree;
    const std::uint64_t u = n + 1;

    // 1. The token's symbol.
    std::uint32_t symbol = 0;
    bool is_new = false;
    TokenDictionary::Place where;
    if (config.compact) {
        symbol = static_cast<std::uint32_t>(token);
    } else {
        where = row.dictionary.find(token);
        if (where.found) {
            symbol = row.dictionary.entry(where).symbol;
        } else {
            if (row.dictionary.size() >= kMaxSymbols) throw std::runtime_error("RLBWT symbol dictionary is exhausted");
            is_new = true;
            symbol = static_cast<std::uint32_t>(row.dictionary.size());
        }
    }

    // 2. At most one width change of the history.
    const SymbolWidth h = history.history_width;
    std::optional<SymbolWidth> widen_to;
    const std::uint64_t distinct = row.dictionary.size();
    if (h == kWidth4 && (config.compact ? symbol > 15 : is_new && distinct == 16)) widen_to = kWidth8;
    if (!config.compact && is_new && h == kWidth8 && distinct == 256) widen_to = kWidth16;
    if (!config.compact && is_new && h == kWidth16 && distinct == 65536) widen_to = kWidth32;

    // 3. Room in the history; wider pages are built, not installed.
    if (n != history.history_length) throw std::runtime_error("history append position is out of range");
    HistoryPages wider;
    if (widen_to == kWidth8) {
        wider = widen_history(history, kWidth8);
    } else {
        ensure_history_page(history, n);
        if (widen_to) wider = widen_history(history, *widen_to);
    }

    // 4. Room in the dictionary: its block's new storage, and the token
    // array's when it is full; or every entry in 32 bits when this
    // occurrence's count needs them.
    TokenDictionary::Room dictionary_room;
    if (is_new) {
        dictionary_room = row.dictionary.reserve(where, token);
    } else if (!config.compact && row.dictionary.count_needs_room(where)) {
        dictionary_room = row.dictionary.reserve_wider_entries();
    }

    // 5. C: one more than the history symbols ordered below the token.
    std::uint64_t C = 1;
    if (config.compact) {
        const std::uint32_t group = symbol / 16;
        for (std::uint32_t g = 0; g < group; ++g) C += row.compact_counts[256 + g];
        for (std::uint32_t t = 16 * group; t < symbol; ++t) C += row.compact_counts[t];
    } else {
        C += row.dictionary.counts_below(where);
    }

    // 6-8. The new entry's LF position; the PA width it needs.
    const std::uint64_t total = config.compact ? row.compact_counts[symbol] : is_new ? 0 : row.dictionary.entry(where).count;
    const std::uint64_t r = tree.rank(symbol, tree.terminator_position(), total);
    const std::uint32_t pa_bits = bit_length(u);
    if (pa_bits > tree.pa_width()) tree.promote_pa(pa_bits);
    const std::uint64_t p = C + r;

    // 9. The neighbours' common suffixes.  A symbol new to the row ends no
    // earlier prefix, so both are 0 and its history write waits for the
    // wider pages.
    // Without lanes the LCS values are exact and give both lengths without
    // comparing symbols; with lanes the fingerprint comparison decides.
    NeighbourLcs lcs{0, 0};
    if (!widen_to) {
        history_write(history, n, symbol);
        update_fingerprints(config, fp, n, symbol);
        if (config.lanes == 0) {
            lcs = neighbour_lcs_by_lf(tree, symbol, r, total, p);
        } else {
            lcs = neighbour_lcs(config, fp, row, n, p);
        }
    }

    // 10-11. Every allocation of the insertion.
    const bool has_successor = p < u;
    PreparedInsertion insertion = tree.prepare(p, symbol, lcs.prev, has_successor, lcs.next);

    // 12. Width commits: the leaves' symbols are rewritten (which can fail)
    // before the row switches to the new pages.
    if (widen_to) {
        if (tree.symbol_width() < *widen_to) tree.widen_symbols(*widen_to, &insertion);
        install_history(history, *widen_to, std::move(wider));
    }

    // From here on nothing fails.
    // 13. The dictionary's grown arrays are swapped in with the new token,
    // at 15.
    // 14. The history write of a widening append.
    if (widen_to) {
        history_write(history, n, symbol);
        update_fingerprints(config, fp, n, symbol);
    }

    // 15. A new token enters the dictionary.
    if (!config.compact && is_new) {
        where = row.dictionary.insert(where, std::move(dictionary_room), token);
    }

    // 16-18. The insertion, the length, the counts.
    tree.commit(std::move(insertion));
    history.history_length = u;
    if (config.compact) {
        ++row.compact_counts[symbol];
        ++row.compact_counts[256 + symbol / 16];
    } else {
        if (!is_new) row.dictionary.install(std::move(dictionary_room));
        row.dictionary.count_added(where);
    }

    // 19-20. The longest repeated suffix and the token after its most recent
    // earlier occurrence.
    const std::uint64_t L = std::max(lcs.prev, lcs.next);
    row.last_lrs_length = L;
    if (L == 0 || !find_source) {
        row.last_source = -1;
        return -1;
    }
    // The new entry, at p, is the terminator now.
    const auto [lo, hi] = terminator_interval(tree, p, L);
    const std::uint32_t M = lo < hi ? max_endpoint(tree, lo, hi, static_cast<std::uint32_t>(u)) : 0;
    if (M == u) throw std::runtime_error("RLBWT source interval has no old endpoint");
    row.last_source = static_cast<std::int64_t>(M) - 1;
    if (M == 0) return -1;
    const std::uint32_t code = history_read(history, M);
    return config.compact ? static_cast<std::int64_t>(code) : row.dictionary.token(code);
}

}  // namespace tarn::rlbwt
