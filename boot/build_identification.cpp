#include "build_identification.h"

namespace boot {

const char build_identification_text[] =
    "Quarn bootimage (boot protocol 2.15) built " __DATE__ " " __TIME__ " by " __VERSION__;

} // namespace boot
