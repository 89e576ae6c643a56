// The text that names this build. It lies in the loader's read-only data and seeds the boot
// entropy hash, so builds of different sources start from different values.
#pragma once

namespace boot {

extern const char build_identification_text[];

} // namespace boot
