#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rlbwt/test_seams.hpp"
#include "rlbwt/rlbwt_tree.hpp"
#include "rlbwt_tree_model.hpp"

namespace {

using namespace rlbwt_test;

// Small geometry (256-entry leaves) up to max_length 2^20 - 1.
constexpr std::uint64_t kSmallCapacity = 100000;
// Large geometry (2048-entry leaves).
constexpr std::uint64_t kLargeCapacity = (std::uint64_t{1} << 20) + 1;

TEST(RlbwtTree, InitHoldsOnlyTheTerminator) {
    RlbwtTree tree(11);
    EXPECT_EQ(tree.entry_count(), 1u);
    EXPECT_EQ(tree.entry_capacity(), 11u);
    EXPECT_EQ(tree.pa_width_limit(), 4u);  // bit length of 10
    EXPECT_EQ(tree.pa_width(), 1u);
    EXPECT_EQ(tree.symbol_width(), kWidth4);
    EXPECT_EQ(tree.leaf_limit(), 256u);
    EXPECT_EQ(tree.checkpoint_width(), 2u);
    ASSERT_EQ(tree.leaves().size(), 1u);
    EXPECT_EQ(tree.leaves()[0].capacity, 128u);
    EXPECT_EQ(tree.leaves()[0].lcs.encoding, kLcsBytePlain);
    EXPECT_EQ(tree.terminator_position(), 0u);
    EXPECT_EQ(tree.entry_endpoint(0, 0), 0u);
    for (std::uint32_t c : {0u, 1u, 7u, 300u}) EXPECT_EQ(tree.rank(c, 0), 0u);
    EXPECT_EQ(tree.rank(0, 1), 0u);  // the terminator is no symbol
    EXPECT_EQ(tree.leaves()[0].summary.pa_max, 0u);
    EXPECT_EQ(tree.leaves()[0].summary.lcs_min, 0u);
    EXPECT_EQ(tree.leaves()[0].summary.lcs_min_count, 1u);
    EXPECT_FALSE(tree.insertion_pending());
    std::mt19937_64 rng(1);
    check_tree(tree, Entries{}, rng);

    RlbwtTree large(kLargeCapacity);
    EXPECT_EQ(large.leaf_limit(), 2048u);
    EXPECT_EQ(large.split_left(), 1024u);
    EXPECT_EQ(large.split_right(), 1025u);
    EXPECT_EQ(large.split_capacity(), 1088u);
    EXPECT_EQ(large.growth_step(), 256u);
    EXPECT_EQ(large.leaves()[0].capacity, 1024u);
    EXPECT_EQ(large.checkpoint_width(), 4u);
    EXPECT_EQ(large.pa_width_limit(), 21u);
}

// A tree takes the small geometry while its PA values need at most 20 bits
// (max_length below 2^20), the large one beyond; a tree given a geometry
// explicitly takes it at any capacity.
TEST(RlbwtTree, LeavesAreLargeOnlyWhenPaValuesMayNeedMoreThan20Bits) {
    struct Case {
        std::uint64_t capacity;
        std::uint32_t leaf_limit, first_capacity, split_capacity, growth_step, checkpoint_width;
    };
    for (const Case& c : {Case{1, 256, 128, 136, 32, 2}, Case{101, 256, 128, 136, 32, 2},
                          Case{10001, 256, 128, 136, 32, 2}, Case{65536, 256, 128, 136, 32, 2},
                          Case{65537, 256, 128, 136, 32, 4}, Case{std::uint64_t{1} << 20, 256, 128, 136, 32, 4},
                          Case{(std::uint64_t{1} << 20) + 1, 2048, 1024, 1088, 256, 4}}) {
        const RlbwtTree tree(c.capacity);
        EXPECT_EQ(tree.leaf_limit(), c.leaf_limit) << c.capacity;
        EXPECT_EQ(tree.leaves()[0].capacity, c.first_capacity) << c.capacity;
        EXPECT_EQ(tree.split_capacity(), c.split_capacity) << c.capacity;
        EXPECT_EQ(tree.growth_step(), c.growth_step) << c.capacity;
        EXPECT_EQ(tree.checkpoint_width(), c.checkpoint_width) << c.capacity;
    }
    const RlbwtTree small(kLargeCapacity, LeafGeometry::small);
    EXPECT_EQ(small.leaf_limit(), 256u);
    EXPECT_EQ(small.split_capacity(), 136u);
    EXPECT_EQ(small.growth_step(), 32u);
    const RlbwtTree large(101, LeafGeometry::large);
    EXPECT_EQ(large.leaf_limit(), 2048u);
    EXPECT_EQ(large.split_capacity(), 1088u);
    EXPECT_EQ(large.growth_step(), 256u);
}

TEST(RlbwtTree, FirstAppendGivesTwoEntries) {
    RlbwtTree tree(100);
    HistoryModel model;
    const Insertion ins = model.append(5);
    EXPECT_EQ(ins.p, 1u);
    EXPECT_FALSE(ins.has_successor);
    drive(tree, ins);
    std::mt19937_64 rng(2);
    check_tree(tree, model.entries, rng);
    EXPECT_EQ(tree.entry_symbol(0, 0), 5u);
    EXPECT_EQ(tree.entry_endpoint(0, 0), 0u);
    EXPECT_EQ(tree.entry_endpoint(0, 1), 1u);
    EXPECT_EQ(tree.entry_lcs(0, 1), 0u);
}

TEST(RlbwtTree, NibbleFittingByteBlockIsReencodedInsteadOfEditedInPlace) {
    RlbwtTree tree(100);
    ASSERT_EQ(tree.leaves()[0].lcs.encoding, kLcsBytePlain);
    PreparedInsertion first = tree.prepare(1, 3, 0, false, 0);
    EXPECT_FALSE(first.lcs_in_place());
    EXPECT_TRUE(first.lcs_prepared());
    EXPECT_EQ(tree.pending_lcs().encoding, kLcsNibblePlain);
    tree.commit(std::move(first));
    EXPECT_EQ(tree.leaves()[0].lcs.encoding, kLcsNibblePlain);
    // The next small insertion goes in place.
    tree.promote_pa(2);
    PreparedInsertion second = tree.prepare(2, 3, 1, false, 0);
    EXPECT_TRUE(second.lcs_in_place());
    EXPECT_FALSE(second.lcs_prepared());
    tree.commit(std::move(second));
    Entries e;
    apply(e, {1, 3, 1, 0, false, 0});
    apply(e, {2, 3, 2, 1, false, 0});
    std::mt19937_64 rng(3);
    check_tree(tree, e, rng);
}

TEST(RlbwtTree, PositionOutOfRangeIsRefusedBeforeAnyChange) {
    RlbwtTree tree(3);
    std::mt19937_64 rng(4);
    try {
        tree.prepare(2, 1, 0, false, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "unified insertion position is out of range");
    }
    check_tree(tree, Entries{}, rng);
    HistoryModel model;
    for (int i = 0; i < 2; ++i) drive(tree, model.append(1));
    const Insertion next = model.append(1);
    try {
        tree.prepare(next.p, next.symbol, next.lcs_new, next.has_successor, next.lcs_successor);
        FAIL() << "no error at capacity";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "unified insertion position is out of range");
    }
}

