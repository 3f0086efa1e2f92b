/*
 * Exposes a batch drafter to Python: it turns arguments into int64 arrays, runs the work row by
 * row and returns new NumPy arrays. The state of the rows lives in rows_, and frame_ supplies the
 * lock around it, through run for whole batches, run_one for a single row, and state_lock directly
 * for the getters that read rows. Both accept forms reduce their input to one pointer and one
 * count per row and meet in append. The draft methods allocate their outputs while the interpreter
 * lock is held, then let the rows fill them through raw pointers without it.
 */
#include "binding/drafting/native_drafter.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/array_checks.hpp"
#include "stub_docstrings.hpp"

namespace tarn {

namespace {

// A named array, because guarded takes it as a template argument and a bare string literal cannot
// be passed as a pointer or reference there.
constexpr char kClassName[] = "NativeDrafter";

// Row counts from which accepting and drafting run their rows on the pool.
// A row's accept costs about as much as an automaton step per token; a row's
// draft, path or tree, a few tenths of a microsecond, less than waking a
// worker, so drafts stay on the calling thread up to far larger batches.
constexpr std::int64_t kAcceptThreshold = pool_threshold::kAutomatonStep;
constexpr std::int64_t kDraftThreshold = 512;

// The drafting backends by name, in the order messages list them.
constexpr std::pair<const char*, draft::Backend> kBackends[] = {
    {"exact", draft::Backend::exact}, {"candidate", draft::Backend::candidate}, {"compact", draft::Backend::compact}};

// Runs in the constructor's initializer list, so an unknown backend or a max_length below -1
// throws before any row exists. occurrences_r and the policy are passed on as given.
draft::DrafterOptions options_of(const std::string& backend, std::int64_t max_length, std::int64_t occurrences_r,
                                 const draft::PolicyParameters& policy) {
    draft::DrafterOptions o;
    const auto* named = std::find_if(std::begin(kBackends), std::end(kBackends),
                                     [&](const auto& b) { return backend == b.first; });
    if (named == std::end(kBackends)) {
        std::string known;
        // Gives "exact, candidate, compact": the separator is skipped only while the list is still
        // empty.
        for (const auto& b : kBackends) known += (known.empty() ? "" : ", ") + std::string(b.first);
        throw std::invalid_argument("unknown backend '" + backend + "' (known: " + known + ")");
    }
    o.backend = named->second;
    if (max_length < -1) throw std::invalid_argument("max_length must be at least 0, or -1 for no limit");
    o.max_length = max_length;
    o.recent = occurrences_r;
    o.policy = policy;
    return o;
}

// An int64 array argument of `ndim` dimensions, C-contiguous (copied when it
// is not), never cast from another dtype.
py::array int64_argument(const py::handle& value, const char* name, py::ssize_t ndim) {
    // Must come before the view: c_contiguous_view lets NumPy make lossless conversions, so an
    // int32 array would otherwise be widened silently.
    if (!dtype_matches(value, Elem::int64)) throw type_error(std::string(name) + " must be an int64 array");
    py::array a = c_contiguous_view(value, Elem::int64);
    if (a.ndim() != ndim)
        throw std::invalid_argument(std::string(name) + " must be " + (ndim == 1 ? "one" : "two") + "-dimensional");
    require_aligned(a, name);
    return a;
}

// Whether tokens can be read where they lie: a plain ndarray (not a
// subclass) of int64, one-dimensional, contiguous and aligned.
bool plain_int64_vector(const py::handle& tokens) {
    // Compares the exact type, so a subclass fails here although isinstance would accept it. A
    // false result is no error: the callers then go through int64_vector.
    if (Py_TYPE(tokens.ptr()) != py::detail::npy_api::get().PyArray_Type_ ||
        !py::array_t<std::int64_t>::check_(tokens))
        return false;
    const auto a = py::reinterpret_borrow<py::array>(tokens);
    // The stride is in bytes, so 8 means adjacent int64 elements; a[::2] has stride 16 and is
    // copied instead. With at most one element there is no next one, and the stride does not
    // matter.
    return a.ndim() == 1 && (a.shape(0) <= 1 || a.strides(0) == 8) && is_aligned(a);
}

// A one-dimensional, contiguous int64 copy of integer tokens (a sequence or
// an array of any integer dtype); bool, float, string and object tokens are
// refused, never cast.  `what` names them in messages.
py::array int64_vector(const py::handle& tokens, const std::string& what) {
    // Accepts whatever numpy.asarray understands, then decides by the kind of the resulting dtype,
    // so a list containing a float or a string is refused as a whole.
    const py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("asarray")(tokens);
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u' && !(a.size() == 0 && kind == 'f'))  // [] is an empty float array
        throw type_error(what + " must be integers, not " + std::string(py::str(a.dtype())));
    if (a.ndim() != 1)
        throw std::invalid_argument(what + " must be one-dimensional, not of shape " +
                                    std::string(py::str(a.attr("shape"))));
    // Only unsigned values can exceed the int64 range: 9223372036854775807 passes, and one more
    // would turn negative in the conversion below. The size test is needed because max() raises on
    // an empty array.
    if (kind == 'u' && a.size() > 0 && a.attr("max")() > py::int_(INT64_MAX))
        throw std::invalid_argument(what + " must fit in int64");
    // Native-order int64, contiguous and aligned: a copy unless it is already.
    py::list requirements;
    requirements.append("C");
    requirements.append("A");
    // The tests above make this conversion exact; an empty float array becomes an empty int64 one.
    return np.attr("require")(a, "int64", requirements);
}

// A new array_t holds uninitialised memory, so every element is set here. The tree methods rely on
// this for the places a row leaves unused.
py::array_t<std::int64_t> filled(std::vector<py::ssize_t> shape, std::int64_t value) {
    py::array_t<std::int64_t> a(shape);
    std::fill_n(a.mutable_data(), a.size(), value);
    return a;
}

}  // namespace

NativeDrafter::NativeDrafter(std::int64_t batch_size, const std::string& backend, std::int64_t max_length,
                             std::int64_t occurrences_r, const draft::PolicyParameters& policy)
    : rows_(batch_size, options_of(backend, max_length, occurrences_r, policy)) {
    // The frame starts with 0 rows and hands this count to the dispatch of each batch, so it has
    // to be set before the first operation.
    frame_.set_rows(batch_size);
}

std::string NativeDrafter::backend() const {
    for (const auto& b : kBackends)
        if (b.second == rows_.options().backend) return b.first;
    // options_of takes the backend from the same table, so the loop is expected to find it.
    return {};
}

void NativeDrafter::start(std::int64_t row, const py::handle& prompt) {
    // `p` keeps the array alive while run_one works on its data without the interpreter lock,
    // whether it is the caller's array or a converted one.
    const py::array p = plain_int64_vector(prompt) ? py::reinterpret_borrow<py::array>(prompt)
                                                   : int64_vector(prompt, "prompt");
    const std::int64_t* tokens = base<const std::int64_t>(p);
    const std::int64_t n = p.shape(0);
    // An exception here leaves before run_one, so the row's start is never called.
    rows_.check_start(row, tokens, n);
    frame_.run_one([&] { rows_.start(row, tokens, n); });
}

// The common end of accept and accept_rows: tokens_of(i) points at the first token of row i and
// counts[i] says how many to take. `width` is the block's column count in accept and the largest
// count in accept_rows.
template <class TokensOf>
void NativeDrafter::append(TokensOf&& tokens_of, const std::int64_t* counts, std::int64_t width) {
    // An exception from this check leaves every row as it was, because run calls it before the
    // first job.
    auto check = [&] { rows_.check_accept(tokens_of, counts, width); };
    // May run on a pool thread and without the interpreter lock, so it works on raw pointers and
    // touches no Python object.
    auto job = [&](std::int64_t i) { rows_.accept_row(i, tokens_of(i), counts[i]); };
    // The finish step is empty since there are no positions to write back. If a row fails, run
    // still raises its error afterwards, but other rows may already have taken their tokens.
    frame_.run(kAcceptThreshold, check, job, [](const std::exception_ptr&) {});
}

void NativeDrafter::accept(const py::handle& tokens, const py::handle& counts) {
    py::array t = int64_argument(tokens, "tokens", 2);
    py::array c = int64_argument(counts, "counts", 1);
    const std::int64_t n = rows_.batch_size();
    // int64_argument has fixed the dimensions at two and one, so these extents and t.shape(1)
    // below exist.
    if (t.shape(0) != n || c.shape(0) != n)
        throw std::invalid_argument("tokens must be [" + std::to_string(n) + ", m] and counts [" + std::to_string(n) +
                                    "]");
    const std::int64_t m = t.shape(1);
    const std::int64_t* tok = base<const std::int64_t>(t);
    // Rows lie one after another because `t` is C-contiguous: with m = 5, row 2 starts at element
    // 10. `t` and `c` stay alive until append returns, which matters when either is a copy.
    append([tok, m](std::int64_t i) { return tok + i * m; }, base<const std::int64_t>(c), m);
}

void NativeDrafter::accept_rows(const py::handle& rows) {
    if (!py::isinstance<py::list>(rows) && !py::isinstance<py::tuple>(rows))
        throw type_error("row_tokens must be a list or a tuple");
    // A tuple holds every entry while the rows run without the interpreter
    // lock, whatever happens to a list meanwhile.
    const py::tuple seq(py::reinterpret_borrow<py::object>(rows));
    const std::int64_t n = rows_.batch_size();
    if (static_cast<std::int64_t>(seq.size()) != n)
        throw std::invalid_argument("row_tokens must have " + std::to_string(n) + " entries");
    // Plain int64 vectors (a decoding loop's slices) are read where they lie;
    // any other entry is converted first, all before any row changes.
    std::vector<py::array> converted;
    std::vector<const std::int64_t*> starts(static_cast<std::size_t>(n));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n));
    std::int64_t width = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // A borrowed reference; `seq` owns the entry until the function returns.
        const py::handle e = PyTuple_GET_ITEM(seq.ptr(), i);
        const auto r = static_cast<std::size_t>(i);
        // None means that the row takes no tokens, passed on as a null pointer with count 0.
        if (e.is_none()) {
            starts[r] = nullptr;
            counts[r] = 0;
            continue;
        }
        // Plain entries are kept alive by `seq`, new arrays by `converted`. The stored pointers
        // lead into NumPy's buffers, so they stay valid when `converted` grows and moves its array
        // handles.
        const py::array a = plain_int64_vector(e)
                                ? py::reinterpret_borrow<py::array>(e)
                                : converted.emplace_back(int64_vector(e, "tokens of row " + std::to_string(i)));
        starts[r] = static_cast<const std::int64_t*>(a.data());
        counts[r] = a.shape(0);
        // Entries None, three tokens and one token give counts 0, 3, 1 and width 3.
        width = std::max(width, counts[r]);
    }
    append([&starts](std::int64_t i) { return starts[static_cast<std::size_t>(i)]; }, counts.data(), width);
}

