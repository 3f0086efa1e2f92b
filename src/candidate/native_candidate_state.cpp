/*
 * Advances a batch of suffix-automaton rows, one token per row at a time, in place in arrays owned
 * by a Python state object. The constructor adopts the arrays by name, checks them against each
 * other and records their byte ranges; row() then turns a batch index into a bundle of pointers
 * for the row routines. Mutating calls check arguments under the interpreter lock, release it,
 * take state_lock_, do the row work, and publish new positions once the interpreter lock is back.
 * Uniform states move all rows together and track position_, while ragged states use only the
 * per-row positions array. Uniform steps and prefills go through dispatch_rows; masked steps and
 * resets loop on the calling thread.
 */
#include "candidate/native_candidate_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/array_checks.hpp"
#include "module/owner_ref.hpp"
#include "sam/adopted_automaton.hpp"

namespace tarn {

namespace {

// Entry k is adopted into arrays_[k], so the order here must match the index constants used as
// arrays_[head] and so on. Moving an entry without its constant would bind a name to the wrong
// array, and the shape checks would miss a swap between two arrays of equal shape and type.
constexpr AdoptedSpec kArrays[] = {
    {"history", Elem::int64},         {"head", Elem::int32},          {"edge_token", Elem::int64},
    {"edge_target", Elem::int32},     {"edge_next", Elem::int32},     {"hash_state", Elem::int32},
    {"hash_token", Elem::int64},      {"hash_edge", Elem::int32},     {"suffix_link", Elem::int32},
    {"length", Elem::int32},          {"lct_left", Elem::int32},      {"lct_right", Elem::int32},
    {"lct_parent", Elem::int32},      {"occurrences", Elem::int64},   {"occurrence_size", Elem::int32},
    {"frequency", Elem::int64},       {"lazy_prefix", Elem::int64},   {"lazy_size", Elem::int32},
    {"lazy_delta", Elem::int64},      {"lct_stack", Elem::int32},     {"last", Elem::int32},
    {"size", Elem::int32},            {"edge_count", Elem::int32},
};

constexpr const char* kLayoutError = "incompatible CandidateState layout";
constexpr const char* kCapacityError = "candidate state capacity exceeded";
constexpr const char* kRaggedPrefill = "prefill is unavailable on a ragged candidate state";
constexpr const char* kBlockTokens = "tokens must be contiguous int64 [batch_size, sequence_length]";

}  // namespace

// Half-open byte interval of an array's data. The end is begin plus nbytes, which covers the
// elements only when the array is contiguous, so strided arrays must be refused before they get
// here.
NativeCandidateState::ByteRange NativeCandidateState::byte_range(const py::array& a) {
    const auto* begin = static_cast<const char*>(a.data());
    return {begin, begin + a.nbytes()};
}

namespace {

// The memory comes back uninitialised, so every caller has to clear or fill it before it is
// returned to Python.
py::array_t<std::int64_t> int64_array(std::vector<py::ssize_t> shape) {
    return py::array_t<std::int64_t>(std::move(shape));
}

}  // namespace

// The order matters: the arrays are adopted first, the extents are read from three of them, and
// check_layout compares everything else with those extents before any element is read through a
// raw pointer.
NativeCandidateState::NativeCandidateState(py::object state) {
    owner_ref_ = make_owner_ref(state);
    bool abi_ok = false;
    // The version must be a Python int equal to 1. The type check is needed because a float 1.0
    // would also compare equal; a missing attribute leaves abi_ok false and is refused as well.
    if (py::object v = optional_attr(state, "native_candidate_abi_version"))
        abi_ok = PyLong_Check(v.ptr()) && v.equal(py::int_(1));
    if (!abi_ok) throw std::invalid_argument("unsupported native candidate state ABI");
    for (int k = 0; k < array_count; ++k) arrays_[k] = adopt_array(state, kArrays[k].name, kArrays[k].type);
    n_ = state.attr("batch_size").cast<std::int64_t>();
    L_ = state.attr("max_length").cast<std::int64_t>();
    K_ = state.attr("suffix_k").cast<std::int64_t>();
    R_ = state.attr("occurrences_r").cast<std::int64_t>();
    position_ = state.attr("position").cast<std::int64_t>();
    // The state, edge and hash-slot capacities are not attributes of the state. They are taken
    // from the second dimension of one array each, and check_layout holds the other arrays to
    // them.
    S_ = extent(arrays_[head], 1);
    T_ = extent(arrays_[edge_token], 1);
    H_ = extent(arrays_[hash_state], 1);
    check_layout();

    if (py::object mode = optional_attr(state, "ragged_mode")) {
        // PyObject_IsTrue returns -1 when the object's truth test raises. The Python error is then
        // already set and has to be passed on rather than read as true.
        const int truth = PyObject_IsTrue(mode.ptr());
        if (truth < 0) throw py::error_already_set();
        ragged_ = truth != 0;
    }
    // Start with a private array holding position_ for each row, so a uniform state without a
    // positions attribute still has per-row positions. An adopted array replaces it, and from then
    // on updates are visible to Python through the shared storage.
    positions_ = py::array_t<std::int64_t>(n_);
    fill_positions(position_);
    if (optional_attr(state, "positions")) {
        py::array adopted = adopt_array(state, "positions", Elem::int64);
        if (adopted.ndim() != 1 || adopted.shape(0) != n_)
            throw std::invalid_argument("positions must be contiguous int64 [batch_size]");
        positions_ = adopted;
    } else if (ragged_) {
        throw std::invalid_argument("ragged candidate state requires positions");
    }
    const auto* p = static_cast<const std::int64_t*>(positions_.data());
    // A position equal to L_ is valid here: it means the row is full. Whether uniform rows agree
    // with position_ is left to validate_positions, which runs at each uniform step or prefill.
    for (std::int64_t i = 0; i < n_; ++i)
        if (p[i] < 0 || p[i] > L_) throw std::invalid_argument("candidate positions are outside capacity");

    // Sized once, because row() hands out pointers to the elements. Each list is built from the
    // row's current hash_state contents, as an adopted state need not be empty.
    used_slots_.resize(static_cast<std::size_t>(n_));
    const auto* slots = base<std::int32_t>(arrays_[hash_state]);
    for (std::int64_t i = 0; i < n_; ++i) sam::collect_used_slots(slots + i * H_, H_, used_slots_[i]);
    // Scratch for step_into: what each row holds after the step, kept apart from positions_ until
    // the interpreter lock is held again.
    held_.resize(static_cast<std::size_t>(n_));
    // The adopted arrays and the positions array never change their storage.
    for (const py::array& a : arrays_) storage_.push_back(byte_range(a));
    storage_.push_back(byte_range(positions_));
}

// Checks scalars first, then shapes, then counters, since each stage relies on the one before:
// shapes are compared with validated extents, and counters are read only once their arrays are
// known to have n_ elements.
void NativeCandidateState::check_layout() {
    // State, transition and slot indices are 32-bit, as are the list sizes
    // (0..R), and K*R is an output extent.
    constexpr std::int64_t kIndexLimit = std::numeric_limits<std::int32_t>::max();
    // The product K_ * R_ is tested by division so that the test itself cannot overflow, and the
    // earlier R_ > 0 stops a division by zero through short-circuiting. H_ must be a power of two:
    // 8 & 7 is 0 and passes, while 12 & 11 is 8 and fails.
    const bool scalars_ok = n_ > 0 && L_ > 0 && K_ > 0 && R_ > 0 && position_ >= 0 && position_ <= L_ && S_ > 0 &&
                            T_ > 0 && H_ > 0 && (H_ & (H_ - 1)) == 0 && S_ <= kIndexLimit && T_ <= kIndexLimit &&
                            H_ <= kIndexLimit && R_ <= kIndexLimit &&
                            K_ <= std::numeric_limits<std::int64_t>::max() / R_;
    if (!scalars_ok) throw std::invalid_argument(kLayoutError);

    bool ok = has_shape(arrays_[history], {n_, L_}) && has_shape(arrays_[head], {n_, S_});
    for (int k : {edge_token, edge_target, edge_next}) ok = ok && has_shape(arrays_[k], {n_, T_});
    for (int k : {hash_state, hash_token, hash_edge}) ok = ok && has_shape(arrays_[k], {n_, H_});
    for (int k : {suffix_link, length, lct_left, lct_right, lct_parent}) ok = ok && has_shape(arrays_[k], {n_, S_});
    for (int k : {occurrences, lazy_prefix}) ok = ok && has_shape(arrays_[k], {n_, S_, R_});
    // lct_stack is working space, yet it has a full S_ entries for each row, so rows running at
    // the same time do not share it.
    for (int k : {occurrence_size, frequency, lazy_size, lazy_delta, lct_stack})
        ok = ok && has_shape(arrays_[k], {n_, S_});
    for (int k : {last, size, edge_count}) ok = ok && has_shape(arrays_[k], {n_});
    if (!ok) throw std::invalid_argument(kLayoutError);

    const auto* lasts = base<std::int32_t>(arrays_[last]);
    const auto* sizes = base<std::int32_t>(arrays_[size]);
    const auto* edges = base<std::int32_t>(arrays_[edge_count]);
    // last is an index and must be below S_, whereas size and edge_count are counts and may equal
    // their capacity. size is at least 1 because even an emptied row keeps one state.
    for (std::int64_t i = 0; i < n_; ++i)
        if (!(lasts[i] >= 0 && lasts[i] < S_ && sizes[i] >= 1 && sizes[i] <= S_ && edges[i] >= 0 && edges[i] <= T_))
            throw std::invalid_argument("incompatible CandidateState counters");
}

// Builds a view, not a copy: the pointers lead into the adopted arrays, so writes through it
// change the Python-owned state. It is also built for the read-only append checks that come before
// require_writable, so having a row does not mean that it may be written.
candidate::CandidateRow NativeCandidateState::row(std::int64_t i) {
    candidate::CandidateRow r;
    static_assert(history == sam::kHistory && hash_edge == sam::kHashEdge && lct_parent == sam::kLctParent,
                  "the shared arrays come first, in the shared order");
    r.automaton = sam::automaton_row(arrays_, i, {S_, T_, H_}, &used_slots_[i]);
    r.tree.t = sam::splay_row(arrays_, arrays_[lct_stack], i, S_);
    candidate::OccurrencePayload& p = r.tree.payload;
    // The payload gets the same child pointers as the splay tree, so both see one set of links
    // when the tree is restructured.
    p.left = r.tree.t.left;
    p.right = r.tree.t.right;
    // Three-dimensional arrays advance by S_ * R_ elements per row. With S_ = 4 and R_ = 2, row 3
    // starts at element 24, while its entries in the S_-wide arrays start at element 12.
    p.occurrences = base<std::int64_t>(arrays_[occurrences]) + i * S_ * R_;
    p.occurrence_size = base<std::int32_t>(arrays_[occurrence_size]) + i * S_;
    p.frequency = base<std::int64_t>(arrays_[frequency]) + i * S_;
    p.lazy_prefix = base<std::int64_t>(arrays_[lazy_prefix]) + i * S_ * R_;
    p.lazy_size = base<std::int32_t>(arrays_[lazy_size]) + i * S_;
    p.lazy_delta = base<std::int64_t>(arrays_[lazy_delta]) + i * S_;
    p.capacity = R_;
    r.history = base<std::int64_t>(arrays_[history]) + i * L_;
    r.suffix_k = K_;
    // The counters are pointers to the row's own elements, so an append updates them in place and
    // the error handlers can read *r.size afterwards.
    r.last = base<std::int32_t>(arrays_[last]) + i;
    r.size = base<std::int32_t>(arrays_[size]) + i;
    r.edge_count = base<std::int32_t>(arrays_[edge_count]) + i;
    return r;
}

// Write guard for row work: every adopted array the rows write, and the
// positions written afterwards, must still be writable.  A row reset writes
// only the counters, the hash slots and the per-state fields it clears.
void NativeCandidateState::require_writable(RowWork work) const {
    // Has to stay in step with what candidate::reset_row writes. Arrays not listed, such as
    // history, edge_token and occurrences, may be read-only during a reset.
    static constexpr int kResetWrites[] = {head,      suffix_link, length,      lct_left,  lct_right,
                                           lct_parent, hash_state, occurrence_size, frequency, lazy_size,
                                           lazy_delta, last,       size,        edge_count};
    if (work == RowWork::reset) {
        for (int k : kResetWrites)
            if (!arrays_[k].writeable()) throw_not_writeable();
    } else {
        for (const py::array& a : arrays_)
            if (!a.writeable()) throw_not_writeable();
    }
    if (!positions_.writeable()) throw_not_writeable();
}

// Run again on each uniform step or prefill because Python can write to an adopted positions array
// between calls. It also catches a step that failed part-way: with position_ at 5 and rows at 5
// and 6, the second row is refused.
void NativeCandidateState::validate_positions() const {
    const auto* p = static_cast<const std::int64_t*>(positions_.data());
    for (std::int64_t i = 0; i < n_; ++i) {
        if (p[i] < 0 || p[i] > L_) throw std::invalid_argument("candidate positions are outside capacity");
        if (!ragged_ && p[i] != position_) throw std::invalid_argument("uniform candidate positions are inconsistent");
    }
}

// Compares each pair of given arrays once, then each of them with the state's storage. Overlap
// would let one row's writes alter another row's input or answers. The fixed buffer limits callers
// to eight arrays; they pass six or one.
void NativeCandidateState::check_no_overlap(std::initializer_list<py::array> arrays) const {
    ByteRange given[8];
    std::size_t count = 0;
    for (const py::array& a : arrays) given[count++] = byte_range(a);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = i + 1; j < count; ++j)
            if (given[i].overlaps(given[j])) throw std::invalid_argument("tokens and output buffers must not overlap");
    for (std::size_t i = 0; i < count; ++i)
        for (const ByteRange& s : storage_)
            if (given[i].overlaps(s))
                throw std::invalid_argument("tokens and output buffers must not overlap candidate state storage");
}

