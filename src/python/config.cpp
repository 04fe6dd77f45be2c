/*
 * Defines the configuration classes that Python code passes to the solver, and turns their
 * instances into solver parameters. Each config constructor parses its arguments with a Params
 * table, starts from fixed defaults, overrides only the arguments given, and boxes the resulting
 * value struct. Read-only getters expose the fields again. The two enumerations are boxed
 * EnumValue bytes, and their members are created as class attributes when the class is built.
 * resolve_lsmr_config and resolve_precond_input accept these instances or None, check their types
 * again, and build the quorin structures.
 */
#include "python/config.hpp"

#include <array>
#include <string>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/entry.hpp"
#include "python/errors.hpp"

namespace py {

namespace {

// Every getter and slot function here is routed through Entry<F>::call rather than registered
// directly.
template <auto F>
constexpr getter guarded_getter = &Entry<F>::call;
template <auto F>
void* slot_fn() {
  return reinterpret_cast<void*>(&Entry<F>::call);
}

PyObject* int_of(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
// Returns a new reference to the held object, or to None when the Ref is empty.
PyObject* object_or_none(const Ref& r) { return Ref::borrow(r ? r.get() : Py_None).release(); }

// ---- LsmrOptions -----------------------------------------------------------

constexpr Params<3> kLsmrParams{"LsmrOptions", {"tol", "maxiter", "local_size"}, 0};

PyObject* lsmr_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // tol and maxiter keep their defaults only when omitted, since None reaches the converters and
  // fails there; local_size treats None as omitted.
  auto [tol, maxiter, local_size] = kLsmrParams.parse(args, kwargs);
  LsmrOptionsValue v{1e-8, 1000, std::nullopt};
  if (tol != nullptr) v.tol = to_f64(tol, "tol");
  if (maxiter != nullptr) v.maxiter = to_u64(maxiter, "maxiter");
  if (!is_absent(local_size)) v.local_size = to_u64(local_size, "local_size");
  return make_instance(type, std::move(v));
}

PyObject* lsmr_tol(PyObject* self, void*) {
  // Each getter returns a new object built from the boxed value; the getset table has no setters,
  // so the fields are read-only.
  return check(PyFloat_FromDouble(value_of<LsmrOptionsValue>(self).tol));
}
PyObject* lsmr_maxiter(PyObject* self, void*) {
  return int_of(value_of<LsmrOptionsValue>(self).maxiter);
}
PyObject* lsmr_local_size(PyObject* self, void*) {
  const auto& size = value_of<LsmrOptionsValue>(self).local_size;
  // An unset local_size reads back as None.
  return size ? int_of(*size) : Ref::borrow(Py_None).release();
}

PyGetSetDef lsmr_attributes[] = {
    {"tol", guarded_getter<&lsmr_tol>, nullptr, nullptr, nullptr},
    {"maxiter", guarded_getter<&lsmr_maxiter>, nullptr, nullptr, nullptr},
    {"local_size", guarded_getter<&lsmr_local_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- AdditiveSchwarz -------------------------------------------------------

constexpr Params<2> kAdditiveParams{"AdditiveSchwarz", {"local_solver", "reduction"}, 0};

PyObject* additive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto [local_solver, reduction] = kAdditiveParams.parse(args, kwargs);
  // reduction defaults to 0, the value of the first ReductionStrategy member, Auto.
  AdditiveSchwarzValue v{Ref(), 0};
  // The object is stored without a type check; local_solver_params checks it when the
  // preconditioner is resolved.
  if (!is_absent(local_solver)) v.local_solver = Ref::borrow(local_solver);
  if (reduction != nullptr) {
    if (!is_instance(reduction, ClassId::ReductionStrategy)) {
      throw_conversion_error("reduction", reduction, "ReductionStrategy");
    }
    // Only the enum's value byte is stored, not the member object.
    v.reduction = value_of<EnumValue>(reduction).value;
  }
  return make_instance(type, std::move(v));
}

PyObject* additive_local_solver(PyObject* self, void*) {
  return object_or_none(value_of<AdditiveSchwarzValue>(self).local_solver);
}
PyObject* additive_reduction(PyObject* self, void*) {
  // Each read creates a new ReductionStrategy instance, so an identity test against a class member
  // is false, while == compares values through enum_richcompare.
  return make_instance(ClassId::ReductionStrategy,
                       EnumValue{value_of<AdditiveSchwarzValue>(self).reduction});
}

PyGetSetDef additive_attributes[] = {
    {"local_solver", guarded_getter<&additive_local_solver>, nullptr, nullptr, nullptr},
    {"reduction", guarded_getter<&additive_reduction>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- LocalSolverConfig -----------------------------------------------------

constexpr Params<3> kLocalParams{
    "LocalSolverConfig", {"approx_chol", "approx_schur", "dense_threshold"}, 0};

Ref config_object(PyObject* arg, const char* name, ClassId id, const char* class_name) {
  // None or an omitted argument gives an empty Ref, which the getters report as None; anything
  // else must be an instance of the class or of a subclass.
  if (is_absent(arg)) return Ref();
  if (!is_instance(arg, id)) throw_conversion_error(name, arg, class_name);
  return Ref::borrow(arg);
}

PyObject* local_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto [approx_chol, approx_schur, dense_threshold] = kLocalParams.parse(args, kwargs);
  // Defaults are no nested configs and a dense_threshold of 24.
  LocalSolverConfigValue v{Ref(), Ref(), 24};
  v.approx_chol =
      config_object(approx_chol, "approx_chol", ClassId::ApproxCholConfig, "ApproxCholConfig");
  v.approx_schur = config_object(approx_schur, "approx_schur", ClassId::ApproxSchurConfig,
                                 "ApproxSchurConfig");
  if (!is_absent(dense_threshold)) v.dense_threshold = to_u64(dense_threshold, "dense_threshold");
  return make_instance(type, std::move(v));
}

PyObject* local_approx_chol(PyObject* self, void*) {
  return object_or_none(value_of<LocalSolverConfigValue>(self).approx_chol);
}
PyObject* local_approx_schur(PyObject* self, void*) {
  return object_or_none(value_of<LocalSolverConfigValue>(self).approx_schur);
}
PyObject* local_dense_threshold(PyObject* self, void*) {
  return int_of(value_of<LocalSolverConfigValue>(self).dense_threshold);
}

PyGetSetDef local_attributes[] = {
    {"approx_chol", guarded_getter<&local_approx_chol>, nullptr, nullptr, nullptr},
    {"approx_schur", guarded_getter<&local_approx_schur>, nullptr, nullptr, nullptr},
    {"dense_threshold", guarded_getter<&local_dense_threshold>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- ApproxCholConfig ------------------------------------------------------

constexpr Params<2> kCholParams{"ApproxCholConfig", {"seed", "split_merge"}, 0};

PyObject* chol_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto [seed, split_merge] = kCholParams.parse(args, kwargs);
  // seed defaults to 0; split_merge stays nullopt when omitted or None, so it reads back as None.
  ApproxCholConfigValue v{0, std::nullopt};
  if (seed != nullptr) v.seed = to_u64(seed, "seed");
  // Values above 4294967295 or below zero raise OverflowError from to_u32.
  if (!is_absent(split_merge)) v.split_merge = to_u32(split_merge, "split_merge");
  return make_instance(type, std::move(v));
}

PyObject* chol_seed(PyObject* self, void*) {
  return int_of(value_of<ApproxCholConfigValue>(self).seed);
}
PyObject* chol_split_merge(PyObject* self, void*) {
  const auto& split_merge = value_of<ApproxCholConfigValue>(self).split_merge;
  return split_merge ? int_of(*split_merge) : Ref::borrow(Py_None).release();
}

PyGetSetDef chol_attributes[] = {
    {"seed", guarded_getter<&chol_seed>, nullptr, nullptr, nullptr},
    {"split_merge", guarded_getter<&chol_split_merge>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- ApproxSchurConfig -----------------------------------------------------

constexpr Params<2> kSchurParams{"ApproxSchurConfig", {"seed", "split"}, 0};

PyObject* schur_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto [seed, split] = kSchurParams.parse(args, kwargs);
  ApproxSchurConfigValue v{0, 1};
  if (seed != nullptr) v.seed = to_u64(seed, "seed");
  if (split != nullptr) {
    v.split = to_u32(split, "split");
    // Zero is rejected after conversion: split=0 raises ValueError, while split=-1 raises
    // OverflowError in to_u32.
    if (v.split == 0) raise(PyExc_ValueError, "split must be >= 1");
  }
  return make_instance(type, std::move(v));
}

PyObject* schur_seed(PyObject* self, void*) {
  return int_of(value_of<ApproxSchurConfigValue>(self).seed);
}
PyObject* schur_split(PyObject* self, void*) {
  return int_of(value_of<ApproxSchurConfigValue>(self).split);
}

PyGetSetDef schur_attributes[] = {
    {"seed", guarded_getter<&schur_seed>, nullptr, nullptr, nullptr},
    {"split", guarded_getter<&schur_split>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Enumerations ----------------------------------------------------------

struct EnumInfo {
  ClassId id;
  const char* class_name;
  // members[v] is the name of the member whose value is v, so each of these enumerations has
  // values 0 to 2.
  std::array<const char*, 3> members;  // by value
};

constexpr EnumInfo kReduction{ClassId::ReductionStrategy,
                              "ReductionStrategy",
                              {"Auto", "AtomicScatter", "ParallelReduction"}};
constexpr EnumInfo kPrecondConfig{ClassId::PreconditionerConfig,
                                  "PreconditionerConfig",
                                  {"Additive", "Off", "Diagonal"}};

template <const EnumInfo& E>
PyObject* enum_repr(PyObject* self) {
  const std::uint8_t v = value_of<EnumValue>(self).value;
  // For example, value 1 of kReduction gives "ReductionStrategy.AtomicScatter"; at() throws for
  // any value past the third name.
  const std::string text = std::string(E.class_name) + "." + E.members.at(v);
  return check(PyUnicode_FromString(text.c_str()));
}

template <const EnumInfo& E>
PyObject* enum_int(PyObject* self) {
  // int() of a member yields its stored value byte.
  return check(PyLong_FromLong(value_of<EnumValue>(self).value));
}

/// Equality with members of the same enumeration and with integers;
/// everything else (ordering included) is left to the interpreter.
template <const EnumInfo& E>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering operators, and calls where self is not of this enumeration, return NotImplemented so
  // the interpreter tries the reflected operation or its default.
  if (!is_instance(self, E.id) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  long long other_value = 0;
  if (is_instance(other, E.id)) {
    other_value = value_of<EnumValue>(other).value;
  } else {
    // Anything PyLong_AsLongLong accepts compares by value, so PreconditionerConfig.Off == 1 is
    // true. A conversion failure is cleared and becomes NotImplemented.
    other_value = PyLong_AsLongLong(other);
    if (other_value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = other_value == value_of<EnumValue>(self).value;
  return check(PyBool_FromLong(op == Py_EQ ? equal : !equal));
}

template <const EnumInfo& E>
void add_members(PyTypeObject* type) {
  // Member v is an instance holding v, stored in tp_dict under members[v]. This runs from
  // create_class before the type is cached.
  for (std::uint8_t v = 0; v < E.members.size(); ++v) {
    Ref member = Ref::steal(make_instance(type, EnumValue{v}));
    check(PyDict_SetItemString(type->tp_dict, E.members[v], member.get()));
  }
}

template <const EnumInfo& E>
ClassDef enum_class(const char* qualified_name, const char* doc) {
  // The null text signature gives enumerations the raising constructor, so only these members
  // exist. With tp_hash set to PyObject_HashNotImplemented, members are unhashable and cannot be
  // dict keys.
  return ClassDef{E.class_name,
                  qualified_name,
                  nullptr,
                  doc,
                  boxed_size<EnumValue>(),
                  false,
                  {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_boxed<EnumValue>)},
                   {Py_tp_repr, slot_fn<&enum_repr<E>>()},
                   {Py_tp_richcompare, slot_fn<&enum_richcompare<E>>()},
                   {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
                   {Py_nb_int, slot_fn<&enum_int<E>>()}},
                  &add_members<E>};
}

template <class V>
ClassDef config_class(const char* name, const char* qualified_name, const char* signature,
                      bool subclassable, void* constructor, PyGetSetDef* attributes) {
  // Config classes get no repr or comparison slots; their docstring is empty, so only the
  // signature line documents them.
  return ClassDef{name,
                  qualified_name,
                  signature,
                  "",
                  boxed_size<V>(),
                  subclassable,
                  {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_boxed<V>)},
                   {Py_tp_new, constructor},
                   {Py_tp_getset, attributes}}};
}

/// The local-solver settings of an AdditiveSchwarz: the defaults without a
/// LocalSolverConfig; with one, the exact Schur complement unless it holds an
/// ApproxSchurConfig, and AC2 with split-merge 2 unless it holds an
/// ApproxCholConfig.
quorin::LocalSolverParams local_solver_params(PyObject* local_solver) {
  // A null pointer, meaning no local_solver was given, selects the library's own defaults rather
  // than the overrides below.
  if (local_solver == nullptr) return quorin::LocalSolverParams{};
  if (!is_instance(local_solver, ClassId::LocalSolverConfig)) {
    raise(PyExc_TypeError, "local_solver must be LocalSolverConfig or None");
  }
  const auto& config = value_of<LocalSolverConfigValue>(local_solver);
  quorin::LocalSolverParams params;
  // Cleared whatever the default holds, so a config without an ApproxSchurConfig never carries
  // one.
  params.approx_schur.reset();
  if (config.approx_schur) {
    const auto& schur = value_of<ApproxSchurConfigValue>(config.approx_schur.get());
    params.approx_schur = quorin::ApproxSchurConfig{.seed = schur.seed, .split = schur.split};
  }
  // This override uses split_merge 2. An ApproxCholConfig given without split_merge passes nullopt
  // through instead.
  params.approx_chol = quorin::ApproxCholConfig{.seed = 0, .split_merge = 2};
  if (config.approx_chol) {
    const auto& chol = value_of<ApproxCholConfigValue>(config.approx_chol.get());
    params.approx_chol =
        quorin::ApproxCholConfig{.seed = chol.seed, .split_merge = chol.split_merge};
  }
  params.dense_threshold = config.dense_threshold;
  return params;
}

}  // namespace

quorin::LsmrOptions resolve_lsmr_config(PyObject* options) {
  if (is_absent(options)) {
    // None or omitted gives the same values as LsmrOptions(): tol 1e-8, maxiter 1000 and no
    // local_size.
    return quorin::LsmrOptions{.local_size = std::nullopt, .tol = 1e-8, .maxiter = 1000};
  }
  if (!is_instance(options, ClassId::LsmrOptions)) {
    raise(PyExc_TypeError, "options must be LsmrOptions");
  }
  const auto& v = value_of<LsmrOptionsValue>(options);
  return quorin::LsmrOptions{.local_size = v.local_size, .tol = v.tol, .maxiter = v.maxiter};
}

quorin::PreconditionerInput resolve_precond_input(PyObject* preconditioner) {
  using quorin::PreconditionerParams;
  // An absent argument becomes std::monostate, which is kept separate from
  // PreconditionerConfig.Off.
  if (is_absent(preconditioner)) return std::monostate{};
  if (is_instance(preconditioner, ClassId::Preconditioner)) {
    return value_of<quorin::Preconditioner>(preconditioner);  // shares the built data
  }
  if (is_instance(preconditioner, ClassId::PreconditionerConfig)) {
    // Any value other than kOff and kDiagonal, including Additive, selects additive Schwarz with
    // default parameters.
    switch (value_of<EnumValue>(preconditioner).value) {
      case kOff: return PreconditionerParams::off();
      case kDiagonal: return PreconditionerParams::diagonal();
      default: return PreconditionerParams::additive();
    }
  }
  if (is_instance(preconditioner, ClassId::AdditiveSchwarz)) {
    const auto& config = value_of<AdditiveSchwarzValue>(preconditioner);
    // The stored byte is cast directly to schwarz_precond::ReductionStrategy, so the member order
    // in kReduction must match that enum's values.
    return PreconditionerParams::additive(quorin::AdditiveSchwarzParams{
        .local_solver = local_solver_params(config.local_solver.get()),
        .reduction = static_cast<schwarz_precond::ReductionStrategy>(config.reduction)});
  }
  raise(PyExc_TypeError,
        "preconditioner must be PreconditionerConfig.Additive, PreconditionerConfig.Off, "
        "PreconditionerConfig.Diagonal, AdditiveSchwarz(...), a pre-built Preconditioner, or "
        "None");
}

ClassDef lsmr_options_class() {
  // Of the config classes here, only LocalSolverConfig is built with subclassable set to true.
  return config_class<LsmrOptionsValue>("LsmrOptions", "quorin._quorin.LsmrOptions",
                                        "(tol=1e-8, maxiter=1000, local_size=None)", false,
                                        slot_fn<&lsmr_new>(), lsmr_attributes);
}

ClassDef additive_schwarz_class() {
  return config_class<AdditiveSchwarzValue>(
      "AdditiveSchwarz", "quorin._quorin.AdditiveSchwarz", "(local_solver=None, reduction=...)",
      false, slot_fn<&additive_new>(), additive_attributes);
}

ClassDef local_solver_config_class() {
  return config_class<LocalSolverConfigValue>(
      "LocalSolverConfig", "quorin._quorin.LocalSolverConfig",
      "(approx_chol=None, approx_schur=None, dense_threshold=None)", true, slot_fn<&local_new>(),
      local_attributes);
}

ClassDef approx_chol_config_class() {
  return config_class<ApproxCholConfigValue>("ApproxCholConfig",
                                             "quorin._quorin.ApproxCholConfig",
                                             "(seed=0, split_merge=None)", false,
                                             slot_fn<&chol_new>(), chol_attributes);
}

ClassDef approx_schur_config_class() {
  return config_class<ApproxSchurConfigValue>("ApproxSchurConfig",
                                              "quorin._quorin.ApproxSchurConfig",
                                              "(seed=0, split=1)", false, slot_fn<&schur_new>(),
                                              schur_attributes);
}

ClassDef reduction_strategy_class() {
  return enum_class<kReduction>("quorin._quorin.ReductionStrategy", "");
}

ClassDef preconditioner_config_class() {
  return enum_class<kPrecondConfig>(
      "quorin._quorin.PreconditionerConfig",
      "Preconditioner selection shortcut for the LSMR solver.\n"
      "\n"
      "- ``PreconditionerConfig.Additive`` \u2014 additive Schwarz (default)\n"
      "- ``PreconditionerConfig.Off`` \u2014 no preconditioner\n"
      "- ``PreconditionerConfig.Diagonal`` \u2014 diagonal/Jacobi preconditioner");
}

}  // namespace py
