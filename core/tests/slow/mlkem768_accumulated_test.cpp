// The accumulated ML-KEM-768 test at the length CCTV publishes: 10 000 rounds
// through every backend; the final-standard value f959d18d..., never the
// draft's f7db260e....
#include <gtest/gtest.h>

#include "mlkem768_accumulate.hpp"

namespace velmora {
namespace {

TEST(Mlkem768SlowTest, Accumulated10000EveryBackend) { test::check_accumulated_every_backend(10000); }

}  // namespace
}  // namespace velmora