// Keeps the per-row array equal to position_ after a uniform operation, which is what
// validate_positions demands on the next call.
void NativeCandidateState::fill_positions(std::int64_t value) {
    auto* p = writable_ptr<std::int64_t>(positions_);
    std::fill(p, p + n_, value);
}

// Gathers raw pointers while the interpreter lock is held, so the row jobs need not touch the
// array objects to write answers. Here answers is the number per row: 1 for a step, N for a
// prefill and Q for a selected prefill.
NativeCandidateState::Outputs NativeCandidateState::outputs(const py::array& source, const py::array& length,
                                                            const py::array& state, const py::array& frequency,
                                                            const py::array& count, std::int64_t answers) const {
    return {base<std::int64_t>(source), base<std::int64_t>(length), base<std::int64_t>(state),
            base<std::int64_t>(frequency), base<std::int32_t>(count), answers};
}

// Pre-fills `answers` answers: no candidate in any slot.
void NativeCandidateState::clear_outputs(const Outputs& out, std::int64_t answers) const {
    // Unlike the field in Outputs, this answers is the total over all rows. With 2 rows of 3
    // answers, K_ = 2 and R_ = 4, it is 6 and 48 slots are filled. The counts are not touched;
    // callers set them separately.
    const std::int64_t slots = answers * K_ * R_;
    std::fill(out.source, out.source + slots, -1);
    std::fill(out.state, out.state + slots, -1);
    std::fill(out.length, out.length + slots, 0);
    std::fill(out.frequency, out.frequency + slots, 0);
}

