#include "binding/adopted_arrays.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tarn {

namespace {

// Every live set of adopted arrays, so that a second adoption of the same
// arrays shares the first one's bookkeeping instead of keeping its own.
struct AdoptionRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<SharedAdoption>> live;
};

AdoptionRegistry& registry() {
    static auto* r = new AdoptionRegistry;  // never destroyed: objects may outlive static teardown
    return *r;
}

bool same_storage(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].begin != b[k].begin || a[k].end != b[k].end) return false;
    return true;
}

}  // namespace

AdoptedArrays::AdoptedArrays(py::handle owner, std::span<const AdoptedArraySpec> layout) : layout_(layout) {
    arrays_.reserve(layout.size());
    for (const AdoptedArraySpec& spec : layout) arrays_.push_back(adopt_array(owner, spec.name, spec.type));
}

bool AdoptedArrays::shapes_match(const Extents& extents) const {
    for (std::size_t k = 0; k < layout_.size(); ++k) {
        const AdoptedArraySpec& spec = layout_[k];
        const py::array& a = arrays_[k];
        if (a.ndim() != spec.ndim) return false;
        for (std::uint8_t d = 0; d < spec.ndim; ++d)
            if (a.shape(d) != extents[static_cast<std::size_t>(spec.dims[d])]) return false;
    }
    return true;
}

AdoptedArrays::Recorded AdoptedArrays::record(const py::array& a) {
    // Every adopted array has at most three dimensions (the layouts say so,
    // and the shape check runs before anything is recorded).
    Recorded r;
    r.object = a.ptr();
    r.data = static_cast<const char*>(a.data());
    r.ndim = std::min<py::ssize_t>(a.ndim(), kMaxDims);
    std::copy_n(a.shape(), r.ndim, r.shape);
    std::copy_n(a.strides(), r.ndim, r.strides);
    return r;
}

bool AdoptedArrays::same(const Recorded& r) noexcept {
    const auto* a = py::detail::array_proxy(r.object);
    if (a->data != r.data || a->nd != r.ndim) return false;
    bool differs = false;
    for (py::ssize_t d = 0; d < r.ndim; ++d)
        differs |= (a->dimensions[d] != r.shape[d]) | (a->strides[d] != r.strides[d]);
    return !differs;
}

std::shared_ptr<SharedAdoption> AdoptedArrays::claim(const py::array& positions, bool adopted_positions,
                                                     bool& fresh) {
    extra_ = positions;
    for (const py::array& a : arrays_) {
        recorded_.push_back(record(a));
        storage_.push_back(ByteRange::of(a));
    }
    recorded_.push_back(record(extra_));
    for (const Recorded& r : recorded_) objects_.push_back(r.object);
    storage_.push_back(ByteRange::of(extra_));
    std::vector<ByteRange> key(storage_.begin(), storage_.end() - (adopted_positions ? 0 : 1));
    // The storage as disjoint ranges in address order (arrays may share
    // bytes), for overlaps_storage's binary search.
    for (const ByteRange& r : storage_)
        if (r.begin != r.end) storage_union_.push_back(r);
    std::sort(storage_union_.begin(), storage_union_.end(),
              [](const ByteRange& x, const ByteRange& y) { return x.begin < y.begin; });
    std::size_t kept = 0;
    for (const ByteRange& r : storage_union_) {
        if (kept > 0 && r.begin <= storage_union_[kept - 1].end)
            storage_union_[kept - 1].end = std::max(storage_union_[kept - 1].end, r.end);
        else
            storage_union_[kept++] = r;
    }
    storage_union_.resize(kept);

    AdoptionRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.live, [](const std::weak_ptr<SharedAdoption>& w) { return w.expired(); });
    for (const std::weak_ptr<SharedAdoption>& w : r.live) {
        std::shared_ptr<SharedAdoption> other = w.lock();
        if (!other || other->stale()) continue;
        if (same_storage(other->key, key)) {
            fresh = false;
            return other;
        }
        for (const ByteRange& theirs : other->key)
            for (const ByteRange& mine : key)
                if (theirs.overlaps(mine)) throw std::invalid_argument(message::kAlreadyAdopted);
    }
    auto shared = std::make_shared<SharedAdoption>();
    shared->key = std::move(key);
    shared->arrays = arrays_;
    if (adopted_positions) shared->arrays.push_back(extra_);
    r.live.push_back(shared);
    fresh = true;
    return shared;
}

bool AdoptedArrays::overlaps_storage(const ByteRange& range) const {
    if (range.begin == range.end) return false;
    // The first stored range that ends after `range` begins overlaps it
    // exactly when it begins before `range` ends.
    auto it = std::upper_bound(storage_union_.begin(), storage_union_.end(), range.begin,
                               [](const char* at, const ByteRange& s) { return at < s.end; });
    return it != storage_union_.end() && it->begin < range.end;
}

void AdoptedArrays::check_unchanged() const {
    if constexpr (!kOperationChecks) return;
    checked_by_.store(std::thread::id(), std::memory_order_relaxed);
    bool all_writable = true;
    for (std::size_t k = 0; k < recorded_.size(); ++k) {
        const Recorded& r = recorded_[k];
        if (!same(r)) [[unlikely]] {
            const char* name = k < arrays_.size() ? layout_[k].name : "positions";
            throw std::runtime_error(std::string(name) + message::kArrayChanged);
        }
        all_writable &= writable(r.object);
    }
    writable_at_check_ = all_writable;
    if (all_writable) checked_by_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void AdoptedArrays::require_writable(std::span<const int> which) const {
    if constexpr (!kOperationChecks) return;
    for (int k : which)
        if (!arrays_[static_cast<std::size_t>(k)].writeable()) throw_not_writeable();
    if (extra_ && !extra_.writeable()) throw_not_writeable();
}

}  // namespace tarn