// --- model-driven runs -----------------------------------------------------

struct Stream {
    std::string name;
    std::uint64_t capacity;
    std::size_t steps;
    std::size_t full_checks;  // steps checked one by one; later ones sampled
    std::size_t sample_every;
    std::function<std::uint32_t(std::mt19937_64&, std::size_t)> next;
    LeafGeometry geometry = LeafGeometry::small;
    std::uint32_t recent = 0;  // largest PA values kept per leaf and node
};

void run_stream(const Stream& stream) {
    SCOPED_TRACE(stream.name);
    std::mt19937_64 rng(0xC0FFEE ^ stream.steps);
    RlbwtTree tree(stream.capacity, stream.geometry);
    if (stream.recent != 0) tree.keep_recent(stream.recent);
    HistoryModel model;
    std::size_t splits_seen = 0;
    for (std::size_t step = 0; step < stream.steps; ++step) {
        const std::uint32_t c = stream.next(rng, step);
        // The LF position from the tree's rank equals the model's position.
        const std::uint64_t C = model.smaller_symbols(c, model.s.size());
        const std::uint64_t r = tree.rank(c, tree.terminator_position());
        const std::size_t leaves_before = tree.leaves().size();
        const Insertion ins = model.append(c);
        ASSERT_EQ(C + r, ins.p) << "LF position at step " << step;
        drive(tree, ins);
        splits_seen += tree.leaves().size() - leaves_before;
        if (step < stream.full_checks || step % stream.sample_every == 0 || step + 1 == stream.steps) {
            check_tree(tree, model.entries, rng);
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) {
                FAIL() << "first difference after step " << step << " (symbol " << c << ", p " << ins.p << ")";
            }
        }
    }
    EXPECT_GT(splits_seen, 0u) << "the stream never split a leaf";
}

