#include "efistub/options/option_files.h"

#include "boot/core/string_routines.h"
#include "efistub/firmware/firmware_call.h"
#include "efistub/messages/messages.h"
#include "efistub/options/load_options.h"
#include "efistub/options/stub_options.h"
#include "uefi/files.h"
#include "uefi/guids.h"
#include "uefi/loaded_image.h"

namespace efistub {

namespace {

constexpr uint32_t path_units = 256; // 255 and the NUL

// EFI_FILE_INFO with room for the name: the path to open is built where FileName lies, and
// GetInfo writes the file's information around it.
struct file_info_record {
    efi_file_info info;
    char16_t file_name[path_units];
};
static_assert(sizeof(file_info_record) == 592);

void close_file(uint64_t file) {
    static_cast<void>(call_protocol(file, file_close));
}

bool ends_path(char16_t unit) {
    return unit == u'\0' || unit == u' ' || unit == u'\n';
}

// The load options being searched, as a window that moves past each path taken.
struct option_text {
    const char16_t* units;
    uint32_t count;
    uint32_t window;

    // Where the next occurrence of the option starts, after the window's start; count if none.
    // An option with nothing after it at the very end is not an occurrence.
    uint32_t find(const char16_t* option, uint32_t option_units) const {
        for (uint32_t p = window; p + option_units < count; ++p) {
            if (boot::bytes_differ(units + p, option, option_units * sizeof(char16_t)) == 0)
                return p;
        }
        return count;
    }

    // Copies the path at `at` into `path` (leading slashes dropped, '/' made '\', at most 255
    // units) and moves the window past it and the unit that ended it.
    void take_path(uint32_t at, char16_t* path) {
        while (at < count && (units[at] == u'/' || units[at] == u'\\'))
            ++at;
        uint32_t length = 0;
        while (at < count && length < path_units - 1 && !ends_path(units[at])) {
            path[length++] = units[at] == u'/' ? u'\\' : units[at];
            ++at;
        }
        path[length] = u'\0';
        if (at < count && length < path_units - 1)
            ++at; // the NUL, blank or line feed that ended it
        window = at;
    }
};

class file_loader {
  public:
    file_loader(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit)
        : loaded_image_(loaded_image), soft_limit_(soft_limit), hard_limit_(hard_limit),
          read_limit_(efi_nochunk != 0 ? ~uint64_t{0} : file_read_chunk) {}

    // Appends the file at `path` to the block. On failure everything is released.
    efi_status append(file_info_record& record) {
        efi_status status = open_volume();
        if (status != efi_success)
            return status;
        uint64_t file = 0;
        status = call_protocol(root_, file_open, efi_out{&file}, record.file_name,
                               efi_u64{efi_file_mode_read}, efi_u64{0});
        if (status != efi_success) {
            log_message(MESSAGE_ERROR("Failed to open file: %ls\n"), record.file_name);
            return release(status);
        }
        uint64_t info_size = sizeof record;
        status =
            call_protocol(file, file_get_info, &file_info_guid, efi_in_out{&info_size}, &record);
        if (status != efi_success) {
            log_message(MESSAGE_ERROR("Failed to get file info\n"));
            close_file(file);
            return release(status);
        }
        const uint64_t file_size = record.info.file_size;
        status = grow(file_size);
        if (status != efi_success) {
            log_message(MESSAGE_ERROR("Failed to allocate memory for files\n"));
            close_file(file);
            return release(status);
        }
        status = read(file, file_size);
        close_file(file);
        if (status != efi_success) {
            log_message(MESSAGE_ERROR("Failed to read file\n"));
            return release(status);
        }
        total_ += file_size;
        return efi_success;
    }

    // Closes the volume and hands over the block: the option's end.
    efi_status finish(uint64_t* address, uint64_t* size) {
        close_volume();
        *address = block_;
        *size = total_;
        return total_ != 0 ? efi_success : efi_not_ready;
    }

