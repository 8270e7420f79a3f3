// libFuzzer target over both entries' pipelines: the imputation (dense and banded walk) and
// the sparse walk (triplets_to_csr, random_walk_cpu, collect_nonzero), and the imputation's
// sparse smoothing and transition stages against the dense ones. Every input either gives
// well-formed triplets or one of the failures the input calls for; anything else (another
// failure, a broken invariant, a difference, a sanitizer report) aborts the run.
//
// Input layout, one byte each, missing bytes read as 0:
//   0 n (0 .. 64)          4 tol                   8 lengths (which array is shorter)
//   1 pad (-2 .. 7)        5 output_dist_bins      9 .. 3 bytes per triplet (row, col, value),
//   2 std                  6 band_factor (-1 .. 4)    at most kMaxTriplets
//   3 rp                   7 n_iter (0 .. 39, sparse walk only)
// std, rp, tol and the values take their special cases (0, -0.0, negative, NaN, infinities,
// extremes) from small tables and otherwise a plain grid, so that mutations stay meaningful.
// n <= 64 keeps the dense and the full band's measure inside one 8192-element block, where
// both paths add the same squares in the same order (see check_band_equals_dense).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "impute/impute.hpp"
#include "pool/pool.hpp"
#include "sparse/matrix.hpp"
#include "walk/walk.hpp"

