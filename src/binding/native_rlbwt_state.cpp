/*
 * Exposes a batched RLBWT state to Python: one row per batch entry, all rows sharing a single
 * position, with each append answering one int64 per token. The step and prefill methods all go
 * through one append routine, which checks and copies the tokens, then hands the frame a check, a
 * per-row job and a commit that moves the position. The readers take the frame's state_lock, so
 * they don't overlap a commit, and they keep array creation outside it. Two subclasses differ from
 * the base in the constructor values they validate and pass on, and bind registers the base before
 * them because they inherit its methods.
 */
#include "binding/native_rlbwt_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "binding/array_checks.hpp"
#include "binding/instance_guard.hpp"
#include "pool/worker_pool.hpp"
#include "rlbwt/rlbwt_state.hpp"
#include "stub_docstrings.hpp"

namespace tarn {

namespace {

// Runs while the base constructor's arguments are being evaluated, so a bad lane count throws
// before any row storage is built.
std::uint32_t checked_lanes(std::uint32_t lanes) {
    if (lanes != 2 && lanes != 3) throw std::invalid_argument(rlbwt::message::kLanes);
    return lanes;
}

// Zero is refused here because the other two classes pass 0 to the shared constructor when they
// have no vocabulary bound. So 1 and 256 pass, while 0 and 257 throw.
std::uint32_t checked_vocabulary(std::uint32_t vocabulary_size) {
    if (vocabulary_size < 1 || vocabulary_size > 256) throw std::invalid_argument(rlbwt::message::kVocabulary);
    return vocabulary_size;
}

}  // namespace

NativeRLBWTState::NativeRLBWTState(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
                                   std::uint64_t seed, std::uint32_t vocabulary_size)
    : state_(batch_size, max_length, lanes, seed, vocabulary_size), seed_(seed), batch_size_(batch_size) {
    // The frame learns the row count here; append passes none when it calls run.
    frame_.set_rows(batch_size);
}

// Passes vocabulary 0, just as the compact class passes 0 lanes and seed 0, so neither subclass
// sets both options.
NativeRLBWTStateMC::NativeRLBWTStateMC(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
                                       std::uint64_t seed)
    : NativeRLBWTState(batch_size, max_length, checked_lanes(lanes), seed, 0) {}

NativeRLBWTCompactState::NativeRLBWTCompactState(std::int64_t batch_size, std::int64_t max_length,
                                                 std::uint32_t vocabulary_size)
    : NativeRLBWTState(batch_size, max_length, 0, 0, checked_vocabulary(vocabulary_size)),
      vocabulary_size_(vocabulary_size) {}

// Shared body of the three append calls. Whatever can be judged from the tokens alone is checked
// first; whatever depends on the position waits for the check callback, since another thread may
// move the position before this call gets its turn.
py::array_t<std::int64_t> NativeRLBWTState::append(const py::array& tokens, Append kind) {
    const bool block = kind != Append::step;
    check_tokens(tokens, batch_size_, block ? token_rule::kRlbwtBlock : token_rule::kRlbwtStep);
    // A step is treated as a block of width 1, so the copy, the row offsets and the commit need no
    // separate case.
    const std::int64_t width = block ? tokens.shape(1) : 1;
    // Tokens are read byte-wise, so an array at any alignment is taken.
    const auto* in = static_cast<const std::uint8_t*>(tokens.data());
    const std::int64_t total = batch_size_ * width;
    // The whole batch is scanned before any row is touched, so one bad token refuses the call and
    // leaves the state unchanged. With a vocabulary of 4, tokens 0 to 3 pass and 4 or -1 throws.
    if (state_.compact()) {
        const std::int64_t v = state_.config().vocabulary_size;
        for (std::int64_t k = 0; k < total; ++k) {
            std::int64_t token;
            std::memcpy(&token, in + k * sizeof(std::int64_t), sizeof token);
            if (token < 0 || token >= v) throw std::invalid_argument("compact RLBWT tokens must be in [0, vocabulary_size)");
        }
    }
    py::array_t<std::int64_t> result = block ? py::array_t<std::int64_t>({batch_size_, width})
                                             : py::array_t<std::int64_t>(batch_size_);
    std::int64_t* out = writable_ptr<std::int64_t>(result);
    // The rows read a private copy of the tokens: the result, which each
    // row's job overwrites with its answers in order.
    std::memcpy(out, in, static_cast<std::size_t>(total) * sizeof(std::int64_t));

    // Set by check and then read by job and commit, so check has to run before both. Every row of
    // one call therefore appends at the same start.
    std::int64_t start = 0;
    auto check = [&] {
        start = position_;
        if (kind == Append::step && position_ >= state_.max_length()) throw std::runtime_error(message::kInferenceCapacity);
        if (kind == Append::prefill && position_ != 0)
            throw std::runtime_error(message::kPrefillNeedsEmptyState);
        // Compares the width with the room left instead of adding it to the position, which avoids
        // overflow for a huge width. With max_length 10 and position 7, prefill_append takes width
        // 3 and refuses 4. A prefill has already been shown to start at 0, so its room is all of
        // max_length.
        if (block && width > state_.max_length() - (kind == Append::prefill ? 0 : position_))
            throw std::runtime_error(message::kInferenceCapacity);
    };
    auto job = [&](std::int64_t i) {
        // Each row owns its own slice of the result, so jobs for different rows never write the
        // same cell: with width 3, row 2 uses cells 6 to 8. The slice is passed as both input and
        // output.
        std::int64_t* cells = out + i * width;
        state_.append(i, static_cast<std::uint64_t>(start), cells, cells, static_cast<std::uint64_t>(width));
    };
    // The position moves under state_lock once every row is done; a row
    // error leaves it where it was (rows already done are then ahead of it).
    auto commit = [&] { position_ = start + width; };
    // Nothing is left to tidy up after the rows, whether or not one failed.
    auto finish = [](const std::exception_ptr&) {};
    // A block of width 0 has no tokens to append, so it gets a threshold of its own.
    const std::int64_t threshold = kind == Append::step ? pool_threshold::kRlbwtStep
                                   : width > 0          ? pool_threshold::kRlbwtPrefill
                                                        : pool_threshold::kNever;
    frame_.run(threshold, check, job, commit, finish);
    return result;
}

py::array_t<std::int64_t> NativeRLBWTState::step(const py::array& tokens) { return append(tokens, Append::step); }
py::array_t<std::int64_t> NativeRLBWTState::prefill(const py::array& tokens) {
    return append(tokens, Append::prefill);
}
py::array_t<std::int64_t> NativeRLBWTState::prefill_append(const py::array& tokens) {
    return append(tokens, Append::prefill_append);
}

void NativeRLBWTState::reset() {
    // The interpreter lock is released before waiting for state_lock, so other Python threads can
    // run meanwhile. Being declared first, it is taken back last, after state_lock has been let
    // go.
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    // Rows and position are cleared under the same lock, so no reader sees empty rows with an old
    // position.
    state_.reset();
    position_ = 0;
}

std::int64_t NativeRLBWTState::position() {
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    return position_;
}

// The properties and row_snapshot lock state_lock with the interpreter lock
// held, so under state_lock they make no Python call at all: making an array
// can release the interpreter lock (NumPy's one-time set-up does), and a
// thread that then took it and waited for state_lock would never let this one
// go on.  Their arrays are made before the lock is taken, or built from a
// copy once it is released.

// One value per row, value(row), in a new array.
template <class Value>
py::array_t<std::int64_t> NativeRLBWTState::per_row(Value value) {
    py::array_t<std::int64_t> out(batch_size_);
    std::int64_t* o = writable_ptr<std::int64_t>(out);
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    for (std::int64_t i = 0; i < batch_size_; ++i) o[i] = value(i);
    return out;
}

py::array_t<std::int64_t> NativeRLBWTState::sources() {
    return per_row([this](std::int64_t row) { return state_.last_source(row); });
}

py::array_t<std::int64_t> NativeRLBWTState::lrs_lengths() {
    return per_row([this](std::int64_t row) { return static_cast<std::int64_t>(state_.last_lrs_length(row)); });
}

py::array_t<std::int64_t> NativeRLBWTState::run_counts() {
    return per_row([this](std::int64_t row) { return state_.run_count(row); });
}

py::tuple NativeRLBWTState::row_snapshot(std::int64_t batch_index) {
    // Negative indexes are not counted from the end as in Python: -1 throws.
    if (batch_index < 0 || batch_index >= batch_size_) throw std::out_of_range("batch_index is out of range");
    // Copied under state_lock, made into arrays once it is released.
    std::vector<std::int64_t> pa, lcs, token;
    // A plain bool array, because std::vector<bool> packs its bits and has no bool pointer to hand
    // to snapshot.
    std::unique_ptr<bool[]> terminator;
    {
        std::lock_guard<std::mutex> lock(frame_.state_lock());
        // The count is read under the same lock as the copy; if the lock were dropped in between,
        // an append could change the row and the buffers would no longer fit it.
        const std::size_t entries = state_.entry_count(batch_index);
        pa.resize(entries);
        lcs.resize(entries);
        token.resize(entries);
        terminator = std::make_unique<bool[]>(entries);
        state_.snapshot(batch_index, pa.data(), lcs.data(), token.data(), terminator.get());
    }
    auto array = [](const auto* values, std::size_t count) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(values)>>;
        py::array_t<T> out(static_cast<py::ssize_t>(count));
        std::copy(values, values + count, writable_ptr<T>(out));
        return out;
    };
    const std::size_t n = pa.size();
    return py::make_tuple(array(pa.data(), n), array(lcs.data(), n), array(token.data(), n),
                          array(terminator.get(), n));
}