// After a prefill failed part-way: every row back to the empty form it had
// when the prefill began, unless Python has made the arrays read-only since.
void NativeCandidateState::empty_all_rows() {
    // Returns quietly instead of throwing, because it runs while a row error is being handled and
    // a new exception would replace the one to be reported. All arrays are checked before the
    // first row is reset.
    for (const py::array& a : arrays_)
        if (!a.writeable()) return;
    for (std::int64_t i = 0; i < n_; ++i) {
        candidate::CandidateRow r = row(i);
        candidate::reset_row(r);
    }
}

// Candidates are laid out flat, K_ * R_ slots per row. The fresh arrays go through the same path
// as caller-supplied buffers, and step_into clears them.
py::tuple NativeCandidateState::step(const py::array& tokens) {
    const py::ssize_t width = K_ * R_;
    py::array source = int64_array({n_, width}), length = int64_array({n_, width});
    py::array state = int64_array({n_, width}), frequency = int64_array({n_, width});
    py::array count = py::array_t<std::int32_t>(n_);
    step_into(tokens, source, length, state, frequency, count);
    return py::make_tuple(source, length, state, frequency, count);
}

// Appends one token to every row and writes the answers into the caller's buffers. Failures found
// before the row work leave the state as it was; a failure during it leaves rows at different
// positions, recorded through held_.
void NativeCandidateState::step_into(const py::array& tokens, const py::array& source, const py::array& length,
                                     const py::array& state, const py::array& frequency, const py::array& count) {
    if (ragged_) throw std::runtime_error("uniform step is unavailable on a ragged candidate state");
    const py::ssize_t width = K_ * R_;
    // These local handles hold references to the arrays, which keeps their memory alive while the
    // interpreter lock is released.
    const py::array tok = require_shape(tokens, "tokens", {n_});
    const py::array src = require_output(source, "source", {n_, width});
    const py::array len = require_output(length, "length", {n_, width});
    const py::array st = require_output(state, "state", {n_, width});
    const py::array fr = require_output(frequency, "frequency", {n_, width});
    const py::array cnt = require_count_output(count, {n_});
    check_no_overlap({tok, src, len, st, fr, cnt});
    validate_positions();
    ensure_pool(pool_, n_, 64);
    WorkerPool* pool = pool_.get();  // the pointer only changes with the interpreter lock held
    const auto* in = static_cast<const std::int64_t*>(tok.data());
    const Outputs out = outputs(src, len, st, fr, cnt, 1);
    const py::array* written[] = {&src, &len, &st, &fr, &cnt};

    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    std::exception_ptr row_error;
    {
        py::gil_scoped_release nogil;
        // The mutex is taken only after the interpreter lock is released. A thread holding the
        // mutex needs the interpreter lock to finish, so waiting for the mutex with that lock held
        // would deadlock both. The guard is declared outside this block, so the mutex stays held
        // until the new position is published.
        lock.lock();
        // Tested under the mutex because another thread may have advanced the state while this one
        // waited. With L_ = 8, position 7 accepts the last token and position 8 is refused.
        if (position_ >= L_) throw std::runtime_error(kCapacityError);
        const std::int64_t pos = position_;
        // Every row must have room for its token before any row changes.
        for (std::int64_t i = 0; i < n_; ++i) candidate::check_append(row(i), in[i]);
        require_writable();
        // The namespace is spelled out because the member function of the same name would
        // otherwise hide this one, which checks the output buffers.
        tarn::require_writable(written);
        clear_outputs(out, n_);
        // Every row is assumed to be unchanged until its job says otherwise. Each job writes only
        // its own element, so the jobs need no locking among themselves.
        std::fill(held_.begin(), held_.end(), pos);
        auto job = [&](std::int64_t i) {
            // Checked again for each row, since Python code can run while the interpreter lock is
            // released and may turn off an array's writeable flag in the meantime.
            require_writable();
            tarn::require_writable(written);
            candidate::CandidateRow r = row(i);
            // With pos = 5, a row that succeeds records 6, a row that failed and was emptied
            // records 0, and a row that failed without being emptied, or never ran, stays at 5.
            try {
                out.count[i] = candidate::advance_row(r, in[i], pos, true, out.slots(i, 0, width));
                held_[i] = pos + 1;
            } catch (...) {
                if (*r.size == 1) held_[i] = 0;  // the row was emptied
                throw;
            }
        };
        try {
            dispatch_rows(pool, n_, 64, job);
        } catch (...) {
            // Stored rather than left to propagate, because positions_ has to be updated first and
            // that waits until the interpreter lock is held again.
            row_error = std::current_exception();
        }
    }
    if (row_error) {
        // `position` stays; the positions array says what each row now holds,
        // so a uniform operation refuses the state until it is reset.
        if (positions_.writeable()) std::copy(held_.begin(), held_.end(), base<std::int64_t>(positions_));
        std::rethrow_exception(row_error);
    }
    // Reached only when all rows have advanced. The member, the positions array and the owner's
    // value move together while the mutex is still held.
    ++position_;
    fill_positions(position_);
    write_back_position(owner_ref_, position_);
}

