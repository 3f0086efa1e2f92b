/*
 * Keeps one row's symbol codes in fixed-size pages, with one page vector per code width and
 * history_width choosing the live one. An append first calls ensure_history_page for the index
 * equal to history_length, then history_write; the length is not advanced here, so the caller must
 * do that. A change of width takes two steps: widen_history does all the allocating and copying
 * aside, and install_history then only swaps.
 */
#include "rlbwt/history_pages.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "rlbwt/rlbwt_tree.hpp"
#include "rlbwt/test_seams.hpp"

namespace tarn::rlbwt {

HistoryPages& history_pages(RlbwtHistory& history, SymbolWidth code) noexcept {
    switch (code) {
        case kWidth4: return history.history_pages4;
        case kWidth8: return history.history_pages8;
        case kWidth16: return history.history_pages16;
        default: return history.history_pages32;
    }
}

// The cast is sound because the other overload only selects a member and writes nothing.
const HistoryPages& history_pages(const RlbwtHistory& history, SymbolWidth code) noexcept {
    return history_pages(const_cast<RlbwtHistory&>(history), code);
}

// Doubles until the room exceeds history_length or reaches a full page: from 64 codes, length 63
// keeps 64, length 64 gives 128 and length 5000 gives 4096. The starting room must be nonzero, or
// doubling would never end.
std::uint32_t first_page_room(const RlbwtHistory& history) noexcept {
    std::uint64_t room = history.first_page_symbols;
    while (room <= history.history_length && room < kHistoryPageSymbols) room *= 2;
    return static_cast<std::uint32_t>(room);
}

std::uint64_t history_bytes(const RlbwtHistory& history) {
    std::uint64_t bytes = 0;
    auto add = [&bytes](std::uint64_t more) { bytes = checked_sum(bytes, more); };
    for (SymbolWidth code : kWidths) {
        const HistoryPages& pages = history_pages(history, code);
        // Vector capacity is counted for every width, even where no page is held.
        add(checked_size(pages.capacity(), sizeof(HistoryPage)));
        if (pages.empty()) continue;
        add(history_page_bytes(code, history.first_page_symbols));
        add(checked_size(pages.size() - 1, history_page_bytes(code)));
    }
    return bytes;
}

void ensure_history_page(RlbwtHistory& history, std::uint64_t index) {
    if (index != history.history_length) throw std::runtime_error("history append position is out of range");
    HistoryPages& pages = history_pages(history, history.history_width);
    const std::uint64_t page = index / kHistoryPageSymbols;
    if (page < pages.size()) {
        // Later pages are created at full size, so only page 0 can be too short.
        if (page != 0 || index < history.first_page_symbols) return;
        // The first page doubles, its codes copied.
        const std::uint32_t room = first_page_room(history);
        const SymbolWidth code = history.history_width;
        HistoryPage grown(new std::uint8_t[history_page_bytes(code, room)]());
        // Only the old room is copied; the codes beyond it stay zero. The new page is complete
        // before the swap, so a failed allocation leaves the old one in place.
        std::memcpy(grown.get(), pages[0].get(), history_page_bytes(code, history.first_page_symbols));
        pages[0].swap(grown);
        history.first_page_symbols = static_cast<std::uint16_t>(room);
        return;
    }
    if (page != pages.size()) throw std::runtime_error("history page position is out of range");
    // Growing the vector before the page is allocated means the push_back below never has to
    // reallocate.
    if (pages.size() == pages.capacity()) pages.reserve(std::max<std::size_t>(4, pages.capacity() * 2));
    if (page == 0) history.first_page_symbols = static_cast<std::uint16_t>(first_page_room(history));
    pages.push_back(HistoryPage(
        new std::uint8_t[history_page_bytes(history.history_width, page == 0 ? history.first_page_symbols
                                                                               : kHistoryPageSymbols)]()));
}

// Unchecked: the page must exist. Index 5000 is slot 904 of page 1.
std::uint32_t history_read(const RlbwtHistory& history, std::uint64_t index) noexcept {
    const std::uint8_t* page = history_pages(history, history.history_width)[index / kHistoryPageSymbols].get();
    const std::uint32_t slot = static_cast<std::uint32_t>(index % kHistoryPageSymbols);
    return symbol_get(page, history.history_width, slot);
}

void history_write(RlbwtHistory& history, std::uint64_t index, std::uint32_t code) noexcept {
    std::uint8_t* page = history_pages(history, history.history_width)[index / kHistoryPageSymbols].get();
    const std::uint32_t slot = static_cast<std::uint32_t>(index % kHistoryPageSymbols);
    symbol_set(page, history.history_width, slot, code);
}

HistoryPages widen_history(const RlbwtHistory& history, SymbolWidth code) {
    const std::uint64_t n = history.history_length;
    const HistoryPages& current = history_pages(history, history.history_width);
    // With n = 4096, widening to 8 bits gives 2 pages, the second still empty, ready for position
    // n.
    std::uint64_t count = code == kWidth8 ? n / kHistoryPageSymbols + 1 : current.size();
    count = std::max<std::uint64_t>(count, (n + kHistoryPageSymbols - 1) / kHistoryPageSymbols);
    const std::uint32_t first = first_page_room(history);
    allocation_point();
    HistoryPages pages;
    pages.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        allocation_point();
        pages.push_back(HistoryPage(new std::uint8_t[history_page_bytes(code, i == 0 ? first : kHistoryPageSymbols)]()));
    }
    const SymbolWidth from = history.history_width;
    // Codes are moved one at a time since their packing differs between widths; the values stay
    // the same.
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t slot = static_cast<std::uint32_t>(i % kHistoryPageSymbols);
        const std::uint32_t v = symbol_get(current[i / kHistoryPageSymbols].get(), from, slot);
        symbol_set(pages[i / kHistoryPageSymbols].get(), code, slot, v);
    }
    return pages;
}

void install_history(RlbwtHistory& history, SymbolWidth code, HistoryPages&& pages) noexcept {
    HistoryPages installed = std::move(pages);
    // Swapping with a temporary frees the vector's own storage too, which history_bytes would
    // otherwise still count.
    for (SymbolWidth c : kWidths) HistoryPages().swap(history_pages(history, c));
    // Recomputes the room widen_history allocated, so history_length must not change between the
    // two calls; otherwise the recorded room could exceed the page.
    history.first_page_symbols = static_cast<std::uint16_t>(first_page_room(history));
    history_pages(history, code).swap(installed);
    history.history_width = code;
}

}  // namespace tarn::rlbwt