namespace rwr {
namespace {

constexpr std::uint64_t kMaxN = 64;
constexpr std::size_t kMaxTriplets = 32;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Inputs per outcome, printed when the run ends.
struct Counts {
  std::uint64_t inputs = 0, impute_dense = 0, impute_banded = 0, band_vs_dense = 0, stages = 0,
                impute_finite_checked = 0, walk = 0, walk_finite_checked = 0, index_failures = 0,
                empty_failures = 0, bad_alloc = 0;
};
Counts counts;

void print_counts() {
  std::fprintf(stderr,
               "pipeline_fuzz: %llu inputs; impute: %llu dense, %llu banded (%llu compared "
               "with the dense path), %llu sparse stages compared with the dense ones, %llu "
               "checked finite; sparse walk: %llu (%llu checked finite); expected failures: "
               "%llu index >= n, %llu empty matrix; %llu bad_alloc\n",
               static_cast<unsigned long long>(counts.inputs),
               static_cast<unsigned long long>(counts.impute_dense),
               static_cast<unsigned long long>(counts.impute_banded),
               static_cast<unsigned long long>(counts.band_vs_dense),
               static_cast<unsigned long long>(counts.stages),
               static_cast<unsigned long long>(counts.impute_finite_checked),
               static_cast<unsigned long long>(counts.walk),
               static_cast<unsigned long long>(counts.walk_finite_checked),
               static_cast<unsigned long long>(counts.index_failures),
               static_cast<unsigned long long>(counts.empty_failures),
               static_cast<unsigned long long>(counts.bad_alloc));
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "pipeline_fuzz: FINDING: %s\n", what.c_str());
  std::abort();
}

void require(bool ok, const char* entry, const char* what) {
  if (!ok) finding(std::string(entry) + ": " + what);
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t next() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  std::size_t left() const { return bytes_.size() - std::min(pos_, bytes_.size()); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// b < table size picks a special value, else grid * (b - size).
template <std::size_t N>
float pick(std::uint8_t b, const float (&table)[N], float grid) {
  return b < N ? table[b] : grid * static_cast<float>(b - N);
}

// Index of a triplet: mostly below n, sometimes n or far beyond (the range check).
std::uint32_t pick_index(std::uint8_t b, std::uint64_t n) {
  if (b >= 252) {
    const std::uint32_t beyond[] = {0, 1, 1000, 0xFFFFFFFFu};
    return b == 255 ? beyond[3] : static_cast<std::uint32_t>(n) + beyond[b - 252];
  }
  return n == 0 ? b : static_cast<std::uint32_t>(b % n);
}

struct Case {
  std::uint64_t n = 0;
  ImputeOptions options;
  std::uint64_t n_iter = 0;
  std::vector<std::uint32_t> rows, cols;
  std::vector<float> vals;
  std::size_t used = 0;  // min of the three lengths
};

Case decode(std::span<const std::uint8_t> bytes) {
  static constexpr float kStd[] = {0.0f, -0.0f, -1.0f, kNaN, 1e-30f, 0.4f, 1.0f};
  static constexpr float kRp[] = {0.0f, 1.0f, 0.5f, kNaN, -0.5f, 1.5f, 1e-40f, 0.99999994f};
  static constexpr float kTol[] = {0.0f, -1.0f, kNaN, 0.01f, 1e-7f, kInf, 1.0f, 1e30f};
  static constexpr float kVal[] = {kNaN,  kInf,  -kInf,  -1.0f,
                                   -0.0f, 1e30f, 1e-30f, std::numeric_limits<float>::max()};
  Reader in(bytes);
  Case c;
  c.n = in.next() % (kMaxN + 1);
  c.options.pad = in.next() % 10 - 2;
  c.options.std = pick(in.next(), kStd, 1.0f / 64);  // at most 3.9: radius <= 28
  c.options.rp = pick(in.next(), kRp, 1.0f / 247);
  c.options.tol = pick(in.next(), kTol, 1.0f / 1024);
  c.options.output_dist_bins = static_cast<std::int32_t>(in.next() % (c.n + 4)) - 2;
  c.options.band_factor = in.next() % 6 - 1;
  c.n_iter = in.next() % 40;
  const std::uint8_t lengths = in.next();
  const std::size_t count = std::min(in.left() / 3, kMaxTriplets);
  for (std::size_t k = 0; k < count; ++k) {
    c.rows.push_back(pick_index(in.next(), c.n));
    c.cols.push_back(pick_index(in.next(), c.n));
    // Value grid step 1/32: the rows of the sparse walk often sum to at most a few units.
    const std::uint8_t v = in.next();
    c.vals.push_back(v >= 256 - std::size(kVal) ? kVal[v - (256 - std::size(kVal))]
                                                : static_cast<float>(v) / 32);
  }
  // Three in four inputs have equal lengths; otherwise one array is 1 .. 3 shorter.
  if (lengths >= 192) {
    std::vector<std::uint32_t>* shortened[] = {&c.rows, &c.cols, nullptr};
    const std::size_t drop = std::min<std::size_t>(1 + (lengths >> 2) % 3, count);
    auto* which = shortened[lengths % 3];
    if (which != nullptr) {
      which->resize(count - drop);
    } else {
      c.vals.resize(count - drop);
    }
  }
  c.used = std::min({c.rows.size(), c.cols.size(), c.vals.size()});
  return c;
}

// The message of the range check that the first used triplet with an index >= n triggers,
// or nullptr when every index is in range.
const char* index_failure(const Case& c) {
  for (std::size_t k = 0; k < c.used; ++k) {
    if (c.rows[k] >= c.n) return "assertion failed: row < self.rows";
    if (c.cols[k] >= c.n) return "assertion failed: col < self.cols";
  }
  return nullptr;
}

bool smoothing_runs(const ImputeOptions& o) { return o.pad > 0 && !(o.std <= 0.0f); }

// The failure each entry must raise for this input, or nullptr when it must succeed.
const char* expected_impute_failure(const Case& c) {
  if (const char* m = index_failure(c)) return m;
  if (c.n == 0 && (smoothing_runs(c.options) || c.options.rp != 1.0f))
    return "chunk_size must not be zero";
  return nullptr;
}

const char* expected_walk_failure(const Case& c) {
  if (const char* m = index_failure(c)) return m;
  if (c.n == 0 && c.options.rp != 1.0f && c.n_iter != 0) return "chunk_size must not be zero";
  return nullptr;
}

// Runs one entry: true when it returned (and must have), false when it failed as it must
// have; any other outcome is a finding.
template <class Run>
bool run_entry(const char* entry, const Case& c, const char* expected, Run&& run) {
  try {
    run();
  } catch (const InternalError& e) {
    if (expected == nullptr || std::string(e.what()) != expected)
      finding(std::string(entry) + ": unexpected internal failure \"" + e.what() + "\" at " +
              e.file() + ":" + std::to_string(e.line()));
    ++(index_failure(c) != nullptr ? counts.index_failures : counts.empty_failures);
    return false;
  } catch (const std::bad_alloc&) {
    ++counts.bad_alloc;
    return false;
  }
  if (expected != nullptr)
    finding(std::string(entry) + ": returned, expected \"" + expected + "\"");
  return true;
}

// Equal lengths, indices below n, pairs strictly increasing row-major (sorted and unique), no
// value equal to 0.0; for the imputation also row <= column and within `max_distance` of the
// diagonal.
void check_triplets(const char* entry, const Triplets& t, std::uint64_t n, bool upper,
                    std::uint64_t max_distance) {
  require(t.rows.size() == t.cols.size() && t.rows.size() == t.vals.size(), entry,
          "result vectors of different lengths");
  for (std::size_t k = 0; k < t.rows.size(); ++k) {
    require(t.rows[k] < n && t.cols[k] < n, entry, "index outside the matrix");
    require(t.vals[k] != 0.0f, entry, "a zero value was emitted");
    if (upper) {
      require(t.rows[k] <= t.cols[k], entry, "entry below the diagonal");
      require(t.cols[k] - t.rows[k] <= max_distance, entry, "entry outside the band");
    }
    if (k > 0) {
      const bool increasing =
          t.rows[k - 1] < t.rows[k] || (t.rows[k - 1] == t.rows[k] && t.cols[k - 1] < t.cols[k]);
      require(increasing, entry, "entries not sorted by (row, column) or repeated");
    }
  }
}

void check_finite_positive(const char* entry, const Triplets& t) {
  for (const float v : t.vals) require(std::isfinite(v) && v > 0.0f, entry, "non-finite value");
}

bool same_value(float x, float y) {
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y) ||
         (std::isnan(x) && std::isnan(y));
}

bool same_values(std::span<const float> x, std::span<const float> y) {
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_value);
}

// With h = n - 1 the band covers every pair, and each walk iteration gives exactly the dense
// walk's values. The measures add the same squares in the same order (the band's extra
// slots add 0.0) as long as each is one block, which n <= 64 ensures; so both paths stop
// after the same product and the results match bit for bit (any NaN matching any NaN: the
// operand order, which decides a NaN's payload, may differ between the two kernels).
void check_band_equals_dense(const Case& c, const Triplets& banded) {
  ImputeOptions dense = c.options;
  dense.output_dist_bins = -1;
  const Triplets twin =
      impute_chromosome(std::span(c.rows), std::span(c.cols), std::span(c.vals), c.n, dense);
  ++counts.band_vs_dense;
  require(
      twin.rows == banded.rows && twin.cols == banded.cols && same_values(twin.vals, banded.vals),
      "impute", "banded path with h = n - 1 differs from the dense path");
}

// The transition matrix from the sparse stages (the row runs, or the compressed rows when
// nothing is smoothed), which the pipeline takes for sparse maps, against the dense stages'
// on the same input: the same positions and the same bits, whichever the pipeline chose.
void check_sparse_stages_equal_dense(const Case& c) {
  const ImputeOptions& o = c.options;
  const CsrMatrix a =
      drop_diagonal(triplets_to_csr(std::span(c.rows), std::span(c.cols), std::span(c.vals), c.n));
  CsrMatrix sparse, dense;
  if (!smoothing_runs(o)) {
    sparse = build_transition_matrix(a);
    DenseMatrix d = csr_to_dense(a);
    dense = build_transition_matrix(d);
  } else {
    const std::vector<float> w = gaussian_window(o.pad, o.std);
    if (!sparse_smoothing_is_exact(w)) return;
    sparse = build_transition_matrix(smooth_columns_sparse(smooth_rows_sparse(a, w), w));
    DenseMatrix s = gaussian_smooth(csr_to_dense(a), w);
    dense = build_transition_matrix(s);
  }
  ++counts.stages;
  require(sparse.indptr == dense.indptr && sparse.indices == dense.indices &&
              same_values(sparse.data, dense.data),
          "impute", "sparse stages differ from the dense stages");
}

// Off the diagonal (diagonal entries are dropped before anything reads them) values that are
// 0 or in [2^-10, 10^6], a restart probability in [0, 1], and, when smoothing runs, window
// weights of at least 2^-40: then every non-zero smoothed value is at least 2^-90, each row
// sum is 0 or far from underflow, P is row-stochastic, the walk stays in [0, 1], every column
// sum of the full result is about 1 or more, and every emitted value is finite and positive.
// Outside this domain a finite input may rightly give NaN: a row sum that underflows to a
// subnormal has a reciprocal of +inf (one input of 1e-30 with a window of weights near
// 1e-6 does it), and a window of weights that underflow gives 0 / 0.
bool impute_input_is_tame(const Case& c) {
  for (std::size_t k = 0; k < c.used; ++k) {
    const float v = c.vals[k];
    if (c.rows[k] != c.cols[k] && !(v == 0.0f || (v >= 0x1p-10f && v <= 1e6f))) return false;
  }
  const ImputeOptions& o = c.options;
  if (!(o.rp >= 0.0f && o.rp <= 1.0f)) return false;
  if (!smoothing_runs(o)) return true;
  const std::vector<float> w = gaussian_window(o.pad, o.std);
  return std::all_of(w.begin(), w.end(), [](float x) { return x >= 0x1p-40f; });
}

// Each walk step is Q <- (1 - rp) A Q + rp P over finite values, so the largest absolute
// row sum R of A bounds the growth: with R <= 16, |1 - rp| R <= 4 and |rp| <= 2, the 39
// steps at most stay below 2^90 in magnitude (products and partial sums included).
bool walk_input_is_tame(const Case& c) {
  std::vector<double> row_sum(c.n, 0.0);
  for (std::size_t k = 0; k < c.used; ++k) {
    if (!std::isfinite(c.vals[k])) return false;
    row_sum[c.rows[k]] += std::fabs(static_cast<double>(c.vals[k]));
  }
  const double r = c.n == 0 ? 0.0 : *std::max_element(row_sum.begin(), row_sum.end());
  const double rp = c.options.rp;
  return r <= 16.0 && std::fabs(1.0 - rp) * r <= 4.0 && std::fabs(rp) <= 2.0;
}

void fuzz_impute(const Case& c) {
  Triplets out;
  if (!run_entry("impute", c, expected_impute_failure(c), [&] {
        out = impute_chromosome(std::span(c.rows), std::span(c.cols), std::span(c.vals), c.n,
                                c.options);
      }))
    return;
  if (c.n > 0) check_sparse_stages_equal_dense(c);
  const std::int32_t bins = dist_bins(c.options.output_dist_bins, c.n);
  const std::uint64_t h = band_half_width(c.n, bins, c.options.band_factor);
  const bool full = h == 0 || h == c.n - 1;
  if (h == 0) {
    ++counts.impute_dense;
    const bool limited = bins > 0 && static_cast<std::uint64_t>(bins) < c.n;
    check_triplets("impute", out, c.n, true, limited ? bins : c.n);
  } else {
    ++counts.impute_banded;
    check_triplets("impute", out, c.n, true, h);
    if (h == c.n - 1) check_band_equals_dense(c, out);
  }
  // A partial band sums each column only over the band, which may be tiny: its inverse
  // square root may overflow, as the normalisation prescribes, so only full matrices count.
  if (full && impute_input_is_tame(c)) {
    ++counts.impute_finite_checked;
    check_finite_positive("impute", out);
  }
}

void fuzz_walk(const Case& c) {
  Triplets out;
  if (!run_entry("walk", c, expected_walk_failure(c), [&] {
        const CsrMatrix a =
            triplets_to_csr(std::span(c.rows), std::span(c.cols), std::span(c.vals), c.n);
        out = collect_nonzero(random_walk_cpu(a, c.options.rp, c.options.tol, c.n_iter));
      }))
    return;
  ++counts.walk;
  check_triplets("walk", out, c.n, false, c.n);
  if (walk_input_is_tame(c)) {
    ++counts.walk_finite_checked;
    for (const float v : out.vals) require(std::isfinite(v), "walk", "non-finite value");
  }
}

}  // namespace
}  // namespace rwr

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rwr::build_global_pool(2);
  std::atexit(rwr::print_counts);
  return 0;
}

// Each input runs as one item of the pool, so that every loop inside it runs in place on
// that worker, item by item: handing each of the hundred-odd tiny loops of an input to
// sleeping workers and waiting for them cost ten times the work (150 inputs a second).
// Results do not depend on how the items are spread; the pool's concurrency is the
// ThreadSanitizer build's and the stress tests' job.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const rwr::Case c = rwr::decode(std::span(data, size));
  ++rwr::counts.inputs;
  rwr::global_pool().run(1, [&](std::size_t) {
    rwr::fuzz_impute(c);
    rwr::fuzz_walk(c);
  });
  return 0;
}