// Serves both draft and draft_odds; a null `odds` means that none are wanted. `out`, and `odds`
// when given, must hold k elements per row, and `len` one.
void NativeDrafter::draft_rows(std::int64_t k, std::int64_t* out, std::int64_t* len, double* odds,
                               double min_odds) {
    // A path has no node budget, so 0 goes where tree_rows passes its own.
    auto check = [&] { rows_.check_draft(k, 0); };
    auto job = [&](std::int64_t i) {
        std::int64_t* row = out + i * k;
        double* row_odds = odds ? odds + i * k : nullptr;
        const std::int64_t d = rows_.draft_row(i, k, row, row_odds, min_odds);
        // The output arrays arrive uninitialised, so the unused tail has to be written here. With
        // k = 4 and d = 2, the row ends in -1, -1 and its odds in 0.0, 0.0, while the length says
        // 2.
        std::fill(row + d, row + k, -1);
        if (row_odds) std::fill(row_odds + d, row_odds + k, 0.0);
        len[i] = d;
    };
    frame_.run(kDraftThreshold, check, job, [](const std::exception_ptr&) {});
}

py::tuple NativeDrafter::draft(std::int64_t k) {
    if (k < 1) throw std::invalid_argument(draft::message::kKPositive);
    const std::int64_t n = rows_.batch_size();
    // The same k must size the arrays and serve as the row stride in draft_rows. It replaces the
    // caller's value, so the number of columns returned is draft_width(k), not necessarily the k
    // asked for.
    k = rows_.draft_width(k);
    py::array_t<std::int64_t> tokens({n, k});
    py::array_t<std::int64_t> lengths(n);
    // The data pointers are taken here, with the interpreter lock held; the jobs see only these.
    draft_rows(k, tokens.mutable_data(), lengths.mutable_data(), nullptr, 0.0);
    return py::make_tuple(tokens, lengths);
}

