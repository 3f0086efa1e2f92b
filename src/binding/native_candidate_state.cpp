/*
 * Advances a batch of candidate rows held in arrays adopted from a Python state, writing up to K*R
 * candidates per answered token into parallel output arrays. An operation checks its arguments,
 * then hands the batch frame a check that may refuse before any row changes, a job for one row,
 * and a finish that records the outcome. Uniform steps, prefills and resets rely on one shared
 * position, while the masked operations need a ragged state with a length per row. After a failed
 * step or reset the positions array tells what each row still holds; a failed prefill empties the
 * rows again instead.
 */
#include "binding/native_candidate_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "automaton/extend_room.hpp"
#include "binding/array_checks.hpp"
#include "binding/instance_guard.hpp"
#include "binding/owner_ref.hpp"

namespace tarn {

namespace {

constexpr AutomatonStateKind kKind{kCandidateStateLayout, "incompatible CandidateState layout",
                                   "incompatible CandidateState counters"};

constexpr const char* kCapacityError = "candidate state capacity exceeded";
constexpr const char* kRaggedStep = "uniform step is unavailable on a ragged candidate state";
constexpr const char* kRaggedPrefill = "prefill is unavailable on a ragged candidate state";

// The arrays a row reset writes: the counters, the hash slots and the
// per-state fields it clears.
constexpr auto candidate_array = [](const char* name) { return layout_index(kCandidateStateLayout, name); };
// Passed to require_writable by reset_rows. The history and the occurrence lists are absent, so a
// reset does not ask for them to be writable. An array that reset_row starts to write must be
// added here.
constexpr int kResetWrites[] = {kHead, kSuffixLink, kLength, kLctLeft, kLctRight, kLctParent, kHashState,
                                candidate_array("occurrence_size"), candidate_array("frequency"),
                                candidate_array("lazy_size"), candidate_array("lazy_delta"), candidate_array("last"),
                                candidate_array("size"), candidate_array("edge_count")};

// Evaluated as an argument of the base constructor, so a state with an unsupported ABI is refused
// before the base is built and before adopt reads its arrays.
py::object owner_ref_after_abi(py::handle state) {
    py::object ref = make_owner_ref(state);
    // Any integer object (a NumPy integer too) that equals 1; strings,
    // floats and other objects are refused.
    bool abi_ok = false;
    // True is accepted as well, because bool is an int subclass and True equals 1. The float 1.0
    // has no __index__ and fails the first test.
    if (py::object v = optional_attr(state, "native_candidate_abi_version"))
        abi_ok = PyIndex_Check(v.ptr()) &&
                 py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr())).equal(py::int_(1));
    if (!abi_ok) throw std::invalid_argument("unsupported native candidate state ABI");
    return ref;
}

// The elements start uninitialised. Every slot a job might not write must therefore be filled
// first, which is why clear_outputs runs before the rows.
py::array int64_array(std::vector<py::ssize_t> shape) { return py::array_t<std::int64_t>(std::move(shape)); }

}  // namespace

NativeCandidateState::NativeCandidateState(py::object state)
    : AdoptedBackend(state, owner_ref_after_abi(state), kKind) {
    adopt(state);
}

