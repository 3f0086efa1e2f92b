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
    r.data = a.data();
    r.ndim = std::min<py::ssize_t>(a.ndim(), kMaxDims);
    std::copy_n(a.shape(), r.ndim, r.shape);
    std::copy_n(a.strides(), r.ndim, r.strides);
    return r;
}

bool AdoptedArrays::same(const Recorded& r, const py::array& a) {
    if (a.data() != r.data || a.ndim() != r.ndim) return false;
    const py::ssize_t* shape = a.shape();
    const py::ssize_t* strides = a.strides();
    for (py::ssize_t d = 0; d < r.ndim; ++d)
        if (shape[d] != r.shape[d] || strides[d] != r.strides[d]) return false;
    return true;
}

std::shared_ptr<SharedAdoption> AdoptedArrays::claim(const py::array& positions, bool adopted_positions,
                                                     bool& fresh) {
    extra_ = positions;
    for (const py::array& a : arrays_) {
        recorded_.push_back(record(a));
        storage_.push_back(ByteRange::of(a));
    }
    recorded_.push_back(record(extra_));
    storage_.push_back(ByteRange::of(extra_));
    std::vector<ByteRange> key(storage_.begin(), storage_.end() - (adopted_positions ? 0 : 1));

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
    return std::any_of(storage_.begin(), storage_.end(), [&](const ByteRange& s) { return s.overlaps(range); });
}

void AdoptedArrays::check_unchanged() const {
    if constexpr (!kOperationChecks) return;
    bool writable = true;
    for (std::size_t k = 0; k < arrays_.size(); ++k) {
        if (!same(recorded_[k], arrays_[k])) throw std::runtime_error(std::string(layout_[k].name) + message::kArrayChanged);
        writable = writable && arrays_[k].writeable();
    }
    if (!same(recorded_.back(), extra_))
        throw std::runtime_error(std::string("positions") + message::kArrayChanged);
    writable_at_check_ = writable && (!extra_ || extra_.writeable());
}

void AdoptedArrays::require_writable() const {
    if constexpr (!kOperationChecks) return;
    for (const py::array& a : arrays_)
        if (!a.writeable()) throw_not_writeable();
    if (extra_ && !extra_.writeable()) throw_not_writeable();
}

void AdoptedArrays::require_writable(std::span<const int> which) const {
    if constexpr (!kOperationChecks) return;
    for (int k : which)
        if (!arrays_[static_cast<std::size_t>(k)].writeable()) throw_not_writeable();
    if (extra_ && !extra_.writeable()) throw_not_writeable();
}

}  // namespace tarn
