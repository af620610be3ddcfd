#pragma once

// Positions of the identifiers of one batch, found in constant time. A read or write result holds one entry per
// identifier of its batch, and its own lookup scans from the front: looking up every entry of a batch of n that way
// costs n²/2 identifier comparisons (seconds for tens of thousands of items).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <lumo/iosdk/v2/results.hpp>

namespace lumo::kivo::detail {

class identifier_index {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    using identifier = iosdk::v2::plc_identifier;
    using view = iosdk::v2::utility::data_view<const identifier>;

    // The view must outlive the index.
    explicit identifier_index(view identifiers) : ids_(identifiers) {
        // A short batch is scanned: cheaper than building the tables.
        if (identifiers.size() <= small_batch) return;
        first_.resize(identifiers.size());
        std::size_t capacity = 64;
        while (capacity < identifiers.size() * 2) capacity *= 2;
        mask_ = capacity - 1;
        slots_.assign(capacity, empty_slot);
        hashes_.resize(identifiers.size());
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            const auto h = iosdk::v2::plc_identifier::hash{}(identifiers[i]);
            hashes_[i] = h;
            for (auto s = static_cast<std::size_t>(h) & mask_;; s = (s + 1) & mask_) {
                if (slots_[s] == empty_slot) {
                    slots_[s] = static_cast<std::uint32_t>(i);
                    first_[i] = i;
                    break;
                }
                if (hashes_[slots_[s]] == h && identifiers[slots_[s]] == identifiers[i]) {
                    first_[i] = slots_[s];
                    break;
                }
            }
        }
    }

    // The position of the first identifier equal to the one at position i (i itself unless an earlier one equals
    // it).
    std::size_t first_of(std::size_t i) const noexcept {
        if (!first_.empty()) return first_[i];
        for (std::size_t j = 0; j < i; ++j)
            if (ids_[j] == ids_[i]) return j;
        return i;
    }

    // The position of the first identifier equal to id, or npos.
    std::size_t find(const identifier& id) const noexcept {
        if (first_.empty()) {
            for (std::size_t j = 0; j < ids_.size(); ++j)
                if (ids_[j] == id) return j;
            return npos;
        }
        const auto h = iosdk::v2::plc_identifier::hash{}(id);
        for (auto s = static_cast<std::size_t>(h) & mask_;; s = (s + 1) & mask_) {
            if (slots_[s] == empty_slot) return npos;
            if (hashes_[slots_[s]] == h && ids_[slots_[s]] == id) return slots_[s];
        }
    }

    // Whether the result still has exactly one entry per identifier, in the same order: only then is an entry's
    // position the identifier's.
    template <class Result>
    bool matches(const Result& result) const noexcept {
        if (result.size() != ids_.size()) return false;
        for (std::size_t i = 0; i < ids_.size(); ++i)
            if (!(result[i].identifier == ids_[i])) return false;
        return true;
    }

private:
    static constexpr std::size_t small_batch = 16;
    static constexpr std::uint32_t empty_slot = static_cast<std::uint32_t>(-1);

    view ids_;
    std::vector<std::size_t> first_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> hashes_;
    std::size_t mask_ = 0;
};

// The entry of the result that the result's own find() returns, found through the index when the result is laid out
// like the index's identifiers.
template <class Result>
auto* find_entry(Result& result, bool matches, const identifier_index& index, const iosdk::v2::plc_identifier& id) {
    if (!matches) return result.find(id);
    const auto i = index.find(id);
    return i == identifier_index::npos ? nullptr : &result[i];
}

}  // namespace lumo::kivo::detail
