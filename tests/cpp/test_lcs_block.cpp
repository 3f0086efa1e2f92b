/*
 * Exercises the packing of up to 2049 32-bit values into one byte buffer under seven encodings:
 * plain nibbles, bytes, 16-bit and 32-bit words (codes 0 to 3), byte offsets from a base (4), and
 * nibble or byte deltas restarted from a checkpoint at each sixteenth value (5 and 6). Tables of
 * hand-made blocks fix the chosen encoding, the sizes and the exact bytes, and random blocks are
 * compared with a second computation of the choice made here. Most tests end in expect_reads,
 * which runs the decoder and the query functions against plain loops over the original vector. The
 * in-place tests keep a vector model beside the block, apply each edit to both and compare them.
 * Reads take the value count and checkpoint width as arguments, so both must match what the block
 * was encoded with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rlbwt/lcs_block.hpp"

namespace {

using tarn::rlbwt::decode_lcs;
using tarn::rlbwt::encode_lcs;
using tarn::rlbwt::lcs_at;
using tarn::rlbwt::lcs_insert_in_place;
using tarn::rlbwt::lcs_set_in_place;
using tarn::rlbwt::lcs_zigzag_decode;
using tarn::rlbwt::lcs_zigzag_encode;
using tarn::rlbwt::LcsBlock;

using Values = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// A block's checkpoints and its deltas (its whole data outside the delta
// encodings), as byte vectors.
Bytes checkpoints_of(const LcsBlock& block) { return Bytes(block.checkpoints(), block.checkpoints() + block.checkpoint_bytes()); }
Bytes deltas_of(const LcsBlock& block) { return Bytes(block.deltas(), block.deltas() + block.delta_bytes()); }

// Starts from a default block, so nothing from an earlier encoding can hide a field that
// encode_lcs leaves unset. Tests about reuse call encode_lcs directly on a block they keep.
LcsBlock encoded(const Values& v, std::uint32_t capacity, std::uint32_t width) {
    LcsBlock block;
    encode_lcs(v.data(), static_cast<std::uint32_t>(v.size()), capacity, width, block);
    return block;
}

// The output is sized before the call because decode_lcs writes through a raw pointer; count must
// equal the number of values encoded.
Values decoded(const LcsBlock& block, std::size_t count, std::uint32_t width) {
    Values out(count);
    decode_lcs(block, static_cast<std::uint32_t>(count), width, out.data());
    return out;
}

// Rounds up to whole groups of 16, which is the number of checkpoints: 0 values give 0, 16 give 1,
// 17 give 2 and 33 give 3.
std::uint32_t groups_of(std::size_t k) { return static_cast<std::uint32_t>((k + 15) / 16); }

// Every value read back through both the whole-block decode and lcs_at.
void expect_reads(const LcsBlock& block, const Values& expected, std::uint32_t width,
                  const std::string& what) {
    EXPECT_EQ(decoded(block, expected.size(), width), expected) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A failed ASSERT returns from this helper but not from the test that called it, which is
        // why the long loops below check HasFailure() after calling it.
        ASSERT_EQ(lcs_at(block, static_cast<std::uint32_t>(i), width), expected[i])
            << what << " at index " << i;
    }
    // Range minima over ranges at both ends, the middle and empty ones.
    const std::size_t k = expected.size();
    // The extra element keeps the buffer non-empty for an empty block, so data() points at real
    // storage even when k is 0.
    std::vector<std::uint32_t> scratch(k + 1);
    // The k > 0 test stops k - 1 from wrapping to a huge index on an empty block. Small blocks
    // give repeated or out-of-range starts, which the check below drops.
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, k / 3, k / 2, k > 0 ? k - 1 : 0, k}) {
        for (std::size_t to : {from, from + 1, from + 17, (from + k) / 2, k}) {
            // What survives satisfies from <= to <= k: the midpoint (from + k) / 2 cannot fall
            // below from once from <= k. The iterator arithmetic that follows relies on this.
            if (from > k || to > k) continue;
            // An empty range is expected to report 0xFFFFFFFF, the identity for a 32-bit minimum.
            // It is handled apart because min_element would return the end iterator, which must
            // not be dereferenced.
            const std::uint32_t want =
                from < to ? *std::min_element(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                              expected.begin() + static_cast<std::ptrdiff_t>(to))
                          : 0xFFFFFFFFu;
            ASSERT_EQ(tarn::rlbwt::lcs_min_range(block, static_cast<std::uint32_t>(from),
                                                 static_cast<std::uint32_t>(to), width, scratch.data()),
                      want)
                << what << " over [" << from << ", " << to << ")";
            // The nearest value below a bound from either end of the range.
            for (std::uint64_t bound : {std::uint64_t{want}, std::uint64_t{want} + 1, std::uint64_t{1} << 40}) {
                // With bound equal to the minimum nothing in the range qualifies, with one more
                // the minimum itself does, and 2^40 exceeds any 32-bit value. Bounds are 64-bit so
                // that adding 1 to 0xFFFFFFFF gives 2^32 instead of wrapping to 0.
                std::uint32_t first = tarn::rlbwt::kLcsNoIndex, last = tarn::rlbwt::kLcsNoIndex;
                // The forward search runs from `from` to the end of the block, not to `to`,
                // matching the k passed to lcs_first_below. It can therefore find an index beyond
                // the range whose minimum was taken.
                for (std::size_t i = from; i < k && first == tarn::rlbwt::kLcsNoIndex; ++i)
                    if (expected[i] < bound) first = static_cast<std::uint32_t>(i);
                // Testing i-- > 0 visits to - 1 first and index 0 last, and skips the body when to
                // is 0, without an unsigned index going below zero. The search ignores `from`.
                for (std::size_t i = to; i-- > 0 && last == tarn::rlbwt::kLcsNoIndex;)
                    if (expected[i] < bound) last = static_cast<std::uint32_t>(i);
                ASSERT_EQ(tarn::rlbwt::lcs_first_below(block, static_cast<std::uint32_t>(from),
                                                       static_cast<std::uint32_t>(k), bound, width, scratch.data()),
                          first)
                    << what << " from " << from << " below " << bound;
                ASSERT_EQ(tarn::rlbwt::lcs_last_below(block, static_cast<std::uint32_t>(to), bound, width,
                                                      scratch.data()),
                          last)
                    << what << " before " << to << " below " << bound;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Encoding choice on hand-made blocks.

struct ChoiceCase {
    const char* name;
    Values values;
    // Number of value slots, at least values.size(). It sets the buffer size for encodings 0 and
    // 1; the other encodings are sized by the values present.
    std::uint32_t capacity;
    // Bytes per checkpoint, 2 or 4. It counts towards the size of the delta encodings and so can
    // change which encoding wins.
    std::uint32_t width;
    std::uint8_t encoding;
    // Expected delta_bytes(), which is the whole buffer for encodings without checkpoints and the
    // part after the checkpoints for encodings 5 and 6.
    std::size_t data_bytes;
    std::size_t checkpoint_bytes;
    // Expected block.base: the smallest value for encoding 4 and 0 for the rest.
    std::int32_t base;
};

Values ramp(std::uint32_t start, std::int32_t step, std::size_t k) {
    Values v(k);
    // The product is signed and then cast, so a negative step wraps modulo 2^32 and the addition
    // still lands on start + step * i.
    for (std::size_t i = 0; i < k; ++i) v[i] = start + static_cast<std::uint32_t>(step * static_cast<std::int32_t>(i));
    return v;
}

// 33 values: three checkpoint groups starting at far-apart values, each group
// stepping by `step`. Every delta has the zigzag code of `step`, and the
// jumps at the checkpoints keep the spread of values well above 255.
Values stepped_groups(std::uint32_t g0, std::uint32_t g1, std::uint32_t g2, std::int32_t step) {
    Values v;
    const std::uint32_t starts[3] = {g0, g1, g2};
    for (std::size_t i = 0; i < 33; ++i) {
        const std::uint32_t r = static_cast<std::uint32_t>(i % 16);
        // Splitting 33 as 16 + 16 + 1 leaves the third group with a checkpoint and no deltas, so
        // there are 3 checkpoints and 30 deltas. With step 7 and starts 300, 3000, 9000 the groups
        // run 300..405, 3000..3105 and the single 9000.
        v.push_back(starts[i / 16] + static_cast<std::uint32_t>(step * static_cast<std::int32_t>(r)));
    }
    return v;
}

// 64 values above 255 drifting upwards, every step within -7..+7.
Values slow_rise() {
    const std::int32_t steps[] = {7, -3, 5, 0, 7, -7, 2, 6, 1, -1, 4, 3};
    Values v{300};
    // Indexing starts at steps[1], so the second value is 297, the lowest of all. Twelve steps in
    // a row add 24, which takes the sequence from 300 to 422 at the end, a spread of 125.
    for (std::size_t i = 1; i < 64; ++i) v.push_back(v.back() + static_cast<std::uint32_t>(steps[i % 12]));
    return v;
}

// Produces a, b, a, b, ... so each step is the full distance between the two. For 1000 and 1200
// the spread of 200 fits a byte offset while the step of 200, code 400, is too large for byte
// deltas.
Values alternate(std::uint32_t a, std::uint32_t b, std::size_t k) {
    Values v(k);
    for (std::size_t i = 0; i < k; ++i) v[i] = i % 2 == 0 ? a : b;
    return v;
}

// Encodings are compared by the bytes their values need, not by the bytes the capacity will
// occupy. A lone 15 with capacity 7 ties at one byte and stays 8-bit plain in 7 bytes, though
// nibbles would fill 4. For 1000..1004 with 2-byte checkpoints, offsets take 5 bytes and nibble
// deltas 2 + 2 = 4, so deltas win; with 1000..1003 both take 4 and the offset is kept.
const std::vector<ChoiceCase>& choice_cases() {
    static const std::vector<ChoiceCase> cases = {
        // Small blocks.
        {"empty block", {}, 8, 2, 1, 8, 0, 0},
        {"empty block, no capacity", {}, 0, 2, 1, 0, 0, 0},
        {"one zero stays 8-bit plain", {0}, 128, 2, 1, 128, 0, 0},
        {"one small value stays 8-bit plain", {15}, 7, 4, 1, 7, 0, 0},
        {"two nibbles, even capacity", {0, 15}, 128, 2, 0, 64, 0, 0},
        {"two nibbles, odd capacity", {0, 15}, 7, 2, 0, 4, 0, 0},
        {"three nibbles, full leaf", {3, 1, 4}, 3, 2, 0, 2, 0, 0},
        {"nibbles 0..15 in 2048 slots", ramp(0, 1, 16), 2048, 4, 0, 1024, 0, 0},
        {"16 rules out nibbles", {0, 16}, 128, 2, 1, 128, 0, 0},
        {"bytes up to 255", {0, 255, 16, 3}, 136, 2, 1, 136, 0, 0},
        {"bytes stay plain even when deltas would be smaller", ramp(200, 0, 64), 64, 2, 1, 64, 0, 0},
        // Byte offset.
        {"one value above 255", {256}, 4, 2, 4, 1, 0, 256},
        {"255 and 256", {255, 256}, 4, 2, 4, 2, 0, 255},
        {"1000..1200 with large jumps", alternate(1000, 1200, 50), 64, 2, 4, 50, 0, 1000},
        {"spread 255 allows byte offset", {1000, 1255}, 2, 2, 4, 2, 0, 1000},
        {"spread 256 rules out byte offset", {1000, 1256}, 2, 2, 2, 4, 0, 0},
        {"spread 256 from zero", {0, 256}, 2, 2, 2, 4, 0, 0},
        {"byte offset above 65535", {70000, 70255, 70100}, 3, 4, 4, 3, 0, 70000},
        // Byte offset against nibble deltas: ties keep the byte offset.
        {"4 values, nibble deltas tie", ramp(1000, 1, 4), 4, 2, 4, 4, 0, 1000},
        {"5 values, nibble deltas smaller", ramp(1000, 1, 5), 5, 2, 5, 2, 2, 0},
        {"4 values, wide checkpoints", ramp(1000, 1, 4), 4, 4, 4, 4, 0, 1000},
        {"16 values 1000..1015", ramp(1000, 1, 16), 16, 2, 5, 8, 2, 0},
        // Slow rise: 4 checkpoints, 60 deltas in 30 bytes.
        {"slow rise, narrow checkpoints", slow_rise(), 64, 2, 5, 30, 8, 0},
        {"slow rise, wide checkpoints", slow_rise(), 64, 4, 5, 30, 16, 0},
        // Zigzag limits. +7 is code 14, -8 code 15, +8 code 16, +127 code
        // 254, -128 code 255, +128 code 256, -129 code 257.
        {"step +7", stepped_groups(300, 3000, 9000, 7), 33, 2, 5, 15, 6, 0},
        {"step -8", stepped_groups(3000, 6000, 9000, -8), 33, 2, 5, 15, 6, 0},
        {"step +8 rules out nibble deltas", stepped_groups(300, 3000, 9000, 8), 33, 2, 6, 30, 6, 0},
        {"step +127", stepped_groups(300, 3000, 9000, 127), 33, 2, 6, 30, 6, 0},
        {"step -128", stepped_groups(5000, 20000, 40000, -128), 33, 2, 6, 30, 6, 0},
        {"step +128 rules out both", stepped_groups(300, 3000, 9000, 128), 33, 2, 2, 66, 0, 0},
        {"step -129 rules out both", stepped_groups(5000, 20000, 40000, -129), 33, 2, 2, 66, 0, 0},
        // Byte deltas against 16-bit plain: 2 checkpoint bytes + 2 deltas is
        // below 6; 4 + 2 ties with 6 and keeps the plain encoding.
        {"byte deltas smaller than 16-bit", {456, 328, 200}, 3, 2, 6, 2, 2, 0},
        {"byte deltas tie 16-bit", {456, 328, 200}, 3, 4, 2, 6, 0, 0},
        // Plain widths.
        {"65535 is 16-bit", {0, 65535}, 2, 4, 2, 4, 0, 0},
        {"65536 is 32-bit", {0, 65536}, 2, 4, 3, 8, 0, 0},
        {"a code of 2^33-2 rules out deltas", {0, 0xFFFFFFFFu}, 2, 4, 3, 8, 0, 0},
        {"a code of 2^33-1 rules out deltas", {0xFFFFFFFFu, 0}, 2, 4, 3, 8, 0, 0},
        {"byte deltas above 65535", stepped_groups(70000, 90000, 200000, 100), 33, 4, 6, 30, 12, 0},
        {"nibble deltas above 65535", ramp(100000, 1, 64), 64, 4, 5, 30, 16, 0},
    };
    return cases;
}

// Runs the whole table through a fresh block per row, checking the stored form first and then that
// the values can be read back from it.
TEST(LcsBlockChoice, PicksEncodingAndSizes) {
    for (const ChoiceCase& c : choice_cases()) {
        SCOPED_TRACE(c.name);
        const LcsBlock block = encoded(c.values, c.capacity, c.width);
        EXPECT_EQ(block.encoding, c.encoding);
        EXPECT_EQ(block.delta_bytes(), c.data_bytes);
        EXPECT_EQ(block.checkpoint_bytes(), c.checkpoint_bytes);
        // The buffer consists of the checkpoints and the delta part with nothing between or after
        // them, so the two sizes must add up to its length.
        EXPECT_EQ(block.data.size(), c.data_bytes + c.checkpoint_bytes);
        EXPECT_EQ(block.base, c.base);
        expect_reads(block, c.values, c.width, c.name);
    }
}

TEST(LcsBlockChoice, SlowRiseStaysWithinNibbleSteps) {
    // Guard on the fixture itself: the slow rise really is above 255 with
    // steps inside -7..+7, and its spread allows the byte offset, which the
    // nibble deltas (38 bytes) must beat on size (64 bytes).
    const Values v = slow_rise();
    for (std::size_t i = 1; i < v.size(); ++i) {
        // Widening the first operand makes the subtraction signed 64-bit. In unsigned arithmetic a
        // step of -3 would appear as a number near 2^32 and fail the upper limit.
        const std::int64_t d = static_cast<std::int64_t>(v[i]) - v[i - 1];
        ASSERT_LE(d, 7);
        ASSERT_GE(d, -7);
    }
    EXPECT_GE(*std::min_element(v.begin(), v.end()), 256u);
    EXPECT_LT(*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()), 256u);
}

TEST(LcsBlockChoice, RewritingResetsEveryField) {
    // One block re-encoded through every encoding in turn: no field of an
    // earlier encoding may survive into a later one.
    const std::vector<std::pair<Values, std::uint8_t>> sequence = {
        {slow_rise(), 5},
        {{1000, 1200, 1100}, 4},
        {{1, 2, 3, 4}, 0},
        {stepped_groups(300, 3000, 9000, 100), 6},
        {{7, 200}, 1},
        {{0, 65536, 9}, 3},
        {ramp(1000, 1, 4), 4},
        {{0, 40000}, 2},
        {{}, 1},
    };
    LcsBlock block;
    for (const auto& [values, encoding] : sequence) {
        const auto k = static_cast<std::uint32_t>(values.size());
        // Capacity 64 and width 4 are the same for all entries, so the values alone decide the
        // encoding.
        encode_lcs(values.data(), k, 64, 4, block);
        SCOPED_TRACE(static_cast<int>(encoding));
        ASSERT_EQ(block.encoding, encoding);
        // Encoding 4 is left out because its base is the block's minimum; expect_reads covers it
        // there, since a wrong base would shift the decoded values.
        if (encoding != 4) {
            EXPECT_EQ(block.base, 0);
        }
        if (encoding != 5 && encoding != 6) {
            EXPECT_EQ(block.checkpoint_bytes(), 0u);
        }
        if (encoding == 1) {
            // Slots past the values are zero even after a wider encoding.
            ASSERT_EQ(block.data.size(), 64u);
            for (std::size_t i = k; i < 64; ++i) EXPECT_EQ(block.data[i], 0) << i;
        }
        expect_reads(block, values, 4, "rewrite");
    }
}

TEST(LcsBlockChoice, NibblePlainBufferIsExactlyCapacitySized) {
    // Encoding 0 owns exactly (capacity + 1) / 2 bytes of storage and no
    // checkpoint storage, even when the block held larger buffers before.
    LcsBlock block;
    // Gives byte deltas of 12 checkpoint bytes and 30 delta bytes, so the first nibble rewrite has
    // to shrink a 42-byte buffer to 4 bytes.
    const Values wide = stepped_groups(300, 3000, 9000, 100);
    encode_lcs(wide.data(), 33, 40, 4, block);
    ASSERT_EQ(block.encoding, 6);
    ASSERT_GT(block.checkpoint_bytes(), 0u);

    const Values small = {1, 2, 3};
    // Odd capacities round up: 7 and 8 both need 4 bytes, 137 needs 69 and 3 needs 2. The sequence
    // makes the buffer keep its size, grow and shrink again.
    for (std::uint32_t capacity : {7u, 8u, 137u, 3u}) {
        encode_lcs(small.data(), 3, capacity, 4, block);
        ASSERT_EQ(block.encoding, 0);
        EXPECT_EQ(block.data.size(), (capacity + 1) / 2);
        // Checks the vector's allocation and not just its length, because resizing a vector
        // downwards leaves its old storage in place.
        EXPECT_EQ(block.data.capacity(), (capacity + 1) / 2) << capacity;
        EXPECT_EQ(block.checkpoint_bytes(), 0u);
    }
}

TEST(LcsBlockChoice, PlainRewriteOfADeltaBlockHasNoCheckpoints) {
    // The same block passes from deltas to each plain form and back: the
    // checkpoints' bytes must not be read as values afterwards.
    LcsBlock block;
    const Values rise = slow_rise();
    // The four blocks encode as 16-bit plain, nibble plain, byte offset and 32-bit plain in that
    // order. The loop re-encodes the slow rise before each, so every one of them replaces a block
    // that holds checkpoints.
    for (const Values& plain : {Values{0, 40000}, Values{7, 3}, Values{1000, 1200, 1100}, Values{0, 0xFFFFFFF0u}}) {
        encode_lcs(rise.data(), 64, 64, 4, block);
        ASSERT_EQ(block.encoding, 5);
        // 64 values make 4 groups, and 4 checkpoints of 4 bytes are 16 bytes.
        ASSERT_EQ(block.checkpoint_bytes(), 16u);
        encode_lcs(plain.data(), static_cast<std::uint32_t>(plain.size()), 64, 4, block);
        ASSERT_LT(block.encoding, 5);
        EXPECT_EQ(block.checkpoint_bytes(), 0u);
        expect_reads(block, plain, 4, "plain after deltas");
    }
}

// ---------------------------------------------------------------------------
// Byte layout.

TEST(LcsBlockLayout, Zigzag) {
    // The code of d is 2d when d >= 0 and 2|d| - 1 when d is negative, so small steps of either
    // sign get small codes and the lowest bit carries the sign.
    EXPECT_EQ(lcs_zigzag_encode(3), 6u);
    EXPECT_EQ(lcs_zigzag_encode(-3), 5u);
    EXPECT_EQ(lcs_zigzag_decode(5), -3);
    EXPECT_EQ(lcs_zigzag_decode(6), 3);
    EXPECT_EQ(lcs_zigzag_encode(0), 0u);
    EXPECT_EQ(lcs_zigzag_encode(-1), 1u);
    // These three lines mark the nibble limit: +7 and -8 take codes 14 and 15, the last that fit
    // four bits, and +8 needs 16.
    EXPECT_EQ(lcs_zigzag_encode(7), 14u);
    EXPECT_EQ(lcs_zigzag_encode(-8), 15u);
    EXPECT_EQ(lcs_zigzag_encode(8), 16u);
    // The same limit for bytes: -128 takes code 255, the last that fits, and +128 takes 256.
    EXPECT_EQ(lcs_zigzag_encode(-128), 255u);
    EXPECT_EQ(lcs_zigzag_encode(128), 256u);
    // The difference of two 32-bit values can need 33 bits once coded: 2 * (2^32 - 1) = 2^33 - 2.
    // The encoder must work in 64 bits, or such a jump would be truncated to a small code and look
    // admissible.
    EXPECT_EQ(lcs_zigzag_encode(0xFFFFFFFFll), 0x1FFFFFFFEull);
    EXPECT_EQ(lcs_zigzag_encode(-0xFFFFFFFFll), 0x1FFFFFFFDull);
    // The range -128..127 covers the codes 0..255 once each, which is everything a nibble or byte
    // delta can hold, so the narrowing cast loses nothing.
    for (std::int32_t d = -128; d <= 127; ++d) {
        EXPECT_EQ(lcs_zigzag_decode(static_cast<std::uint32_t>(lcs_zigzag_encode(d))), d);
    }
}

// One block with its exact stored bytes. The two byte vectors are listed apart, although in the
// block's single buffer the checkpoints come before the deltas.
struct LayoutCase {
    const char* name;
    Values values;
    std::uint32_t capacity;
    std::uint32_t width;
    std::uint8_t encoding;
    // Expected delta part, or the whole buffer when the encoding has no checkpoints; includes the
    // zero padding up to the capacity for encodings 0 and 1.
    Bytes data;
    // Expected checkpoints, little-endian and `width` bytes each, one per group of 16 values;
    // empty for encodings without deltas.
    Bytes checkpoints;
    std::int32_t base;
};

// 18 values in two groups: deltas +3, -3, +7, -8, eleven zeros, then the
// second checkpoint and a delta of -1.
Values nibble_layout_values() {
    Values v = {0x1234};
    // Steps +3, -3, +7, -8 have codes 6, 5, 14 and 15. Packed low nibble first they become the
    // bytes 0x56 and 0xFE seen in the layout table.
    for (std::int32_t d : {3, -3, 7, -8}) v.push_back(v.back() + static_cast<std::uint32_t>(d));
    while (v.size() < 16) v.push_back(v.back());
    // Index 16 opens the second group, so this jump is stored as a checkpoint and produces no
    // delta. The next value is one lower, code 1, and as the sixteenth delta it fills the high
    // nibble of the eighth byte: 0x10.
    v.push_back(0xABCD);
    v.push_back(0xABCC);
    return v;
}

// As above with byte-sized deltas: +100, -100, thirteen zeros, then the
// second checkpoint and a delta of +127.
Values byte_layout_values() {
    // The steps +100 and -100 have codes 200 and 199, both beyond a nibble, which forces byte
    // deltas.
    Values v = {0x1234, 0x1234 + 100, 0x1234};
    while (v.size() < 16) v.push_back(v.back());
    v.push_back(0x0100);
    // A step of +127 has code 254. It directly follows the fifteen deltas of the first group, as
    // the checkpoint between them takes no delta slot.
    v.push_back(0x0100 + 127);
    return v;
}

// In the last row each step of -1 has code 1, so 30 deltas pack into 15 bytes of 0x11, and the
// start 0x10203 is stored as 03 02 01 00. The nibble rows show both padding rules: capacity 4
// gives 2 bytes, capacity 5 gives 3.
const std::vector<LayoutCase>& layout_cases() {
    static const std::vector<LayoutCase> cases = {
        {"nibbles, low nibble first", {1, 2, 3}, 4, 2, 0, {0x21, 0x03}, {}, 0},
        {"nibbles, odd capacity pads a byte", {1, 2, 3}, 5, 2, 0, {0x21, 0x03, 0x00}, {}, 0},
        {"nibbles, full even leaf", {15, 0, 0, 15}, 4, 2, 0, {0x0F, 0xF0}, {}, 0},
        {"bytes, zero padded to capacity", {0x10, 0xFF, 0x00}, 5, 2, 1, {0x10, 0xFF, 0x00, 0x00, 0x00}, {}, 0},
        {"16-bit little-endian", {0x1234, 0x0100}, 2, 2, 2, {0x34, 0x12, 0x00, 0x01}, {}, 0},
        {"32-bit little-endian", {0x12345678, 0x01}, 2, 4, 3,
         {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00}, {}, 0},
        {"byte offset", {1000, 1255, 1100}, 3, 2, 4, {0, 255, 100}, {}, 1000},
        {"nibble deltas, 2-byte checkpoints", nibble_layout_values(), 18, 2, 5,
         {0x56, 0xFE, 0, 0, 0, 0, 0, 0x10}, {0x34, 0x12, 0xCD, 0xAB}, 0},
        {"nibble deltas, 4-byte checkpoints", nibble_layout_values(), 18, 4, 5,
         {0x56, 0xFE, 0, 0, 0, 0, 0, 0x10}, {0x34, 0x12, 0, 0, 0xCD, 0xAB, 0, 0}, 0},
        {"byte deltas", byte_layout_values(), 18, 2, 6,
         {200, 199, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 254}, {0x34, 0x12, 0x00, 0x01}, 0},
        {"nibble deltas above 65535, 4-byte checkpoints", stepped_groups(0x10203, 0x40506, 0x70809, -1), 33, 4, 5,
         Bytes(15, 0x11), {0x03, 0x02, 0x01, 0, 0x06, 0x05, 0x04, 0, 0x09, 0x08, 0x07, 0}, 0},
    };
    return cases;
}

TEST(LcsBlockLayout, ExactBytes) {
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        const LcsBlock block = encoded(c.values, c.capacity, c.width);
        ASSERT_EQ(block.encoding, c.encoding);
        EXPECT_EQ(deltas_of(block), c.data);
        EXPECT_EQ(checkpoints_of(block), c.checkpoints);
        // Comparing the two parts alone would miss stray bytes elsewhere in the buffer, so the
        // total length is checked as well.
        EXPECT_EQ(block.data.size(), c.data.size() + c.checkpoints.size());
        EXPECT_EQ(block.base, c.base);
        expect_reads(block, c.values, c.width, c.name);
    }
}

TEST(LcsBlockLayout, DecodesHandBuiltDeltaBlocks) {
    // Blocks assembled byte by byte, independent of the encoder: the delta
    // numbering skips checkpoints, so entry 17 reads delta 15 (high nibble of
    // byte 7) on top of checkpoint 1.
    LcsBlock nib;
    nib.encoding = 5;
    // Two 2-byte checkpoints, 0x1234 and 0xABCD, followed by 8 bytes of nibble deltas. For an
    // entry i that is not a checkpoint the delta index is i - i / 16 - 1, so entry 1 uses delta 0
    // and entry 17 uses delta 15.
    nib.data = {0x34, 0x12, 0xCD, 0xAB, 0x56, 0xFE, 0, 0, 0, 0, 0, 0x10};
    // Marks where the deltas begin, here after 2 checkpoints of 2 bytes. It has to agree with the
    // width given to the reads, since checkpoints are found at multiples of that width.
    nib.delta_offset = 4;
    expect_reads(nib, nibble_layout_values(), 2, "hand-built nibble deltas");

    // Code 5 is -3 and code 6 is +3, in both delta encodings.
    LcsBlock bytes;
    bytes.encoding = 6;
    // One 4-byte checkpoint holding 16, then codes for -3, +3, -3. By the choice rule values this
    // small would be stored as plain bytes, so this block tests that decoding depends on the
    // encoding field and not on the size of the values.
    bytes.data = {0x10, 0, 0, 0, 5, 6, 5};
    bytes.delta_offset = 4;
    expect_reads(bytes, {16, 13, 16, 13}, 4, "hand-built byte deltas");
}

// ---------------------------------------------------------------------------
// Round trips over random blocks.

enum class Shape { Nibbles, Bytes, Band, SlowWalk, MediumWalk, JumpyWalk, Sixteen, Wide, Spiky };

// Must list every Shape, because the random test iterates over this array and not over the enum.
const Shape kShapes[] = {Shape::Nibbles,   Shape::Bytes,   Shape::Band,
                         Shape::SlowWalk,  Shape::MediumWalk, Shape::JumpyWalk,
                         Shape::Sixteen,   Shape::Wide,    Shape::Spiky};

// Random walk kept inside [0, limit] by reflecting steps that would leave it.
Values walk(std::mt19937_64& rng, std::size_t k, std::uint32_t limit, std::int64_t lo_step,
            std::int64_t hi_step, bool jump_at_checkpoints) {
    // Steps are drawn as signed 64-bit numbers, as is the position, so that testing cur + s
    // against a limit of 2^32 - 1 can neither wrap nor overflow.
    std::uniform_int_distribution<std::int64_t> step(lo_step, hi_step);
    // Starting at 256 or more makes the first value too large for byte plain, which is what brings
    // offsets and deltas into consideration.
    std::uniform_int_distribution<std::uint64_t> anywhere(256, limit);
    Values v(k);
    std::int64_t cur = static_cast<std::int64_t>(anywhere(rng));
    for (std::size_t i = 0; i < k; ++i) {
        // A jump at a multiple of 16 lands on a checkpoint, so it widens the spread of the block
        // without producing a large delta.
        if (i > 0 && jump_at_checkpoints && i % 16 == 0) {
            cur = static_cast<std::int64_t>(anywhere(rng));
        } else if (i > 0) {
            const std::int64_t s = step(rng);
            if (cur + s < 0 || cur + s > static_cast<std::int64_t>(limit)) {
                // Taking the step in the opposite direction stays inside the range because steps
                // are at most 128 long and the limit is at least 65535. It can turn -8 into +8,
                // which no longer fits a nibble, so a shape does not guarantee its encoding.
                cur -= s;
            } else {
                cur += s;
            }
        }
        v[i] = static_cast<std::uint32_t>(cur);
    }
    return v;
}

Values random_values(Shape shape, std::size_t k, std::uint32_t limit, std::mt19937_64& rng) {
    // Both bounds are inclusive. Drawing in 64 bits and narrowing afterwards covers the full range
    // up to 0xFFFFFFFF.
    auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
        return static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng));
    };
    Values v(k);
    switch (shape) {
        case Shape::Nibbles:
            for (auto& x : v) x = uniform(0, 15);
            break;
        case Shape::Bytes:
            for (auto& x : v) x = uniform(0, 255);
            break;
        case Shape::Band: {
            // Keeping the base at most limit - 255 means that adding up to 255 cannot pass the
            // limit or wrap around.
            const std::uint32_t base = uniform(0, limit - 255);
            for (auto& x : v) x = base + uniform(0, 255);
            break;
        }
        case Shape::SlowWalk:
            // Steps -8..7 are exactly those with codes 0..15; the next shape's -128..127 are those
            // with codes 0..255.
            v = walk(rng, k, limit, -8, 7, false);
            break;
        case Shape::MediumWalk:
            v = walk(rng, k, limit, -128, 127, false);
            break;
        case Shape::JumpyWalk:
            // Steps above 7 generally rule out nibbles, while the jumps at checkpoints tend to
            // spread the values too far for byte offsets, leaving byte deltas.
            v = walk(rng, k, limit, -8, 127, true);
            break;
        case Shape::Sixteen:
            for (auto& x : v) x = uniform(0, 65535);
            break;
        case Shape::Wide:
            for (auto& x : v) x = uniform(0, limit);
            break;
        case Shape::Spiky:
            // About three values in a hundred are drawn from the full range among nibble-sized
            // ones, so one outlier can decide the encoding for the whole block.
            for (auto& x : v) x = uniform(0, 99) < 3 ? uniform(0, limit) : uniform(0, 15);
            break;
    }
    return v;
}

// The chosen encoding is the smallest admissible one; among equal sizes the
// one considered first (plain, nibble plain, byte offset, nibble deltas, byte
// deltas) is kept. Offsets and deltas are considered only above 255.
std::uint8_t smallest_admissible(const Values& v, std::uint32_t width) {
    const std::uint64_t k = v.size();
    std::uint32_t hi = 0;
    std::uint32_t lo = 0;
    std::uint64_t worst_code = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        hi = i == 0 ? v[i] : std::max(hi, v[i]);
        lo = i == 0 ? v[i] : std::min(lo, v[i]);
        // Values at multiples of 16 are stored as checkpoints, so the jump into them has no code
        // and must not count towards the worst one.
        if (i % 16 != 0) {
            const std::int64_t d = static_cast<std::int64_t>(v[i]) - v[i - 1];
            // Recomputes the code by hand instead of calling lcs_zigzag_encode, so an error in
            // that function cannot cancel out in this comparison.
            const std::uint64_t code = d >= 0 ? 2 * static_cast<std::uint64_t>(d)
                                              : 2 * static_cast<std::uint64_t>(-d) - 1;
            worst_code = std::max(worst_code, code);
        }
    }
    // Each group's first value is a checkpoint, so the remaining k minus groups are deltas. For k
    // = 33 that is 30 deltas and 3 checkpoints.
    const std::uint64_t deltas = k - groups_of(v.size());
    const std::uint64_t cp = std::uint64_t{groups_of(v.size())} * width;
    struct Option {
        std::uint8_t encoding;
        std::uint64_t size;
        bool admissible;
    };
    // The narrowest plain width that holds the maximum; being admissible for any block, it is the
    // starting candidate below.
    const std::uint8_t plain = hi < 256 ? 1 : (hi < 65536 ? 2 : 3);
    const std::uint64_t plain_size = k * (plain == 1 ? 1 : plain == 2 ? 2 : 4);
    const Option options[] = {
        {plain, plain_size, true},
        {0, (k + 1) / 2, hi < 16},
        {4, k, hi >= 256 && hi - lo < 256},
        {5, cp + (deltas + 1) / 2, hi >= 256 && worst_code < 16},
        {6, cp + deltas, hi >= 256 && worst_code < 256},
    };
    const Option* best = &options[0];
    for (const Option& o : options) {
        // The strict comparison keeps the earlier entry on a tie, so the order of the array is
        // part of the rule. For an empty block both plain and nibble sizes are 0 and encoding 1 is
        // kept.
        if (o.admissible && o.size < best->size) best = &o;
    }
    return best->encoding;
}

// Encodings 0 and 1 reserve zeroed slots up to the capacity, which leaves room for in-place
// inserts; the rest hold just the bytes of their k values or deltas. A capacity of 7 gives 4 bytes
// as nibbles and 7 as bytes.
std::size_t expected_data_bytes(std::uint8_t encoding, std::size_t k, std::uint32_t capacity) {
    const std::size_t d = k - groups_of(k);
    switch (encoding) {
        case 0: return (capacity + 1) / 2;
        case 1: return capacity;
        case 2: return 2 * k;
        case 3: return 4 * k;
        case 4: return k;
        case 5: return (d + 1) / 2;
        default: return d;
    }
}

TEST(LcsBlockRoundTrip, RandomBlocks) {
    std::mt19937_64 rng(0x5eed1234u);
    // The fixed sizes sit on and beside multiples of 16, where a group begins or ends, and around
    // 256 and 2048; the random ones fill in between.
    std::vector<std::size_t> sizes = {0,  1,  2,   3,   4,   5,   15,  16,   17,   18,   31,
                                      32, 33, 100, 255, 256, 257, 1024, 2047, 2048, 2049};
    std::uniform_int_distribution<std::size_t> any_size(0, 2049);
    for (int i = 0; i < 150; ++i) sizes.push_back(any_size(rng));

    for (std::uint32_t width : {2u, 4u}) {
        // With 2-byte checkpoints the values must stay below 65536, since a checkpoint stores a
        // full value.
        const std::uint32_t limit = width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
        bool seen[7] = {};
        LcsBlock block;  // reused: every encode must fully rewrite it
        for (Shape shape : kShapes) {
            for (std::size_t k : sizes) {
                const Values v = random_values(shape, k, limit, rng);
                // Spare room of 0 to 40 slots covers full blocks as well as padded ones, with even
                // and odd capacities.
                const auto capacity = static_cast<std::uint32_t>(
                    k + std::uniform_int_distribution<std::size_t>(0, 40)(rng));
                encode_lcs(v.data(), static_cast<std::uint32_t>(k), capacity, width, block);
                const std::string what = "shape " + std::to_string(static_cast<int>(shape)) +
                                         " size " + std::to_string(k) + " width " +
                                         std::to_string(width);
                // Has to come before the next line, which uses the encoding as an index into an
                // array of 7.
                ASSERT_LE(block.encoding, 6) << what;
                seen[block.encoding] = true;
                ASSERT_EQ(block.encoding, smallest_admissible(v, width)) << what;
                ASSERT_EQ(block.delta_bytes(), expected_data_bytes(block.encoding, k, capacity)) << what;
                const bool deltas = block.encoding == 5 || block.encoding == 6;
                ASSERT_EQ(block.checkpoint_bytes(), deltas ? groups_of(k) * width : 0u) << what;
                if (block.encoding == 4) {
                    // The base is a signed field, so a minimum of 2^31 or more appears negative in
                    // it; casting back to unsigned recovers the value.
                    ASSERT_EQ(static_cast<std::uint32_t>(block.base), *std::min_element(v.begin(), v.end()));
                } else {
                    ASSERT_EQ(block.base, 0) << what;
                }
                expect_reads(block, v, width, what);
                // A copy owns buffers of exactly the encoded length, so any
                // read past the encoded bytes lands outside the allocation.
                const LcsBlock exact = block;
                expect_reads(exact, v, width, what + " (exact copy)");
                if (HasFailure()) return;
            }
        }
        // Guards against shapes that drift towards a few encodings: without this check the loop
        // could pass while leaving one of them untested.
        for (int e = 0; e < 7; ++e) {
            if (width == 2 && e == 3) continue;  // 2-byte checkpoints imply values below 65536
            EXPECT_TRUE(seen[e]) << "encoding " << e << " never chosen with width " << width;
        }
    }
}

// ---------------------------------------------------------------------------
// In-place edits.

Bytes packed_nibbles(const Values& v, std::uint32_t capacity) {
    // Starts from zeros because the nibbles are ORed in below and because the tests compare unused
    // slots too.
    Bytes out((capacity + 1) / 2, 0);
    // Value i goes into byte i / 2, shifted by 0 for even i and by 4 for odd i, so 1, 2, 3 become
    // 0x21, 0x03. Values must be at most 15, or they would spill into the neighbouring nibble.
    for (std::size_t i = 0; i < v.size(); ++i) out[i / 2] |= static_cast<std::uint8_t>(v[i] << (i % 2 * 4));
    return out;
}

Bytes packed_bytes(const Values& v, std::uint32_t capacity) {
    Bytes out(capacity, 0);
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    return out;
}

// Expected buffer after in-place edits, built from scratch out of the model. Meant for encodings 0
// and 1; any code other than 0 is packed as bytes.
Bytes packed(std::uint8_t encoding, const Values& v, std::uint32_t capacity) {
    return encoding == 0 ? packed_nibbles(v, capacity) : packed_bytes(v, capacity);
}

// Values that encode to `encoding` (0 or 1) at size k: encoding 1 needs one
// value of 16 or more unless the block has at most one value.
Values plain_values(std::uint8_t encoding, std::size_t k, std::mt19937_64& rng) {
    const std::uint32_t top = encoding == 0 ? 15 : 255;
    std::uniform_int_distribution<std::uint32_t> value(0, top);
    Values v(k);
    for (auto& x : v) x = value(rng);
    // The added term keeps the value within 16..255, large enough to rule out nibbles and still
    // one byte. Without it a short block might happen to draw small values and encode as 0.
    if (encoding == 1 && k >= 2) v[k / 3] = 16 + value(rng) % 240;
    return v;
}

TEST(LcsBlockInPlace, InsertAtEveryPosition) {
    std::mt19937_64 rng(77);
    for (std::uint8_t encoding : {std::uint8_t{0}, std::uint8_t{1}}) {
        const std::uint32_t top = encoding == 0 ? 15 : 255;
        std::vector<std::size_t> lengths;
        // Nibbles start at two values, since an empty or single-value block encodes as bytes; the
        // byte case starts from the empty block.
        for (std::size_t k = encoding == 0 ? 2 : 0; k <= 41; ++k) lengths.push_back(k);
        for (std::size_t k : {127u, 128u, 254u, 255u}) lengths.push_back(k);
        for (std::size_t k : lengths) {
            // The capacity exceeds k by at least one because an insert needs a free slot.
            for (std::uint32_t spare : {1u, 2u}) {  // odd and even capacities
                const auto capacity = static_cast<std::uint32_t>(k) + spare;
                const Values base_values = plain_values(encoding, k, rng);
                for (std::size_t j = 0; j <= k; ++j) {
                    LcsBlock block = encoded(base_values, capacity, 2);
                    ASSERT_EQ(block.encoding, encoding) << "k " << k;
                    // Remembered so that the check after the insert can show the buffer was edited
                    // where it lies and not reallocated.
                    const std::uint8_t* storage = block.data.data();
                    // Every third position takes the largest value, setting all bits of its slot,
                    // so an insert that leaks into a neighbour shows up in the comparison.
                    const std::uint32_t value =
                        j % 3 == 0 ? top : std::uniform_int_distribution<std::uint32_t>(0, top)(rng);
                    lcs_insert_in_place(block, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(j), value);
                    Values model = base_values;
                    model.insert(model.begin() + static_cast<std::ptrdiff_t>(j), value);
                    const std::string what = "encoding " + std::to_string(encoding) + " k " +
                                             std::to_string(k) + " capacity " + std::to_string(capacity) +
                                             " j " + std::to_string(j);
                    ASSERT_EQ(block.data.data(), storage) << what;
                    // Compares the entire buffer, so slots past the last value must still be zero
                    // after the shift.
                    ASSERT_EQ(block.data, packed(encoding, model, capacity)) << what;
                    expect_reads(block, model, 2, what);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

TEST(LcsBlockInPlace, InsertAcrossByteBoundaries) {
    struct Case {
        const char* name;
        Values values;
        std::uint32_t index;
        std::uint32_t value;
        Bytes data;
    };
    // Inserting 9 in front of 1, 2, 3 turns 0x21 0x03 into 0x19 0x32: each old value moves up one
    // nibble and changes between the low and high half of a byte.
    const Case cases[] = {
        // Odd length: every nibble crosses into the next byte position.
        {"front of odd block", {1, 2, 3}, 0, 9, {0x19, 0x32, 0x00, 0x00}},
        // Even length: the last value lands in the low nibble of a new byte.
        {"front of even block", {1, 2, 3, 4}, 0, 9, {0x19, 0x32, 0x04, 0x00}},
        {"odd index keeps the low nibble", {1, 2, 3, 4}, 1, 9, {0x91, 0x32, 0x04, 0x00}},
        {"append to odd block", {1, 2, 3}, 3, 9, {0x21, 0x93, 0x00, 0x00}},
        {"append to even block", {1, 2, 3, 4}, 4, 9, {0x21, 0x43, 0x09, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capacity 8 gives 4 bytes, which is why the expected buffers end in zero bytes.
        LcsBlock block = encoded(c.values, 8, 2);
        ASSERT_EQ(block.encoding, 0);
        lcs_insert_in_place(block, static_cast<std::uint32_t>(c.values.size()), c.index, c.value);
        EXPECT_EQ(block.data, c.data);
    }
}

TEST(LcsBlockInPlace, FillToCapacityByRandomInserts) {
    // Grow blocks from two values to a full leaf by in-place inserts at
    // random places, checking against the model after every step.
    std::mt19937_64 rng(2024);
    for (std::uint8_t encoding : {std::uint8_t{0}, std::uint8_t{1}}) {
        // An even and an odd capacity, where the odd one ends in a half-used byte, plus a much
        // larger block.
        for (std::uint32_t capacity : {136u, 137u, 2048u}) {
            Values model = plain_values(encoding, 2, rng);
            LcsBlock block = encoded(model, capacity, 4);
            ASSERT_EQ(block.encoding, encoding);
            const std::uint32_t top = encoding == 0 ? 15 : 255;
            while (model.size() < capacity) {
                const auto k = static_cast<std::uint32_t>(model.size());
                // The upper bound k is inclusive, so appending at the end is among the drawn
                // positions.
                const auto j = std::uniform_int_distribution<std::uint32_t>(0, k)(rng);
                const auto value = std::uniform_int_distribution<std::uint32_t>(0, top)(rng);
                lcs_insert_in_place(block, k, j, value);
                model.insert(model.begin() + j, value);
                ASSERT_EQ(block.data, packed(encoding, model, capacity))
                    << "encoding " << int{encoding} << " capacity " << capacity << " k " << k << " j " << j;
            }
            expect_reads(block, model, 4, "full leaf");
        }
    }
}

TEST(LcsBlockInPlace, SetAtEveryPosition) {
    std::mt19937_64 rng(31);
    for (std::uint8_t encoding : {std::uint8_t{0}, std::uint8_t{1}}) {
        const std::uint32_t top = encoding == 0 ? 15 : 255;
        for (std::size_t k : {2u, 3u, 16u, 17u, 255u, 256u}) {
            for (std::uint32_t spare : {0u, 1u}) {
                const auto capacity = static_cast<std::uint32_t>(k) + spare;
                Values model = plain_values(encoding, k, rng);
                LcsBlock block = encoded(model, capacity, 2);
                ASSERT_EQ(block.encoding, encoding);
                for (std::size_t j = 0; j < k; ++j) {
                    // Writing 0 after the largest value shows that the old bits are cleared and
                    // not merely ORed over. The last value varies with j, so neighbours differ and
                    // a write to the wrong slot is visible.
                    for (std::uint32_t value : {top, 0u, static_cast<std::uint32_t>(j % (top + 1))}) {
                        lcs_set_in_place(block, static_cast<std::uint32_t>(j), value);
                        model[j] = value;
                        // The expected bytes use the original encoding throughout: a set leaves a
                        // byte block as bytes even when its values would now fit nibbles.
                        ASSERT_EQ(block.data, packed(encoding, model, capacity))
                            << "encoding " << int{encoding} << " k " << k << " j " << j << " value " << value;
                    }
                }
                expect_reads(block, model, 2, "after sets");
            }
        }
    }
}

TEST(LcsBlockInPlace, SwapExchangesEveryField) {
    const Values rise = slow_rise();
    const Values band = {1000, 1200, 1100};
    LcsBlock a = encoded(rise, 64, 2);
    LcsBlock b = encoded(band, 8, 2);
    ASSERT_EQ(a.encoding, 5);
    ASSERT_EQ(b.encoding, 4);
    // The addresses are kept to show that swapping exchanges the buffers themselves and does not
    // copy their contents.
    const std::uint8_t* a_data = a.data.data();
    const std::uint16_t a_offset = a.delta_offset;
    // The other block has offset 0, so this one must be nonzero for an exchange of the field to be
    // visible; 64 values with 2-byte checkpoints put it at 8.
    ASSERT_GT(a_offset, 0u);
    const std::uint8_t* b_data = b.data.data();

    swap(a, b);  // found by argument-dependent lookup
    EXPECT_EQ(a.encoding, 4);
    EXPECT_EQ(a.base, 1000);
    EXPECT_EQ(a.data.data(), b_data);
    EXPECT_EQ(a.delta_offset, 0u);
    EXPECT_EQ(b.encoding, 5);
    EXPECT_EQ(b.base, 0);
    EXPECT_EQ(b.data.data(), a_data);
    EXPECT_EQ(b.delta_offset, a_offset);
    expect_reads(a, band, 2, "swapped a");
    expect_reads(b, rise, 2, "swapped b");

    // The member form is checked too, and a second swap must restore both blocks.
    a.swap(b);
    expect_reads(a, rise, 2, "swapped back a");
    expect_reads(b, band, 2, "swapped back b");
}

TEST(LcsBlockInPlace, DefaultBlockIsEmptyBytePlain) {
    const LcsBlock block;
    EXPECT_EQ(block.encoding, 1);
    EXPECT_EQ(block.base, 0);
    EXPECT_TRUE(block.data.empty());
    EXPECT_EQ(block.delta_offset, 0u);
}

}  // namespace

// 16- and 32-bit plain blocks grow by one value in place within reserved
// room, and single values change in place, as a vector model says.
TEST(LcsBlockInPlace, WidePlainBlocksInsertAndSetWithinTheirRoom) {
    std::mt19937_64 rng(91);
    // Counts the combinations that really encoded as 2 or 3, because the loop skips the others
    // silently.
    int exercised = 0;
    for (std::uint8_t encoding : {std::uint8_t{2}, std::uint8_t{3}}) {
        const std::uint32_t top = encoding == 2 ? 65535u : 0xFFFFFFFEu;
        std::uniform_int_distribution<std::uint32_t> value(0, top);
        for (std::size_t k : {1u, 2u, 17u, 100u}) {
            // Values spread widely enough that no narrower encoding is smaller.
            Values model(k);
            // Odd positions stay within 6 of the top while even ones are random, so neighbours
            // usually lie far apart and neither offsets nor deltas fit.
            for (std::size_t i = 0; i < k; ++i) model[i] = i % 2 == 0 ? value(rng) : top - value(rng) % 7;
            // Forces a value above 65535 and a tiny one, which fixes the 32-bit form. With k = 1
            // both writes hit index 0 and leave a lone 3, which encodes as a plain byte and is
            // skipped below.
            if (encoding == 3) model[0] = 0xFFFFFFF0u, model[k / 2] = 3;
            const auto capacity = static_cast<std::uint32_t>(k + 40);
            LcsBlock block = encoded(model, capacity, 4);
            if (block.encoding != encoding) continue;  // this draw encodes otherwise
            ++exercised;
            // These encodings hold exactly the bytes of their values, so an insert lengthens the
            // vector. Reserving the full capacity first lets it grow without moving, which the
            // address check requires.
            block.data.reserve(std::size_t{capacity} * (encoding == 2 ? 2 : 4));
            const std::uint8_t* storage = block.data.data();
            // Thirty inserts stay within the 40 spare slots added to the capacity.
            for (int round = 0; round < 30; ++round) {
                const auto j = static_cast<std::uint32_t>(rng() % (model.size() + 1));
                const std::uint32_t v = value(rng);
                lcs_insert_in_place(block, static_cast<std::uint32_t>(model.size()), j, v);
                model.insert(model.begin() + j, v);
                const auto s = static_cast<std::uint32_t>(rng() % model.size());
                model[s] = value(rng);
                lcs_set_in_place(block, s, model[s]);
                const std::string what = "encoding " + std::to_string(encoding) + " k " + std::to_string(k) +
                                         " round " + std::to_string(round);
                ASSERT_EQ(block.data.data(), storage) << what;
                ASSERT_EQ(block.encoding, encoding) << what;
                expect_reads(block, model, 4, what);
                if (HasFailure()) return;
            }
        }
    }
    // A single value encodes more narrowly in both halves of the loop, so sizes 2, 17 and 100 for
    // two encodings leave six combinations, and each of them has to take part.
    EXPECT_GE(exercised, 6);
}

// Delta blocks take values at their end in place while each delta fits the
// encoding and each checkpoint its width, within the room for their capacity.
TEST(LcsBlockInPlace, DeltaBlocksAppendWithinTheirRoom) {
    using tarn::rlbwt::lcs_delta_append_fits;
    using tarn::rlbwt::lcs_delta_room;
    std::mt19937_64 rng(17);
    int appended = 0;
    for (std::uint32_t width : {2u, 4u}) {
        for (int trial = 0; trial < 40; ++trial) {
            // A slow rise (nibble deltas) or a wider wander (byte deltas) from a high base.
            const std::uint32_t step = trial % 2 == 0 ? 3 : 60;
            Values model(1 + rng() % 40);
            model[0] = 1000 + static_cast<std::uint32_t>(rng() % 500);
            // The step lies in -1..1 when step is 3 and in -20..39 when it is 60, giving codes up
            // to 2 and up to 78. The unsigned subtraction may wrap, but the sum comes out right
            // modulo 2^32.
            for (std::size_t i = 1; i < model.size(); ++i) model[i] = model[i - 1] + static_cast<std::uint32_t>(rng() % step) - step / 3;
            const std::uint32_t capacity = 256;
            LcsBlock block = encoded(model, capacity, width);
            // Short or narrow blocks can encode as byte offsets instead; those do not take part.
            if (block.encoding != 5 && block.encoding != 6) continue;
            std::size_t data_room = 0, checkpoint_room = 0;
            // Returns through its last two arguments the bytes that a given number of values needs
            // for deltas and for checkpoints. Here the number is the capacity, so the result is
            // the room for a full block.
            lcs_delta_room(block.encoding, capacity, width, data_room, checkpoint_room);
            // Both parts share one buffer, so the reservation is their sum.
            block.data.reserve(data_room + checkpoint_room);
            const std::uint8_t* storage = block.data.data();
            while (model.size() < capacity) {
                const std::uint32_t v = model.back() + static_cast<std::uint32_t>(rng() % step) - step / 3;
                const auto count = static_cast<std::uint32_t>(model.size());
                // Must be asked before the insert, since a delta too large for the encoding or a
                // checkpoint too large for the width cannot be stored in place. Stopping still
                // leaves a valid block to read back below.
                if (!lcs_delta_append_fits(block, count, v, width)) break;
                // Index and count are equal, so this is an append. When count is a multiple of 16
                // the value becomes a checkpoint, and as checkpoints lie in front, the existing
                // deltas have to move up by `width` bytes.
                lcs_insert_in_place(block, count, count, v);
                model.push_back(v);
                ++appended;
                std::size_t data_bytes = 0, checkpoint_bytes = 0;
                // After the append both parts must have exactly the size for count + 1 values.
                // Going from 16 to 17 values adds one checkpoint and no delta; going from 17 to 18
                // adds one delta.
                lcs_delta_room(block.encoding, count + 1, width, data_bytes, checkpoint_bytes);
                ASSERT_EQ(block.delta_bytes(), data_bytes);
                ASSERT_EQ(block.checkpoint_bytes(), checkpoint_bytes);
                ASSERT_EQ(block.data.data(), storage);
            }
            expect_reads(block, model, width, "width " + std::to_string(width) + " trial " + std::to_string(trial));
            if (HasFailure()) return;
        }
    }
    // Makes sure the loops did real work, because skipped trials and early stops would otherwise
    // let the test pass with hardly an append.
    EXPECT_GT(appended, 1000);
}