// A leaf at capacity grows by growth_step slots; its LCS block changes in
// place when its encoding holds the new values (a 4- or 8-bit plain block
// takes the length of the grown capacity), and is rewritten otherwise.
TEST(RlbwtTreeModel, AGrowingLeafKeepsAPlainLcsBlockThatHoldsItsValues) {
    struct Case {
        const char* name;
        std::function<std::uint32_t(std::mt19937_64&, std::size_t)> next;
        std::uint8_t encoding[2];  // of the block when the first leaf grows, small and large leaves
        bool in_place;
    };
    const std::vector<Case> cases = {
        {"nibbles", [](std::mt19937_64& rng, std::size_t) { return static_cast<std::uint32_t>(rng() % 4); },
         {kLcsNibblePlain, kLcsNibblePlain}, true},
        {"bytes", [](std::mt19937_64& rng, std::size_t i) { return i < 40 ? 5u : static_cast<std::uint32_t>(rng() % 3); },
         {kLcsBytePlain, kLcsBytePlain}, true},
        {"one symbol", [](std::mt19937_64&, std::size_t) { return 1u; }, {kLcsBytePlain, kLcsNibbleDeltas}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (LeafGeometry geometry : {LeafGeometry::small, LeafGeometry::large}) {
            RlbwtTree tree(kLargeCapacity, geometry);
            HistoryModel model;
            std::mt19937_64 rng(5);
            std::size_t step = 0;
            while (tree.leaves()[0].size < tree.leaves()[0].capacity) drive(tree, model.append(c.next(rng, step++)));
            ASSERT_EQ(tree.leaves().size(), 1u);
            const std::uint32_t before = tree.leaves()[0].capacity;
            const std::uint8_t encoding = c.encoding[geometry == LeafGeometry::large ? 1 : 0];
            ASSERT_EQ(tree.leaves()[0].lcs.encoding, encoding);
            const Insertion ins = model.append(c.next(rng, step++));
            const std::uint32_t v = bit_length(ins.endpoint);
            if (v > tree.pa_width()) tree.promote_pa(v);
            PreparedInsertion prepared = tree.prepare(ins.p, ins.symbol, ins.lcs_new, ins.has_successor, ins.lcs_successor);
            const bool fits = encoding != kLcsNibblePlain || (ins.lcs_new <= 15 && ins.lcs_successor <= 15);
            EXPECT_EQ(prepared.lcs_in_place(), c.in_place && fits);
            tree.commit(std::move(prepared));
            const RlbwtLeaf& leaf = tree.leaves()[0];
            EXPECT_EQ(leaf.capacity, before + tree.growth_step());
            if (leaf.lcs.encoding == kLcsNibblePlain) {
                EXPECT_EQ(leaf.lcs.data.size(), (leaf.capacity + 1) / 2);
            } else if (leaf.lcs.encoding == kLcsBytePlain) {
                EXPECT_EQ(leaf.lcs.data.size(), leaf.capacity);
            }
            check_tree(tree, model.entries, rng);
            for (int k = 0; k < 100; ++k) drive(tree, model.append(c.next(rng, step++)));
            check_tree(tree, model.entries, rng);
        }
    }
}

TEST(RlbwtTreeModel, BinaryRandom) {
    run_stream({"binary", kSmallCapacity, 3000, 3000, 1,
                [](std::mt19937_64& rng, std::size_t) { return static_cast<std::uint32_t>(rng() & 1u); }});
}

TEST(RlbwtTreeModel, LongRunsOfFewSymbols) {
    std::uint32_t current = 0;
    std::size_t left = 0;
    run_stream({"runs", kSmallCapacity, 3000, 3000, 1, [&](std::mt19937_64& rng, std::size_t) {
                    if (left == 0) {
                        current = static_cast<std::uint32_t>(rng() % 4);
                        left = 1 + rng() % 300;
                    }
                    --left;
                    return current;
                }});
}

TEST(RlbwtTreeModel, TextLikeWithRepeats) {
    // Words from a small vocabulary, with whole earlier passages repeated.
    const std::vector<std::string> words = {"the ", "tree ", "of ", "a ", "row ", "holds ", "every ",
                                            "prefix ", "in ", "order ", "and ", "its ", "symbols "};
    std::vector<std::uint32_t> text;
    std::mt19937_64 gen(7);
    while (text.size() < 3000) {
        if (text.size() > 200 && gen() % 5 == 0) {
            const std::size_t from = gen() % (text.size() - 100);
            const std::size_t len = 20 + gen() % 80;
            for (std::size_t i = 0; i < len; ++i) text.push_back(text[from + i]);
        } else {
            for (char ch : words[gen() % words.size()]) text.push_back(static_cast<unsigned char>(ch));
        }
    }
    run_stream({"text", kSmallCapacity, 3000, 3000, 1,
                [&](std::mt19937_64&, std::size_t step) { return text[step]; }});
}

TEST(RlbwtTreeModel, LargeAlphabetWidensTo16Bits) {
    run_stream({"alphabet 600", kSmallCapacity, 2500, 2500, 1, [](std::mt19937_64& rng, std::size_t step) {
                    // A few hundred small symbols first, then wide ones.
                    return static_cast<std::uint32_t>(step < 400 ? rng() % 40 : rng() % 600);
                }});
}

TEST(RlbwtTreeModel, SymbolsOf32Bits) {
    run_stream({"32-bit", kSmallCapacity, 1500, 1500, 1, [](std::mt19937_64& rng, std::size_t) {
                    const std::uint32_t pick = static_cast<std::uint32_t>(rng() % 8);
                    return pick < 6 ? pick : 65530u + static_cast<std::uint32_t>(rng() % 20) * 100000u;
                }});
}

TEST(RlbwtTreeModel, LargeGeometry) {
    run_stream({"large geometry", kLargeCapacity, 6000, 2500, 40,
                [](std::mt19937_64& rng, std::size_t) { return static_cast<std::uint32_t>(rng() % 3); },
                LeafGeometry::large});
}

// Leaves that keep their largest PA values keep them through growth, splits
// and widenings, whatever K, in both geometries.
TEST(RlbwtTreeModel, LeavesKeepTheirLargestPaValues) {
    for (const std::uint32_t k : {1u, 2u, 16u, 64u}) {
        SCOPED_TRACE(k);
        run_stream({"binary", kSmallCapacity, 2000, 600, 7,
                    [](std::mt19937_64& rng, std::size_t) { return static_cast<std::uint32_t>(rng() & 1u); },
                    LeafGeometry::small, k});
        run_stream({"alphabet 600", kSmallCapacity, 1500, 400, 9,
                    [](std::mt19937_64& rng, std::size_t step) {
                        return static_cast<std::uint32_t>(step < 400 ? rng() % 40 : rng() % 600);
                    },
                    LeafGeometry::small, k});
        run_stream({"large geometry", kLargeCapacity, 5000, 300, 97,
                    [](std::mt19937_64& rng, std::size_t) { return static_cast<std::uint32_t>(rng() % 3); },
                    LeafGeometry::large, k});
    }
}

TEST(RlbwtTree, KeepsLargestValuesOnlyFromTheStart) {
    RlbwtTree tree(100);
    EXPECT_THROW(tree.keep_recent(0), std::invalid_argument);
    EXPECT_THROW(tree.keep_recent(65), std::invalid_argument);
    EXPECT_EQ(tree.recent_kept(), 0u);
    EXPECT_TRUE(tree.leaf_recent(0).empty());
    tree.keep_recent(4);
    ASSERT_EQ(tree.leaf_recent(0).size(), 1u);
    EXPECT_EQ(tree.leaf_recent(0)[0], 0u);  // the empty history's terminator
    HistoryModel model;
    drive(tree, model.append(1));
    EXPECT_THROW(tree.keep_recent(4), std::runtime_error);
}

// Symbols that arrive below every earlier one, between repeats of them: each
// new one enters every node's histogram below its records (the nodes under
// the root, which keeps none, hold thousands), in their tails, which are
// merged into the main runs on the way.
TEST(RlbwtTreeModel, SymbolsNewToLargeNodesGoThroughTheirTails) {
    for (std::uint64_t capacity : {kSmallCapacity, kLargeCapacity}) {
        SCOPED_TRACE(capacity);
        std::mt19937_64 rng(31);
        RlbwtTree tree(capacity);
        HistoryModel model;
        std::uint32_t tails_seen = 0;
        // Large leaves need about 25,000 entries before the root has nodes below it.
        const std::size_t steps = capacity == kSmallCapacity ? 6000 : 40000;
        const std::size_t check_every = capacity == kSmallCapacity ? 97 : 2003;
        for (std::size_t step = 0; step < steps; ++step) {
            const auto fresh = static_cast<std::uint32_t>(step / 2);
            const std::uint32_t c = step % 2 == 0 ? 60000 - fresh
                                                  : 60000 - static_cast<std::uint32_t>(rng() % (fresh + 1));
            const std::uint64_t C = model.smaller_symbols(c, model.s.size());
            const std::uint64_t r = tree.rank(c, tree.terminator_position());
            const Insertion ins = model.append(c);
            ASSERT_EQ(C + r, ins.p) << "LF position at step " << step;
            drive(tree, ins);
            for (const RlbwtNode& node : tree.nodes()) tails_seen += node.tail_records > 0 ? 1 : 0;
            if (step % check_every == 0 || step + 1 == steps) {
                check_tree(tree, model.entries, rng);
                ASSERT_FALSE(::testing::Test::HasFailure()) << "first difference after step " << step;
            }
        }
        EXPECT_GT(tails_seen, 0u) << "no node ever held a tail";
    }
}

TEST(RlbwtTreeModel, LongRunGrowsNewRootLevels) {
    RlbwtTree tree;
    std::mt19937_64 rng(11);
    tree = RlbwtTree(kSmallCapacity, LeafGeometry::small);
    HistoryModel model;
    std::uint32_t levels_seen = 0;
    for (std::size_t step = 0; step < 12000; ++step) {
        const Insertion ins = model.append(static_cast<std::uint32_t>(rng() % 5));
        drive(tree, ins);
        if (step % 500 == 0 || step == 11999) {
            check_tree(tree, model.entries, rng);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "after step " << step;
        }
        std::uint32_t depth = 0;
        if (!tree.root_is_leaf()) {
            for (std::uint32_t n = tree.root(); !tree.nodes()[n].leaf_children; n = tree.nodes()[n].children[0]) ++depth;
            ++depth;
        }
        levels_seen = std::max(levels_seen, depth);
    }
    EXPECT_GE(levels_seen, 2u) << "no node split grew a new root";
}

// --- shapes ------------------------------------------------------------------

// Drives insertions at positions chosen by `where` (0: end, 1: start, 2:
// random) into a tree, with a synthetic entry model (the LCS values keep the
// rule that the old successor value is the smaller of the two new ones).
struct SyntheticDriver {
    RlbwtTree tree;
    Entries e;
    std::mt19937_64 rng{99};

    explicit SyntheticDriver(std::uint64_t capacity) { tree = RlbwtTree(capacity, LeafGeometry::small); }

    Insertion next(int where, std::uint32_t symbol) {
        const std::size_t count = e.size();
        std::size_t p = where == 0 ? count : where == 1 ? 1 : 1 + rng() % count;
        Insertion ins{p, symbol, static_cast<std::uint32_t>(count), 0, p < count, 0};
        const std::uint32_t old = ins.has_successor ? e.lcs[p] : static_cast<std::uint32_t>(rng() % 4);
        const std::uint32_t bump = static_cast<std::uint32_t>(rng() % 3);
        if (rng() & 1u) {
            ins.lcs_new = old;
            ins.lcs_successor = ins.has_successor ? old + bump : 0;
        } else {
            ins.lcs_new = old + bump;
            ins.lcs_successor = ins.has_successor ? old : 0;
        }
        return ins;
    }

    void insert(const Insertion& ins) {
        drive(tree, ins);
        apply(e, ins);
    }
};

TEST(RlbwtTreeShape, LeafGrowsBySteps128To256ThenSplits128And129) {
    SyntheticDriver d(kSmallCapacity);
    std::mt19937_64 rng(5);
    std::vector<std::uint32_t> capacities;
    for (std::uint32_t i = 0; i < 255; ++i) {  // 256 entries
        d.insert(d.next(0, i % 3));
        if (i == 0 || d.tree.leaves()[0].capacity != capacities.back()) capacities.push_back(d.tree.leaves()[0].capacity);
        EXPECT_EQ(d.tree.leaves().size(), 1u);
        const std::uint32_t entries = static_cast<std::uint32_t>(d.e.size());
        EXPECT_EQ(d.tree.leaves()[0].capacity, std::max<std::uint32_t>(128, (entries + 31) / 32 * 32));
    }
    EXPECT_EQ(capacities, (std::vector<std::uint32_t>{128, 160, 192, 224, 256}));
    check_tree(d.tree, d.e, rng);
    // The 257th entry splits the leaf.
    d.insert(d.next(0, 1));
    ASSERT_EQ(d.tree.leaves().size(), 2u);
    EXPECT_FALSE(d.tree.root_is_leaf());
    EXPECT_EQ(d.tree.leaves()[0].size, 128u);
    EXPECT_EQ(d.tree.leaves()[1].size, 129u);
    EXPECT_EQ(d.tree.leaves()[0].capacity, 136u);
    EXPECT_EQ(d.tree.leaves()[1].capacity, 136u);
    EXPECT_EQ(d.tree.nodes()[d.tree.root()].child_count, 2u);
    check_tree(d.tree, d.e, rng);
}

TEST(RlbwtTreeShape, SplitAtTheFrontAndInTheMiddle) {
    for (int where : {1, 2}) {
        SyntheticDriver d(kSmallCapacity);
        std::mt19937_64 rng(6);
        for (std::uint32_t i = 0; i < 1200; ++i) {
            d.insert(d.next(where, (i * 7) % 5));
            if (i % 16 == 0 || (i > 250 && i < 262)) {
                check_tree(d.tree, d.e, rng);
                ASSERT_FALSE(::testing::Test::HasFailure()) << "where " << where << " step " << i;
            }
        }
        check_tree(d.tree, d.e, rng);
    }
}

TEST(RlbwtTreeShape, SeventeenthChildSplitsTheNodeAndGrowsTheRoot) {
    SyntheticDriver d(kSmallCapacity);
    std::mt19937_64 rng(7);
    bool first_root_split = false;
    bool second_root_split = false;
    std::uint32_t previous_root = d.tree.root();
    bool previous_root_is_leaf = true;
    for (std::uint32_t i = 0; i < 19000; ++i) {
        d.insert(d.next(0, i % 7));
        const RlbwtTree& t = d.tree;
        if (!previous_root_is_leaf && t.root() != previous_root) {
            // A new root above two halves of the old one: 8 and 9 children.
            const RlbwtNode& root = t.nodes()[t.root()];
            ASSERT_EQ(root.child_count, 2u);
            EXPECT_EQ(t.nodes()[root.children[0]].child_count, 8u);
            EXPECT_EQ(t.nodes()[root.children[1]].child_count, 9u);
            check_tree(t, d.e, rng);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << i;
            if (!first_root_split) {
                first_root_split = true;
                EXPECT_EQ(root.children[0], previous_root);
                EXPECT_TRUE(t.nodes()[root.children[0]].leaf_children);
            } else {
                second_root_split = true;
                EXPECT_FALSE(t.nodes()[root.children[0]].leaf_children);
            }
        }
        previous_root = t.root();
        previous_root_is_leaf = t.root_is_leaf();
        if (i % 1000 == 0) {
            check_tree(t, d.e, rng);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << i;
        }
    }
    EXPECT_TRUE(first_root_split);
    EXPECT_TRUE(second_root_split);
    check_tree(d.tree, d.e, rng);
}

// --- histograms -------------------------------------------------------------

TEST(RlbwtHistogram, CountsThrough255To256To257) {
    RlbwtTree tree(kLargeCapacity);  // 2048-entry leaves
    HistoryModel model;
    std::mt19937_64 rng(8);
    for (std::uint32_t i = 0; i < 300; ++i) {
        drive(tree, model.append(9));
        const RlbwtLeaf& leaf = tree.leaves()[0];
        const std::uint32_t count = i + 1;
        ASSERT_EQ(symbol_count(leaf, 9, 1), count);
        const std::uint8_t byte = small_count_byte(leaf, 0);
        if (count < 256) {
            EXPECT_EQ(byte, count);
            EXPECT_EQ(leaf.overflow_count, 0u);
        } else if (count == 256) {
            EXPECT_EQ(byte, 0u);
            EXPECT_EQ(leaf.overflow_count, 0u);
        } else {
            EXPECT_EQ(byte, 0u);
            ASSERT_EQ(leaf.overflow_count, 1u);
            EXPECT_EQ(overflow_record(leaf, 0), 9u | ((count - 256u) << 8));
        }
        if (count >= 254 && count <= 258) check_tree(tree, model.entries, rng);
    }
}

TEST(RlbwtHistogram, SevenSymbolsAbove256InOneLeaf) {
    RlbwtTree tree(kLargeCapacity);
    HistoryModel model;
    std::mt19937_64 rng(9);
    for (std::uint32_t i = 0; i < 7 * 285; ++i) drive(tree, model.append(2 + (i % 7) * 30));
    ASSERT_TRUE(tree.root_is_leaf());
    EXPECT_EQ(tree.leaves()[0].overflow_count, 7u);
    check_tree(tree, model.entries, rng);
}

// A wide-form leaf keeps {symbol, u16 count} records: counts up to a whole
// large leaf read back, four bytes a record for 16-bit symbols, six for
// 32-bit ones.
TEST(RlbwtHistogram, WideLeafRecordsHoldCountsOfAWholeLeaf) {
    for (std::uint32_t wide : {300u, 70000u}) {
        RlbwtTree tree(kLargeCapacity);
        HistoryModel model;
        std::mt19937_64 rng(10);
        drive(tree, model.append(4));
        for (std::uint32_t i = 1; i < 2000; ++i) {
            drive(tree, model.append(wide));
            if (i % 500 == 0 || i == 1999) check_tree(tree, model.entries, rng);
        }
        ASSERT_TRUE(tree.root_is_leaf());
        const RlbwtLeaf& leaf = tree.leaves()[0];
        const std::uint32_t sb = record_symbol_bytes(tree.symbol_width());
        EXPECT_EQ(leaf.wide, 1);
        EXPECT_EQ(symbol_count(leaf, wide, sb), 1999u);
        EXPECT_EQ(symbol_count(leaf, 4, sb), 1u);
        EXPECT_EQ(leaf.histogram.size(), 2u * (sb + 2u));
    }
}

// A small-form leaf holds only the words of its presence bitmap that have a
// symbol, whatever order they arrive in: a mask byte, 8 bytes a word, one
// count byte a symbol.
TEST(RlbwtHistogram, SmallFormHoldsOnlyTheBitmapWordsInUse) {
    RlbwtTree tree(100000, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(42);
    struct Step {
        std::uint32_t symbol;
        std::size_t bytes;
    };
    for (const Step& step : {Step{10, 1 + 8 + 1}, Step{70, 1 + 16 + 2}, Step{200, 1 + 24 + 3}, Step{130, 1 + 32 + 4},
                             Step{0, 1 + 32 + 5}, Step{255, 1 + 32 + 6}, Step{10, 1 + 32 + 6}}) {
        drive(tree, model.append(step.symbol));
        ASSERT_TRUE(tree.root_is_leaf());
        EXPECT_EQ(tree.leaves()[0].histogram.size(), step.bytes) << step.symbol;
        check_tree(tree, model.entries, rng);
    }
    for (std::uint32_t i = 0; i < 100; ++i) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 256)));
    check_tree(tree, model.entries, rng);
}

