// Link-cut tree over a row's suffix-link tree, in flat arrays.
//
// Each splay tree holds one root path ordered by depth; a splay root's
// `parent` is its path-parent.  The per-node payload and its lazy propagation
// are supplied by the backend: the exact backend carries the most recent end
// position, the candidate backend bounded occurrence lists.  The payload type
// provides push_down(x), which hands a pending update of x to its splay
// children through the `left` and `right` arrays.
//
// Every tree index read from the arrays is checked before it is followed, and
// every climb and path walk is bounded by the node count, so links written
// over raise "suffix automaton links are corrupted" (corrupted_links.hpp)
// instead of reaching outside the row or looping for ever.
#pragma once

#include <cstdint>

#include "automaton/corrupted_links.hpp"

namespace tarn::automaton {

struct SplayArrays {
    std::int32_t* left = nullptr;
    std::int32_t* right = nullptr;
    std::int32_t* parent = nullptr;
    std::int32_t* stack = nullptr;  // scratch for splay, `capacity` entries
    std::int64_t capacity = 0;      // nodes: every index lies in [-1, capacity)
};

template <class Payload>
struct LinkCutTree {
    SplayArrays t;
    Payload payload;

    bool is_splay_root(std::int32_t x) const noexcept {
        const std::int32_t p = t.parent[x];
        return p == -1 || (t.left[p] != x && t.right[p] != x);
    }

    // Rotates x above its splay parent y, whose own parent (or path-parent, or
    // -1) is z.  The parents are passed, not read, so that only checked
    // indices are followed.
    void rotate(std::int32_t x, std::int32_t y, std::int32_t z) noexcept {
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

    // Splays x to the root of its splay tree; returns the number of nodes on
    // its climb (x and its splay ancestors, at most `capacity`).  The climb
    // checks each node's children and parent and records the path, and the
    // rotations follow the recorded path, so they only move checked indices
    // and end after the path whatever the arrays say.  Amortised O(log n) time
    // for n nodes; no space beyond the stack array.
    std::int64_t splay(std::int32_t x) {
        const std::int64_t cap = t.capacity;
        std::int64_t k = 0;
        std::int32_t top_parent;
        for (std::int32_t y = x;;) {
            if (k == cap || !is_link(t.left[y], cap) || !is_link(t.right[y], cap)) [[unlikely]]
                throw_links_corrupted();
            t.stack[k++] = y;
            const std::int32_t p = t.parent[y];
            if (!is_link(p, cap)) [[unlikely]]
                throw_links_corrupted();
            if (p == -1 || (t.left[p] != y && t.right[p] != y)) {
                top_parent = p;
                break;
            }
            y = p;
        }
        for (std::int64_t i = k; i > 0;) payload.push_down(t.stack[--i]);
        // stack[i] is x's splay parent once x has risen i levels.
        auto above = [&](std::int64_t i) { return i < k ? t.stack[i] : top_parent; };
        std::int64_t i = 1;
        for (; i + 1 < k; i += 2) {
            const std::int32_t y = t.stack[i], z = t.stack[i + 1], g = above(i + 2);
            if ((t.left[y] == x) == (t.left[z] == y)) {
                rotate(y, z, g);
                rotate(x, y, g);
            } else {
                rotate(x, y, z);
                rotate(x, z, g);
            }
        }
        if (i < k) rotate(x, t.stack[i], top_parent);
        return k;
    }

    // Makes x's root path one splay tree with x at its root.  In a well-formed
    // tree the splay trees met on the way are disjoint, so all climbs but the
    // last together hold at most `capacity` nodes.  Amortised O(log n) time, no space.
    void access(std::int32_t x) {
        require_node(x, t.capacity);
        std::int64_t climbed = 0;
        std::int32_t last = -1;
        for (std::int32_t y = x; y != -1; y = t.parent[y]) {
            climbed += splay(y);
            if (climbed > t.capacity) [[unlikely]]
                throw_links_corrupted();
            t.right[y] = last;
            if (last != -1) t.parent[last] = y;
            last = y;
        }
        splay(x);
    }

    // Makes y the represented parent of x, which must be a represented root.
    // Amortised O(log n) time, no space.
    void link(std::int32_t x, std::int32_t y) {
        access(x);
        t.parent[x] = y;
    }

    // Detaches x and its represented subtree from its represented parent.
    // Amortised O(log n) time, no space.
    void cut(std::int32_t x) {
        access(x);
        const std::int32_t l = t.left[x];
        t.left[x] = -1;
        if (l != -1) t.parent[l] = -1;
    }
};

}  // namespace tarn::automaton
