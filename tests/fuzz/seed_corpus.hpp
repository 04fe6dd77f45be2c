// The seed corpus: valid preconditioner streams built by the core from small
// generated designs (two, three and four factors; dense and approximate local
// factors; a weightless last level kept by a one-level domain; the diagonal
// form) and encoded, so that the seeds always follow the current format; and
// a few streams written field by field (a grounded approximate factor, an
// entry without levels).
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