// A wide-form leaf counts one symbol up to its whole capacity: 8-bit counts
// (256 stored as 0) in leaves of at most 256 slots, 16-bit ones above.
TEST(RlbwtHistogram, WideLeafCountsReachTheLeafCapacity) {
    struct Case {
        std::uint32_t capacity;
        SymbolWidth code;
        std::uint32_t symbol;
        std::size_t record_bytes;
    };
    for (const Case& k : {Case{256, kWidth16, 300, 3}, Case{256, kWidth32, 70000, 5}, Case{2048, kWidth16, 300, 4},
                          Case{2048, kWidth32, 70000, 6}}) {
        std::unique_ptr<RlbwtLeaf> leaf = make_leaf(k.capacity, k.code, 12);
        ASSERT_EQ(leaf->wide, 1);
        const std::uint32_t sb = record_symbol_bytes(k.code);
        leaf->histogram.reserve(2 * k.record_bytes);
        for (std::uint32_t n = 1; n <= k.capacity; ++n) {
            add_symbol(*leaf, k.symbol, sb);
            ASSERT_EQ(symbol_count(*leaf, k.symbol, sb), n) << k.capacity;
        }
        EXPECT_EQ(leaf->histogram.size(), k.record_bytes);
        EXPECT_EQ(leaf_record_count(*leaf, sb), 1u);
        // A second symbol below it goes first; both counts read back.
        add_symbol(*leaf, 7, sb);
        EXPECT_EQ(leaf->histogram.size(), 2 * k.record_bytes);
        EXPECT_EQ(symbol_count(*leaf, 7, sb), 1u);
        EXPECT_EQ(symbol_count(*leaf, k.symbol, sb), k.capacity);
        EXPECT_EQ(symbol_count(*leaf, k.symbol + 1, sb), 0u);
    }
}

