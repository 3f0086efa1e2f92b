/*
 * Runs the exact backend's operations directly on the arrays of a Python state object. The
 * constructor adopts those arrays, and row() gathers one batch row's pointers into the view that
 * the row algorithms work on. Each operation validates its arguments, allocates the result, then
 * hands three lambdas to frame_.run: check refuses the call while the rows are still unchanged,
 * job advances a single row, and finish records counters and positions. A state is either uniform,
 * with one shared position for step and prefill, or ragged, with a position per row for
 * step_masked, and each operation refuses the other kind.
 */
#include "binding/native_state.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "automaton/extend_room.hpp"
#include "binding/array_checks.hpp"
#include "binding/instance_guard.hpp"
#include "binding/owner_ref.hpp"

namespace tarn {

namespace {

// Given to the base constructor; adopt also raises its layout error when the state's position does
// not fit the array extents.
constexpr AutomatonStateKind kKind{kInferenceStateLayout, "incompatible _StatefulInferenceState layout",
                                   "incompatible _StatefulInferenceState counters"};

constexpr const char* kNegativePosition = "inference state position is negative";
constexpr const char* kInsideStorage = "tokens must not overlap inference state storage";
constexpr const char* kMasksInsideStorage = "tokens and masks must not overlap inference state storage";

// Called while the base class's arguments are evaluated, so a state with an unsupported ABI
// version is refused before AdoptedBackend is constructed and before adopt looks at the extents.
py::object owner_ref_after_abi(py::handle state) {
    py::object ref = make_owner_ref(state);
    if (state.attr("native_abi_version").cast<std::int64_t>() != 1)
        throw std::invalid_argument("unsupported native state ABI");
    return ref;
}

}  // namespace

NativeState::NativeState(py::object state)
    : AdoptedBackend(state, owner_ref_after_abi(state), kKind) {
    adopt(state);
}

// The extents are validated together with the position before they are adopted, because row()
// later computes its offsets from them without checking again.
void NativeState::adopt(py::object& state) {
    AdoptedAutomaton& a = state_;
    const automaton::RowExtents e = a.extents(state);
    const auto position = state.attr("position").cast<std::int64_t>();
    if (!e.valid(position)) throw std::invalid_argument(kKind.layout_error);

    // A state with its own positions array is ragged.
    a.adopt(e, 0, position, [&]() -> AdoptedAutomaton::Positions {
        py::object value = optional_attr(state, "positions");
        if (!value) return {};
        if (!dtype_matches(value, Elem::int64)) throw type_error("positions has an unexpected dtype");
        py::array view = c_contiguous_view(value, Elem::int64);
        // step_masked writes one new position per row back into this array, hence the demand for a
        // writable vector with exactly as many entries as rows.
        if (!view.writeable() || view.ndim() != 1 || view.shape(0) != e.rows)
            throw std::invalid_argument("positions must be writable contiguous int64 [batch_size]");
        require_aligned(view, "positions");
        return {true, view};
    });
    adopted();
}

// Builds a view, not a copy: the array pointers lead into the adopted storage, so work on the row
// changes the Python state's arrays directly. Per-state arrays advance by states() per row and the
// history by max_length(); with 8 states, row 2 starts at element 16. The caller must keep i
// within the batch.
exact::ExactRow NativeState::row(std::int64_t i) {
    AdoptedAutomaton& a = state_;
    exact::ExactRow r;
    r.automaton = a.automaton_row(i);
    r.tree.t = a.splay_row(i);
    // The payload shares the tree's child arrays, so both follow the same links.
    r.tree.payload.left = r.tree.t.left;
    r.tree.payload.right = r.tree.t.right;
    r.tree.payload.value = a.arrays().data<std::int64_t>(lct_value) + i * a.states();
    r.tree.payload.lazy = a.arrays().data<std::int64_t>(lct_lazy) + i * a.states();
    r.tree.payload.lazy_valid = a.arrays().data<std::uint8_t>(lct_lazy_valid) + i * a.states();
    r.history = a.arrays().data<std::int64_t>(kHistory) + i * a.max_length();
    r.max_length = a.max_length();
    r.last = a.last(i);
    r.size = a.size(i);
    r.edge_count = a.edge_count(i);
    return r;
}

// Appends one token to every row at the shared position and returns one answer per row. With
// position 5 and tokens [7, 9], out starts as [7, 9], each job replaces its entry using column 5,
// and finish moves the position to 6.
py::array_t<std::int64_t> NativeState::step(const Int64ArrayLike& converted) {
    const auto& tokens = converted.array;
    AdoptedAutomaton& a = state_;
    a.arrays().prefetch();  // for the checks under the state lock
    if (a.ragged()) throw std::runtime_error("uniform step is unavailable on a ragged state");
    check_tokens(tokens, a.rows(), token_rule::kExactStep);
    check_outside_storage({&tokens}, a.arrays(), kInsideStorage);
    // The tokens go into the result first, so that the rows read a private
    // copy (whatever other Python threads do to the argument) and each row's
    // job replaces its token with its answer.  memcpy copies an unaligned
    // argument too.
    py::array_t<std::int64_t> result(a.rows());
    std::int64_t* out = writable_ptr<std::int64_t>(result);
    std::memcpy(out, tokens.data(), static_cast<std::size_t>(a.rows()) * sizeof(std::int64_t));
    std::int64_t pos = 0;  // read under state_lock
    auto all = [](std::int64_t) { return true; };
    auto check = [&] {
        // Kept in the enclosing variable because job and finish use the same value. With
        // max_length 8, position 7 still takes a token and position 8 is refused.
        pos = a.position();
        if (pos >= a.max_length()) throw std::runtime_error(message::kInferenceCapacity);
        a.check_rows(all, [&](std::int64_t) { return pos; },
                     [&](std::int64_t i, automaton::RowCounters c, std::int64_t held) {
                         a.check_room(i, c, held, out[i]);
                     });
        a.arrays().require_writable_as_checked();
    };
    auto job = [&](std::int64_t i) {
        a.arrays().require_writable();
        exact::ExactRow r = row(i);
        // out[i] is both input and output: the token is passed by the call before the answer
        // overwrites it.
        out[i] = exact::step_row(r, out[i], pos, true);
    };
    auto finish = [&](const std::exception_ptr& error) {
        // Runs after a failure too, with the flag false; only the shared position is left alone in
        // that case.
        a.note_rows(!error, all, [&](std::int64_t) { return pos + 1; });
        if (error) return;
        // The increment comes first, since the per-row positions and the owner's attribute are
        // both updated from the new value.
        ++a.position();
        a.fill_positions(a.position());
        a.write_back_position();
    };
    frame_.run(pool_threshold::kAutomatonStep, check, job, finish);
    return result;
}

// Advances only the active rows, each at its own column. new_positions enters a job as the row's
// current column and leaves it as the next one: an active row at 3 goes to 4, while an active row
// at 5 with reset set is emptied, takes its token at column 0 and ends at 1.
py::array_t<std::int64_t> NativeState::step_masked(const py::array& tokens, const py::array& active,
                                                   const py::array& reset) {
    AdoptedAutomaton& a = state_;
    a.arrays().prefetch();  // for the checks under the state lock
    if (!a.ragged()) throw std::runtime_error("step_masked requires a ragged state");
    check_tokens(tokens, a.rows(), token_rule::kExactMaskedStep);
    auto masks = checked_masks({active, reset}, "active and reset", a.rows());
    check_outside_storage({&tokens}, a.arrays(), kInsideStorage);
    check_outside_storage({&active, &reset}, a.arrays(), kMasksInsideStorage);
    const std::vector<std::uint8_t>& act = masks[0];
    const std::vector<std::uint8_t>& rst = masks[1];
    // Like the masks, the tokens are copied before the row work: into the
    // result, where each row's answer (-1 for an inactive row) replaces them.
    py::array_t<std::int64_t> result(a.rows());
    std::int64_t* out = writable_ptr<std::int64_t>(result);
    std::memcpy(out, tokens.data(), static_cast<std::size_t>(a.rows()) * sizeof(std::int64_t));
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(a.rows()));

