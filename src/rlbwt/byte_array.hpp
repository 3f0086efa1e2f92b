// A growable byte array for the records a row holds by the thousand (leaf
// symbol, PA, LCS and histogram arrays, node histograms): a pointer and two
// 32-bit counts, 16 bytes where a std::vector takes 24. Its capacity is
// always exactly what was last asked for: reserve(n) and a resize past the
// capacity allocate n bytes, never more, so the storage account that counts
// capacities counts what is held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

namespace tarn::rlbwt {

class ByteArray {
public:
    ByteArray() noexcept = default;
    ByteArray(std::size_t n, std::uint8_t value) { assign(n, value); }
    ByteArray(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    ByteArray(const ByteArray& other) { assign(other.begin(), other.end()); }
    ByteArray(ByteArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteArray& operator=(ByteArray other) noexcept {
        swap(other);
        return *this;
    }
    ~ByteArray() { delete[] data_; }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t* begin() noexcept { return data_; }
    std::uint8_t* end() noexcept { return data_ + size_; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    void swap(ByteArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    // Room for n bytes, exactly n when it grows; the contents stay.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        if (n > 0xFFFFFFFFu) throw std::bad_alloc();
        std::uint8_t* grown = new std::uint8_t[n];
        if (size_ != 0) std::memcpy(grown, data_, size_);
        delete[] data_;
        data_ = grown;
        capacity_ = static_cast<std::uint32_t>(n);
    }
    // n bytes; new ones are zero.
    void resize(std::size_t n) {
        reserve(n);
        if (n > size_) std::memset(data_ + size_, 0, n - size_);
        size_ = static_cast<std::uint32_t>(n);
    }
    void clear() noexcept { size_ = 0; }
    void assign(std::size_t n, std::uint8_t value) {
        size_ = 0;
        reserve(n);
        if (n != 0) std::memset(data_, value, n);
        size_ = static_cast<std::uint32_t>(n);
    }
    void assign(const std::uint8_t* first, const std::uint8_t* last) {
        const std::size_t n = static_cast<std::size_t>(last - first);
        size_ = 0;
        reserve(n);
        if (n != 0) std::memmove(data_, first, n);
        size_ = static_cast<std::uint32_t>(n);
    }
    // Inserts `count` copies of `value` before `at`; grows exactly when short.
    std::uint8_t* insert(std::uint8_t* at, std::size_t count, std::uint8_t value) {
        const std::size_t offset = static_cast<std::size_t>(at - data_);
        reserve(size_ + count);
        std::memmove(data_ + offset + count, data_ + offset, size_ - offset);
        std::memset(data_ + offset, value, count);
        size_ += static_cast<std::uint32_t>(count);
        return data_ + offset;
    }
    std::uint8_t* insert(std::uint8_t* at, std::uint8_t value) { return insert(at, 1, value); }

    friend bool operator==(const ByteArray& a, const ByteArray& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }
    friend bool operator==(const ByteArray& a, const std::vector<std::uint8_t>& b) noexcept {
        return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
    }
    friend std::ostream& operator<<(std::ostream& os, const ByteArray& a) {
        os << '{';
        for (std::size_t i = 0; i < a.size_; ++i) os << (i ? ", " : "") << static_cast<unsigned>(a.data_[i]);
        return os << '}';
    }

private:
    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace tarn::rlbwt