// Does not call validate_positions, so it also accepts a state whose rows disagree after a failed
// step and brings them back to a common 0.
void NativeCandidateState::reset() {
    if (ragged_) throw std::runtime_error("uniform reset is unavailable on a ragged candidate state");
    reset_rows(nullptr);
}

// Empties the selected rows (every row when `selected` is null) on the calling
// thread.  If a row fails, the positions array still says 0 for the rows
// emptied before it.  A full reset also brings `position` back to 0.
void NativeCandidateState::reset_rows(const std::uint8_t* selected) {
    // New positions are collected here and copied to positions_ only with the interpreter lock
    // held, since Python can see that array. Unselected rows keep the value copied in below.
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(n_));
    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    std::exception_ptr row_error;
    {
        py::gil_scoped_release nogil;
        lock.lock();
        const auto* positions = static_cast<const std::int64_t*>(positions_.data());
        std::copy(positions, positions + n_, new_positions.begin());
        try {
            for (std::int64_t i = 0; i < n_; ++i) {
                if (selected != nullptr && !selected[i]) continue;
                require_writable(RowWork::reset);
                candidate::CandidateRow r = row(i);
                candidate::reset_row(r);
                // Set only after reset_row returns, so a row whose reset throws keeps its old
                // position.
                new_positions[i] = 0;
            }
        } catch (...) {
            row_error = std::current_exception();
        }
    }
    if (row_error) {
        if (positions_.writeable()) std::copy(new_positions.begin(), new_positions.end(), base<std::int64_t>(positions_));
        std::rethrow_exception(row_error);
    }
    std::copy(new_positions.begin(), new_positions.end(), writable_ptr<std::int64_t>(positions_));
    // A masked reset leaves position_ alone, because ragged states are tracked through the
    // positions array.
    if (selected == nullptr) {
        position_ = 0;
        write_back_position(owner_ref_, position_);
    }
}