    auto check = [&] { a.check_masked_step(act, rst, out, kNegativePosition, message::kInferenceCapacity, new_positions); };
    auto job = [&](std::int64_t i) {
        // Returns before row() is called, so an inactive row's storage is not touched.
        if (!act[i]) {
            out[i] = -1;
            return;
        }
        a.arrays().require_writable();
        exact::ExactRow r = row(i);
        std::int64_t col = new_positions[i];
        if (rst[i]) {
            exact::reset_row(r);
            col = 0;
        }
        // The zero must be stored before rethrowing, because finish still copies new_positions
        // into the state after an error.
        try {
            out[i] = exact::step_row(r, out[i], col, true);
        } catch (...) {
            new_positions[i] = 0;  // the row was emptied
            throw;
        }
        new_positions[i] = col + 1;
    };
    auto finish = [&](const std::exception_ptr& error) {
        a.note_rows(!error, [&](std::int64_t i) { return act[i] != 0; },
                    [&](std::int64_t i) { return new_positions[i]; });
        // After a row error the positions say what every row now holds.
        if (error && !a.positions().writeable()) return;
        std::copy(new_positions.begin(), new_positions.end(), writable_ptr<std::int64_t>(a.positions()));
    };
    frame_.run(pool_threshold::kNever, check, job, finish);
    return result;
}

