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

AdoptedArrays::AdoptedArrays(py::handle owner, std::span<const AdoptedArrayField> layout) : layout_(layout) {
    arrays_.reserve(layout.size());
    for (const AdoptedArrayField& field : layout) arrays_.push_back(adopt_array(owner, field.name, field.type));
}

bool AdoptedArrays::shapes_match(const Extents& extents) const {
    for (std::size_t k = 0; k < layout_.size(); ++k) {
        const AdoptedArrayField& field = layout_[k];
        const py::array& a = arrays_[k];
        if (a.ndim() != field.ndim) return false;
        for (std::uint8_t d = 0; d < field.ndim; ++d)
            if (a.shape(d) != extents[static_cast<std::size_t>(field.dims[d])]) return false;
    }
    return true;
}

template <int Dims>
AdoptedArrays::Recorded<Dims> AdoptedArrays::record(const py::array& a, int index) {
    Recorded<Dims> r{};
    r.object = py::detail::array_proxy(a.ptr());
    r.data = static_cast<const char*>(a.data());
    if (!is_c_contiguous(a)) throw std::logic_error("an adopted array is not C-contiguous");
    std::copy_n(a.shape(), Dims, r.extents);
    r.extents_at = a.shape();
    r.index = index;
    return r;
}

std::shared_ptr<SharedAdoption> AdoptedArrays::claim(const py::array& positions, bool adopted_positions,
                                                     bool& fresh) {
    extra_ = positions;
    // The write guard's slots, the unused ones holding an object that is
    // always writable.
    static const Flags kAlwaysWritable = [] {
        Flags f{};
        f.flags = ~0;
        return f;
    }();
    if (arrays_.size() + 1 > kMaxGuarded) throw std::logic_error("more adopted arrays than the write guard holds");
    guarded_.fill(&kAlwaysWritable);
    // Every adopted array has one to three dimensions (the layouts say so,
    // and the shape check runs before anything is recorded), the positions
    // array one.
    for (std::size_t k = 0; k <= arrays_.size(); ++k) {
        const py::array& a = k < arrays_.size() ? arrays_[k] : extra_;
        const int index = static_cast<int>(k);
        switch (a.ndim()) {
            case 1: recorded1_.push_back(record<1>(a, index)); break;
            case 2: recorded2_.push_back(record<2>(a, index)); break;
            case 3: recorded3_.push_back(record<3>(a, index)); break;
            default: throw std::logic_error("an adopted array has one to three dimensions");
        }
        guarded_[k] = py::detail::array_proxy(a.ptr());
        storage_.push_back(ByteRange::of(a));
    }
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
    if (range.begin == range.end || storage_union_.empty()) return false;
    // Most arguments lie below or above all of the storage.
    if (range.end <= storage_union_.front().begin || range.begin >= storage_union_.back().end) return false;
    // The first stored range that ends after `range` begins overlaps it
    // exactly when it begins before `range` ends; found without branches on
    // the addresses, which are as good as random.
    const ByteRange* first = storage_union_.data();
    std::size_t count = storage_union_.size();
    while (count > 1) {
        const std::size_t half = count / 2;
        first = first[half - 1].end <= range.begin ? first + half : first;
        count -= half;
    }
    return first->end > range.begin && first->begin < range.end;
}

template <int Dims>
bool AdoptedArrays::unchanged(const std::vector<Recorded<Dims>>& recorded, int& flags) const noexcept {
    bool all_same = true;
    for (const Recorded<Dims>& r : recorded) all_same &= same(r, flags);
    return all_same;
}

template <int Dims>
void AdoptedArrays::first_changed(const std::vector<Recorded<Dims>>& recorded, int& changed) const noexcept {
    for (const Recorded<Dims>& r : recorded)
        if (!same_and_contiguous(r)) {
            changed = std::min(changed, r.index);
            return;
        }
}

void AdoptedArrays::check_unchanged() const {
    if (!kOperationChecks) return;
    checked_by_.store(std::thread::id(), std::memory_order_relaxed);
    int flags = ~0;
    const bool all_same = unchanged(recorded2_, flags) & unchanged(recorded1_, flags) & unchanged(recorded3_, flags);
    if (!all_same || (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0) [[unlikely]] {
        // The first changed array in layout order is named.
        int changed = static_cast<int>(arrays_.size()) + 1;
        first_changed(recorded1_, changed);
        first_changed(recorded2_, changed);
        first_changed(recorded3_, changed);
        const auto k = static_cast<std::size_t>(changed);
        const char* name = k < arrays_.size() ? layout_[k].name : "positions";
        throw std::runtime_error(std::string(name) + message::kArrayChanged);
    }
    writable_at_check_ = (flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) != 0;
    if (writable_at_check_) checked_by_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void AdoptedArrays::require_writable(std::span<const int> which) const {
    if (!kOperationChecks) return;
    for (int k : which)
        if (!arrays_[static_cast<std::size_t>(k)].writeable()) throw_not_writeable();
    if (extra_ && !extra_.writeable()) throw_not_writeable();
}

}  // namespace tarn