py::tuple NativeDrafter::draft_odds(std::int64_t k, double min_odds) {
    if (k < 1) throw std::invalid_argument(draft::message::kKPositive);
    // Written as a negated range so that NaN is refused too: every comparison with NaN is false,
    // and testing for below 0 or above 1 would let it through.
    if (!(min_odds >= 0.0 && min_odds <= 1.0)) throw std::invalid_argument(draft::message::kMinOdds);
    const std::int64_t n = rows_.batch_size();
    k = rows_.draft_width(k);
    py::array_t<std::int64_t> tokens({n, k});
    py::array_t<std::int64_t> lengths(n);
    py::array_t<double> odds({n, k});
    draft_rows(k, tokens.mutable_data(), lengths.mutable_data(), odds.mutable_data(), min_odds);
    return py::make_tuple(tokens, lengths, odds);
}

// Unlike draft_rows, this pads nothing: the callers fill tokens and parents with -1, and the odds
// with 0.0, beforehand. Each row owns `nodes` consecutive places, so with nodes = 8 row 3 starts
// at element 24.
void NativeDrafter::tree_rows(std::int64_t k, std::int64_t nodes, std::int64_t* tok, std::int64_t* par,
                              std::int64_t* size, double* odds, double min_odds) {
    auto check = [&] { rows_.check_draft(k, nodes); };
    auto job = [&](std::int64_t i) {
        size[i] = rows_.draft_tree_row(i, k, nodes, tok + i * nodes, par + i * nodes,
                                       odds ? odds + i * nodes : nullptr, min_odds);
    };
    frame_.run(kDraftThreshold, check, job, [](const std::exception_ptr&) {});
}

