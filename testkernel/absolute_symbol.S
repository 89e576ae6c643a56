/* The absolute symbol the probes refer to. It is defined apart from them so that the assembler
   leaves their references to the link, which keeps them as relocations against it. */
#include "testkernel/probes.h"

    .globl testkernel_absolute_probe
    .set testkernel_absolute_probe, ABSOLUTE_PROBE_VALUE

    .section .note.GNU-stack, "", @progbits
