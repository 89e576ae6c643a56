#include "tests/sim/sim_uefi_memory.h"

#include <algorithm>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_ADDRESS_SANITIZER 1
#endif
#if SIM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace sim_uefi {

using efistub::efi_page_size;

namespace {

bool valid_allocation_type(uint32_t type) {
    using efistub::efi_memory_type;
    if (type == uint32_t(efi_memory_type::conventional)) {
        return false;
    }
    return type <= uint32_t(efi_memory_type::unaccepted) || type >= 0x70000000;
}

// Under AddressSanitizer (the fuzz targets) the rest of a pool block's last page is poisoned, so
// a read or write past the bytes asked for is caught.
#if SIM_ADDRESS_SANITIZER
void poison(uint64_t address, uint64_t size) {
    __asan_poison_memory_region(reinterpret_cast<const void*>(address), size);
}
void unpoison(uint64_t address, uint64_t size) {
    __asan_unpoison_memory_region(reinterpret_cast<const void*>(address), size);
}
#else
void poison(uint64_t, uint64_t) {}
void unpoison(uint64_t, uint64_t) {}
#endif

} // namespace

void memory_ledger::reset(uint64_t arena_start, uint64_t pages) {
    unpoison(start, end - start);
    start = arena_start;
    end = arena_start + pages * efi_page_size;
    unpoison(start, end - start);
    taken.clear();
    outside.clear();
}

bool memory_ledger::range_free(uint64_t first, uint64_t length) const {
    if (first < start || first > end || length > end - first) {
        return false;
    }
    auto next = taken.lower_bound(first);
    if (next != taken.end() && next->first < first + length) {
        return false;
    }
    if (next != taken.begin()) {
        auto before = std::prev(next);
        if (before->first + before->second.pages * efi_page_size > first) {
            return false;
        }
    }
    return true;
}

bool memory_ledger::highest_fit(uint64_t length, uint64_t limit_end, uint64_t& found) const {
    // Walk the gaps from the top down, as firmware usually allocates.
    uint64_t gap_end = end;
    for (auto it = taken.rbegin();; ++it) {
        uint64_t gap_start =
            it == taken.rend() ? start : it->first + it->second.pages * efi_page_size;
        uint64_t top = std::min(gap_end, limit_end) & ~(efi_page_size - 1);
        if (top >= gap_start && top - gap_start >= length) {
            found = top - length;
            return true;
        }
        if (it == taken.rend()) {
            return false;
        }
        gap_end = it->first;
    }
}

efistub::efi_status memory_ledger::allocate_pages(efistub::efi_allocate_type how, uint32_t type,
                                                  uint64_t pages, uint64_t& address) {
    using efistub::efi_allocate_type;
    if (!valid_allocation_type(type) || uint32_t(how) > uint32_t(efi_allocate_type::address)) {
        return efistub::efi_invalid_parameter;
    }
    if (pages == 0 || pages > (end - start) / efi_page_size) {
        return efistub::efi_out_of_resources;
    }
    uint64_t length = pages * efi_page_size;
    uint64_t first = 0;
    switch (how) {
    case efi_allocate_type::any_pages:
        if (!highest_fit(length, end, first)) {
            return efistub::efi_out_of_resources;
        }
        break;
    case efi_allocate_type::max_address: {
        // `address` is the highest byte the pages may cover.
        uint64_t limit_end = address == UINT64_MAX ? UINT64_MAX : address + 1;
        if (!highest_fit(length, limit_end, first)) {
            return efistub::efi_out_of_resources;
        }
        break;
    }
    case efi_allocate_type::address:
        if ((address & (efi_page_size - 1)) != 0) {
            return efistub::efi_invalid_parameter;
        }
        if (!range_free(address, length)) {
            return efistub::efi_not_found;
        }
        first = address;
        break;
    }
    taken[first] = allocation{pages, type, false, 0};
    address = first;
    return efistub::efi_success;
}

efistub::efi_status memory_ledger::free_pages(uint64_t address, uint64_t pages) {
    if ((address & (efi_page_size - 1)) != 0) {
        return efistub::efi_invalid_parameter;
    }
    auto it = taken.upper_bound(address);
    if (it == taken.begin()) {
        return efistub::efi_not_found;
    }
    --it;
    uint64_t piece_start = it->first;
    allocation piece = it->second;
    uint64_t piece_end = piece_start + piece.pages * efi_page_size;
    if (piece.pool || pages == 0 || address >= piece_end ||
        pages > (piece_end - address) / efi_page_size) {
        return efistub::efi_not_found;
    }
    taken.erase(it);
    uint64_t freed_end = address + pages * efi_page_size;
    if (address > piece_start) {
        taken[piece_start] =
            allocation{(address - piece_start) / efi_page_size, piece.type, false, 0};
    }
    if (freed_end < piece_end) {
        taken[freed_end] =
            allocation{(piece_end - freed_end) / efi_page_size, piece.type, false, 0};
    }
    return efistub::efi_success;
}

efistub::efi_status memory_ledger::allocate_pool(uint32_t type, uint64_t size, uint64_t& address) {
    if (!valid_allocation_type(type)) {
        return efistub::efi_invalid_parameter;
    }
    uint64_t pages = std::max<uint64_t>(1, (size + efi_page_size - 1) / efi_page_size);
    if (size > end - start || !highest_fit(pages * efi_page_size, end, address)) {
        return efistub::efi_out_of_resources;
    }
    taken[address] = allocation{pages, type, true, size};
    poison(address + size, pages * efi_page_size - size);
    return efistub::efi_success;
}

efistub::efi_status memory_ledger::free_pool(uint64_t address) {
    auto it = taken.find(address);
    if (it == taken.end() || !it->second.pool) {
        return efistub::efi_invalid_parameter;
    }
    unpoison(address, it->second.pages * efi_page_size);
    taken.erase(it);
    return efistub::efi_success;
}

uint32_t memory_ledger::pool_blocks() const {
    uint32_t blocks = 0;
    for (const auto& [address, entry] : taken) {
        blocks += entry.pool ? 1 : 0;
    }
    return blocks;
}

void memory_ledger::add_region(const memory_region& region) {
    outside.push_back(region);
}

std::vector<memory_region> memory_ledger::memory_map() const {
    std::vector<memory_region> pieces = outside;
    uint64_t cursor = start;
    auto add_free = [&](uint64_t until) {
        if (until > cursor) {
            pieces.push_back({cursor, (until - cursor) / efi_page_size,
                              uint32_t(efistub::efi_memory_type::conventional), arena_attribute});
        }
    };
    for (const auto& [first, piece] : taken) {
        add_free(first);
        uint64_t attribute = arena_attribute;
        if (piece.type == uint32_t(efistub::efi_memory_type::runtime_services_code) ||
            piece.type == uint32_t(efistub::efi_memory_type::runtime_services_data)) {
            attribute |= efistub::efi_memory_runtime;
        }
        pieces.push_back({first, piece.pages, piece.type, attribute});
        cursor = first + piece.pages * efi_page_size;
    }
    add_free(end);
    std::sort(pieces.begin(), pieces.end(),
              [](const memory_region& a, const memory_region& b) { return a.start < b.start; });
    std::vector<memory_region> merged;
    for (const auto& piece : pieces) {
        if (!merged.empty()) {
            auto& last = merged.back();
            if (last.type == piece.type && last.attribute == piece.attribute &&
                last.start + last.pages * efi_page_size == piece.start) {
                last.pages += piece.pages;
                continue;
            }
        }
        merged.push_back(piece);
    }
    return merged;
}

} // namespace sim_uefi