// Advances only the active rows, each from its own position, optionally emptying it first. The
// reset mask is consulted for active rows only: an inactive row with its reset flag set is neither
// reset nor advanced, and its answer stays empty with count 0.
py::tuple NativeCandidateState::step_masked(const py::array& tokens, const py::array& active,
                                            const py::array& reset_mask) {
    if (!ragged_) throw std::runtime_error("step_masked requires a ragged candidate state");
    if (!dtype_matches(tokens, Elem::int64) || !is_contiguous_vector(tokens, n_))
        throw std::invalid_argument("tokens must be contiguous int64 [batch_size]");
    auto masks = checked_masks({active, reset_mask}, "active and reset", n_);
    const std::vector<std::uint8_t>& act = masks[0];
    const std::vector<std::uint8_t>& rst = masks[1];
    // Like the masks, the tokens are read before the row work, so rows never
    // see tokens that an earlier row's writes might have changed.
    const auto* in = static_cast<const std::int64_t*>(tokens.data());
    const std::vector<std::int64_t> toks(in, in + n_);
    const py::ssize_t width = K_ * R_;
    py::array source = int64_array({n_, width}), length = int64_array({n_, width});
    py::array state = int64_array({n_, width}), frequency = int64_array({n_, width});
    py::array count = py::array_t<std::int32_t>(n_);
    const Outputs out = outputs(source, length, state, frequency, count, 1);
    clear_outputs(out, n_);
    // Inactive rows never write a count, so the zeros must be there beforehand. step_into can do
    // without this because each successful row sets its own.
    std::fill(out.count, out.count + n_, 0);
    std::vector<std::int64_t> new_positions(static_cast<std::size_t>(n_));

    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    std::exception_ptr row_error;
    {
        py::gil_scoped_release nogil;
        lock.lock();
        const auto* positions = static_cast<const std::int64_t*>(positions_.data());
        bool any_active = false;
        for (std::int64_t i = 0; i < n_; ++i) {
            if (!act[i]) continue;
            any_active = true;
            // A row to be reset is judged from 0, so a full row with position 8 and L_ = 8 is
            // accepted with the reset flag and refused without it. All active rows are tested
            // before the first is changed.
            const std::int64_t start = rst[i] ? 0 : positions[i];
            if (start < 0) throw std::runtime_error("candidate position must be non-negative");
            if (start >= L_) throw std::runtime_error(kCapacityError);
        }
        // Then every active row must have room for its token.
        for (std::int64_t i = 0; i < n_; ++i) {
            if (!act[i]) continue;
            // A row about to be reset is checked as an empty one, since its present contents will
            // be gone before the token is appended.
            if (rst[i])
                candidate::check_first_append(row(i));
            else
                candidate::check_append(row(i), toks[i]);
        }
        // With no active row the adopted arrays are not written, so they may be read-only; only
        // the unchanged positions are copied back.
        if (any_active) require_writable();
        std::copy(positions, positions + n_, new_positions.begin());
        try {
            for (std::int64_t i = 0; i < n_; ++i) {
                if (!act[i]) continue;
                require_writable();
                candidate::CandidateRow r = row(i);
                std::int64_t start = positions[i];
                if (rst[i]) {
                    candidate::reset_row(r);
                    start = 0;
                    // Recorded before the append, so that if the append fails the position does
                    // not go back to the value from before the reset.
                    new_positions[i] = 0;
                }
                try {
                    out.count[i] = candidate::advance_row(r, toks[i], start, true, out.slots(i, 0, width));
                    new_positions[i] = start + 1;
                } catch (...) {
                    if (*r.size == 1) new_positions[i] = 0;  // the row was emptied
                    throw;
                }
            }
        } catch (...) {
            row_error = std::current_exception();
        }
    }
    if (row_error) {
        // Rows handled before the failure keep their advanced positions and later rows their old
        // ones. A ragged state needs no agreement between rows, so each continues from its own
        // entry.
        if (positions_.writeable()) std::copy(new_positions.begin(), new_positions.end(), base<std::int64_t>(positions_));
        std::rethrow_exception(row_error);
    }
    auto* positions = writable_ptr<std::int64_t>(positions_);
    std::copy(new_positions.begin(), new_positions.end(), positions);
    return py::make_tuple(source, length, state, frequency, count);
}