// A run of one 16-bit symbol fills each last leaf to 256 entries, and the
// append that settles the terminator of a full leaf counts 256 of the symbol
// in it before the leaf splits; then the tree widens to 32 bits and goes on.
TEST(RlbwtTreeModel, RunOfOneWideSymbolFillsLeavesToTheirLimit) {
    RlbwtTree tree(100000, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(41);
    std::size_t leaves = tree.leaves().size();
    std::uint32_t full_settles = 0;
    auto append = [&](std::uint32_t c) {
        const RlbwtLeaf& last = tree.leaves()[tree.terminator_leaf()];
        if (last.size == tree.leaf_limit()) ++full_settles;
        drive(tree, model.append(c));
        if (tree.leaves().size() != leaves) {
            leaves = tree.leaves().size();
            check_tree(tree, model.entries, rng);
        }
    };
    for (std::uint32_t i = 0; i < 1200; ++i) append(300);
    EXPECT_GE(full_settles, 5u);
    check_tree(tree, model.entries, rng);
    append(70000);
    EXPECT_EQ(tree.symbol_width(), kWidth32);
    for (std::uint32_t i = 0; i < 600; ++i) append(i % 50 == 0 ? 70000 : 300);
    check_tree(tree, model.entries, rng);
}

TEST(RlbwtHistogram, WideRecordsAndNodeCounts) {
    ByteArray counts;
    counts.reserve(10 * 6);
    for (std::uint32_t c : {500u, 3u, 70000u % 65536u, 500u, 3u, 3u}) add_symbol(counts, c, 2);
    EXPECT_EQ(counts.size(), 3u * 6u);
    EXPECT_EQ(symbol_count(counts, 3, 2), 3u);
    EXPECT_EQ(symbol_count(counts, 500, 2), 2u);
    EXPECT_EQ(symbol_count(counts, 4464, 2), 1u);
    EXPECT_EQ(symbol_count(counts, 4, 2), 0u);
    EXPECT_EQ(symbol_count(counts, 65535, 2), 0u);
    // Records are sorted by symbol, little-endian.
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(counts[6], 500u & 0xFFu);
    EXPECT_EQ(counts[7], 500u >> 8);
    // One-byte records of symbols 0..k hit the direct lookup.
    ByteArray dense;
    dense.reserve(20 * 5);
    for (std::uint32_t c = 0; c < 20; ++c)
        for (std::uint32_t k = 0; k <= c; ++k) add_symbol(dense, 19 - c, 1);
    for (std::uint32_t c = 0; c < 20; ++c) EXPECT_EQ(symbol_count(dense, c, 1), 20 - c);
}

// Lookups in records of every symbol and count width agree with a plain map:
// symbols present, absent below, between and above every record, in runs of
// every length from empty up (a leaf's wide form with 8-bit counts, 0 meaning
// 256, and 16-bit ones; a node's main run and tail with 16- and 32-bit ones).
TEST(RlbwtHistogram, LookupsOfEveryRecordWidthAgreeWithAMap) {
    std::mt19937_64 rng(5);
    for (std::uint32_t sb : {1u, 2u, 4u}) {
        const std::uint32_t symbol_limit = sb == 1 ? 256u : sb == 2 ? 65536u : 0xFFFFFFFFu;
        for (std::uint32_t records = 0; records <= 70; records += records < 20 ? 1 : 7) {
            SCOPED_TRACE(testing::Message() << "symbol bytes " << sb << ", records " << records);
            // Distinct sorted symbols with gaps, and counts up to each width's top.
            std::map<std::uint32_t, std::uint32_t> model;
            while (model.size() < records) {
                const std::uint32_t c = static_cast<std::uint32_t>(rng() % (symbol_limit / 2)) * 2 + 1;
                model[std::min(c, symbol_limit - 2)] = 0;
            }
            std::vector<std::uint32_t> probes{0, symbol_limit - 1};
            for (const auto& [c, n] : model) {
                probes.push_back(c);
                probes.push_back(c - 1);
                probes.push_back(c + 1);
            }
            for (std::uint32_t cb : {1u, 2u, 4u}) {
                const std::uint32_t top = cb == 1 ? 256u : cb == 2 ? 65535u : 0xFFFFFFFFu;
                for (auto& [c, n] : model) n = 1 + static_cast<std::uint32_t>(rng() % top);
                if (!model.empty()) model.begin()->second = top;
                ByteArray bytes(model.size() * (sb + cb), 0);
                std::size_t k = 0;
                for (const auto& [c, n] : model) write_record(bytes.data() + (sb + cb) * k++, sb, c, n, cb);
                auto expected = [&](std::uint32_t c) { return model.count(c) ? model.at(c) : 0u; };
                if (cb != 4) {
                    // A wide-form leaf: 8-bit counts at most 256 slots, 16-bit above.
                    RlbwtLeaf leaf;
                    leaf.wide = 1;
                    leaf.capacity = cb == 1 ? 256 : 1088;
                    leaf.histogram = bytes;
                    for (std::uint32_t c : probes) ASSERT_EQ(symbol_count(leaf, c, sb), expected(c)) << "leaf, symbol " << c;
                }
                if (cb == 1) continue;
                // A node: the records as one main run, then their odd records
                // moved to a tail.
                RlbwtNode node;
                node.wide_counts = cb == 4 ? 1 : 0;
                node.counts = bytes;
                for (std::uint32_t c : probes) ASSERT_EQ(symbol_count(node, c, sb), expected(c)) << "node, symbol " << c;
                ByteArray split(bytes.size(), 0);
                const std::size_t rw = sb + cb;
                const std::size_t main = (model.size() + 1) / 2;
                for (std::size_t i = 0; i < model.size(); ++i) {
                    const std::size_t to = i % 2 == 0 ? i / 2 : main + i / 2;
                    std::copy_n(bytes.data() + i * rw, rw, split.data() + to * rw);
                }
                node.counts = split;
                node.tail_records = static_cast<std::uint32_t>(model.size() - main);
                for (std::uint32_t c : probes) {
                    ASSERT_EQ(symbol_count(node, c, sb), expected(c)) << "node with a tail, symbol " << c;
                }
            }
        }
    }
}

// A node counts in 16 bits until one of its counts would pass 65,535: one
// symbol appended more than 65,535 times is counted exactly by the root,
// whose records turn 32-bit on the way, and by the nodes above leaves,
// which never do (at most 17 large leaves of 2049 entries are below one),
// through widenings of the records to 16- and 32-bit symbols, the last after
// the root has turned.
TEST(RlbwtHistogram, RanksStayExactPast65535OccurrencesWithoutARootHistogram) {
    // One dominant symbol passes 65,535 occurrences; the root, which keeps
    // no histogram, sums its children's counts for every rank.
    RlbwtTree tree(kLargeCapacity);
    HistoryModel model;
    std::mt19937_64 rng(12);
    constexpr std::size_t kSteps = 70000;
    for (std::size_t step = 0; step < kSteps; ++step) {
        const std::uint32_t c = step == 30000 ? 300u
                                : step == 68500 ? 70000u
                                : rng() % 100 < 97 ? 0u
                                                   : 1u + static_cast<std::uint32_t>(rng() % 3);
        drive(tree, model.append(c));
        if (step == 30000 || step == 68500 || step + 1 == kSteps) {
            check_tree(tree, model.entries, rng);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "after step " << step;
        }
    }
    const std::uint32_t sb = record_symbol_bytes(tree.symbol_width());
    ASSERT_EQ(sb, 4u);
    ASSERT_FALSE(tree.root_is_leaf());
    const RlbwtNode& root = tree.nodes()[tree.root()];
    EXPECT_EQ(root.leaf_children, 0);
    EXPECT_TRUE(root.counts.empty());
    const std::uint64_t zeros = static_cast<std::uint64_t>(std::count(model.entries.symbol.begin(), model.entries.symbol.end(), 0u)) - 1;  // the terminator's slot holds 0
    ASSERT_GT(zeros, 65535u);
    EXPECT_EQ(tree.rank(0, tree.entry_count()), zeros);
    std::uint32_t leaf_parent_max = 0;
    for (const RlbwtNode& node : tree.nodes()) {
        if (!node.leaf_children) continue;
        EXPECT_EQ(node.wide_counts, 0);
        leaf_parent_max = std::max(leaf_parent_max, symbol_count(node, 0, sb));
    }
    EXPECT_GT(leaf_parent_max, 16384u) << "the leaf parents' counts stayed small";
}

// The append that splits the root (whose records the prepare reserves, the
// root keeping none) also widens the symbols to 16 bits: the reserved room
// survives the re-encoding, and the split root's histogram is exact.
TEST(RlbwtHistogram, ARootSplitAndASymbolWideningInOneAppend) {
    RlbwtTree tree(kSmallCapacity, LeafGeometry::small);
    HistoryModel model;
    std::mt19937_64 rng(14);
    auto root_full_of_leaves = [&] {
        if (tree.root_is_leaf()) return false;
        const RlbwtNode& root = tree.nodes()[tree.root()];
        return root.leaf_children != 0 && root.child_count == kMaxChildren;
    };
    // Small symbols until the root has all its leaf children, then runs of
    // the largest (each goes to the end of the order) until the last leaf is
    // full as well.
    while (!root_full_of_leaves()) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 200)));
    while (tree.leaves()[tree.last_leaf()].size < tree.leaf_limit()) {
        drive(tree, model.append(255));
        ASSERT_TRUE(root_full_of_leaves()) << "the root split before the last leaf filled";
    }
    ASSERT_EQ(tree.symbol_width(), kWidth8);
    // A symbol above every other goes to the end of the order too: the last
    // leaf splits, the root splits, and the symbols widen.
    drive(tree, model.append(300));
    ASSERT_EQ(tree.symbol_width(), kWidth16);
    ASSERT_FALSE(tree.root_is_leaf());
    EXPECT_EQ(tree.nodes()[tree.root()].leaf_children, 0) << "the root did not split";
    check_tree(tree, model.entries, rng);
    for (int i = 0; i < 500; ++i) drive(tree, model.append(static_cast<std::uint32_t>(rng() % 400)));
    check_tree(tree, model.entries, rng);
}