// The caller must hold state_lock, as both storage methods do; this method does not take it
// itself.
rlbwt::StorageAccount NativeRLBWTState::account() const {
    rlbwt::StorageAccount a = state_.account();
    a.state.add(sizeof(NativeRLBWTState));
    // The pool is charged only once it exists, and thread handles are counted by capacity, meaning
    // the memory reserved and not just the part in use.
    if (frame_.has_pool())
        a.outside.add(sizeof(WorkerPool)).add(frame_.thread_handle_capacity(), sizeof(std::thread));
    return a;
}

std::int64_t NativeRLBWTState::storage_bytes() {
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    const std::uint64_t total = account().total();
    // Compared while still unsigned, since a total above the int64 maximum could turn negative in
    // the cast.
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::overflow_error("native RLBWT storage size exceeds int64");
    return static_cast<std::int64_t>(total);
}

py::dict NativeRLBWTState::storage_breakdown() {
    // The lambda limits the lock to copying the account, so the dict and its integers are created
    // after state_lock is released.
    const rlbwt::StorageAccount a = [this] {
        std::lock_guard<std::mutex> lock(frame_.state_lock());
        return account();
    }();
    py::dict out;
    out["state"] = py::int_(a.state.value);
    out["rows"] = py::int_(a.rows.value);
    out["history"] = py::int_(a.history.value);
    out["dictionary"] = py::int_(a.dictionary.value);
    out["arenas"] = py::int_(a.arenas.value);
    out["bwt"] = py::int_(a.bwt.value);
    out["pa"] = py::int_(a.pa.value);
    out["lcs"] = py::int_(a.lcs.value);
    out["histograms"] = py::int_(a.histograms.value);
    return out;
}

