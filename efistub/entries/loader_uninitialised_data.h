// The loader's own zero-initialised area as the PE entry sees it. The image links
// efistub/entries/loader_uninitialised_data.cpp; host tests link a simulation that records the
// clear.
#pragma once

namespace efistub {

// Zeroes loader_uninitialised_data up to its end (not the page-table area behind it).
void clear_loader_uninitialised_data();

} // namespace efistub