// Reads the extents and scalars, refuses bad ones, and only then lets the automaton adopt the
// arrays. The lambda supplies the mode and the positions array as part of that adoption.
void NativeCandidateState::adopt(py::object& state) {
    AdoptedAutomaton& a = state_;
    const automaton::RowExtents e = a.extents(state);
    suffix_k_ = state.attr("suffix_k").cast<std::int64_t>();
    occurrences_r_ = state.attr("occurrences_r").cast<std::int64_t>();
    const auto position = state.attr("position").cast<std::int64_t>();
    // The list sizes (0..R) are 32-bit, as are the automaton's indices, and
    // K*R is an output extent.
    const bool scalars_ok = e.valid(position) && suffix_k_ > 0 && occurrences_r_ > 0 &&
                            (e.hash_slots & (e.hash_slots - 1)) == 0 &&
                            occurrences_r_ <= std::numeric_limits<std::int32_t>::max() &&
                            suffix_k_ <= std::numeric_limits<std::int64_t>::max() / occurrences_r_;
    // A slot count n passes n & (n - 1) == 0 when it is a power of two: 8 & 7 is 0, but 12 & 11 is
    // 8. The K*R bound is tested by division, so the test itself cannot overflow, and R > 0 comes
    // earlier in the chain so that the division never sees zero.
    if (!scalars_ok) throw std::invalid_argument(kKind.layout_error);

    a.adopt(e, occurrences_r_, position, [&]() -> AdoptedAutomaton::Positions {
        AdoptedAutomaton::Positions taken;
        if (py::object mode = optional_attr(state, "ragged_mode")) {
            const int truth = PyObject_IsTrue(mode.ptr());
            // A negative result means that the object's own truth test raised, and that Python
            // error is passed on unchanged.
            if (truth < 0) throw py::error_already_set();
            taken.ragged = truth != 0;
        }
        if (optional_attr(state, "positions")) {
            py::array adopted = adopt_array(state, "positions", Elem::int64);
            if (adopted.ndim() != 1 || adopted.shape(0) != e.rows)
                throw std::invalid_argument("positions must be contiguous int64 [batch_size]");
            const auto* p = base<std::int64_t>(adopted);
            // max_length itself is allowed, since it describes a full row. The loop does not ask
            // whether a uniform state's rows agree; validate_positions does that before a uniform
            // step or prefill.
            for (std::int64_t i = 0; i < e.rows; ++i)
                if (p[i] < 0 || p[i] > e.max_length)
                    throw std::invalid_argument("candidate positions are outside capacity");
            taken.adopted = adopted;
        } else if (taken.ragged) {
            // A uniform state may come without a positions array because its position covers every
            // row. A ragged one has no other record of its row lengths.
            throw std::invalid_argument("ragged candidate state requires positions");
        }
        return taken;
    });
    // One entry per row, reused by step_rows to note what each row holds. Rows running at the same
    // time write different entries.
    held_.resize(static_cast<std::size_t>(e.rows));
    adopted();
}

// Builds a view of row i from pointers into the adopted arrays, so changes made through it land in
// the Python state directly. Per-state fields are offset by i * states and the per-state lists by
// a further factor R: with 10 states and R = 4, row 2 starts at 20 in occurrence_size and at 80 in
// occurrences. The payload shares the splay tree's child pointers.
candidate::CandidateRow NativeCandidateState::row(std::int64_t i) {
    AdoptedAutomaton& a = state_;
    candidate::CandidateRow r;
    r.automaton = a.automaton_row(i);
    r.tree.t = a.splay_row(i);
    candidate::OccurrencePayload& p = r.tree.payload;
    p.left = r.tree.t.left;
    p.right = r.tree.t.right;
    p.occurrences = a.arrays().data<std::int64_t>(occurrences) + i * a.states() * occurrences_r_;
    p.occurrence_size = a.arrays().data<std::int32_t>(occurrence_size) + i * a.states();
    p.frequency = a.arrays().data<std::int64_t>(frequency) + i * a.states();
    p.lazy_prefix = a.arrays().data<std::int64_t>(lazy_prefix) + i * a.states() * occurrences_r_;
    p.lazy_size = a.arrays().data<std::int32_t>(lazy_size) + i * a.states();
    p.lazy_delta = a.arrays().data<std::int64_t>(lazy_delta) + i * a.states();
    p.capacity = occurrences_r_;
    r.history = a.arrays().data<std::int64_t>(kHistory) + i * a.max_length();
    r.suffix_k = suffix_k_;
    r.last = a.last(i);
    r.size = a.size(i);
    r.edge_count = a.edge_count(i);
    return r;
}

