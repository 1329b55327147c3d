// Reproducible random choices for tests that compare a function with a
// reference over many generated inputs: a round's seed names its inputs.
#ifndef HUE_TESTS_RANDOM_H
#define HUE_TESTS_RANDOM_H

#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

class Random {
public:
    explicit Random(uint32_t seed) : g_(seed) {}
    int below(int n) { return static_cast<int>(g_() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T> const T &pick(const std::vector<T> &v) { return v[static_cast<size_t>(below(static_cast<int>(v.size())))]; }

private:
    std::mt19937 g_;
};

}  // namespace testsupport

#endif