// Fills an empty uniform state with a block of lq tokens per row and returns an answer for every
// token. Input and output use the same offset: with lq 3, row 1 reads in[3..5] and writes
// out[3..5].
py::array_t<std::int64_t> NativeState::prefill(const py::array& tokens) {
    AdoptedAutomaton& a = state_;
    if (a.ragged()) throw std::runtime_error("prefill is unavailable on a ragged state");
    check_tokens(tokens, a.rows(), token_rule::kExactPrefill);
    // The rows read the tokens from the argument while they write their own storage, so an overlap
    // would let a row alter tokens still to be read.
    check_outside_storage({&tokens}, a.arrays(), kInsideStorage);
    const std::int64_t lq = tokens.shape(1);
    py::array_t<std::int64_t> result({a.rows(), lq});
    const auto* in = static_cast<const std::int64_t*>(tokens.data());
    std::int64_t* out = writable_ptr<std::int64_t>(result);

    auto check = [&] {
        if (a.position() != 0) throw std::runtime_error(message::kPrefillNeedsEmptyState);
        // A block of exactly max_length tokens still fits.
        if (a.max_length() < lq) throw std::runtime_error(message::kInferenceCapacity);
        // Every row is emptied before its block goes in, so only its counters matter.
        a.check_rows([](std::int64_t) { return true; }, [](std::int64_t) { return AdoptedAutomaton::kAnyPosition; });
        // job writes nothing for an empty block, so neither room nor writable arrays are needed.
        if (lq == 0) return;
        // kOperationChecks sits in the loop condition, so when it is false no row's block is
        // checked here.
        for (std::int64_t i = 0; i < a.rows() && kOperationChecks; ++i)
            automaton::check_block_room(a.automaton_row(i), in + i * lq, lq, exact::kPrefillStateCapacityExceeded);
        a.arrays().require_writable_as_checked();
    };
    auto job = [&](std::int64_t i) {
        if (lq == 0) return;
        a.arrays().require_writable();
        exact::ExactRow r = row(i);
        exact::prefill_row(r, {in + i * lq, static_cast<std::size_t>(lq)}, {out + i * lq, static_cast<std::size_t>(lq)});
    };
    auto finish = [&](const std::exception_ptr& error) {
        // An empty block leaves the rows as they were.
        a.note_rows(!error, [&](std::int64_t) { return lq > 0; }, [&](std::int64_t) { return lq; });
        if (error) return;
        // For an empty block this stores the 0 that check already required.
        a.position() = lq;
        a.fill_positions(a.position());
        a.write_back_position();
    };
    frame_.run(pool_threshold::kAutomatonPrefill, check, job, finish);
    return result;
}

namespace {
// A named array because it serves as a template argument below, which a string literal cannot do.
constexpr char kClassName[] = "NativeState";
}  // namespace

void NativeState::bind(py::module_& m) {
    py::class_<NativeState> cls(m, "NativeState", stub_doc(kClassName, ""));
    cls
        .def(py::init<py::object>(), stub_doc(kClassName, "__init__"))
        .def("step", guarded<kClassName>(&NativeState::step), stub_doc(kClassName, "step"))
        .def("step_masked", guarded<kClassName>(&NativeState::step_masked), stub_doc(kClassName, "step_masked"))
        .def("prefill", guarded<kClassName>(&NativeState::prefill), stub_doc(kClassName, "prefill"));
    bind_properties<kClassName>(cls);
    refuse_second_init(cls);
}

}  // namespace tarn