// Ragged rows need only be in range, while uniform rows must also equal the shared position. This
// is what notices an earlier failed step: if position stayed 5 while some rows reached 6, the next
// uniform step or prefill is refused here. Resets do not call it, so they can still bring such a
// state back.
void NativeCandidateState::validate_positions() const {
    if (!kOperationChecks) return;
    const AdoptedAutomaton& a = state_;
    const std::int64_t* p = a.positions_data();
    for (std::int64_t i = 0; i < a.rows(); ++i) {
        if (p[i] < 0 || p[i] > a.max_length()) throw std::invalid_argument("candidate positions are outside capacity");
        if (!a.ragged() && p[i] != a.position()) throw std::invalid_argument("uniform candidate positions are inconsistent");
    }
}

// Appends one token and keeps `held` true to the row whatever happens. From start 7 it becomes 8
// on success and 0 if the failed append emptied the row; otherwise it keeps the value the caller
// stored, which must therefore be the row's length before the call.
std::int32_t NativeCandidateState::advance_held(candidate::CandidateRow& r, std::int64_t token, std::int64_t start,
                                                candidate::CandidateSlots slots, std::int64_t& held) {
    try {
        const std::int32_t count = candidate::advance_row(r, token, start, true, slots, true);
        held = start + 1;
        return count;
    } catch (...) {
        if (*r.size == 1) held = 0;  // the row was emptied
        throw;
    }
}

// Used by the finish steps after a row has failed. A read-only positions array is left alone, so
// that no second error is raised on top of the row's own.
void NativeCandidateState::keep_held(const std::vector<std::int64_t>& held) const {
    if (state_.positions().writeable()) std::copy(held.begin(), held.end(), base<std::int64_t>(state_.positions()));
}

// Giving the list on both sides compares the caller's arrays with one another; the second call
// compares them with the state. Rows read tokens while writing answers and state, so an overlap
// could change a token before it is read.
void NativeCandidateState::check_arguments_apart(std::initializer_list<const py::array*> given) const {
    check_disjoint(given, given, "tokens and output buffers must not overlap");
    check_outside_storage(given, state_.arrays(), "tokens and output buffers must not overlap candidate state storage");
}

// Without `answers` the arrays are [batch, K*R] and the count is [batch]; with it, an answer axis
// follows the batch. For 2 rows, K = 3, R = 4 and 5 answers, that gives [2, 5, 12] and a count of
// [2, 5].
NativeCandidateState::Results NativeCandidateState::allocate(std::optional<std::int64_t> answers) const {
    const py::ssize_t n = state_.rows(), width = suffix_k_ * occurrences_r_;
    auto shape = [&](bool per_answer) {
        std::vector<py::ssize_t> s{n};
        if (answers) s.push_back(*answers);
        if (per_answer) s.push_back(width);
        return s;
    };
    return {int64_array(shape(true)), int64_array(shape(true)), int64_array(shape(true)), int64_array(shape(true)),
            py::array_t<std::int32_t>(shape(false))};
}

// The result borrows raw data pointers, so the arrays must stay alive until the frame has
// finished; callers hold them as locals or parameters. `answers` here is the number per row.
NativeCandidateState::Outputs NativeCandidateState::outputs(const py::array& source, const py::array& length,
                                                            const py::array& state, const py::array& frequency,
                                                            const py::array& count, std::int64_t answers) const {
    return {base<std::int64_t>(source), base<std::int64_t>(length), base<std::int64_t>(state),
            base<std::int64_t>(frequency), base<std::int32_t>(count), answers};
}

// Pre-fills `answers` answers: no candidate in any slot.
void NativeCandidateState::clear_outputs(const Outputs& out, std::int64_t answers) const {
    // Here `answers` is the total for the batch, not per row: a prefill of 2 rows by 3 tokens
    // passes 6, which at width 12 clears 72 slots. The counts are not touched, so callers whose
    // jobs may skip or fail to reach an entry zero them separately.
    const std::int64_t slots = answers * suffix_k_ * occurrences_r_;
    std::fill(out.source, out.source + slots, -1);
    std::fill(out.state, out.state + slots, -1);
    std::fill(out.length, out.length + slots, 0);
    std::fill(out.frequency, out.frequency + slots, 0);
}

