// The paged symbol history of one RLBWT row.
//
// Symbol code i lives in page i / 4096 at slot i mod 4096 of the page vector
// of the current width (code 0 = 4 bits, two codes a byte, even index in the
// low nibble; 1 = 8 bits; 2 = 16 bits; 4 = 32 bits). Pages are zero-filled
// when allocated; only the vector of the current width holds pages.
//
// Every page but the first has room for 4096 codes. The first has room for
// first_page_symbols (a power of two up to 4096): it starts at
// first_page_start and doubles, copied, when a write would pass its end, so
// that a short history holds little. Reads and writes are the same for every
// page.
//
// widen_history builds the pages of a wider width without touching the
// history; install_history switches to them later and cannot fail.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rlbwt/rlbwt_tree.hpp"

namespace tarn::rlbwt {

inline constexpr std::uint64_t kHistoryPageSymbols = 4096;

using HistoryPage = std::unique_ptr<std::uint8_t[]>;
using HistoryPages = std::vector<HistoryPage>;

struct RlbwtHistory {
    HistoryPages history_pages4;   // 2048 bytes a page, while history_width is 0
    HistoryPages history_pages8;   // 4096 bytes a page, while history_width is 1
    HistoryPages history_pages16;  // 8192 bytes a page, while history_width is 2
    HistoryPages history_pages32;  // 16384 bytes a page, while history_width is 4
    std::uint64_t history_length = 0;
    // In the record's padding: room of a new first page and of the first
    // page, in codes.
    std::uint16_t first_page_start = kHistoryPageSymbols;
    std::uint16_t first_page_symbols = kHistoryPageSymbols;
    SymbolWidth history_width = kWidth4;
};
static_assert(sizeof(RlbwtHistory) == 4 * sizeof(HistoryPages) + 16, "the first page's room takes no room");

// Bytes of a page of `symbols` codes at width code `code`.
constexpr std::size_t history_page_bytes(SymbolWidth code, std::uint64_t symbols = kHistoryPageSymbols) noexcept {
    return code == kWidth4 ? (symbols + 1) / 2 : symbols * width_code(code);
}

// The room the first page needs to hold position history_length: its
// present room, doubled as often as that takes (at most 4096 codes).
std::uint32_t first_page_room(const RlbwtHistory& history) noexcept;

// The bytes of every page, by capacity (the page vectors included).
std::uint64_t history_bytes(const RlbwtHistory& history);

HistoryPages& history_pages(RlbwtHistory& history, SymbolWidth code) noexcept;
const HistoryPages& history_pages(const RlbwtHistory& history, SymbolWidth code) noexcept;

// Makes sure the page of history index `index` exists before a code is
// written there. Runtime errors "history append position is out of range"
// (index is not history_length) and "history page position is out of range"
// (the index would skip a page); neither changes the history.
void ensure_history_page(RlbwtHistory& history, std::uint64_t index);

std::uint32_t history_read(const RlbwtHistory& history, std::uint64_t index) noexcept;
void history_write(RlbwtHistory& history, std::uint64_t index, std::uint32_t code) noexcept;

// New pages at width `code` holding symbols 0..history_length-1. To 8 bits:
// floor(n / 4096) + 1 pages, so that position n already has its page; to 16
// or 32 bits: as many pages as the current vector holds; the first with
// first_page_room codes. May throw std::bad_alloc; the history is untouched.
HistoryPages widen_history(const RlbwtHistory& history, SymbolWidth code);

// Installs pages built by widen_history: they become the vector of `code`,
// the pages of every other width are released, history_width = code, and
// the first page's room is first_page_room.
void install_history(RlbwtHistory& history, SymbolWidth code, HistoryPages&& pages) noexcept;

}  // namespace tarn::rlbwt
