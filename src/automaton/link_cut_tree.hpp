// Link-cut tree over a row's suffix-link tree, in flat arrays.
//
// Each splay tree holds one root path ordered by depth; a splay root's
// `parent` is its path-parent.  The per-node payload and its lazy propagation
// are supplied by the backend: the exact backend carries the most recent end
// position, the candidate backend bounded occurrence lists.  The payload type
// provides push_down(x), which hands a pending update of x to its splay
// children through the `left` and `right` arrays.
#pragma once

#include <cstdint>

namespace tarn::automaton {

struct SplayArrays {
    std::int32_t* left = nullptr;
    std::int32_t* right = nullptr;
    std::int32_t* parent = nullptr;
    std::int32_t* stack = nullptr;  // scratch for splay, at least `size` entries
};

template <class Payload>
struct LinkCutTree {
    SplayArrays t;
    Payload payload;

    bool is_splay_root(std::int32_t x) const noexcept {
        const std::int32_t p = t.parent[x];
        return p == -1 || (t.left[p] != x && t.right[p] != x);
    }

    void rotate(std::int32_t x) noexcept {
        const std::int32_t y = t.parent[x];
        const std::int32_t z = t.parent[y];
        std::int32_t b;
        if (t.left[y] == x) {
            b = t.right[x];
            t.right[x] = y;
            t.left[y] = b;
        } else {
            b = t.left[x];
            t.left[x] = y;
            t.right[y] = b;
        }
        if (b != -1) t.parent[b] = y;
        t.parent[y] = x;
        t.parent[x] = z;
        if (z != -1) {
            if (t.left[z] == y)
                t.left[z] = x;
            else if (t.right[z] == y)
                t.right[z] = x;
            // otherwise z was y's path-parent and is now x's
        }
    }

    void splay(std::int32_t x) noexcept {
        std::int32_t k = 0;
        t.stack[k++] = x;
        for (std::int32_t y = x; !is_splay_root(y);) {
            y = t.parent[y];
            t.stack[k++] = y;
        }
        while (k > 0) payload.push_down(t.stack[--k]);
        while (!is_splay_root(x)) {
            const std::int32_t y = t.parent[x];
            if (!is_splay_root(y)) {
                const std::int32_t z = t.parent[y];
                const bool x_left = t.left[y] == x;
                const bool y_left = t.left[z] == y;
                rotate(x_left == y_left ? y : x);
            }
            rotate(x);
        }
    }

    void access(std::int32_t x) noexcept {
        std::int32_t last = -1;
        for (std::int32_t y = x; y != -1; y = t.parent[y]) {
            splay(y);
            t.right[y] = last;
            if (last != -1) t.parent[last] = y;
            last = y;
        }
        splay(x);
    }

    // Makes y the represented parent of x, which must be a represented root.
    void link(std::int32_t x, std::int32_t y) noexcept {
        access(x);
        t.parent[x] = y;
    }

    // Detaches x and its represented subtree from its represented parent.
    void cut(std::int32_t x) noexcept {
        access(x);
        const std::int32_t l = t.left[x];
        t.left[x] = -1;
        if (l != -1) t.parent[l] = -1;
    }
};

}  // namespace tarn::automaton