py::tuple NativeCandidateState::step(const py::array& tokens) {
    const AdoptedAutomaton& a = state_;
    a.arrays().prefetch();  // for the checks under the state lock
    if (a.ragged()) throw std::runtime_error(kRaggedStep);
    const py::array tok = require_shape(tokens, "tokens", {a.rows()});
    const Results r = allocate(std::nullopt);
    // The results are new arrays that nothing else holds yet: they overlap
    // nothing and nobody can make them read-only, so only the tokens are
    // checked against the state.
    check_arguments_apart({&tok});
    step_rows(tok, outputs(r.source, r.length, r.state, r.frequency, r.count, 1), {});
    return r.tuple();
}

// The caller's buffers are cleared only after all checks have passed, so a refused step leaves
// them as they were. If a row fails later, they may hold a mixture of finished answers and cleared
// slots.
void NativeCandidateState::step_into(const py::array& tokens, const py::array& source, const py::array& length,
                                     const py::array& state, const py::array& frequency, const py::array& count) {
    const AdoptedAutomaton& a = state_;
    a.arrays().prefetch();  // for the checks under the state lock
    if (a.ragged()) throw std::runtime_error(kRaggedStep);
    const py::ssize_t n = a.rows(), width = suffix_k_ * occurrences_r_;
    const py::array tok = require_shape(tokens, "tokens", {n});
    const py::array src = require_output(source, "source", {n, width});
    const py::array len = require_output(length, "length", {n, width});
    const py::array st = require_output(state, "state", {n, width});
    const py::array fr = require_output(frequency, "frequency", {n, width});
    const py::array cnt = require_count_output(count, {n});
    check_arguments_apart({&tok, &src, &len, &st, &fr, &cnt});
    step_rows(tok, outputs(src, len, st, fr, cnt, 1), {&src, &len, &st, &fr, &cnt});
}

// A uniform step into `out`, whose arrays `given` came from the caller (the
// write guard reads them for every row).
void NativeCandidateState::step_rows(const py::array& tok, const Outputs& out,
                                     std::initializer_list<const py::array*> given) {
    AdoptedAutomaton& a = state_;
    const py::ssize_t n = a.rows(), width = suffix_k_ * occurrences_r_;
    validate_positions();
    const auto* in = static_cast<const std::int64_t*>(tok.data());
    std::int64_t pos = 0;  // read under state_lock

    // With max_length 8, positions 0 to 7 can take a token and 8 is refused. Room is tested
    // against the row's actual token, since what an append needs can depend on it. held_ starts at
    // pos so that rows which never run after a failure still report their old length.
    auto check = [&] {
        pos = a.position();
        if (pos >= a.max_length()) throw std::runtime_error(kCapacityError);
        // Every row must have room for its token before any row changes.
        a.check_rows([](std::int64_t) { return true; }, [&](std::int64_t) { return pos; },
                     [&](std::int64_t i, automaton::RowCounters c, std::int64_t held) {
                         a.check_room(i, c, held, in[i]);
                     });
        a.arrays().require_writable_as_checked();
        require_writable(given);
        clear_outputs(out, n);
        std::fill(held_.begin(), held_.end(), pos);
    };
    auto job = [&](std::int64_t i) {
        // Writability is tested again in each row because Python may switch an array to read-only
        // after check has passed.
        a.arrays().require_writable();
        require_writable(given);
        candidate::CandidateRow r = row(i);
        out.count[i] = advance_held(r, in[i], pos, out.slots(i, 0, width), held_[i]);
    };
    auto finish = [&](const std::exception_ptr& error) {
        a.note_rows(!error, [](std::int64_t) { return true; }, [&](std::int64_t) { return pos + 1; });
        if (error) {
            // `position` stays; the positions array says what each row now
            // holds, so a uniform operation refuses the state until it is reset.
            keep_held(held_);
            return;
        }
        // The shared position, the positions array and the written-back position advance together;
        // validate_positions would refuse the next step if the first two disagreed.
        ++a.position();
        a.fill_positions(a.position());
        a.write_back_position();
    };
    frame_.run(pool_threshold::kAutomatonStep, check, job, finish);
}