void NativeCandidateState::reset_masked(const py::array& reset_mask) {
    if (!ragged_) throw std::runtime_error("reset_masked requires a ragged candidate state");
    auto masks = checked_masks({reset_mask}, "reset", n_);
    // The pointer is never null because n_ is at least 1, so reset_rows cannot mistake the mask
    // for a full reset. Even a mask that selects every row therefore leaves position_ unchanged.
    reset_rows(masks[0].data());
}

py::tuple NativeCandidateState::prefill(const py::array& tokens) {
    // Type and rank are checked before shape(1) is read to size the outputs. The batch dimension
    // is left to prefill_into.
    if (!dtype_matches(tokens, Elem::int64) || tokens.ndim() != 2)
        throw type_error("tokens must be a two-dimensional int64 array");
    const py::ssize_t N = tokens.shape(1), width = K_ * R_;
    py::array source = int64_array({n_, N, width}), length = int64_array({n_, N, width});
    py::array state = int64_array({n_, N, width}), frequency = int64_array({n_, N, width});
    py::array count = py::array_t<std::int32_t>(std::vector<py::ssize_t>{n_, N});
    prefill_into(tokens, source, length, state, frequency, count);
    return py::make_tuple(source, length, state, frequency, count);
}

// Feeds a block of N tokens per row into an empty state, with one answer per token. There is no
// advance check that every token fits, as in step_into; a failure part-way empties all rows
// instead, while the output buffers may keep partial answers.
void NativeCandidateState::prefill_into(const py::array& tokens, const py::array& source, const py::array& length,
                                        const py::array& state, const py::array& frequency,
                                        const py::array& count) {
    if (ragged_) throw std::runtime_error(kRaggedPrefill);
    if (!dtype_matches(tokens, Elem::int64) || tokens.ndim() != 2 || tokens.shape(0) != n_)
        throw std::invalid_argument(kBlockTokens);
    const py::ssize_t N = tokens.shape(1), width = K_ * R_;
    const py::array tok = require_shape(tokens, "tokens", {n_, N});
    const py::array src = require_output(source, "source", {n_, N, width});
    const py::array len = require_output(length, "length", {n_, N, width});
    const py::array st = require_output(state, "state", {n_, N, width});
    const py::array fr = require_output(frequency, "frequency", {n_, N, width});
    const py::array cnt = require_count_output(count, {n_, N});
    check_no_overlap({tok, src, len, st, fr, cnt});
    validate_positions();
    ensure_pool(pool_, n_, 4);
    WorkerPool* pool = pool_.get();
    const auto* in = static_cast<const std::int64_t*>(tok.data());
    const Outputs out = outputs(src, len, st, fr, cnt, N);
    const py::array* written[] = {&src, &len, &st, &fr, &cnt};

    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    std::exception_ptr row_error;
    {
        py::gil_scoped_release nogil;
        lock.lock();
        // Needed because the token index serves directly as the position below, and because
        // undoing a failure means emptying the rows, which would destroy earlier content.
        if (position_ != 0) throw std::runtime_error("prefill requires an empty candidate state");
        if (L_ < N) throw std::runtime_error(kCapacityError);
        // An empty block writes no row, so the adopted arrays may then be read-only. A block of
        // exactly L_ tokens is allowed and fills the state.
        if (N > 0) require_writable();
        tarn::require_writable(written);
        clear_outputs(out, n_ * N);
        std::fill(out.count, out.count + n_ * N, 0);
        auto job = [&](std::int64_t i) {
            require_writable();
            tarn::require_writable(written);
            candidate::CandidateRow r = row(i);
            // Tokens of a row must be taken in order, as each append builds on the last; only
            // different rows may run in parallel. With N = 4, row 2 and token 1 use element 9 of
            // the input and of the counts.
            for (std::int64_t j = 0; j < N; ++j)
                out.count[i * N + j] = candidate::advance_row(r, in[i * N + j], j, true, out.slots(i, j, width));
        };
        try {
            if (N > 0) dispatch_rows(pool, n_, 4, job);
        } catch (...) {
            // The error is saved before the clean-up. position_ and the positions array are still
            // 0 at this point, which matches the emptied rows.
            row_error = std::current_exception();
            empty_all_rows();
        }
    }
    if (row_error) std::rethrow_exception(row_error);
    position_ = N;
    fill_positions(position_);
    write_back_position(owner_ref_, position_);
}

