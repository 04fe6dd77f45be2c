// A driver for the codec fuzz target where libFuzzer is not available (g++).
//
//   fuzz_codec [--seed=N] [--runs=N] [--seconds=S] [--artifact=PATH]
//   fuzz_codec --write-seeds=DIR
//   fuzz_codec FILE|DIR...
//
// Without files it runs every seed stream, then mutates streams taken from a
// pool (the seeds and accepted mutants) until --runs inputs have run or
// --seconds have passed, whichever comes first (by default 10000 runs), and
// prints what the inputs did. The same seed replays the same inputs. An input
// that ends the process (a sanitizer report, a signal, an abort) is written
// to the artifact file first. With files or directories it runs each file
// once, as a reproducer. --write-seeds writes the seed streams, e.g. as the
// starting corpus of a libFuzzer build.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz/codec_target.hpp"
#include "fuzz/mutator.hpp"
#include "fuzz/seed_corpus.hpp"

// Present when a sanitizer runtime is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using fuzz::Bytes;
using fuzz::Outcome;

// The input being run, for the handlers that save it when the process dies.
const std::uint8_t* g_input = nullptr;
std::size_t g_input_size = 0;
std::string g_artifact = "fuzz_codec-crash.bin";

void write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

/// Async-signal-safe: open, write, close.
void save_input() {
  if (g_input == nullptr) return;
  const int fd = ::open(g_artifact.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return;
  write_all(fd, g_input, g_input_size);
  ::close(fd);
  constexpr char kNote[] = "fuzz_codec: the input that ended the run is in ";
  write_all(STDERR_FILENO, kNote, sizeof kNote - 1);
  write_all(STDERR_FILENO, g_artifact.data(), g_artifact.size());
  write_all(STDERR_FILENO, "\n", 1);
  g_input = nullptr;
}

extern "C" void on_signal(int sig) {
  save_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_handlers() {
  if (__sanitizer_set_death_callback != nullptr) {
    // The sanitizers report memory faults and call this before they exit.
    __sanitizer_set_death_callback(&save_input);
    std::signal(SIGABRT, &on_signal);
  } else {
    for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, &on_signal);
  }
}

Outcome run(const Bytes& input) {
  g_input = input.data();
  g_input_size = input.size();
  const Outcome outcome = fuzz::run_codec_target(input.data(), input.size());
  g_input = nullptr;
  return outcome;
}

bool accepted(Outcome o) { return o != Outcome::Refused; }

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* name(Outcome o) {
  switch (o) {
    case Outcome::Refused: return "refused";
    case Outcome::Applied: return "applied (additive)";
    case Outcome::AppliedDiagonal: return "applied (diagonal)";
    case Outcome::ApplyFailed: return "accepted, apply returned an error";
    case Outcome::FatalError: return "accepted, apply raised the fatal error";
    case Outcome::TooLarge: return "accepted, too large to apply";
  }
  return "?";
}

int replay(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> files;
  for (const std::string& p : paths) {
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.emplace_back(p);
    }
  }
  for (const auto& f : files) {
    const Bytes input = read_file(f);
    std::printf("%s: %zu bytes, %s\n", f.c_str(), input.size(), name(run(input)));
  }
  return 0;
}

int write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const fuzz::Seed& s : fuzz::seed_corpus()) {
    std::ofstream(dir / s.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
  }
  return 0;
}

int fuzz_loop(std::uint64_t seed, std::uint64_t runs, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<Bytes> pool;
  for (fuzz::Seed& s : fuzz::seed_corpus()) {
    const Outcome o = run(s.bytes);
    if (o != Outcome::Applied && o != Outcome::AppliedDiagonal) {
      std::fprintf(stderr, "fuzz_codec: seed %s: %s, expected it applied\n", s.name.c_str(), name(o));
      return 1;
    }
    pool.push_back(std::move(s.bytes));
  }
  const std::size_t n_seeds = pool.size();
  constexpr std::size_t kPoolSize = 512;

  fuzz::Mutator mutator(seed);
  std::uint64_t counts[6] = {};
  const auto start = Clock::now();
  std::uint64_t done = 0;
  Bytes input;
  for (; done < runs; ++done) {
    if ((done & 63) == 0 && std::chrono::duration<double>(Clock::now() - start).count() >= seconds) break;
    // Half of the parents are seeds, so that the pool cannot drift away from
    // the full records.
    input = pool[mutator.below(mutator.below(2) == 0 ? n_seeds : pool.size())];
    mutator.mutate(input, pool);
    const Outcome o = run(input);
    ++counts[static_cast<int>(o)];
    // Accepted mutants are parents too: the mutations then reach records that
    // a single edit of a seed leaves valid. Diagonal streams accept nearly
    // any edit; few of them enter, so that they do not crowd out the rest.
    if (o == Outcome::Applied || (accepted(o) && mutator.below(8) == 0)) {
      if (pool.size() < kPoolSize) {
        pool.push_back(input);
      } else {
        pool[n_seeds + mutator.below(kPoolSize - n_seeds)] = input;
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("fuzz_codec: seed %llu, %llu inputs in %.1f s (%.0f/s) from %zu seed streams\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(done), elapsed,
              elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0, n_seeds);
  for (int o = 0; o < 6; ++o) {
    std::printf("  %-40s %llu\n", name(static_cast<Outcome>(o)), static_cast<unsigned long long>(counts[o]));
  }
  return 0;
}

bool option(std::string_view arg, std::string_view key, std::string_view& value) {
  if (!arg.starts_with(key)) return false;
  value = arg.substr(key.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::uint64_t runs = 10000;
  double seconds = 1e300;
  bool runs_given = false;
  std::string seeds_dir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view v;
    if (option(arg, "--seed=", v)) {
      seed = std::strtoull(std::string(v).c_str(), nullptr, 10);
    } else if (option(arg, "--runs=", v)) {
      runs = std::strtoull(std::string(v).c_str(), nullptr, 10);
      runs_given = true;
    } else if (option(arg, "--seconds=", v)) {
      seconds = std::strtod(std::string(v).c_str(), nullptr);
    } else if (option(arg, "--artifact=", v)) {
      g_artifact = std::string(v);
    } else if (option(arg, "--write-seeds=", v)) {
      seeds_dir = std::string(v);
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "fuzz_codec: unknown option %s\n", argv[i]);
      return 2;
    } else {
      files.emplace_back(arg);
    }
  }
  // A time bound alone runs until the time is up.
  if (seconds < 1e300 && !runs_given) runs = UINT64_MAX;
  install_handlers();
  if (!seeds_dir.empty()) return write_seeds(seeds_dir);
  if (!files.empty()) return replay(files);
  return fuzz_loop(seed, runs, seconds);
}