void NativeCandidateState::reset() {
    if (state_.ragged()) throw std::runtime_error("uniform reset is unavailable on a ragged candidate state");
    reset_rows(nullptr);
}

void NativeCandidateState::reset_masked(const py::array& reset_mask) {
    if (!state_.ragged()) throw std::runtime_error("reset_masked requires a ragged candidate state");
    // The pointer passed on points into `masks`, which must stay in scope until reset_rows
    // returns.
    auto masks = checked_masks({reset_mask}, "reset", state_.rows());
    reset_rows(masks[0].data());
}

// Empties the selected rows (every row when `selected` is null) on the calling
// thread.  A full reset also brings `position` back to 0.
void NativeCandidateState::reset_rows(const std::uint8_t* selected) {
    AdoptedAutomaton& a = state_;
    auto chosen = [selected](std::int64_t i) { return selected == nullptr || selected[i] != 0; };
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(a.rows()));
    // kAnyPosition stands in for an expected length, so rows left at different lengths by a failed
    // step can still be reset. new_positions begins as a copy of the current lengths, so rows that
    // are not selected get their own value back: lengths 5, 3, 7 with only the middle row chosen
    // become 5, 0, 7.
    auto check = [&] {
        // A reset clears the states its counters say are in use.
        a.check_rows(chosen, [](std::int64_t) { return AdoptedAutomaton::kAnyPosition; });
        a.arrays().require_writable(kResetWrites);
        const std::int64_t* positions = a.positions_data();
        std::copy(positions, positions + a.rows(), new_positions.begin());
    };
    auto job = [&](std::int64_t i) {
        if (!chosen(i)) return;
        a.arrays().require_writable(kResetWrites);
        candidate::CandidateRow r = row(i);
        candidate::reset_row(r);
        new_positions[i] = 0;
    };
    auto finish = [&](const std::exception_ptr& error) {
        a.note_rows(!error, chosen, [](std::int64_t) { return 0; });
        // After a failed row the positions still say 0 for the rows emptied before it.
        if (error) {
            keep_held(new_positions);
            return;
        }
        std::copy(new_positions.begin(), new_positions.end(), writable_ptr<std::int64_t>(a.positions()));
        // Only a full reset touches the shared position. After a masked one the rows keep separate
        // lengths, and the positions array alone describes them.
        if (selected == nullptr) {
            a.position() = 0;
            a.write_back_position();
        }
    };
    frame_.run(pool_threshold::kNever, check, job, finish);
}

