// Module definition of quorin._quorin.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {
PyModuleDef quorin_module = {
    PyModuleDef_HEAD_INIT, "_quorin", "Weighted least squares over categorical fixed effects.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit__quorin(void) { return PyModule_Create(&quorin_module); }
