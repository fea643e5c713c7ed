#pragma once
// Open-addressing table from a 32-bit colour value to a 32-bit number, for the
// colour count and the quantiser's unique colours. Grows by doubling; every
// 32-bit key is allowed (a slot holds key | 1 << 32, 0 meaning empty).

#include <cstdint>
#include <vector>

class color_table {
public:
    explicit color_table(size_t expected = 1024) { rehash(capacity_for(expected)); }

    size_t size() const { return count_; }

    // Number stored for key, or inserts key with value and returns value.
    // Throws std::bad_alloc.
    uint32_t find_or_insert(uint32_t key, uint32_t value, bool* inserted)
    {
        size_t i = slot_of(key);
        const uint64_t tagged = key | (uint64_t{1} << 32);
        for (;;) {
            if (slots_[i] == tagged) {
                *inserted = false;
                return values_[i];
            }
            if (slots_[i] == 0) break;
            i = (i + 1) & mask_;
        }
        if ((count_ + 1) * 2 > slots_.size()) {
            rehash(slots_.size() * 2);
            return find_or_insert(key, value, inserted);
        }
        slots_[i] = tagged;
        values_[i] = value;
        ++count_;
        *inserted = true;
        return value;
    }

private:
    static size_t capacity_for(size_t expected)
    {
        size_t c = 64;
        while (c < expected * 2 + 2) c *= 2;
        return c;
    }

    size_t slot_of(uint32_t key) const
    {
        return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void rehash(size_t capacity)
    {
        std::vector<uint64_t> old_slots(capacity, 0);
        std::vector<uint32_t> old_values(capacity, 0);
        old_slots.swap(slots_);
        old_values.swap(values_);
        mask_ = capacity - 1;
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --shift_;
        for (size_t j = 0; j < old_slots.size(); ++j) {
            if (!old_slots[j]) continue;
            size_t i = slot_of(static_cast<uint32_t>(old_slots[j]));
            while (slots_[i]) i = (i + 1) & mask_;
            slots_[i] = old_slots[j];
            values_[i] = old_values[j];
        }
    }

    std::vector<uint64_t> slots_;
    std::vector<uint32_t> values_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};
