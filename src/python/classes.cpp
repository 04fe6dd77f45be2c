/*
 * Builds each module class from its ClassDef on first request and caches the resulting heap type
 * in created, indexed by ClassId. create_class appends a docstring slot, a raising constructor for
 * classes that have no text signature, and the end mark. It then calls PyType_FromSpec and runs
 * the class's attribute hook. class_object wraps create_class for callers that cannot report
 * failure, turning a creation error into a fatal process error.
 */
#include "python/classes.hpp"

#include <array>
#include <string>

#include "common/fatal.hpp"
#include "common/number_format.hpp"
#include "python/entry.hpp"
#include "python/ref.hpp"

namespace py {

namespace {

// created is indexed by the numeric ClassId, so the enum must stay dense from zero and kAllClasses
// must list every enumerator.
constexpr std::size_t kClassCount = std::size(kAllClasses);

ClassDef definition(ClassId id) {
  switch (id) {
    case ClassId::SolveResult: return solve_result_class();
    case ClassId::BatchSolveResult: return batch_solve_result_class();
    case ClassId::LsmrOptions: return lsmr_options_class();
    case ClassId::AdditiveSchwarz: return additive_schwarz_class();
    case ClassId::ReductionStrategy: return reduction_strategy_class();
    case ClassId::PreconditionerConfig: return preconditioner_config_class();
    case ClassId::ApproxCholConfig: return approx_chol_config_class();
    case ClassId::ApproxSchurConfig: return approx_schur_config_class();
    case ClassId::LocalSolverConfig: return local_solver_config_class();
    case ClassId::Preconditioner: return preconditioner_class();
    case ClassId::Solver: return solver_class();
  }
  // Reached only for a value outside the enumerators.
  common::fatal("unknown class");
}

// Each entry keeps the strong reference from PyType_FromSpec, which is never released.
std::array<PyTypeObject*, kClassCount> created{};

/// The constructor slot of a class that has none.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name = Ref::steal(check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                                     "__name__")));
  const char* utf8 = PyUnicode_AsUTF8(name.get());
  if (utf8 == nullptr) throw_error_already_set();
  raise(PyExc_TypeError, common::fill("No constructor defined for {}", utf8));
}

/// Name and signature, a line of two hyphens, an empty line, the docstring;
/// the interpreter derives __text_signature__ and __doc__ from it.
const char* documentation(const ClassDef& def) {
  std::string text;
  if (def.text_signature != nullptr) {
    // For example, "LsmrOptions" with "(tol=1e-8, ...)" begins the text with
    // "LsmrOptions(tol=1e-8, ...)\n--\n\n", followed by the docstring.
    text = std::string(def.name) + def.text_signature + "\n--\n\n";
  }
  text += def.doc;
  return (new std::string(std::move(text)))->c_str();  // kept for the process
}

}  // namespace

const char* class_name(ClassId id) { return definition(id).name; }

PyTypeObject* create_class(ClassId id) {
  PyTypeObject*& slot = created[static_cast<std::size_t>(id)];
  // A cached type is returned as is, with no new reference.
  if (slot != nullptr) return slot;
  ClassDef def = definition(id);
  // The slots are copied because three entries are appended below.
  std::vector<PyType_Slot> slots = def.slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(documentation(def))});
  if (def.text_signature == nullptr) {
    // Such classes can then be instantiated only from C++ through make_instance.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&Entry<&no_constructor>::call)});
  }
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (def.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  PyType_Spec spec{def.qualified_name, def.basicsize, 0, flags, slots.data()};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (type == nullptr) throw_error_already_set();
  // If the hook throws, the new type is released and slot stays null, so a later call tries again.
  // PyType_Modified follows direct tp_dict writes so that cached attribute lookups see the new
  // members.
  if (def.add_class_attributes != nullptr) {
    try {
      def.add_class_attributes(type);
    } catch (...) {
      Py_DECREF(type);
      throw;
    }
    PyType_Modified(type);
  }
  // The type is cached only after every step has succeeded.
  slot = type;
  return type;
}

PyTypeObject* class_object(ClassId id) {
  try {
    return create_class(id);
  } catch (const ErrorAlreadySet&) {
    // The pending Python error is printed before the abort; exceptions other than ErrorAlreadySet
    // propagate.
    PyErr_Print();
    common::fatal(common::fill("failed to create type object for {}", class_name(id)));
  }
}

}  // namespace py