py::tuple NativeCandidateState::step_masked(const py::array& tokens, const py::array& active,
                                            const py::array& reset_mask) {
    AdoptedAutomaton& a = state_;
    a.arrays().prefetch();  // for the checks under the state lock
    if (!a.ragged()) throw std::runtime_error("step_masked requires a ragged candidate state");
    check_tokens(tokens, a.rows(), token_rule::kCandidateMaskedStep);
    auto masks = checked_masks({active, reset_mask}, "active and reset", a.rows());
    const std::vector<std::uint8_t>& act = masks[0];
    const std::vector<std::uint8_t>& rst = masks[1];
    // Like the masks, the tokens are copied before the row work, so they may
    // lie anywhere, even in the state's own storage.
    const auto* in = static_cast<const std::int64_t*>(tokens.data());
    const std::vector<std::int64_t> toks(in, in + a.rows());
    const py::ssize_t width = suffix_k_ * occurrences_r_;
    const Results res = allocate(std::nullopt);
    const Outputs out = outputs(res.source, res.length, res.state, res.frequency, res.count, 1);
    // Inactive rows return from the job without writing anything, so their empty answers and zero
    // counts come from this clearing.
    clear_outputs(out, a.rows());
    std::fill(out.count, out.count + a.rows(), 0);
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(a.rows()));

    // The job takes each start from new_positions, and a successful finish copies the whole vector
    // back, inactive rows included. Both depend on this check having filled it first.
    auto check = [&] {
        a.check_masked_step(act, rst, toks.data(), "candidate position must be non-negative", kCapacityError, new_positions);
    };
    auto job = [&](std::int64_t i) {
        // This return comes before the reset flag is read, so the job never empties an inactive
        // row.
        if (!act[i]) return;
        a.arrays().require_writable();
        candidate::CandidateRow r = row(i);
        std::int64_t start = new_positions[i];
        // A row flagged for reset is emptied and then takes its token as the first one: length 9
        // becomes 0, then 1. The 0 is stored before the append so that, if the append throws, the
        // old 9 is not reported for an emptied row.
        if (rst[i]) {
            candidate::reset_row(r);
            start = 0;
            new_positions[i] = 0;
        }
        out.count[i] = advance_held(r, toks[i], start, out.slots(i, 0, width), new_positions[i]);
    };
    auto finish = [&](const std::exception_ptr& error) {
        a.note_rows(!error, [&](std::int64_t i) { return act[i] != 0; },
                    [&](std::int64_t i) { return new_positions[i]; });
        if (error) {
            keep_held(new_positions);
            return;
        }
        std::copy(new_positions.begin(), new_positions.end(), writable_ptr<std::int64_t>(a.positions()));
    };
    frame_.run(pool_threshold::kNever, check, job, finish);
    return res.tuple();
}

// The tokens are checked before shape(1) is read to size the answers. prefill_into then checks
// them again, this time against the state's row count.
py::tuple NativeCandidateState::prefill(const py::array& tokens) {
    check_tokens(tokens, -1, token_rule::kCandidatePrefill);
    const Results r = allocate(tokens.shape(1));
    prefill_into(tokens, r.source, r.length, r.state, r.frequency, r.count);
    return r.tuple();
}

// Under state_lock, before any row or output changes: the state is empty,
// has room for the block, every row is empty, and every row's automaton has
// room for the whole block.
void NativeCandidateState::check_prefill(const std::int64_t* tokens, std::int64_t N) {
    AdoptedAutomaton& a = state_;
    if (a.position() != 0) throw std::runtime_error("prefill requires an empty candidate state");
    // The position is known to be 0 here, so a block of exactly max_length tokens still fits. The
    // room test below covers each row's whole block, so a lack of room is found before the first
    // append instead of halfway through. An empty block returns early because no row will be
    // written.
    if (a.max_length() < N) throw std::runtime_error(kCapacityError);
    a.check_rows([](std::int64_t) { return true; }, [](std::int64_t) { return 0; });
    if (N == 0) return;
    for (std::int64_t i = 0; i < a.rows() && kOperationChecks; ++i)
        automaton::check_block_room(a.automaton_row(i), tokens + i * N, N, automaton::kStateCapacityExceeded);
    a.arrays().require_writable_as_checked();
}

// After the rows: the new position, or, when a row failed (its append emptied
// it), every row back to the empty form it had when the prefill began, unless
// Python has made the arrays read-only since.
void NativeCandidateState::finish_prefill(const std::exception_ptr& error, std::int64_t N) {
    AdoptedAutomaton& a = state_;
    // An empty block leaves the rows as they were.
    a.note_rows(!error, [&](std::int64_t) { return N > 0; }, [&](std::int64_t) { return N; });
    // Unlike a failed step, this does not record partial lengths. Every row began empty and the
    // position is still 0, so emptying all of them makes the rows agree with it again. All arrays
    // are tested for writability before the first row is touched, so a read-only one prevents the
    // clean-up from starting.
    if (error) {
        for (std::size_t k = 0; k < kCandidateStateLayout.size(); ++k)
            if (!a.arrays()[static_cast<int>(k)].writeable()) return;
        for (std::int64_t i = 0; i < a.rows(); ++i) {
            candidate::CandidateRow r = row(i);
            candidate::reset_row(r);
        }
        return;
    }
    a.position() = N;
    a.fill_positions(a.position());
    a.write_back_position();
}

