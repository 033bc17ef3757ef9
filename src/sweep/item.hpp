// An item of the fast sweep: items of equal value, carried as one.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>

namespace velkarin::detail {

// 16 bytes: the value, and one word that holds the multiplicity w and the reduced count m of the
// next entry, whose threshold is fl(a / m). m only falls, so it keeps the bits its first value
// needed, s of them, named in the word's top 6 bits; w takes the bits between. Every test the
// reader accepts has w * (m + 1) <= 2^53 for each item (the total count is at most that), so
// bit_width(w) + bit_width(m) <= 55 and both always fit in the word's 58. fl(1 / a), which
// placing thresholds needs, is one division away, and is made where it is needed instead of kept.
class Item {
 public:
  Item() = default;
  Item(double value, std::int64_t w, std::int64_t m) : a(value) {
    assert(w >= 0 && m >= 0);
    const auto s = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(m)));
    assert(std::bit_width(static_cast<std::uint64_t>(w)) + s <= kFieldBits);
    packed_ = (std::uint64_t{s} << kFieldBits) | (static_cast<std::uint64_t>(w) << s) |
              static_cast<std::uint64_t>(m);
  }

  double a = 0.0;  // the scaled value

  // How many items have this value.
  std::int64_t w() const { return static_cast<std::int64_t>((packed_ & kFieldMask) >> shift()); }
  // The reduced count of the next entry: m >= 1 while the item has entries left.
  std::int64_t m() const { return static_cast<std::int64_t>(packed_ & low_mask()); }
  // A new reduced count, at most the first one.
  void set_m(std::int64_t m) {
    assert(m >= 0 && static_cast<std::uint64_t>(m) <= low_mask());
    packed_ = (packed_ & ~low_mask()) | static_cast<std::uint64_t>(m);
  }

 private:
  static constexpr unsigned kFieldBits = 58;
  static constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kFieldBits) - 1;

  unsigned shift() const { return static_cast<unsigned>(packed_ >> kFieldBits); }
  std::uint64_t low_mask() const { return (std::uint64_t{1} << shift()) - 1; }

  std::uint64_t packed_ = 0;
};

static_assert(sizeof(Item) == 16);

}  // namespace velkarin::detail