namespace {
// Named arrays with static storage, because a string literal can't be used as a template argument
// to guarded.
constexpr char kStateName[] = "NativeRLBWTState";
constexpr char kMcName[] = "NativeRLBWTStateMC";
constexpr char kCompactName[] = "NativeRLBWTCompactState";
}  // namespace

void NativeRLBWTState::bind(py::module_& m) {
    using S = NativeRLBWTState;
    py::class_<S> plain(m, "NativeRLBWTState", stub_doc(kStateName, ""));
    plain
        .def(py::init([](std::int64_t batch_size, std::int64_t max_length) {
                 // A factory fixes lanes, seed and vocabulary at 0, so Python can't set them
                 // through the plain class.
                 return new S(batch_size, max_length, 0, 0, 0);
             }),
             py::arg("batch_size"), py::arg("max_length"), stub_doc(kStateName, "__init__"))
        .def("step", guarded<kStateName>(&S::step), py::arg("tokens").noconvert(),
             stub_doc(kStateName, "step"))
        .def("prefill", guarded<kStateName>(&S::prefill), py::arg("tokens").noconvert(),
             stub_doc(kStateName, "prefill"))
        .def("prefill_append", guarded<kStateName>(&S::prefill_append), py::arg("tokens").noconvert(),
             stub_doc(kStateName, "prefill_append"))
        .def("reset", guarded<kStateName>(&S::reset), stub_doc(kStateName, "reset"))
        .def("row_snapshot", guarded<kStateName>(&S::row_snapshot), py::arg("batch_index"),
             stub_doc(kStateName, "row_snapshot"))
        .def_property_readonly("position", guarded<kStateName>(&S::position), stub_doc(kStateName, "position"))
        .def_property_readonly("batch_size", guarded<kStateName>(&S::batch_size))
        .def_property_readonly("max_length", guarded<kStateName>(&S::max_length))
        .def_property_readonly("sources", guarded<kStateName>(&S::sources), stub_doc(kStateName, "sources"))
        .def_property_readonly("lrs_lengths", guarded<kStateName>(&S::lrs_lengths), stub_doc(kStateName, "lrs_lengths"))
        .def_property_readonly("run_counts", guarded<kStateName>(&S::run_counts), stub_doc(kStateName, "run_counts"))
        .def_property_readonly("storage_bytes", guarded<kStateName>(&S::storage_bytes), stub_doc(kStateName, "storage_bytes"))
        .def_property_readonly("storage_breakdown", guarded<kStateName>(&S::storage_breakdown), stub_doc(kStateName, "storage_breakdown"));

    // pybind11 needs the base registered before a class that names it, so this must stay below the
    // plain class. Step, prefill, reset and the properties are inherited from there.
    py::class_<NativeRLBWTStateMC, S> mc(m, "NativeRLBWTStateMC", stub_doc(kMcName, ""));
    mc.def(py::init<std::int64_t, std::int64_t, std::uint32_t, std::uint64_t>(), py::arg("batch_size"),
             py::arg("max_length"), py::arg("lanes"), py::arg("seed"))
        .def_property_readonly("lanes", guarded<kMcName, NativeRLBWTStateMC>(&NativeRLBWTStateMC::lanes))
        .def_property_readonly("seed", guarded<kMcName, NativeRLBWTStateMC>(&NativeRLBWTStateMC::seed));

    py::class_<NativeRLBWTCompactState, S> compact(m, "NativeRLBWTCompactState", stub_doc(kCompactName, ""));
    // The default of 256 is the largest size checked_vocabulary accepts, allowing tokens 0 to 255.
    compact
        .def(py::init<std::int64_t, std::int64_t, std::uint32_t>(), py::arg("batch_size"), py::arg("max_length"),
             py::arg("vocabulary_size") = 256u)
        .def_property_readonly("vocabulary_size",
                               guarded<kCompactName>(&NativeRLBWTCompactState::vocabulary_size));
    // Applied to all three classes, since each defines its own __init__ and doesn't rely on the
    // base's.
    for (py::handle cls : {py::handle(plain), py::handle(mc), py::handle(compact)}) refuse_second_init(cls);
}

}  // namespace tarn
