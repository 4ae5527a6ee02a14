// The AVX2 form of the ML-KEM-768 polynomial steps.
#include "mlkem768_internal.hpp"

namespace velmora::mlkem768::detail {

const Backend* avx2_backend() { return nullptr; }

}  // namespace velmora::mlkem768::detail
