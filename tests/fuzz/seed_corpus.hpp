// The seed corpus: valid preconditioner streams built by the core from small
// generated designs (two, three and four factors; dense and approximate local
// factors; the diagonal form) and encoded, so that the seeds always follow
// the current format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

/// Throws std::runtime_error when a design fails to build or the corpus
/// lacks one of the kinds of record it is meant to cover.
std::vector<Seed> seed_corpus();

}  // namespace fuzz