// Consumes the whole block like prefill_into but produces answers only at the chosen positions, so
// the output size depends on Q rather than N. Answers appear in the caller's column order,
// whatever order the positions have.
py::tuple NativeCandidateState::prefill_selected(const py::array& tokens, const py::array& query_positions) {
    if (ragged_) throw std::runtime_error(kRaggedPrefill);
    if (!dtype_matches(tokens, Elem::int64) || tokens.ndim() != 2 || tokens.shape(0) != n_)
        throw std::invalid_argument(kBlockTokens);
    if (!dtype_matches(query_positions, Elem::int64) || query_positions.ndim() != 2 || query_positions.shape(0) != n_)
        throw std::invalid_argument("query_positions must be contiguous int64 [batch_size, query_count]");
    const py::ssize_t N = tokens.shape(1), Q = query_positions.shape(1), width = K_ * R_;
    if (Q < 1) throw std::invalid_argument("query_positions must contain at least one query");
    const py::array tok = require_shape(tokens, "tokens", {n_, N});
    const py::array qp = require_shape(query_positions, "query_positions", {n_, Q});

    // Per row, the (position, column) pairs in position order.
    std::vector<std::pair<std::int64_t, std::int64_t>> order(static_cast<std::size_t>(n_ * Q));
    // The queries are copied into order before any row work, so query_positions may share memory
    // with the state and needs no overlap check.
    const auto* q = static_cast<const std::int64_t*>(qp.data());
    for (std::int64_t i = 0; i < n_; ++i) {
        auto* pairs = order.data() + i * Q;
        for (std::int64_t c = 0; c < Q; ++c) {
            const std::int64_t v = q[i * Q + c];
            // Since Q is at least 1, this also rejects an empty block: no value lies in [0, 0).
            // The later code can therefore assume N > 0.
            if (v < 0 || v >= N) throw std::invalid_argument("query_positions values must be in [0, N)");
            pairs[c] = {v, c};
        }
        // Queries 7, 2, 5 become (2, 1), (5, 2), (7, 0), so the row job can meet them in one
        // forward pass. Sorting also puts duplicates side by side, where comparing neighbours
        // finds them.
        std::sort(pairs, pairs + Q);
        for (std::int64_t c = 1; c < Q; ++c)
            if (pairs[c].first == pairs[c - 1].first)
                throw std::invalid_argument("query_positions must be unique within each batch row");
    }

    py::array source = int64_array({n_, Q, width}), length = int64_array({n_, Q, width});
    py::array state = int64_array({n_, Q, width}), frequency = int64_array({n_, Q, width});
    py::array count = py::array_t<std::int32_t>(std::vector<py::ssize_t>{n_, Q});
    // The rows read the block while they write their state, so the block must
    // not lie in the state's storage (the answers are fresh arrays).
    check_no_overlap({tok});
    validate_positions();
    ensure_pool(pool_, n_, 4);
    WorkerPool* pool = pool_.get();
    const auto* in = static_cast<const std::int64_t*>(tok.data());
    const Outputs out = outputs(source, length, state, frequency, count, Q);

    std::unique_lock<std::mutex> lock(state_lock_, std::defer_lock);
    std::exception_ptr row_error;
    {
        py::gil_scoped_release nogil;
        lock.lock();
        if (position_ != 0) throw std::runtime_error("prefill requires an empty candidate state");
        if (L_ < N) throw std::runtime_error(kCapacityError);
        require_writable();
        clear_outputs(out, n_ * Q);
        std::fill(out.count, out.count + n_ * Q, 0);
        auto job = [&](std::int64_t i) {
            require_writable();
            candidate::CandidateRow r = row(i);
            const auto* pairs = order.data() + i * Q;
            std::int64_t k = 0;
            for (std::int64_t j = 0; j < N; ++j) {
                // k points at the next unanswered query and moves at most once per token. This is
                // why duplicates are refused: a second pair with the same position would never
                // match again and would block all later queries. In the example above, token 2
                // writes column 1.
                if (k < Q && pairs[k].first == j) {
                    const std::int64_t c = pairs[k].second;
                    out.count[i * Q + c] = candidate::advance_row(r, in[i * N + j], j, true, out.slots(i, c, width));
                    ++k;
                } else {
                    // Tokens without a query must still be appended, or later answers would miss
                    // them. The false flag goes with an empty slots argument, as there is nowhere
                    // to write candidates.
                    candidate::advance_row(r, in[i * N + j], j, false, {});
                }
            }
        };
        try {
            dispatch_rows(pool, n_, 4, job);
        } catch (...) {
            row_error = std::current_exception();
            empty_all_rows();
        }
    }
    if (row_error) std::rethrow_exception(row_error);
    // position_ counts all N tokens consumed, not the Q answers, so the next step continues after
    // the whole block.
    position_ = N;
    fill_positions(position_);
    write_back_position(owner_ref_, position_);
    return py::make_tuple(source, length, state, frequency, count);
}

// No call guard releases the interpreter lock here: the methods need it to check arguments and
// publish results, and drop it themselves around the row work.
void NativeCandidateState::bind(py::module_& m) {
    py::class_<NativeCandidateState>(m, "NativeCandidateState")
        .def(py::init<py::object>())
        .def("step", &NativeCandidateState::step)
        .def("step_into", &NativeCandidateState::step_into)
        .def("reset", &NativeCandidateState::reset)
        .def("step_masked", &NativeCandidateState::step_masked)
        .def("reset_masked", &NativeCandidateState::reset_masked)
        .def("prefill", &NativeCandidateState::prefill)
        .def("prefill_into", &NativeCandidateState::prefill_into)
        .def("prefill_selected", &NativeCandidateState::prefill_selected)
        .def_property_readonly("position", &NativeCandidateState::position)
        .def_property_readonly("positions", &NativeCandidateState::positions)
        .def_property_readonly("worker_count", &NativeCandidateState::worker_count);
}

}  // namespace tarn
