#include "boot/core/build_identification.h"

namespace boot {

// The date and time come from the build (SOURCE_DATE_EPOCH or the last commit), not from the
// compiler's clock, so that one source gives one image.
const char build_identification_text[] =
    "Quarn bootimage (boot protocol 2.15) built " BOOTIMAGE_BUILD_DATE " " BOOTIMAGE_BUILD_TIME
    " by " __VERSION__;

} // namespace boot