py::tuple NativeDrafter::draft_tree(std::int64_t k, std::int64_t nodes) {
    if (k < 1) throw std::invalid_argument(draft::message::kKPositive);
    if (nodes < 1) throw std::invalid_argument(draft::message::kNodesPositive);
    const std::int64_t n = rows_.batch_size();
    // Replaces the caller's budget before anything is allocated, because tree_rows uses the same
    // number as its row stride.
    nodes = rows_.tree_width(k, nodes);
    auto tokens = filled({n, nodes}, -1);
    auto parents = filled({n, nodes}, -1);
    py::array_t<std::int64_t> sizes(n);
    tree_rows(k, nodes, tokens.mutable_data(), parents.mutable_data(), sizes.mutable_data(), nullptr, 0.0);
    return py::make_tuple(tokens, parents, sizes);
}

py::tuple NativeDrafter::draft_tree_odds(std::int64_t k, std::int64_t nodes, double min_odds) {
    if (k < 1) throw std::invalid_argument(draft::message::kKPositive);
    if (nodes < 1) throw std::invalid_argument(draft::message::kNodesPositive);
    if (!(min_odds >= 0.0 && min_odds <= 1.0)) throw std::invalid_argument(draft::message::kMinOdds);
    const std::int64_t n = rows_.batch_size();
    nodes = rows_.tree_width(k, nodes);
    auto tokens = filled({n, nodes}, -1);
    auto parents = filled({n, nodes}, -1);
    py::array_t<std::int64_t> sizes(n);
    py::array_t<double> odds({n, nodes});
    // Gives places without a node the odds 0.0, the same padding draft_odds returns.
    std::fill_n(odds.mutable_data(), odds.size(), 0.0);
    tree_rows(k, nodes, tokens.mutable_data(), parents.mutable_data(), sizes.mutable_data(), odds.mutable_data(),
              min_odds);
    return py::make_tuple(tokens, parents, sizes, odds);
}

