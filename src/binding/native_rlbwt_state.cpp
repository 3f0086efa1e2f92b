#include "binding/native_rlbwt_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "binding/array_checks.hpp"
#include "binding/instance_guard.hpp"
#include "pool/worker_pool.hpp"
#include "rlbwt/append_step.hpp"
#include "stub_docstrings.hpp"

namespace tarn {

namespace {

constexpr const char* kCapacity = "inference state capacity exceeded";
constexpr std::int64_t kMaxLengthLimit = 4294967295LL;  // UINT32_MAX

std::uint32_t checked_lanes(std::uint32_t lanes) {
    if (lanes != 2 && lanes != 3) throw std::invalid_argument("lanes must be 2 or 3");
    return lanes;
}

std::uint32_t checked_vocabulary(std::uint32_t vocabulary_size) {
    if (vocabulary_size < 1 || vocabulary_size > 256) throw std::invalid_argument("vocabulary_size must be in [1, 256]");
    return vocabulary_size;
}

// Byte counts of the storage accounts, every step checked for wrap-around.
struct Bytes {
    std::uint64_t value = 0;
    static std::uint64_t product(std::uint64_t a, std::uint64_t b) {
        std::uint64_t r;
        if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error(rlbwt::kStorageOverflowMessage);
        return r;
    }
    Bytes& add(std::uint64_t v) {
        if (__builtin_add_overflow(value, v, &value)) throw std::overflow_error(rlbwt::kStorageOverflowMessage);
        return *this;
    }
    Bytes& add(std::uint64_t count, std::uint64_t size) { return add(product(count, size)); }
};

std::uint64_t symbol_bytes(std::uint64_t capacity, std::uint32_t code) {
    return code == rlbwt::kWidth4 ? (capacity + 1) / 2 : Bytes::product(capacity, code);
}

std::uint64_t pa_bytes(std::uint64_t capacity, std::uint32_t width) {
    const std::uint64_t bits = Bytes::product(capacity, width);
    return bits / 8 + (bits % 8 != 0) + 8;
}

// The per-leaf amounts of a leaf at symbol width `code`.
struct LeafBytes {
    std::uint64_t bwt, pa, lcs, histograms;
};

LeafBytes leaf_bytes(const rlbwt::RlbwtLeaf& leaf, std::uint32_t code, std::uint32_t pa_width) {
    return {symbol_bytes(leaf.capacity, code), pa_bytes(leaf.capacity, pa_width),
            Bytes().add(leaf.lcs.data.capacity()).add(leaf.lcs.checkpoints.capacity()).value,
            Bytes().add(leaf.count_bytes.capacity()).add(leaf.wide_counts.capacity()).value};
}

// The width of the one symbol array a prepared leaf holds, which may be
// wider than the tree's when its append widens the alphabet.
std::uint32_t held_symbol_width(const rlbwt::RlbwtLeaf& leaf) {
    for (std::uint32_t code : {rlbwt::kWidth32, rlbwt::kWidth16, rlbwt::kWidth8})
        if (leaf.symbols.size() == rlbwt::symbol_array_bytes(leaf.capacity, code)) return code;
    return rlbwt::kWidth4;
}

std::uint64_t history_bytes(const rlbwt::RlbwtHistory& h) {
    Bytes b;
    for (std::int32_t code : {0, 1, 2, 4}) {
        const rlbwt::HistoryPages& pages = rlbwt::history_pages(h, code);
        b.add(pages.capacity(), sizeof(rlbwt::HistoryPage));
        b.add(pages.size(), rlbwt::history_page_bytes(code));
    }
    return b.value;
}

}  // namespace

// The two accounts of the memory a state holds.
struct NativeRLBWTState::Account {
    Bytes state, rows, history, dictionary, arenas, bwt, pa, lcs, histograms;
    Bytes outside;  // counted by storage_bytes only
};

NativeRLBWTState::NativeRLBWTState(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
                                   std::uint64_t seed, std::uint32_t vocabulary_size) {
    if (batch_size <= 0) throw std::invalid_argument("batch_size must be > 0");
    if (max_length <= 0) throw std::invalid_argument("max_length must be > 0");
    if (max_length >= kMaxLengthLimit) throw std::invalid_argument("max_length must be < UINT32_MAX");
    if (lanes != 0 && lanes != 2 && lanes != 3) throw std::invalid_argument("lanes must be 2 or 3");
    if (vocabulary_size > 256) throw std::invalid_argument("vocabulary_size must be in [1, 256]");
    batch_size_ = batch_size;
    seed_ = seed;
    config_.max_length = max_length;
    config_.lanes = lanes;
    config_.vocabulary_size = vocabulary_size;
    config_.compact = vocabulary_size != 0;
    const std::size_t slots = static_cast<std::size_t>(max_length) + 1;
    if (lanes != 0) {
        rlbwt::derive_lane_bases(seed, lanes, config_.lane_bases);
        for (std::uint32_t j = 0; j < lanes; ++j) {
            std::vector<std::uint64_t>& powers = lane_powers_[j];
            powers.resize(slots);
            powers[0] = 1;
            for (std::size_t k = 1; k < slots; ++k) powers[k] = powers[k - 1] * config_.lane_bases[j];
            config_.lane_powers[j] = powers.data();
        }
    }
    rows_.reserve(static_cast<std::size_t>(batch_size));
    for (std::int64_t i = 0; i < batch_size; ++i) {
        rows_.emplace_back();
        rlbwt::construct_row(rows_.back(), max_length, config_.compact);
    }
    if (lanes != 0) {
        fingerprints_.resize(static_cast<std::size_t>(batch_size));
        for (auto& row : fingerprints_)
            for (std::uint32_t j = 0; j < lanes; ++j) row[j].assign(slots, 0);
    }
    frame_.set_rows(batch_size);
}

NativeRLBWTStateMC::NativeRLBWTStateMC(std::int64_t batch_size, std::int64_t max_length, std::uint32_t lanes,
                                       std::uint64_t seed)
    : NativeRLBWTState(batch_size, max_length, checked_lanes(lanes), seed, 0) {}

NativeRLBWTCompactState::NativeRLBWTCompactState(std::int64_t batch_size, std::int64_t max_length,
                                                 std::uint32_t vocabulary_size)
    : NativeRLBWTState(batch_size, max_length, 0, 0, checked_vocabulary(vocabulary_size)),
      vocabulary_size_(vocabulary_size) {}

rlbwt::RowFingerprints NativeRLBWTState::fingerprints(std::int64_t row) {
    rlbwt::RowFingerprints fp;
    if (config_.lanes == 0) return fp;
    auto& lanes = fingerprints_[static_cast<std::size_t>(row)];
    for (std::uint32_t j = 0; j < config_.lanes; ++j) fp.lane[j] = lanes[j].data();
    return fp;
}

py::array_t<std::int64_t> NativeRLBWTState::append(const py::array& tokens, Append kind) {
    const bool block = kind != Append::step;
    if (!dtype_matches(tokens, Elem::int64)) throw type_error("tokens must have dtype int64");
    if (!is_c_contiguous(tokens)) throw std::invalid_argument("tokens must be C-contiguous");
    if (tokens.ndim() != (block ? 2 : 1) || tokens.shape(0) != batch_size_)
        throw std::invalid_argument(block ? "tokens must be contiguous int64 [batch_size, sequence_length]"
                                          : "tokens must be contiguous int64 [batch_size]");
    const std::int64_t width = block ? tokens.shape(1) : 1;
    // Tokens are read byte-wise, so an array at any alignment is taken.
    const auto* in = static_cast<const std::uint8_t*>(tokens.data());
    const std::int64_t total = batch_size_ * width;
    if (config_.compact) {
        const std::int64_t v = config_.vocabulary_size;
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

    std::int64_t start = 0;
    auto check = [&] {
        start = position_;
        if (kind == Append::step && position_ >= config_.max_length) throw std::runtime_error(kCapacity);
        if (kind == Append::prefill && position_ != 0)
            throw std::runtime_error("prefill requires an empty inference state");
        if (block && width > config_.max_length - (kind == Append::prefill ? 0 : position_))
            throw std::runtime_error(kCapacity);
    };
    auto job = [&](std::int64_t i) {
        rlbwt::RlbwtRow& row = rows_[static_cast<std::size_t>(i)];
        const rlbwt::RowFingerprints fp = fingerprints(i);
        std::int64_t* cells = out + i * width;
        for (std::int64_t k = 0; k < width; ++k)
            cells[k] = rlbwt::append_token(config_, row, fp, static_cast<std::uint64_t>(start + k), cells[k]);
    };
    // The position moves under state_lock once every row is done; a row
    // error leaves it where it was (rows already done are then ahead of it).
    auto settle = [&] { position_ = start + width; };
    auto finish = [](const std::exception_ptr&) {};
    const std::int64_t threshold = kind == Append::step ? pool_threshold::kRlbwtStep
                                   : width > 0          ? pool_threshold::kRlbwtPrefill
                                                        : pool_threshold::kNever;
    frame_.run(threshold, check, job, settle, finish);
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
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    // Every fresh tree exists before any row changes.
    std::vector<rlbwt::RlbwtTree> fresh(static_cast<std::size_t>(batch_size_));
    for (rlbwt::RlbwtTree& tree : fresh) rlbwt::init(tree, static_cast<std::uint64_t>(config_.max_length) + 1);
    for (std::size_t i = 0; i < rows_.size(); ++i) rlbwt::reset_row(rows_[i], std::move(fresh[i]));
    for (auto& row : fingerprints_)
        for (std::uint32_t j = 0; j < config_.lanes; ++j) std::fill(row[j].begin(), row[j].end(), 0);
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
    for (std::int64_t i = 0; i < batch_size_; ++i) o[i] = value(rows_[static_cast<std::size_t>(i)]);
    return out;
}

py::array_t<std::int64_t> NativeRLBWTState::sources() {
    return per_row([](const rlbwt::RlbwtRow& row) { return row.last_source; });
}

py::array_t<std::int64_t> NativeRLBWTState::lrs_lengths() {
    return per_row([](const rlbwt::RlbwtRow& row) { return static_cast<std::int64_t>(row.last_lrs_length); });
}

namespace {

// Calls visit(leaf, offset, is_terminator) for every entry in order.
template <class Visit>
void for_each_entry(const rlbwt::RlbwtTree& tree, Visit&& visit) {
    for (std::uint32_t leaf = tree.first_leaf; leaf != rlbwt::kNone; leaf = tree.leaves[leaf].next) {
        const std::uint32_t size = tree.leaves[leaf].size;
        for (std::uint32_t o = 0; o < size; ++o)
            visit(leaf, o, leaf == tree.terminator_leaf && o == tree.terminator_offset);
    }
}

}  // namespace

py::array_t<std::int64_t> NativeRLBWTState::run_counts() {
    return per_row([](const rlbwt::RlbwtRow& row) {
        const rlbwt::RlbwtTree& tree = row.tree;
        std::int64_t runs = 0;
        bool first = true, previous_terminator = false;
        std::uint32_t previous_symbol = 0;
        for_each_entry(tree, [&](std::uint32_t leaf, std::uint32_t offset, bool terminator) {
            const std::uint32_t symbol = terminator ? 0 : rlbwt::entry_symbol(tree, leaf, offset);
            if (first || terminator != previous_terminator || (!terminator && symbol != previous_symbol)) ++runs;
            first = false;
            previous_terminator = terminator;
            previous_symbol = symbol;
        });
        return runs;
    });
}

py::tuple NativeRLBWTState::row_snapshot(std::int64_t batch_index) {
    if (batch_index < 0 || batch_index >= batch_size_) throw std::out_of_range("batch_index is out of range");
    // Copied under state_lock, made into arrays once it is released.
    std::vector<std::int64_t> pa, lcs, token;
    std::vector<std::uint8_t> terminator;
    {
        std::lock_guard<std::mutex> lock(frame_.state_lock());
        const rlbwt::RlbwtRow& row = rows_[static_cast<std::size_t>(batch_index)];
        const rlbwt::RlbwtTree& tree = row.tree;
        const std::size_t entries = tree.entry_count;
        pa.resize(entries);
        lcs.resize(entries);
        token.resize(entries);
        terminator.resize(entries);
        std::vector<std::uint32_t> decoded;
        std::size_t k = 0;
        for (std::uint32_t leaf = tree.first_leaf; leaf != rlbwt::kNone; leaf = tree.leaves[leaf].next) {
            const rlbwt::RlbwtLeaf& l = tree.leaves[leaf];
            decoded.resize(std::max<std::size_t>(l.size, 1));
            rlbwt::decode_lcs(l.lcs, l.size, tree.checkpoint_width, decoded.data());
            for (std::uint32_t o = 0; o < l.size; ++o, ++k) {
                const bool is_terminator = leaf == tree.terminator_leaf && o == tree.terminator_offset;
                pa[k] = rlbwt::entry_endpoint(tree, leaf, o);
                lcs[k] = decoded[o];
                const std::uint32_t symbol = is_terminator ? 0 : rlbwt::entry_symbol(tree, leaf, o);
                token[k] = is_terminator ? 0 : config_.compact ? symbol : row.symbol_tokens[symbol];
                terminator[k] = is_terminator;
            }
        }
    }
    auto array = [](const auto& values, auto element) {
        py::array_t<decltype(element)> out(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), writable_ptr<decltype(element)>(out));
        return out;
    };
    return py::make_tuple(array(pa, std::int64_t{}), array(lcs, std::int64_t{}), array(token, std::int64_t{}),
                          array(terminator, bool{}));
}

NativeRLBWTState::Account NativeRLBWTState::account() const {
    Account a;
    a.state.add(sizeof(NativeRLBWTState));
    a.rows.add(rows_.capacity(), sizeof(rlbwt::RlbwtRow));
    a.outside.add(fingerprints_.capacity(), sizeof(fingerprints_[0]));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const rlbwt::RlbwtRow& row = rows_[i];
        const rlbwt::RlbwtTree& tree = row.tree;
        a.history.add(history_bytes(row.history));
        a.arenas.add(tree.leaves.capacity(), sizeof(rlbwt::RlbwtLeaf))
            .add(tree.nodes.capacity(), sizeof(rlbwt::RlbwtNode))
            .add(tree.spare_nodes.capacity(), sizeof(void*));
        for (const rlbwt::RlbwtLeaf& leaf : tree.leaves) {
            const LeafBytes b = leaf_bytes(leaf, tree.symbol_width, tree.pa_width);
            a.bwt.add(b.bwt);
            a.pa.add(b.pa);
            a.lcs.add(b.lcs);
            a.histograms.add(b.histograms);
        }
        for (const rlbwt::RlbwtNode& node : tree.nodes) a.histograms.add(node.counts.capacity());
        for (const auto* prepared : {tree.prepared_leaf.get(), tree.prepared_split_leaf.get()}) {
            if (prepared == nullptr) continue;
            const LeafBytes b = leaf_bytes(*prepared, held_symbol_width(*prepared), tree.pa_width);
            a.outside.add(sizeof(rlbwt::RlbwtLeaf)).add(b.bwt).add(b.pa).add(b.lcs).add(b.histograms);
        }
        for (const rlbwt::RlbwtNode& spare : tree.spare_nodes)
            a.outside.add(sizeof(rlbwt::RlbwtNode)).add(spare.counts.capacity());
        a.lcs.add(tree.pending_lcs.data.capacity()).add(tree.pending_lcs.checkpoints.capacity());
        if (config_.compact)
            a.dictionary.add(rlbwt::kCompactCounters * sizeof(std::uint32_t));
        else
            a.dictionary.add(row.dictionary.capacity(), sizeof(rlbwt::SymbolEntry))
                .add(row.symbol_tokens.capacity(), sizeof(std::int64_t));
        if (config_.lanes != 0)
            for (std::uint32_t j = 0; j < config_.lanes; ++j)
                a.outside.add(fingerprints_[i][j].capacity(), sizeof(std::uint64_t));
    }
    for (std::uint32_t j = 0; j < config_.lanes; ++j) a.outside.add(lane_powers_[j].capacity(), sizeof(std::uint64_t));
    if (frame_.has_pool()) a.outside.add(sizeof(WorkerPool)).add(frame_.thread_handle_capacity(), sizeof(std::thread));
    return a;
}

