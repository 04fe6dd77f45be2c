// Times one A x and one Aᵀ y of the weighted design operator (no weights) on
// codes read from a file, and writes both results for checking.
//
//   design_operator_bench CODES N_OBS N_FACTORS X Y REPS OUT_AX OUT_ATY
//
// CODES: factor-major uint32 (the bytes of a column-major n_obs x n_factors
// array); X: n_dofs f64; Y: n_obs f64. Prints one JSON line with the thread
// count and the seconds of every repetition (after one warm-up run each).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "quorin/domain.hpp"
#include "quorin/operator/design.hpp"

namespace {

template <class T>
std::vector<T> read_file(const char* path, std::size_t count) {
  std::vector<T> v(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu values from %s\n", count, path);
    std::exit(2);
  }
  return v;
}

void write_file(const char* path, const std::vector<double>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(double)));
}

template <class F>
std::string time_reps(int reps, F&& f) {
  f();  // warm-up
  std::string list;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    if (!list.empty()) list += ", ";
    list += std::to_string(std::chrono::duration<double>(t1 - t0).count());
  }
  return "[" + list + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: %s CODES N_OBS N_FACTORS X Y REPS OUT_AX OUT_ATY\n", argv[0]);
    return 2;
  }
  const std::size_t n_obs = std::strtoull(argv[2], nullptr, 10);
  const std::size_t n_factors = std::strtoull(argv[3], nullptr, 10);
  const int reps = std::atoi(argv[6]);
  const auto codes = read_file<std::uint32_t>(argv[1], n_obs * n_factors);
  const quorin::ArrayStore store(codes.data(), n_obs, n_factors, 1,
                                 static_cast<std::ptrdiff_t>(n_obs));
  const auto design = quorin::into_design(store);
  if (!design) {
    std::fprintf(stderr, "%s\n", design.error().to_string().c_str());
    return 1;
  }
  const auto x = read_file<double>(argv[4], design->n_dofs);
  const auto y = read_file<double>(argv[5], n_obs);
  const quorin::operators::DesignOperator op(*design, std::nullopt);
  std::vector<double> ax(n_obs), aty(design->n_dofs);

  const std::string t_apply = time_reps(reps, [&] { (void)op.apply(x, ax); });
  const std::string t_adjoint = time_reps(reps, [&] { (void)op.apply_adjoint(y, aty); });
  write_file(argv[7], ax);
  write_file(argv[8], aty);
  std::printf("{\"threads\": %zu, \"n_dofs\": %zu, \"apply\": %s, \"adjoint\": %s}\n",
              pool::thread_count(), design->n_dofs, t_apply.c_str(), t_adjoint.c_str());
  return 0;
}
