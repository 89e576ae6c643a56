// A record for boot loaders that inspect the image; no code of the image reads it.
#include <cstddef>
#include <cstdint>

namespace boot {
struct image_info {
    char image_info_magic[4];
    uint32_t image_info_size;
    uint32_t image_info_total_size;
    uint32_t setup_record_kind_limit;
};
static_assert(sizeof(image_info) == 16);
static_assert(offsetof(image_info, setup_record_kind_limit) == 12);
} // namespace boot

extern "C" [[gnu::used]] const boot::image_info image_info_record = {
    {'Q', 'R', 'u', 'V'}, sizeof(boot::image_info), sizeof(boot::image_info), 0x80000009};