std::int64_t NativeRLBWTState::storage_bytes() {
    std::lock_guard<std::mutex> lock(frame_.state_lock());
    const Account a = account();
    Bytes total;
    for (const Bytes* b : {&a.state, &a.rows, &a.history, &a.dictionary, &a.arenas, &a.bwt, &a.pa, &a.lcs,
                           &a.histograms, &a.outside})
        total.add(b->value);
    if (total.value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::overflow_error("native RLBWT storage size exceeds int64");
    return static_cast<std::int64_t>(total.value);
}

py::dict NativeRLBWTState::storage_breakdown() {
    const Account a = [this] {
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
constexpr char kStateName[] = "NativeRLBWTState";
constexpr char kMcName[] = "NativeRLBWTStateMC";
constexpr char kCompactName[] = "NativeRLBWTCompactState";
}  // namespace

void NativeRLBWTState::bind(py::module_& m) {
    using S = NativeRLBWTState;
    py::class_<S> plain(m, "NativeRLBWTState", stub_doc(kStateName, ""));
    plain
        .def(py::init([](std::int64_t batch_size, std::int64_t max_length) {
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

    py::class_<NativeRLBWTStateMC, S> mc(m, "NativeRLBWTStateMC", stub_doc(kMcName, ""));
    mc.def(py::init<std::int64_t, std::int64_t, std::uint32_t, std::uint64_t>(), py::arg("batch_size"),
             py::arg("max_length"), py::arg("lanes"), py::arg("seed"))
        .def_property_readonly("lanes", guarded<kMcName>(&NativeRLBWTStateMC::lanes))
        .def_property_readonly("seed", guarded<kMcName>(&NativeRLBWTStateMC::seed));

    py::class_<NativeRLBWTCompactState, S> compact(m, "NativeRLBWTCompactState", stub_doc(kCompactName, ""));
    compact
        .def(py::init<std::int64_t, std::int64_t, std::uint32_t>(), py::arg("batch_size"), py::arg("max_length"),
             py::arg("vocabulary_size") = 256u)
        .def_property_readonly("vocabulary_size",
                               guarded<kCompactName>(&NativeRLBWTCompactState::vocabulary_size));
    for (py::handle cls : {py::handle(plain), py::handle(mc), py::handle(compact)}) refuse_second_init(cls);
}

}  // namespace tarn
