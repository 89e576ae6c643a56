// The entry-tracing hook and the return thunk that module code reaches. Tracing is off, so
// the hook returns at once; the thunk is the plain return it stands for. Neither may touch a
// register, since they run before a function's prologue and in place of its ret.
    .text
    .globl sim_entry_trace_hook
    .type sim_entry_trace_hook, @function
sim_entry_trace_hook:
    ret
    .size sim_entry_trace_hook, . - sim_entry_trace_hook

    .globl sim_return_thunk
    .type sim_return_thunk, @function
sim_return_thunk:
    ret
    .size sim_return_thunk, . - sim_return_thunk

    .section .note.GNU-stack, "", @progbits
