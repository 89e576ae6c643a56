// The memory that must survive until the jump: the test loader, its modules and what it placed
// for the image. Nothing the test loader writes may land on any of it.
#pragma once

#include <cstdint>

namespace testloader {

struct range {
    uint64_t start;
    uint64_t end; // first byte after the range
};

class occupied_memory {
  public:
    void add(const char* what, range where);
    // Ends the boot, naming both, when `where` meets a recorded range.
    void require_clear(const char* what, range where) const;

  private:
    struct entry {
        const char* what;
        range where;
    };
    static constexpr uint32_t capacity = 16;
    entry entries_[capacity] = {};
    uint32_t count_ = 0;
};

} // namespace testloader
