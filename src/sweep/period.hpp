// Periods of phases (F4' of anchor.cpp): a q after which several phases k * beta_c come back to
// within a hair of themselves, found from the continued fraction of the first beta.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "margins.hpp"
#include "phase_bounds.hpp"

namespace velkarin::detail {

struct PhasePeriod {
  std::int64_t q = 0;        // the period, in steps
  std::int64_t periods = 0;  // the most periods over which every phase stays within the room
};

// The continued fraction of frac(beta(0)) gives the candidate periods q <= most_q, and where
// beta(0) comes back after q steps but another beta does not, the multiples of q up to 16 q. For
// each, q * beta_c = p + d_c with p the integer nearest to it, and the phase of step k - r - j * q
// is frac((k - r) * beta_c - j * d_c). Takes the first q for which every beta's move stays within
// room / q over at least least_periods periods and least_steps steps: out.periods is the most
// periods for which it does, and drift[c] >= |d_c|. False where there is none. `beta(c)` gives the
// c-th of `count` betas, each in (0, 2^40).
template <class Beta>
bool phase_period(std::size_t count, Beta beta, std::int64_t most_q, double room,
                  std::int64_t least_periods, std::int64_t least_steps, std::vector<double>& drift,
                  PhasePeriod& out) {
  if (count == 0) return false;
  const double first = beta(0);
  if (!(first > 0.0 && first < 0x1p40)) return false;
  drift.resize(count);
  double x = frac_of(first);
  std::int64_t q_prev = 0;
  std::int64_t q = 1;
  // How many periods of `period` steps every beta's move allows, 0 where that is too few (the
  // first beta's alone in first_fits); no other beta is looked at once one fails.
  const auto try_q = [&](std::int64_t period, bool& first_fits) {
    const auto qd = static_cast<double>(period);
    // At most 2^40 periods: more than any block holds, and far from overflowing.
    const auto periods_for = [&](double d) {
      const double fit = d > 0.0 ? room / d / qd : 0x1p40;
      return static_cast<std::int64_t>(std::min(fit, 0x1p40));
    };
    const auto long_enough = [&](std::int64_t periods) {
      return periods >= least_periods && periods >= (least_steps + period - 1) / period;
    };
    std::int64_t periods = 0;
    first_fits = false;
    for (std::size_t c = 0; c < count; ++c) {
      // q * beta = p + e exactly, and p less its nearest integer is exact (Sterbenz).
      const double b = beta(c);
      if (!(b > 0.0 && b < 0x1p40)) return std::int64_t{0};
      const double p = qd * b;
      const double e = std::fma(qd, b, -p);
      drift[c] = (std::fabs(p - std::nearbyint(p)) + std::fabs(e)) * kUp;
      periods = c == 0 ? periods_for(drift[c]) : std::min(periods, periods_for(drift[c]));
      if (c == 0) first_fits = long_enough(periods);
      if (!long_enough(periods)) return std::int64_t{0};
    }
    return periods;
  };
  for (int term = 0; term < 64 && q <= most_q; ++term) {
    bool first_fits = false;
    if (const std::int64_t periods = try_q(q, first_fits); periods > 0) {
      out = {q, periods};
      return true;
    }
    // Where the first beta comes back after q steps and another does not, the others may after
    // a multiple of q (betas p / q and p' / q' come back together after lcm(q, q') steps).
    for (std::int64_t j = 2; first_fits && j <= 16 && j * q <= most_q; ++j) {
      bool fits = false;
      if (const std::int64_t periods = try_q(j * q, fits); periods > 0) {
        out = {j * q, periods};
        return true;
      }
      first_fits = fits;
    }
    if (!(x > 0x1p-40)) break;  // beta is all but p / q: the next denominator is huge
    const double y = 1.0 / x;
    const double a = std::floor(y);
    x = y - a;
    if (!(a < 0x1p31)) break;
    const std::int64_t next = static_cast<std::int64_t>(a) * q + q_prev;
    q_prev = q;
    q = next;
  }
  return false;
}

// How far a phase whose move per period is at most `per_period` may be from its phase at the
// block's first step of its residue, over a block of `periods` periods: their moves, and 2^-50
// more for the rounding of that phase.
inline double block_drift(double per_period, std::int64_t periods) {
  return per_period * static_cast<double>(periods) * kUp + 0x1p-50;
}

// One round of a periodic block's steps, in order: from period `first` on (the steps first - r
// for each residue r of `risky`, ascending), period after period q steps apart, at most
// per_round periods and none below k_far. Writes them to out (room for per_round *
// risky.size()), returns how many, and moves first to the next round's period.
inline std::size_t periodic_round(std::int64_t& first, std::int64_t k_far, std::int64_t q,
                                  std::span<const std::int64_t> risky, std::size_t per_round,
                                  double* out) {
  std::size_t count = 0;
  if (risky.size() == 1) {
    // One residue: its steps are evenly spaced, q apart.
    const std::int64_t from = first - risky[0];
    const std::int64_t fit = from >= k_far ? (from - k_far) / q + 1 : 0;
    const auto periods = static_cast<std::size_t>(std::min<std::int64_t>(
        std::max<std::int64_t>(fit, 1), static_cast<std::int64_t>(per_round)));
    count = std::min<std::size_t>(periods, static_cast<std::size_t>(fit));
    for (std::size_t j = 0; j < count; ++j) {
      out[j] = static_cast<double>(from - static_cast<std::int64_t>(j) * q);
    }
    first -= static_cast<std::int64_t>(periods) * q;
    return count;
  }
  for (std::size_t j = 0; j < per_round && first >= k_far; ++j, first -= q) {
    for (const std::int64_t r : risky) {
      if (first - r < k_far) break;
      out[count++] = static_cast<double>(first - r);
    }
  }
  return count;
}

}  // namespace velkarin::detail