void NativeDrafter::free(std::int64_t row) {
    // A refused row throws before run_one, so neither lock changes hands.
    rows_.check_row(row);
    frame_.run_one([&] { rows_.free(row); });
}

py::array NativeDrafter::history(std::int64_t row) {
    rows_.check_row(row);
    // Waits for state_lock while holding the interpreter lock. That requires frame_ to release
    // state_lock before it retakes the interpreter lock (LockOrder::state_lock_inside); the other
    // order could deadlock with a running batch.
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    const draft::HistoryView h = rows_.history(row);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(h.size()));
    std::int64_t* o = out.mutable_data();
    // Copied while the lock is held, so the caller gets an array of its own that later operations
    // on the row do not change.
    for (std::int64_t i = 0; i < h.size(); ++i) o[i] = h[i];
    return out;
}

// Holds the lock across the whole loop, so that the values of all rows belong to the same moment
// between operations. `read` must not take state_lock itself, because std::mutex is not recursive.
template <class Read>
py::array NativeDrafter::per_row(Read&& read) {
    const std::int64_t n = rows_.batch_size();
    py::array_t<std::int64_t> out(n);
    std::int64_t* o = out.mutable_data();
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    for (std::int64_t i = 0; i < n; ++i) o[i] = read(i);
    return out;
}

py::array NativeDrafter::lengths() {
    return per_row([&](std::int64_t i) { return rows_.length(i); });
}

py::array NativeDrafter::busy() {
    // per_row yields int64 zeros and ones; the conversion to a bool array happens after it has
    // returned and released the lock.
    return per_row([&](std::int64_t i) { return static_cast<std::int64_t>(rows_.busy(i)); }).attr("astype")("bool");
}

py::array NativeDrafter::match_lengths() {
    return per_row([&](std::int64_t i) { return rows_.match_length(i); });
}

py::array NativeDrafter::match_frequencies() {
    return per_row([&](std::int64_t i) { return rows_.match_frequency(i); });
}

py::array NativeDrafter::sticky_sources() {
    return per_row([&](std::int64_t i) { return rows_.sticky(i); });
}

std::uint64_t NativeDrafter::bytes_held() {
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    return rows_.bytes_held();
}

