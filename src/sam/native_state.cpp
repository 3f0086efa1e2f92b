/*
 * Adopts the arrays of a Python state object, checks their shapes and counters once, then advances
 * the batch in place. A call checks its arguments and allocates its result under the interpreter
 * lock, releases that lock, takes state_lock_ and runs the row functions on pointers built by
 * row(). Positions are stored once the interpreter lock is back. A uniform state shares position_
 * across the batch and accepts step and prefill; a state with its own positions array is ragged
 * and accepts step_masked instead.
 */
#include "sam/native_state.hpp"

#include <stdexcept>
#include <string>

#include "module/array_checks.hpp"
#include "module/owner_ref.hpp"
#include "sam/adopted_automaton.hpp"

namespace tarn {

namespace {

// Entry k is adopted into arrays_[k], so this order must match the Array enumerators. A swapped
// pair would bind an array to the wrong role.
constexpr AdoptedSpec kArrays[] = {
    {"history", Elem::int64},     {"head", Elem::int32},         {"edge_token", Elem::int64},
    {"edge_target", Elem::int32}, {"edge_next", Elem::int32},    {"hash_state", Elem::int32},
    {"hash_token", Elem::int64},  {"hash_edge", Elem::int32},    {"suffix_link", Elem::int32},
    {"length", Elem::int32},      {"lct_left", Elem::int32},     {"lct_right", Elem::int32},
    {"lct_parent", Elem::int32},  {"lct_value", Elem::int64},    {"lct_lazy", Elem::int64},
    {"lct_lazy_valid", Elem::uint8}, {"lct_stack", Elem::int32}, {"last", Elem::int32},
    {"size", Elem::int32},        {"edge_count", Elem::int32},
};

constexpr const char* kLayoutError = "incompatible _StatefulInferenceState layout";

}  // namespace

NativeState::NativeState(py::object state) {
    owner_ref_ = make_owner_ref(state);
    if (state.attr("native_abi_version").cast<std::int64_t>() != 1)
        throw std::invalid_argument("unsupported native state ABI");
    for (int k = 0; k < array_count; ++k) arrays_[k] = adopt_array(state, kArrays[k].name, kArrays[k].type);
    n_ = state.attr("batch_size").cast<std::int64_t>();
    L_ = state.attr("max_length").cast<std::int64_t>();
    position_ = state.attr("position").cast<std::int64_t>();
    // One array of each kind supplies the capacity, and the shape checks below hold the others to
    // it.
    S_ = extent(arrays_[head], 1);
    T_ = extent(arrays_[edge_token], 1);
    H_ = extent(arrays_[hash_state], 1);

    if (!(n_ > 0 && L_ > 0 && position_ >= 0 && position_ <= L_ && S_ > 0 && T_ > 0 && H_ > 0))
        throw std::invalid_argument(kLayoutError);
    // Indices are 32-bit, so no capacity may exceed what they address.
    constexpr std::int64_t kIndexLimit = INT32_MAX;
    if (S_ > kIndexLimit || T_ > kIndexLimit || H_ > kIndexLimit) throw std::invalid_argument(kLayoutError);
    bool shapes_ok = has_shape(arrays_[history], {n_, L_}) && has_shape(arrays_[head], {n_, S_});
    for (int k : {edge_token, edge_target, edge_next}) shapes_ok = shapes_ok && has_shape(arrays_[k], {n_, T_});
    for (int k : {hash_state, hash_token, hash_edge}) shapes_ok = shapes_ok && has_shape(arrays_[k], {n_, H_});
    // Walks consecutive enumerators, so anything placed between suffix_link and lct_stack must
    // also have shape [n_, S_].
    for (int k = suffix_link; k <= lct_stack; ++k) shapes_ok = shapes_ok && has_shape(arrays_[k], {n_, S_});
    for (int k : {last, size, edge_count}) shapes_ok = shapes_ok && has_shape(arrays_[k], {n_});
    if (!shapes_ok) throw std::invalid_argument(kLayoutError);
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4. Zero would
    // pass this test but was rejected above.
    if ((H_ & (H_ - 1)) != 0) throw std::invalid_argument("hash capacity must be a power of two");
    const auto* lasts = base<std::int32_t>(arrays_[last]);
    const auto* sizes = base<std::int32_t>(arrays_[size]);
    const auto* edges = base<std::int32_t>(arrays_[edge_count]);
    for (std::int64_t i = 0; i < n_; ++i) {
        // last is an index and must stay below S_, while size and edge_count are counts and may
        // equal their capacity. size starts at 1 because state 0, the root, exists even in an
        // empty row.
        if (!(lasts[i] >= 0 && lasts[i] < S_ && sizes[i] >= 1 && sizes[i] <= S_ && edges[i] >= 0 && edges[i] <= T_))
            throw std::invalid_argument("incompatible _StatefulInferenceState counters");
    }

    positions_ = py::array_t<std::int64_t>(n_);
    fill_positions(position_);
    // A positions array makes the state ragged and replaces the private array filled above. Its
    // values are not range-checked here; step_masked does that for the rows it continues.
    if (py::object value = optional_attr(state, "positions")) {
        ragged_ = true;
        if (!dtype_matches(value, Elem::int64)) throw type_error("positions has an unexpected dtype");
        py::array view = c_contiguous_view(value, Elem::int64);
        if (!view.writeable() || view.ndim() != 1 || view.shape(0) != n_)
            throw std::invalid_argument("positions must be writable contiguous int64 [batch_size]");
        positions_ = view;
    }

    used_slots_.resize(static_cast<std::size_t>(n_));
    const auto* slots = base<std::int32_t>(arrays_[hash_state]);
    // The slot lists have no array on the Python side, so they are rebuilt from the adopted hash
    // table, which may already hold entries.
    for (std::int64_t i = 0; i < n_; ++i) sam::collect_used_slots(slots + i * H_, H_, used_slots_[i]);
}

// Builds the pointers for row i afresh on each call. History uses stride L_, so with L_ = 100 row
// 3 starts at element 300; last, size and edge_count hold one element per row and advance by i
// alone.
sam::SamRow NativeState::row(std::int64_t i) {
    sam::SamRow r;
    static_assert(history == sam::kHistory && hash_edge == sam::kHashEdge && lct_parent == sam::kLctParent,
                  "the shared arrays come first, in the shared order");
    // The pointer to the slot list stays valid because the outer vector is not resized after
    // construction.
    r.automaton = sam::automaton_row(arrays_, i, {S_, T_, H_}, &used_slots_[i]);
    r.tree.t = sam::splay_row(arrays_, arrays_[lct_stack], i, S_);
    // The payload uses the same child arrays as the splay tree, so both see every link change.
    r.tree.payload.left = r.tree.t.left;
    r.tree.payload.right = r.tree.t.right;
    r.tree.payload.value = base<std::int64_t>(arrays_[lct_value]) + i * S_;
    r.tree.payload.lazy = base<std::int64_t>(arrays_[lct_lazy]) + i * S_;
    r.tree.payload.lazy_valid = base<std::uint8_t>(arrays_[lct_lazy_valid]) + i * S_;
    r.history = base<std::int64_t>(arrays_[history]) + i * L_;
    r.max_length = L_;
    r.last = base<std::int32_t>(arrays_[last]) + i;
    r.size = base<std::int32_t>(arrays_[size]) + i;
    r.edge_count = base<std::int32_t>(arrays_[edge_count]) + i;
    return r;
}

// Write guard for row work: every adopted array a row writes must still be
// writable when the row starts.
void NativeState::require_writable() const {
    for (const py::array& a : arrays_)
        if (!a.writeable()) throw_not_writeable();
}

void NativeState::fill_positions(std::int64_t value) {
    auto* p = writable_ptr<std::int64_t>(positions_);
    for (std::int64_t i = 0; i < n_; ++i) p[i] = value;
}

// Feeds one token to each row, all at the same column, and returns one value per row.
py::array_t<std::int64_t> NativeState::step(const TokensArg& tokens) {
    if (ragged_) throw std::runtime_error("uniform step is unavailable on a ragged state");
    if (tokens.ndim() != 1 || tokens.shape(0) != n_)
        throw std::invalid_argument("tokens must be contiguous int64 [batch_size]");
    py::array_t<std::int64_t> result(n_);
    ensure_pool(pool_, n_, 64);
    WorkerPool* pool = pool_.get();  // the pointer only changes with the interpreter lock held
    const std::int64_t* in = tokens.data();
    std::int64_t* out = writable_ptr<std::int64_t>(result);
    // Declared outside the block below so that state_lock_ is still held while the positions are
    // updated.
    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    {
        py::gil_scoped_release nogil;
        // Taken only after the interpreter lock is released. A thread waiting here with the
        // interpreter lock would deadlock with the holder, which needs that lock back at the end
        // of its block.
        lock.lock();
        // Checked under state_lock_ because another call may have advanced the position meanwhile.
        // With L_ = 4, columns 0 to 3 are accepted and position 4 throws.
        if (position_ >= L_) throw std::runtime_error("inference state capacity exceeded");
        const std::int64_t pos = position_;
        auto job = [&](std::int64_t i) {
            require_writable();
            sam::SamRow r = row(i);
            out[i] = sam::step_row(r, in[i], pos);
        };
        dispatch_rows(pool, n_, 64, job);
    }
    ++position_;
    fill_positions(position_);
    write_back_position(owner_ref_, position_);
    return result;
}

// Steps the active rows one after another on the calling thread, each at its own position.
// Inactive rows return -1 and keep their position, even when their reset flag is set. For
// positions 5, 2, 7 with active 1, 0, 1 and reset 0, 0, 1, the new positions are 6, 2, 1.
py::array_t<std::int64_t> NativeState::step_masked(const py::array& tokens, const py::array& active,
                                                   const py::array& reset) {
    if (!ragged_) throw std::runtime_error("step_masked requires a ragged state");
    if (!dtype_matches(tokens, Elem::int64)) throw type_error("tokens must have dtype int64");
    if (!is_contiguous_vector(tokens, n_)) throw std::invalid_argument("tokens must be contiguous [batch_size]");
    auto masks = checked_masks({active, reset}, "active and reset", n_);
    const std::vector<std::uint8_t>& act = masks[0];
    const std::vector<std::uint8_t>& rst = masks[1];
    py::array_t<std::int64_t> result(n_);
    std::int64_t* out = writable_ptr<std::int64_t>(result);
    for (std::int64_t i = 0; i < n_; ++i) out[i] = -1;
    // Collects the new positions so that the shared array is written only after the row loop has
    // finished and the interpreter lock is held again.
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(n_));
    const auto* in = static_cast<const std::int64_t*>(tokens.data());
    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    {
        py::gil_scoped_release nogil;
        lock.lock();
        const auto* positions = static_cast<const std::int64_t*>(positions_.data());
        // Checks all continuing rows before the next loop changes any, so a bad position throws
        // with every row intact. Reset rows are exempt because they restart at column 0.
        for (std::int64_t i = 0; i < n_; ++i) {
            if (!act[i] || rst[i]) continue;
            if (positions[i] < 0) throw std::runtime_error("inference state position is negative");
            if (positions[i] >= L_) throw std::runtime_error("inference state capacity exceeded");
        }
        for (std::int64_t i = 0; i < n_; ++i) {
            const std::int64_t col = act[i] && rst[i] ? 0 : positions[i];
            new_positions[i] = col;
            if (!act[i]) continue;
            require_writable();
            sam::SamRow r = row(i);
            // Must come before the step, which then writes its token at column 0 of the cleared
            // row.
            if (rst[i]) sam::reset_row(r);
            out[i] = sam::step_row(r, in[i], col);
            new_positions[i] = col + 1;
        }
    }
    auto* positions = writable_ptr<std::int64_t>(positions_);
    for (std::int64_t i = 0; i < n_; ++i) positions[i] = new_positions[i];
    return result;
}

