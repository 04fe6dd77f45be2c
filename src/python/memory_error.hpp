// The MemoryErrors of what does not fit: a design's code range (which
// factor, its largest code, the observations, what one coefficient per code
// costs, and how to recode), and a batch's responses (what each need takes,
// against what the process can still get, and what helps).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "quorin/memory_needs.hpp"

namespace py {

/// The message, e.g. "factor 0 has codes up to 300,000,000 but only 1,000
/// observations, ... Recode the column to 0..k-1, for example with
/// np.unique(column, return_inverse=True)[1].astype(np.uint32)."
std::string memory_error_text(const quorin::memory::CodeRange& range);

/// The message of a batch, e.g. "solving 100 responses at once over
/// 1,000,000 observations and 1,000,000 levels needs 800 MB for the
/// demeaned responses, ... Solve fewer responses per call: each takes about
/// 16 MB here."; of a single response, "solving 1 response over ... A
/// response is solved whole: free memory, or raise this process's memory
/// limit, to solve it."
std::string memory_error_text(const quorin::memory::BatchBytes& bytes);

/// Sets MemoryError with the shortfall's message (a bare MemoryError when
/// even the message cannot be made).
void set_memory_error(const quorin::memory::MemoryShortfall& shortfall) noexcept;
void set_memory_error(const quorin::memory::BatchShortfall& shortfall) noexcept;

}  // namespace py
