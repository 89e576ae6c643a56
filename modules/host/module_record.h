// The host kernel's module records: the identity record that every module file carries in
// .gnu.linkonce.this_module, and the descriptor of a module parameter in __param. The host
// fills the identity record at load time except for the three fields a module provides.
#pragma once

#include <cstddef>
#include <cstdint>

struct module_record;
struct kernel_param;

// Operations of one parameter type; the host calls set() with the text of "name=value".
struct kernel_param_ops {
    uint32_t flags;
    uint32_t reserved;
    int (*set)(const char* value, const kernel_param* parameter);
    int (*get)(char* buffer, const kernel_param* parameter);
    void (*free)(void* argument);
};
static_assert(offsetof(kernel_param_ops, set) == 0x08);
static_assert(offsetof(kernel_param_ops, get) == 0x10);
static_assert(sizeof(kernel_param_ops) == 0x20);

struct kernel_param {
    const char* name;
    module_record* owner;
    const kernel_param_ops* ops;
    uint16_t permission;
    int8_t level; // -1: set while the module loads
    uint8_t flags;
    void* argument;
};
static_assert(offsetof(kernel_param, owner) == 0x08);
static_assert(offsetof(kernel_param, ops) == 0x10);
static_assert(offsetof(kernel_param, permission) == 0x18);
static_assert(offsetof(kernel_param, level) == 0x1a);
static_assert(offsetof(kernel_param, flags) == 0x1b);
static_assert(offsetof(kernel_param, argument) == 0x20);
static_assert(sizeof(kernel_param) == 0x28);

inline constexpr size_t module_name_length = 56;

// The host's module record. Its layout is what the "module_layout" checksum of __versions
// vouches for; fields other than name, init and exit belong to the host.
struct module_record {
    uint32_t state;
    uint32_t reserved;
    module_record* list[2];
    char name[module_name_length];
    uint8_t host_fields_a[0x140 - 0x50];
    int (*init)();
    uint8_t host_fields_b[0x368 - 0x148];
    void (*exit)();
    uint8_t host_fields_c[0x380 - 0x370];
};
static_assert(offsetof(module_record, name) == 0x18);
static_assert(offsetof(module_record, init) == 0x140);
static_assert(offsetof(module_record, exit) == 0x368);
static_assert(sizeof(module_record) == 896);
