// Call journal and fault injection for tests: every HI_MPI_ call records its name and
// integer arguments ("HI_MPI_VPSS_EnableChn(0,5)") while the journal is on, and a call
// can be made to fail with a chosen code on its n-th use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mpp::journal {

void enable(bool on);
std::vector<std::string> entries();
void clear();

// The `nth` call (1 = the next one) of `call` from now on fails with `code` and does
// nothing else; later calls work again.
void fail_call(std::string_view call, int nth, int32_t code);
void clear_faults();

} // namespace mpp::journal
