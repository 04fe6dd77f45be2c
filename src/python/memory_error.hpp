// The MemoryError of a design whose code range does not fit: which factor,
// its largest code, the observations, what one coefficient per code costs,
// and how to recode.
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

/// Sets MemoryError with that message (a bare MemoryError when even the
/// message cannot be made).
void set_memory_error(const quorin::memory::MemoryShortfall& shortfall) noexcept;

}  // namespace py
