/*
 * Grows trees and paged histories symbol by symbol, pushes their stored widths up, and compares
 * the contents with a model kept beside them. In the tree tests HistoryModel.append turns a symbol
 * into an Insertion, drive applies it to the tree, and check_tree compares the tree with the
 * model's entries. The failure tests take that insertion apart into PA promotion, prepare and
 * symbol widening, and stop it before commit. They share one allocation countdown, which has to be
 * back at 0 before anything is checked. The history tests build wider pages first and install them
 * afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "rlbwt/test_seams.hpp"
#include "rlbwt/history_pages.hpp"
#include "rlbwt/rlbwt_tree.hpp"
#include "rlbwt_tree_model.hpp"

namespace {

using namespace rlbwt_test;

// Small leaves, so that short streams split leaves and nodes.
constexpr std::uint64_t kCapacity = 100000;

// Resets the allocation failure countdown when a test ends, whatever happens.
struct CountdownGuard {
    ~CountdownGuard() { set_allocation_failure_countdown(0); }
};

// Only std::runtime_error is turned into text; any other exception, such as std::bad_alloc, passes
// through to the test. A call that returns normally gives a marker text, so a missing error shows
// up as a failed comparison.
std::string runtime_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& err) {
        return err.what();
    }
    return "<no error>";
}

TEST(RlbwtPromotion, PaWidthFollowsTheHistoryLength) {
    RlbwtTree tree(kCapacity, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(21);
    std::vector<std::uint32_t> widths;
    for (std::uint32_t k = 1; k <= 600; ++k) {
        drive(tree, model.append(static_cast<std::uint32_t>(rng() % 3)));
        // The width grows exactly when the entry count reaches a power of two: 511 entries need 9
        // bits, 512 need 10.
        EXPECT_EQ(tree.pa_width(), bit_length(k)) << "after token " << k;
        // Recording a width only when it changes lets the final comparison show that none was
        // skipped or came back, up to bit_length(600) = 10.
        if (widths.empty() || widths.back() != tree.pa_width()) widths.push_back(tree.pa_width());
        // The full comparison runs for the first 20 tokens and then on both sides of each width
        // change, for example at 31 (all ones) and 32 (a power of two).
        if (k <= 20 || (k & (k - 1)) == 0 || ((k + 1) & k) == 0) {
            check_tree(tree, model.entries, rng);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "after token " << k;
        }
    }
    EXPECT_EQ(widths, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(RlbwtPromotion, PaValuesReadBackAtEveryWidth) {
    RlbwtTree tree(kCapacity, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(22);
    for (std::uint32_t k = 1; k <= 1000; ++k) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 4)));
    ASSERT_GT(tree.leaves().size(), 3u);
    // Goes up one bit at a time with no insertion in between, so each check sees the same entries
    // repacked at a new width.
    for (std::uint32_t v = tree.pa_width() + 1; v <= tree.pa_width_limit(); ++v) {
        tree.promote_pa(v);
        EXPECT_EQ(tree.pa_width(), v);
        check_tree(tree, model.entries, rng);
    }
    EXPECT_EQ(runtime_message([&] { tree.promote_pa(tree.pa_width_limit() + 1); }),
              "PA endpoint exceeds configured capacity");
    // The tree goes on taking insertions at the widest PA.
    for (std::uint32_t k = 0; k < 300; ++k) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 4)));
    check_tree(tree, model.entries, rng);
}

TEST(RlbwtPromotion, PaPromotionRefusedWhileAnInsertionIsPending) {
    RlbwtTree tree(kCapacity, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(23);
    drive(tree, model.append(1));
    // The model is already one entry ahead of the tree here; the two agree again only after the
    // commit below.
    const Insertion ins = model.append(2);
    // The second entry needs bit_length(2) = 2 bits, and this has to happen before prepare,
    // because a pending insertion blocks promotion.
    tree.promote_pa(2);
    PreparedInsertion prepared = tree.prepare(ins.p, ins.symbol, ins.lcs_new, ins.has_successor, ins.lcs_successor);
    ASSERT_TRUE(tree.insertion_pending());
    EXPECT_EQ(runtime_message([&] { tree.promote_pa(3); }), "PA promotion requires no pending insertion");
    EXPECT_EQ(tree.pa_width(), 2u);
    // The refused promotion must not have spoiled the prepared insertion: it is still committed
    // and has to give the model's entries.
    tree.commit(std::move(prepared));
    check_tree(tree, model.entries, rng);
}

TEST(RlbwtPromotion, SymbolsWiden4To8To16To32WithHistogramsMovingToWideForm) {
    RlbwtTree tree(kCapacity, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(24);
    auto run = [&](std::uint32_t steps, std::uint32_t alphabet) {
        for (std::uint32_t k = 0; k < steps; ++k) drive(tree, model.append(static_cast<std::uint32_t>(rng() % alphabet)));
    };
    // Symbols 0 to 15 are all that 4 bits can hold, and 1500 of them give several leaves for the
    // later widenings to convert.
    run(1500, 16);
    EXPECT_EQ(tree.symbol_width(), kWidth4);
    ASSERT_GT(tree.leaves().size(), 4u);
    check_tree(tree, model.entries, rng);

    // The 17th distinct symbol: 8-bit leaves, histograms still small.
    drive(tree, model.append(16));
    EXPECT_EQ(tree.symbol_width(), kWidth8);
    for (const RlbwtLeaf& leaf : tree.leaves()) EXPECT_EQ(leaf.wide, 0);
    check_tree(tree, model.entries, rng);
    // Values up to 199 still fit 8 bits, so this exercises insertions into the converted leaves
    // without another widening.
    run(500, 200);
    check_tree(tree, model.entries, rng);

    // The first symbol above 255: 16-bit leaves and wide histograms.
    drive(tree, model.append(256));
    EXPECT_EQ(tree.symbol_width(), kWidth16);
    for (const RlbwtLeaf& leaf : tree.leaves()) {
        EXPECT_EQ(leaf.wide, 1);
        // The small form's head is gone; the array holds whole records
        // {u16 symbol, u8 count} (leaves of at most 256 slots).
        EXPECT_EQ(leaf.histogram.size(), 3u * leaf_record_count(leaf, 2));
        EXPECT_EQ(leaf.overflow_count, 0u);
    }
    check_tree(tree, model.entries, rng);
    run(500, 1000);
    check_tree(tree, model.entries, rng);

    // 70000 is above 65535, the largest 16-bit value, so this single append forces the step to 32
    // bits.
    drive(tree, model.append(70000));
    EXPECT_EQ(tree.symbol_width(), kWidth32);
    check_tree(tree, model.entries, rng);
    run(300, 100000);
    check_tree(tree, model.entries, rng);
}

// Streams dominated by one symbol (so that leaf counts come near their
// limits, above 256 in large leaves) through every widening, 4 -> 8 -> 16 ->
// 32 bits, in both geometries, against the model.
TEST(RlbwtPromotion, SkewedStreamsThroughEveryWidening) {
    for (LeafGeometry geometry : {LeafGeometry::small, LeafGeometry::large}) {
        RlbwtTree tree(kCapacity, geometry);
        HistoryModel model;
        std::mt19937_64 rng(27);
        const std::uint32_t steps = geometry == LeafGeometry::small ? 700 : 2600;
        // One stage of the stream: the symbol that makes up most of it, the range of the rarer
        // ones (alphabet_base up to alphabet_base + alphabet - 1), and the width expected at the
        // end. The third stage, for example, mixes 300 with symbols from 256 to 2255.
        struct Phase {
            std::uint32_t dominant, alphabet_base, alphabet;
            SymbolWidth width;
        };
        for (const Phase& phase : {Phase{3, 0, 16, kWidth4}, Phase{200, 0, 256, kWidth8},
                                   Phase{300, 256, 2000, kWidth16}, Phase{70000, 65536, 100000, kWidth32}}) {
            for (std::uint32_t k = 0; k < steps; ++k) {
                // About seven symbols in eight are the dominant one; the rest are drawn from the
                // stage's own range.
                const std::uint32_t c = rng() % 8 != 0 ? phase.dominant
                                                       : phase.alphabet_base + static_cast<std::uint32_t>(rng() % phase.alphabet);
                // The first append of a stage is always its dominant symbol. From the second stage
                // on, that value (200, 300, 70000) does not fit the previous width, so the
                // widening happens at once and the check at k == 0 sees it directly.
                drive(tree, model.append(k == 0 ? phase.dominant : c));
                if (k == 0 || k % 500 == 499) check_tree(tree, model.entries, rng);
            }
            EXPECT_EQ(tree.symbol_width(), phase.width);
            check_tree(tree, model.entries, rng);
        }
    }
}

TEST(RlbwtPromotion, WideningAnIdleTreeKeepsEveryEntry) {
    for (SymbolWidth target : {kWidth8, kWidth16, kWidth32}) {
        RlbwtTree tree(kCapacity, LeafGeometry::small);
        HistoryModel model;
        std::mt19937_64 rng(25 + width_code(target));
        for (std::uint32_t k = 0; k < 1200; ++k) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 11)));
        // The stream holds only 0 to 10, so no symbol asks for this widening, and nullptr says
        // that no prepared insertion goes with it. The targets also cover direct jumps from 4 to
        // 16 and 32 bits.
        tree.widen_symbols(target, nullptr);
        EXPECT_EQ(tree.symbol_width(), target);
        check_tree(tree, model.entries, rng);
        for (std::uint32_t k = 0; k < 400; ++k) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 13)));
        check_tree(tree, model.entries, rng);
    }
}

// --- failures between prepare and commit -------------------------------------

// Appends a stream with an allocation failure injected at every allocation
// step of a failing attempt first (PA promotion, prepare, symbol widening);
// after each failure the tree must still equal the model before the append.
void run_with_failures(std::uint32_t steps, std::uint32_t every,
                       const std::function<std::uint32_t(std::mt19937_64&, std::uint32_t)>& next) {
    CountdownGuard guard;
    RlbwtTree tree(kCapacity, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(31);
    std::uint32_t failures = 0;
    std::uint32_t widen_failures = 0;
    std::uint32_t split_failures = 0;
    for (std::uint32_t step = 0; step < steps; ++step) {
        const std::uint32_t c = next(rng, step);
        // Copied before the model moves on, because every failed or dropped attempt is compared
        // with this state.
        const Entries before = model.entries;
        const Insertion ins = model.append(c);
        const SymbolWidth code = width_code_for_symbol(c);
        const bool widen = code > tree.symbol_width();
        // An insertion after the last entry has no entry at its own position, so the position is
        // clamped to the last one before the leaf is looked up. A leaf already at its limit means
        // that this insertion has to split.
        const bool leaf_full = tree.leaves()[tree.locate(std::min<std::uint64_t>(ins.p, tree.entry_count() - 1)).leaf].size ==
                               tree.leaf_limit();
        if (step % every == 0 || widen || leaf_full) {
            // Moves the failure one allocation further each round until an attempt gets through.
            // An attempt that makes three counted allocations fails at k = 1, 2 and 3 and ends the
            // loop at k = 4.
            for (int k = 1;; ++k) {
                set_allocation_failure_countdown(k);
                bool threw = false;
                bool prepared_before_failure = false;
                try {
                    const std::uint32_t v = bit_length(ins.endpoint);
                    // Promotion comes first because it is refused once prepare has left an
                    // insertion pending. If it succeeds and a later step throws, the wider PA
                    // stays, which leaves the entries equal to the earlier state.
                    if (v > tree.pa_width()) tree.promote_pa(v);
                    // Lives only inside the try block, so it is destroyed both when widening
                    // throws and when the attempt succeeds, and is never committed.
                    PreparedInsertion prepared =
                        tree.prepare(ins.p, ins.symbol, ins.lcs_new, ins.has_successor, ins.lcs_successor);
                    // Tells a failure inside widen_symbols from one in promotion or prepare, so
                    // that widen_failures counts only the former.
                    prepared_before_failure = true;
                    if (widen) tree.widen_symbols(code, &prepared);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                // Disarmed before any check, since allocations made while checking could otherwise
                // use up the countdown or fail themselves.
                set_allocation_failure_countdown(0);
                if (!threw) {
                    // Everything was built; the append now fails before its
                    // commit (as if a later step threw), dropping what was
                    // prepared.
                    break;
                }
                ++failures;
                if (widen && prepared_before_failure) ++widen_failures;
                if (leaf_full) ++split_failures;
                // A dropped preparation leaves nothing pending.
                check_tree(tree, before, rng);
                ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step << ", failure at allocation " << k;
            }
            check_tree(tree, before, rng);
        }
        // The real append.
        drive(tree, ins);
        EXPECT_FALSE(tree.insertion_pending());
        if (step % every == 0 || widen || leaf_full) {
            check_tree(tree, model.entries, rng);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "after step " << step;
        }
    }
    // Appends that fit their leaf often allocate nothing at all, so only
    // some attempts can fail; splits and widenings always can.
    EXPECT_GT(failures, 0u);
    EXPECT_GT(split_failures, 0u);
    EXPECT_GT(widen_failures, 0u);
    check_tree(tree, model.entries, rng);
}

TEST(RlbwtFailure, InjectedAllocationFailuresLeaveTheTreeUnchanged) {
    run_with_failures(1400, 7, [](std::mt19937_64& rng, std::uint32_t step) {
        // The three ranges reach 4-bit, 8-bit and 16-bit symbols in turn, the last with values up
        // to 399.
        if (step < 600) return static_cast<std::uint32_t>(rng() % 12);
        if (step < 1000) return static_cast<std::uint32_t>(rng() % 100);
        return static_cast<std::uint32_t>(rng() % 400);
    });
}

TEST(RlbwtFailure, InjectedFailuresWithWideSymbols) {
    run_with_failures(500, 5, [](std::mt19937_64& rng, std::uint32_t step) {
        // The second half draws 0, 40000, 80000 or 120000. 40000 needs 16 bits and the two larger
        // ones 32, so the order of the draws decides whether the tree passes through 16 bits or
        // jumps straight to 32.
        return step < 250 ? static_cast<std::uint32_t>(rng() % 3) : static_cast<std::uint32_t>(rng() % 4) * 40000u;
    });
}

TEST(RlbwtFailure, FailedPaPromotionChangesNothing) {
    CountdownGuard guard;
    RlbwtTree tree(kCapacity, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(32);
    for (std::uint32_t k = 0; k < 700; ++k) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 5)));
    const std::uint32_t width = tree.pa_width();
    for (int k = 1; k <= 4; ++k) {
        set_allocation_failure_countdown(k);
        // Each round starts again from the same width, as the previous failure changed nothing.
        // The test relies on this promotion making at least four counted allocations.
        EXPECT_THROW(tree.promote_pa(width + 1), std::bad_alloc);
        set_allocation_failure_countdown(0);
        EXPECT_EQ(tree.pa_width(), width);
        check_tree(tree, model.entries, rng);
    }
}

// --- history pages ------------------------------------------------------------

void append_history(RlbwtHistory& h, std::uint32_t code) {
    // The page has to exist before the write, and the length goes up last, because
    // ensure_history_page accepts the current length as the append position and refuses the one
    // after it.
    ensure_history_page(h, h.history_length);
    history_write(h, h.history_length, code);
    ++h.history_length;
}

TEST(RlbwtHistoryPages, PagesAndWideningsKeepEverySymbol) {
    CountdownGuard guard;
    RlbwtHistory h;
    std::vector<std::uint32_t> model;
    std::mt19937_64 rng(41);
    EXPECT_EQ(runtime_message([&] { ensure_history_page(h, 1); }), "history append position is out of range");
    for (int i = 0; i < 5000; ++i) {
        model.push_back(static_cast<std::uint32_t>(rng() % 16));
        append_history(h, model.back());
    }
    // A page covers 4096 symbols, so 5000 symbols take two.
    EXPECT_EQ(h.history_pages4.size(), 2u);
    auto check = [&] {
        // The assertion leaves only this lambda at the first mismatch; the test itself goes on.
        for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(history_read(h, i), model[i]) << "at " << i;
    };
    check();

    // To 8 bits: floor(n / 4096) + 1 pages; a failed build changes nothing.
    set_allocation_failure_countdown(2);
    EXPECT_THROW(widen_history(h, kWidth8), std::bad_alloc);
    set_allocation_failure_countdown(0);
    EXPECT_EQ(h.history_width, kWidth4);
    check();
    // Building leaves the history as it was; only install_history switches the width and empties
    // the old page vector.
    HistoryPages pages = widen_history(h, kWidth8);
    EXPECT_EQ(pages.size(), 2u);
    install_history(h, kWidth8, std::move(pages));
    EXPECT_EQ(h.history_width, kWidth8);
    EXPECT_TRUE(h.history_pages4.empty());
    check();
    // 5000 + 3300 = 8300 symbols.
    for (int i = 0; i < 3300; ++i) {  // past 8192: a third page
        model.push_back(static_cast<std::uint32_t>(rng() % 256));
        append_history(h, model.back());
    }
    EXPECT_EQ(h.history_pages8.size(), 3u);

    // To 16 and 32 bits: as many pages as the current vector.
    ensure_history_page(h, h.history_length);
    install_history(h, kWidth16, widen_history(h, kWidth16));
    EXPECT_EQ(h.history_pages16.size(), 3u);
    EXPECT_TRUE(h.history_pages8.empty());
    check();
    model.push_back(60000);
    append_history(h, model.back());
    install_history(h, kWidth32, widen_history(h, kWidth32));
    EXPECT_EQ(h.history_width, kWidth32);
    EXPECT_EQ(h.history_pages32.size(), 3u);
    // Above 2147483647, so the top bit of a 32-bit slot has to survive the round trip.
    model.push_back(4000000000u);
    append_history(h, model.back());
    check();
    EXPECT_EQ(runtime_message([&] { ensure_history_page(h, h.history_length + 1); }),
              "history append position is out of range");
}

TEST(RlbwtHistoryPages, SkippedPageIsRefused) {
    RlbwtHistory h;
    // Position and length agree, so the append position check passes and the page check is
    // reached: 8192 / 4096 asks for page index 2 while the vector is empty.
    h.history_length = 8192;  // claims two pages that do not exist
    EXPECT_EQ(runtime_message([&] { ensure_history_page(h, 8192); }), "history page position is out of range");
    EXPECT_TRUE(h.history_pages4.empty());
}

}  // namespace