void NativeDrafter::bind(py::module_& m) {
    using namespace pybind11::literals;
    // DEFAULTS and the keyword defaults of the constructor below are both read from these two
    // objects, so they cannot drift apart.
    const draft::PolicyParameters d;  // the measured defaults, written once, in the engine
    const draft::DrafterOptions o;
    py::dict defaults;
    defaults["occurrences_r"] = o.recent;
    defaults["sticky_match"] = d.sticky_match;
    defaults["agreement_window"] = d.agreement_window;
    defaults["agreement_min"] = d.agreement_min;
    defaults["deletion_skip"] = d.deletion_skip;
    defaults["half_life"] = d.half_life;
    defaults["tree_half_life"] = d.tree_half_life;
    defaults["min_probability"] = d.min_probability;
    defaults["sticky_weight"] = d.sticky_weight;
    defaults["sticky_branch_weight"] = d.sticky_branch_weight;
    defaults["tree_depth_decay"] = d.tree_depth_decay;
    m.attr("DEFAULTS") = defaults;
    auto cls = py::class_<NativeDrafter>(m, kClassName, stub_doc(kClassName, ""))
        .def(py::init([](std::int64_t batch_size, const std::string& backend, std::int64_t max_length,
                         std::int64_t occurrences_r, std::int64_t sticky_match, std::int64_t agreement_window,
                         std::int64_t agreement_min, std::int64_t deletion_skip, double half_life,
                         double tree_half_life, double min_probability, double sticky_weight,
                         double sticky_branch_weight, double tree_depth_decay) {
                 // Filled by position, so the order must follow the declaration of
                 // PolicyParameters. Swapping two values of the same type would compile and
                 // silently exchange their meaning.
                 draft::PolicyParameters p{sticky_match,   agreement_window, agreement_min,   deletion_skip,
                                           half_life,      tree_half_life,   min_probability, sticky_weight,
                                           sticky_branch_weight, tree_depth_decay};
                 // pybind11 takes ownership of the returned pointer. If the constructor throws,
                 // for instance on an unknown backend, no object is created.
                 return new NativeDrafter(batch_size, backend, max_length, occurrences_r, p);
             }),
             "batch_size"_a, "backend"_a, py::kw_only(), "max_length"_a = -1, "occurrences_r"_a = o.recent,
             "sticky_match"_a = d.sticky_match, "agreement_window"_a = d.agreement_window,
             "agreement_min"_a = d.agreement_min, "deletion_skip"_a = d.deletion_skip, "half_life"_a = d.half_life,
             "tree_half_life"_a = d.tree_half_life, "min_probability"_a = d.min_probability,
             "sticky_weight"_a = d.sticky_weight, "sticky_branch_weight"_a = d.sticky_branch_weight,
             "tree_depth_decay"_a = d.tree_depth_decay)
        .def("start", guarded<kClassName>(&NativeDrafter::start), "row"_a, "prompt"_a, stub_doc(kClassName, "start"))
        .def("accept", guarded<kClassName>(&NativeDrafter::accept), "tokens"_a, "counts"_a,
             stub_doc(kClassName, "accept"))
        .def("accept_rows", guarded<kClassName>(&NativeDrafter::accept_rows), "row_tokens"_a,
             stub_doc(kClassName, "accept_rows"))
        .def("draft", guarded<kClassName>(&NativeDrafter::draft), "k"_a, stub_doc(kClassName, "draft"))
        .def("draft_odds", guarded<kClassName>(&NativeDrafter::draft_odds), "k"_a, "min_odds"_a = 0.0,
             stub_doc(kClassName, "draft_odds"))
        .def("draft_tree_odds", guarded<kClassName>(&NativeDrafter::draft_tree_odds), "k"_a, "nodes"_a,
             "min_odds"_a = 0.0, stub_doc(kClassName, "draft_tree_odds"))
        .def("draft_tree", guarded<kClassName>(&NativeDrafter::draft_tree), "k"_a, "nodes"_a,
             stub_doc(kClassName, "draft_tree"))
        .def("free", guarded<kClassName>(&NativeDrafter::free), "row"_a, stub_doc(kClassName, "free"))
        .def("history", guarded<kClassName>(&NativeDrafter::history), "row"_a, stub_doc(kClassName, "history"))
        .def_property_readonly("lengths", guarded<kClassName>(&NativeDrafter::lengths), stub_doc(kClassName, "lengths"))
        .def_property_readonly("busy", guarded<kClassName>(&NativeDrafter::busy), stub_doc(kClassName, "busy"))
        .def_property_readonly("match_lengths", guarded<kClassName>(&NativeDrafter::match_lengths),
                               stub_doc(kClassName, "match_lengths"))
        .def_property_readonly("match_frequencies", guarded<kClassName>(&NativeDrafter::match_frequencies),
                               stub_doc(kClassName, "match_frequencies"))
        .def_property_readonly("sticky_sources", guarded<kClassName>(&NativeDrafter::sticky_sources),
                               stub_doc(kClassName, "sticky_sources"))
        .def_property_readonly("bytes_held", guarded<kClassName>(&NativeDrafter::bytes_held),
                               stub_doc(kClassName, "bytes_held"))
        .def_property_readonly("batch_size", guarded<kClassName>(&NativeDrafter::batch_size),
                               stub_doc(kClassName, "batch_size"))
        .def_property_readonly("backend", guarded<kClassName>(&NativeDrafter::backend),
                               stub_doc(kClassName, "backend"))
        .def_property_readonly("max_length", guarded<kClassName>(&NativeDrafter::max_length),
                               stub_doc(kClassName, "max_length"));
    // Called after the chain above, when the class already has its constructor.
    refuse_second_init(cls);
}

}  // namespace tarn
