// The resolution of a UGA Draw device, for firmware without a usable Graphics Output protocol.
#include "efistub/display/uga_fallback.h"
#include "efistub/display/graphics_output.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/firmware/handle_list.h"
#include "uefi/graphics.h"

namespace efistub {

namespace {

void describe_resolution(boot::screen_information& screen, uint32_t width, uint32_t height) {
    screen.video_kind = boot::uefi_framebuffer_kind;
    screen.framebuffer_depth = 32;
    screen.framebuffer_width = static_cast<uint16_t>(width);
    screen.framebuffer_height = static_cast<uint16_t>(height);
    screen.red_bits = screen.green_bits = screen.blue_bits = screen.reserved_bits = 8;
    screen.red_shift = 16;
    screen.green_shift = 8;
    screen.blue_shift = 0;
    screen.reserved_shift = 24;
}

} // namespace

void setup_uga_fallback(boot::boot_parameter_block* page) {
    handle_list handles;
    if (find_handles(uga_draw_protocol_guid, &handles) != handle_search::found)
        return;
    // The first device that answers and sits on PCI wins; else the first that answers.
    bool have_first = false;
    uint32_t width = 0;
    uint32_t height = 0;
    for (uint64_t i = 0; i < handles.count; ++i) {
        const uint64_t handle = handle_at(handles, i);
        uint64_t uga = 0;
        if (!handle_protocol(handle, uga_draw_protocol_guid, &uga))
            continue;
        uint64_t pci_io = 0;
        const bool on_pci = handle_protocol(handle, pci_io_protocol_guid, &pci_io);
        uint32_t horizontal = 0;
        uint32_t vertical = 0;
        uint32_t colour_depth = 0;
        uint32_t refresh_rate = 0;
        if (call_protocol(uga, uga_draw_get_mode, &horizontal, &vertical, &colour_depth,
                          &refresh_rate) != efi_success)
            continue;
        if (have_first && !on_pci)
            continue;
        width = horizontal;
        height = vertical;
        if (on_pci)
            break;
        have_first = true;
    }
    if (width != 0 || height != 0)
        describe_resolution(page->screen, width, height);
    free_handle_list(handles);
}

} // namespace efistub