// Runs a whole block of tokens through each row of a uniform state still at position 0, and
// returns a result of the same shape.
py::array_t<std::int64_t> NativeState::prefill(const py::array& tokens) {
    if (ragged_) throw std::runtime_error("prefill is unavailable on a ragged state");
    if (!dtype_matches(tokens, Elem::int64)) throw type_error("tokens must have dtype int64");
    // Row i is read at in + i * lq, which holds only for C order: with lq = 5, row 2 starts at
    // element 10.
    if ((tokens.flags() & py::array::c_style) == 0) throw std::invalid_argument("tokens must be C-contiguous");
    if (tokens.ndim() != 2 || tokens.shape(0) != n_)
        throw std::invalid_argument("tokens must be contiguous int64 [batch_size, sequence_length]");
    const std::int64_t lq = tokens.shape(1);
    py::array_t<std::int64_t> result({n_, lq});
    ensure_pool(pool_, n_, 4);
    WorkerPool* pool = pool_.get();
    const auto* in = static_cast<const std::int64_t*>(tokens.data());
    std::int64_t* out = writable_ptr<std::int64_t>(result);
    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    {
        py::gil_scoped_release nogil;
        lock.lock();
        if (position_ != 0) throw std::runtime_error("prefill requires an empty inference state");
        if (L_ < lq) throw std::runtime_error("inference state capacity exceeded");
        // A block of width zero leaves the rows untouched and returns an empty result, with the
        // position still 0.
        if (lq > 0) {
            auto job = [&](std::int64_t i) {
                require_writable();
                sam::SamRow r = row(i);
                sam::prefill_row(r, {in + i * lq, static_cast<std::size_t>(lq)},
                                 {out + i * lq, static_cast<std::size_t>(lq)});
            };
            dispatch_rows(pool, n_, 4, job);
        }
    }
    // The block started at column 0, so its width is the new position and a later step continues
    // at column lq.
    position_ = lq;
    fill_positions(position_);
    write_back_position(owner_ref_, position_);
    return result;
}

// No call guard is given because the methods need the interpreter lock for their argument checks
// and release it themselves.
void NativeState::bind(py::module_& m) {
    py::class_<NativeState>(m, "NativeState")
        .def(py::init<py::object>())
        .def("step", &NativeState::step)
        .def("step_masked", &NativeState::step_masked)
        .def("prefill", &NativeState::prefill)
        .def_property_readonly("position", &NativeState::position)
        .def_property_readonly("positions", &NativeState::positions)
        .def_property_readonly("worker_count", &NativeState::worker_count);
}

}  // namespace tarn