void NativeCandidateState::prefill_into(const py::array& tokens, const py::array& source, const py::array& length,
                                        const py::array& state, const py::array& frequency,
                                        const py::array& count) {
    AdoptedAutomaton& a = state_;
    if (a.ragged()) throw std::runtime_error(kRaggedPrefill);
    check_tokens(tokens, a.rows(), token_rule::kCandidateBlock);
    const py::ssize_t n = a.rows(), N = tokens.shape(1), width = suffix_k_ * occurrences_r_;
    const py::array tok = require_shape(tokens, "tokens", {n, N});
    const py::array src = require_output(source, "source", {n, N, width});
    const py::array len = require_output(length, "length", {n, N, width});
    const py::array st = require_output(state, "state", {n, N, width});
    const py::array fr = require_output(frequency, "frequency", {n, N, width});
    const py::array cnt = require_count_output(count, {n, N});
    check_arguments_apart({&tok, &src, &len, &st, &fr, &cnt});
    validate_positions();
    const auto* in = static_cast<const std::int64_t*>(tok.data());
    const Outputs out = outputs(src, len, st, fr, cnt, N);

    auto check = [&] {
        check_prefill(in, N);
        require_writable({&src, &len, &st, &fr, &cnt});
        clear_outputs(out, n * N);
        std::fill(out.count, out.count + n * N, 0);
    };
    // Rows are independent, but within a row the tokens must go in order, because each append
    // extends what the previous ones built. Answer j of row i is at i * N + j, so with N = 5, row
    // 2 and token 3 use count 13. Plain advance_row is enough here, since finish_prefill empties
    // every row after a failure.
    auto job = [&](std::int64_t i) {
        if (N == 0) return;
        a.arrays().require_writable();
        require_writable({&src, &len, &st, &fr, &cnt});
        candidate::CandidateRow r = row(i);
        for (std::int64_t j = 0; j < N; ++j)
            out.count[i * N + j] = candidate::advance_row(r, in[i * N + j], j, true, out.slots(i, j, width));
    };
    frame_.run(pool_threshold::kAutomatonPrefill, check, job,
               [&](const std::exception_ptr& error) { finish_prefill(error, N); });
}

