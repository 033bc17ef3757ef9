// How far the tests of a run have come, for the progress line on a terminal: each test's sweep
// sets the share of its work done, from 0 to 1, and the line's thread reads them.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace velkarin {

class Progress {
 public:
  explicit Progress(std::size_t tests) : shares_(tests) {}

  // The share of test i's work done, which its sweep sets as it goes.
  std::atomic<double>& share(std::size_t i) { return shares_[i]; }

  // The mean of the tests' shares.
  double done() const;

 private:
  std::vector<std::atomic<double>> shares_;
};

// Where the sweep of the test that this thread solves writes its share of the work done; null
// where no progress is shown. Set around each test by the solving of named tests.
std::atomic<double>* current_share();
void set_current_share(std::atomic<double>* share);

}  // namespace velkarin