  private:
    efi_status open_volume() {
        if (root_ != 0)
            return efi_success;
        const uint64_t device = read_member(loaded_image_, loaded_image_device_handle);
        uint64_t file_system = 0;
        efi_status status =
            call_boot_service(boot_service::handle_protocol, device,
                              &simple_file_system_protocol_guid, efi_out{&file_system});
        if (status != efi_success) {
            log_message(MESSAGE_ERROR("Failed to handle fs_proto\n"));
            return status;
        }
        status = call_protocol(file_system, file_system_open_volume, efi_out{&root_});
        if (status != efi_success) {
            root_ = 0;
            log_message(MESSAGE_ERROR("Failed to open volume\n"));
        }
        return status;
    }

    void close_volume() {
        if (root_ != 0)
            close_file(root_);
        root_ = 0;
    }

    efi_status release(efi_status status) {
        close_volume();
        free_pages_range(block_bytes_, block_);
        block_ = 0;
        block_bytes_ = 0;
        return status;
    }

    // Makes the block hold total + `file_size` bytes; a new block takes what was read so far.
    efi_status grow(uint64_t file_size) {
        const uint64_t wanted = total_ + file_size;
        if (wanted < total_ || page_rounded(wanted) < wanted)
            return efi_out_of_resources; // no such memory to be had
        if (page_rounded(wanted) <= page_rounded(total_))
            return efi_success;
        uint64_t grown = 0;
        efi_status status = efi_out_of_resources;
        if (soft_limit_ < hard_limit_)
            status = allocate_pages_below(wanted, &grown, soft_limit_);
        if (soft_limit_ >= hard_limit_ || status == efi_out_of_resources)
            status = allocate_pages_below(wanted, &grown, hard_limit_);
        if (status != efi_success)
            return status;
        if (block_ != 0) {
            boot::memcpy(reinterpret_cast<void*>(grown), reinterpret_cast<const void*>(block_),
                         total_);
            free_pages_range(block_bytes_, block_);
        }
        block_ = grown;
        block_bytes_ = wanted;
        return efi_success;
    }

    // Reads the whole file behind what the block holds, at most read_limit_ bytes per call.
    efi_status read(uint64_t file, uint64_t file_size) {
        uint64_t place = block_ + total_;
        for (uint64_t left = file_size; left != 0;) {
            const uint64_t asked = left < read_limit_ ? left : read_limit_;
            uint64_t got = asked;
            const efi_status status = call_protocol(file, file_read, efi_in_out{&got}, place);
            if (status != efi_success)
                return status;
            // A Read that brings nothing (or more than was asked) would never end the file.
            if (got == 0 || got > asked)
                return efi_device_error;
            place += got;
            left -= got;
        }
        return efi_success;
    }

    uint64_t loaded_image_;
    uint64_t soft_limit_;
    uint64_t hard_limit_;
    uint64_t read_limit_;
    uint64_t root_ = 0;
    uint64_t block_ = 0;
    uint64_t block_bytes_ = 0; // what the block's pages were allocated for
    uint64_t total_ = 0;
};

} // namespace

efi_status load_files_from_option(uint64_t loaded_image, const char16_t* option,
                                  uint32_t option_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                  uint64_t* address, uint64_t* size) {
    if (address == nullptr || size == nullptr)
        return efi_invalid_parameter;
    uint64_t options = read_member(loaded_image, loaded_image_load_options);
    auto options_size =
        static_cast<uint32_t>(read_member(loaded_image, loaded_image_load_options_size));
    unwrap_load_option_descriptor(&options, &options_size);

    option_text text{reinterpret_cast<const char16_t*>(options),
                     options == 0 ? 0 : options_size / 2, 0};
    const uint32_t option_units = option_bytes / 2;
    file_loader loader(loaded_image, soft_limit, hard_limit);
    file_info_record record;
    for (;;) {
        const uint32_t found = text.find(option, option_units);
        if (found == text.count)
            break;
        text.take_path(found + option_units, record.file_name);
        const efi_status status = loader.append(record);
        if (status != efi_success)
            return status;
    }
    return loader.finish(address, size);
}

} // namespace efistub