// Sets the largest 16-bit node count for the thread, and back at the end.
struct NarrowNodeLimit {
    explicit NarrowNodeLimit(std::uint32_t limit) { set_narrow_node_count_limit(limit); }
    ~NarrowNodeLimit() { set_narrow_node_count_limit(0xFFFFFFFFu); }
};

// With the 16-bit count limit lowered to a few hundred, small trees have
// nodes that turn 32-bit as they grow, 32-bit nodes that split into halves
// that stay so, new roots made 32-bit, and 16-bit nodes beside them; no
// 16-bit count ever passes the limit, and every count stays exact, through
// symbol widenings too.
TEST(RlbwtHistogram, NodesOfBothCountWidthsSplitAndWiden) {
    for (std::uint32_t counts : {300u, 1000u}) {
        SCOPED_TRACE(counts);
        const NarrowNodeLimit limit(counts);
        RlbwtTree tree(kSmallCapacity, LeafGeometry::small);
        HistoryModel model;
        std::mt19937_64 rng(13);
        std::vector<std::uint32_t> symbols;
        for (std::uint32_t c = 0; c < 40; ++c) symbols.push_back(c);
        symbols.push_back(300);
        symbols.push_back(70000);
        for (std::size_t step = 0; step < 14000; ++step) {
            const std::uint32_t c = step == 5000 ? 300u
                                    : step == 9000 ? 70000u
                                                   : static_cast<std::uint32_t>(rng() % (step < 5000 ? 5 : 40));
            drive(tree, model.append(c));
            if (step % 700 == 0 || step == 5000 || step == 9000 || step == 13999) {
                check_tree(tree, model.entries, rng);
                ASSERT_FALSE(::testing::Test::HasFailure()) << "after step " << step;
            }
            const std::uint32_t sb = record_symbol_bytes(tree.symbol_width());
            for (const RlbwtNode& node : tree.nodes()) {
                if (node.wide_counts) continue;
                for (std::uint32_t s : symbols)
                    ASSERT_LE(symbol_count(node, s, sb), counts) << "16-bit count after step " << step;
            }
        }
        std::uint32_t wide = 0, narrow = 0;
        for (std::uint32_t i = 0; i < tree.nodes().size(); ++i) {
            if (i == tree.root()) continue;
            (tree.nodes()[i].wide_counts ? wide : narrow) += 1;
        }
        ASSERT_FALSE(tree.root_is_leaf());
        if (counts == 300) {
            EXPECT_GT(wide, 1u) << "no 32-bit node split";
        } else {
            EXPECT_GT(narrow, 0u);
        }
    }
}

}  // namespace
