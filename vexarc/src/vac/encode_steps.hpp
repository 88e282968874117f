#pragma once
// The encoder's estimating steps, apart from the stream writing so that their tie rules
// and numeric guards can be checked one by one.
#include <cstdint>
#include <vector>

namespace vexarc::vac::detail {

struct RicePlan {
  unsigned order = 0;
  std::vector<unsigned> params;        // one Rice parameter per partition
  std::uint64_t bits = ~std::uint64_t(0);  // estimated size of the block; all ones: never worth coding
};
// The plan for residual values already in zigzag form.
RicePlan plan_rice(const std::vector<std::uint64_t>& zigzag);

// Coefficient sets of orders 1..max_order (fewer when the recursion stops early).
std::vector<std::vector<double>> lpc_analysis(const std::vector<std::int64_t>& x, unsigned max_order);

struct Quantised {
  std::vector<std::int64_t> coefs;
  unsigned shift = 0;
};
// False when the set has no usable largest coefficient (zero, NaN or infinite).
bool quantise(const std::vector<double>& c, unsigned precision, Quantised& out);

}  // namespace vexarc::vac::detail
