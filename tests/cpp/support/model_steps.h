// What the seeded model tests share: one random stream per seed, the step and
// operation a run is at, and checks that end the run at its first difference
// from its model (what follows a difference only repeats it), and the loop
// that runs seeds, widened from the environment for a longer local hunt.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "support/child_process.h"
#include "util/error.h"

namespace kelvaran::testing {

class ModelSteps {
 public:
  ModelSteps(const ModelSteps&) = delete;
  ModelSteps& operator=(const ModelSteps&) = delete;

  bool ok() const { return ok_; }
  // How many refusals the model expected and saw.
  std::uint64_t refusals() const { return refusals_; }

 protected:
  explicit ModelSteps(std::uint64_t seed) : seed_(seed), rng_(seed) {}
  ~ModelSteps() = default;

  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // Only the first difference is reported: the run stops at it.
  void fail(const std::string& text) {
    if (!ok_) return;
    ok_ = false;
    ADD_FAILURE() << "seed " << seed_ << " step " << step_ << " (" << op_ << "): " << text;
  }
  template <class T>
  bool check_ok(const Result<T>& r, const std::string& what) {
    if (r) return true;
    fail(what + ": " + r.error().to_string());
    return false;
  }
  bool check_ok(const Status& s, const std::string& what) {
    if (s) return true;
    fail(what + ": " + s.error().to_string());
    return false;
  }
  // A failure the model expects, of `kind` when one is given.
  template <class T>
  bool check_refused(const Result<T>& r, std::optional<ErrorKind> kind, const std::string& what) {
    if (r) {
      fail(what + ": succeeded, should have failed");
      return false;
    }
    if (kind && r.error().kind() != *kind) {
      fail(what + ": failed with " + r.error().to_string() + ", expected kind " +
           std::to_string(static_cast<int>(*kind)));
      return false;
    }
    ++refusals_;
    return true;
  }

  const std::uint64_t seed_;
  std::mt19937_64 rng_;
  int step_ = 0;
  std::string op_;
  bool ok_ = true;

 private:
  std::uint64_t refusals_ = 0;
};

// Runs `Run(seed, steps).run()` for each seed until one fails: from
// <prefix>_SEED (1), <prefix>_SEEDS of them (`seeds`), <prefix>_OPS steps
// each (`steps`).
template <class Run>
void run_model_seeds(const std::string& prefix, std::uint64_t seeds, int steps) {
  const std::uint64_t first = env_or((prefix + "_SEED").c_str(), 1);
  const std::uint64_t count = env_or((prefix + "_SEEDS").c_str(), seeds);
  const int ops = static_cast<int>(env_or((prefix + "_OPS").c_str(), steps));
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Run run(seed, ops);
    run.run();
    if (!run.ok()) break;
  }
}

}  // namespace kelvaran::testing
