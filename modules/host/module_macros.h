// Declarations a module source makes for the module finisher and the host: texts in .modinfo,
// parameters in __param, and the init and exit routines with the references that keep them.
// Each record gets a local symbol named __UNIQUE_ID_<what><n>.
#pragma once

#include "modules/host/module_record.h"

#define MODULE_CONCAT_(a, b) a##b
#define MODULE_CONCAT(a, b) MODULE_CONCAT_(a, b)
#define MODULE_STRING_(x) #x
#define MODULE_STRING(x) MODULE_STRING_(x)
#define MODULE_UNIQUE_NAME(what) MODULE_STRING(MODULE_CONCAT(__UNIQUE_ID_##what, __COUNTER__))

// One key=value text of .modinfo. The texts are top-level assembly because the compiler emits
// those in source order, while it may reorder variables.
#define MODULE_INFO(key, value) MODULE_INFO_TEXT(MODULE_UNIQUE_NAME(key), #key "=" value)
#define MODULE_INFO_TEXT(symbol, text)                                                             \
    asm(".pushsection .modinfo,\"a\",@progbits\n" symbol ":\n\t.asciz \"" text                     \
        "\"\n\t.type " symbol ", @object\n\t.size " symbol ", . - " symbol "\n\t.popsection")

#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)

extern "C" module_record __this_module;

// An int parameter `name` (a variable of the module) with its .modinfo texts.
#define MODULE_PARAM_INT(name, permission_bits, description)                                       \
    [[gnu::used]] static const char param_string_##name[] asm("__param_str_" #name) = #name;       \
    [[gnu::section("__param"), gnu::used,                                                          \
      gnu::aligned(8)]] static const kernel_param param_record_##name asm("__param_" #name) = {    \
        param_string_##name, &__this_module, &param_ops_int, permission_bits, -1, 0, &name};       \
    MODULE_INFO(parm, #name ":" description);                                                      \
    MODULE_INFO(parmtype, #name ":int")

// init_module and cleanup_module, each with its keep-alive reference in .init.data or
// .exit.data. `routine` is the module's own routine; the entry symbol is an alias of it.
#define MODULE_INIT(routine)                                                                       \
    extern "C" int init_module() __attribute__((alias(#routine), copy(routine)));                  \
    [[gnu::section(".init.data"), gnu::used]] static int (*const MODULE_CONCAT(                    \
        keep_init_, __LINE__))() asm(MODULE_UNIQUE_NAME(__addressable_init_module)) = &init_module

#define MODULE_EXIT(routine)                                                                       \
    extern "C" void cleanup_module() __attribute__((alias(#routine), copy(routine)));              \
    [[gnu::section(".exit.data"), gnu::used]] static void (*const MODULE_CONCAT(                   \
        keep_exit_, __LINE__))() asm(MODULE_UNIQUE_NAME(__addressable_cleanup_module)) =           \
        &cleanup_module

// Section placement of a module's routines and data.
#define MODULE_INIT_TEXT [[gnu::section(".init.text"), gnu::cold]]
#define MODULE_EXIT_TEXT [[gnu::section(".exit.text"), gnu::cold, gnu::no_instrument_function]]
#define MODULE_READ_MOSTLY [[gnu::section(".data..read_mostly")]]
