/*
 * Binds a Python call's arguments to a fixed parameter list by filling `out` with the passed
 * object pointers, and raises TypeErrors worded as CPython words them. bind_vector_args takes the
 * vectorcall layout, where keyword values follow the positionals in `args` and their names sit in
 * `kwnames`; bind_tuple_args takes a tuple and a dict. Both drive a Binder in one order:
 * positional_args, then keyword for each pair, then finish. A null slot in `out` marks an unbound
 * parameter, so `out` must start all null. wrap_argument_error prefixes a pending TypeError with
 * the argument's name and keeps the original as its cause.
 */
#include "binding/args.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/object.h"

namespace kelvaran::py {

namespace {

// With an owner the name reads "owner.function()", otherwise "function()".
std::string function_name(const CallSite& site) {
  if (site.owner == nullptr) return fmt::format("{}()", site.function);
  return fmt::format("{}.{}()", site.owner, site.function);
}

void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing names.
std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names get " and " with no comma; for three, i=1 adds ", " and i=2 adds ", and ", giving
    // 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

class Binder {
 public:
  Binder(const CallSite& site, std::span<const Param> params, std::size_t positional,
         PyObject** out)
      : site_(site), params_(params), positional_(positional), out_(out) {}

  bool positional_args(PyObject* const* args, Py_ssize_t nargs) {
    nargs_ = static_cast<std::size_t>(nargs);
    // Only the first positional_ slots are filled; finish uses nargs_ to report any surplus.
    for (std::size_t i = 0; i < nargs_ && i < positional_; ++i) out_[i] = args[i];
    return true;
  }

  bool keyword(PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      raise_type_error("keywords must be strings");
      return false;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
    // A failed conversion has already set the Python error, so false is returned without raising
    // another.
    if (utf8 == nullptr) return false;
    const std::string_view name(utf8, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].name != name) continue;
      // A slot filled by position or by an earlier keyword means this parameter was given twice.
      if (out_[i] != nullptr) {
        raise_type_error(
            fmt::format("{} got multiple values for argument '{}'", function_name(site_), name));
        return false;
      }
      out_[i] = value;
      return true;
    }
    raise_type_error(
        fmt::format("{} got an unexpected keyword argument '{}'", function_name(site_), name));
    return false;
  }

  bool finish() {
    if (nargs_ > positional_) {
      std::size_t required = 0;
      while (required < positional_ && params_[required].required()) ++required;
      // required counts only the leading required parameters; with 3 positional parameters and the
      // last one defaulted, required is 2 and the message reads "takes from 2 to 3 positional
      // arguments".
      const bool has_defaults = required < positional_;
      const std::string takes = has_defaults ? fmt::format("from {} to {}", required, positional_)
                                             : fmt::format("{}", positional_);
      raise_type_error(fmt::format(
          "{} takes {} positional argument{} but {} {} given", function_name(site_), takes,
          (positional_ != 1 || has_defaults) ? "s" : "", nargs_, nargs_ == 1 ? "was" : "were"));
      return false;
    }
    // Missing positional parameters are checked first, so when both kinds are missing only the
    // positional error is raised.
    return missing(false) && missing(true);
  }

 private:
  bool missing(bool keyword_only) {
    auto is_missing = [&](const Param& p, std::size_t i) {
      return p.keyword_only == keyword_only && p.required() && out_[i] == nullptr;
    };
    std::size_t total = 0;
    for (std::size_t i = 0; i < params_.size(); ++i) total += is_missing(params_[i], i) ? 1 : 0;
    if (total == 0) return true;  // the common path ends here, having touched nothing
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (is_missing(params_[i], i)) names.push_back(params_[i].name);
    }
    raise_type_error(fmt::format("{} missing {} required {} argument{}: {}", function_name(site_),
                                 total, keyword_only ? "keyword-only" : "positional",
                                 total == 1 ? "" : "s", list_names(names)));
    return false;
  }

  const CallSite& site_;
  std::span<const Param> params_;
  std::size_t positional_;
  PyObject** out_;
  std::size_t nargs_ = 0;
};

}  // namespace

bool bind_vector_args(const CallSite& site, std::span<const Param> params, std::size_t positional,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // The common call gives every parameter by position and no keyword: then
  // nothing can be missing or extra, and the checks below would only agree.
  if (kwnames == nullptr && positional == params.size() &&
      static_cast<std::size_t>(nargs) == positional) {
    std::copy(args, args + nargs, out);
    return true;
  }
  Binder b(site, params, positional, out);
  b.positional_args(args, nargs);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // In the vectorcall layout the value of the i-th keyword name sits at args[nargs + i].
      if (!b.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i])) return false;
    }
  }
  return b.finish();
}

bool bind_tuple_args(const CallSite& site, std::span<const Param> params, std::size_t positional,
                     PyObject* args, PyObject* kwargs, PyObject** out) {
  Binder b(site, params, positional, out);
  b.positional_args(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next yields borrowed pairs, so `out` ends up holding the dict's references.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!b.keyword(key, value)) return false;
    }
  }
  return b.finish();
}

void wrap_argument_error(std::string_view name) {
  // Any other exception is left pending unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Subclasses too (one raised by a caller's __index__, say): they are
  // TypeErrors, and the caller sees the original as the cause either way.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // steal takes over the references that PyErr_Fetch handed out, so each one is released when its
  // Object goes out of scope.
  Object t = Object::steal(type), original = Object::steal(value), b = Object::steal(tb);
  if (b) PyException_SetTraceback(original.get(), b.get());
  Object text = Object::steal(PyObject_Str(original.get()));
  // From here on, a failed call returns with its own error pending, because the original exception
  // has already been fetched.
  if (!text) return;
  const std::string prefix = fmt::format("argument '{}': ", name);
  Object message = Object::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), text.get()));
  if (!message) return;
  Object wrapped = Object::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) return;
  PyException_SetCause(wrapped.get(), original.release());  // steals
  // The raised instance reads, for example, "argument 'x': " followed by the original message.
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

}  // namespace kelvaran::py