// Feeds the whole block into every row but gathers candidates only at the queried positions,
// giving [batch, Q] answers instead of [batch, N]. Answers keep the column order of the caller's
// queries.
py::tuple NativeCandidateState::prefill_selected(const py::array& tokens, const py::array& query_positions) {
    AdoptedAutomaton& a = state_;
    if (a.ragged()) throw std::runtime_error(kRaggedPrefill);
    check_tokens(tokens, a.rows(), token_rule::kCandidateBlock);
    if (!dtype_matches(query_positions, Elem::int64) || query_positions.ndim() != 2 ||
        query_positions.shape(0) != a.rows())
        throw std::invalid_argument("query_positions must be contiguous int64 [batch_size, query_count]");
    const py::ssize_t n = a.rows(), N = tokens.shape(1), Q = query_positions.shape(1), width = suffix_k_ * occurrences_r_;
    if (Q < 1) throw std::invalid_argument("query_positions must contain at least one query");
    const py::array tok = require_shape(tokens, "tokens", {n, N});
    const py::array qp = require_shape(query_positions, "query_positions", {n, Q});

    // Per row, the (position, column) pairs in position order.
    std::vector<std::pair<std::int64_t, std::int64_t>> order(static_cast<std::size_t>(n * Q));
    const auto* q = static_cast<const std::int64_t*>(qp.data());
    for (std::int64_t i = 0; i < n; ++i) {
        auto* pairs = order.data() + i * Q;
        for (std::int64_t c = 0; c < Q; ++c) {
            const std::int64_t v = q[i * Q + c];
            // An empty block has no valid position, so with N = 0 any query value is refused here.
            if (v < 0 || v >= N) throw std::invalid_argument("query_positions values must be in [0, N)");
            pairs[c] = {v, c};
        }
        // Sorting puts equal positions side by side, so comparing neighbours finds every
        // duplicate. They must be refused because the job moves past one pair per token: the
        // second of two equal pairs would never match and would hold up all the later ones.
        std::sort(pairs, pairs + Q);
        for (std::int64_t c = 1; c < Q; ++c)
            if (pairs[c].first == pairs[c - 1].first)
                throw std::invalid_argument("query_positions must be unique within each batch row");
    }

    const Results res = allocate(Q);
    // The rows read the block while they write their state, so the block must
    // not lie in the state's storage (the answers are fresh arrays).
    check_arguments_apart({&tok});
    validate_positions();
    const auto* in = static_cast<const std::int64_t*>(tok.data());
    const Outputs out = outputs(res.source, res.length, res.state, res.frequency, res.count, Q);

    auto check = [&] {
        check_prefill(in, N);
        clear_outputs(out, n * Q);
        std::fill(out.count, out.count + n * Q, 0);
    };
    auto job = [&](std::int64_t i) {
        a.arrays().require_writable();
        candidate::CandidateRow r = row(i);
        const auto* pairs = order.data() + i * Q;
        // k is the next unanswered pair and moves only on a match, so one pass serves all queries.
        // Queries 7, 2, 4 are sorted to (2, 1), (4, 2), (7, 0), so the answer at token 2 goes to
        // column 1 and the one at token 7 to column 0. The other tokens still extend the row, with
        // no slots to fill.
        std::int64_t k = 0;
        for (std::int64_t j = 0; j < N; ++j) {
            if (k < Q && pairs[k].first == j) {
                const std::int64_t c = pairs[k].second;
                out.count[i * Q + c] = candidate::advance_row(r, in[i * N + j], j, true, out.slots(i, c, width));
                ++k;
            } else {
                candidate::advance_row(r, in[i * N + j], j, false, {});
            }
        }
    };
    frame_.run(pool_threshold::kAutomatonPrefill, check, job,
               [&](const std::exception_ptr& error) { finish_prefill(error, N); });
    return res.tuple();
}

namespace {
// A named array with static storage is needed because `guarded` takes the class name as a template
// argument, and a string literal cannot be one.
constexpr char kClassName[] = "NativeCandidateState";
}  // namespace

void NativeCandidateState::bind(py::module_& m) {
    using C = NativeCandidateState;
    py::class_<C> cls(m, "NativeCandidateState", stub_doc(kClassName, ""));
    cls
        .def(py::init<py::object>(), stub_doc(kClassName, "__init__"))
        .def("step", guarded<kClassName>(&C::step), stub_doc(kClassName, "step"))
        .def("step_into", guarded<kClassName>(&C::step_into), stub_doc(kClassName, "step_into"))
        .def("reset", guarded<kClassName>(&C::reset), stub_doc(kClassName, "reset"))
        .def("step_masked", guarded<kClassName>(&C::step_masked), stub_doc(kClassName, "step_masked"))
        .def("reset_masked", guarded<kClassName>(&C::reset_masked), stub_doc(kClassName, "reset_masked"))
        .def("prefill", guarded<kClassName>(&C::prefill), stub_doc(kClassName, "prefill"))
        .def("prefill_into", guarded<kClassName>(&C::prefill_into), stub_doc(kClassName, "prefill_into"))
        .def("prefill_selected", guarded<kClassName>(&C::prefill_selected), stub_doc(kClassName, "prefill_selected"));
    bind_properties<kClassName>(cls);
    // This has to follow the py::init binding, because it looks up __init__ in the class's
    // dictionary and throws std::logic_error if no bound function is there.
    refuse_second_init(cls);
}

}  // namespace tarn
