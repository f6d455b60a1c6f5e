#include "standard_library.hpp"

#include <optional>
#include <string>

#include "argument_kinds.hpp"
#include "guarded.hpp"
#include "once_cell.hpp"

namespace worktree_runtime::python {

PyRef standard_module_member(std::string_view module_name, std::string_view member_name) {
  // Names are plain ASCII: built without decoding.
  const auto name_object = [](std::string_view name) {
    return PyRef::steal(
        PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, name.data(), static_cast<Py_ssize_t>(name.size())));
  };
  PyRef name = name_object(module_name);
  if (!name) return {};
  PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
  // A module not there yet is imported; None there blocks the import, and
  // importing raises the error that says so.
  const bool missing = !module && !PyErr_Occurred();
  if (missing || module.get() == Py_None) module = PyRef::steal(PyImport_Import(name.get()));
  if (!module) return {};
  PyRef member = name_object(member_name);
  return member ? PyRef::steal(PyObject_GetAttr(module.get(), member.get())) : PyRef();
}

PyObject* path_class() {
  static OnceCell cell;
  return cell.get([]() -> PyObject* {
    PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
    return pathlib ? PyObject_GetAttrString(pathlib.get(), "Path") : nullptr;
  });
}

namespace {

// The items of os.environ's own dict of encoded names and values, when
// os.environ is still the os module's mapping: they are decoded here as that
// mapping decodes them, without a call into Python per variable. Nothing for
// a mapping that a caller put in its place.
PyRef encoded_environment_items(PyObject* os_environ) {
  PyRef own_type = standard_module_member("os", "_Environ");
  if (!own_type || Py_TYPE(os_environ) != reinterpret_cast<PyTypeObject*>(own_type.get())) return {};
  PyRef data = PyRef::steal(PyObject_GetAttrString(os_environ, "_data"));
  if (!data || !PyDict_CheckExact(data.get())) return {};
  return PyRef::steal(PyDict_Items(data.get()));
}

// One name or value of an item: a text as it is, or bytes of os.environ's
// own dict decoded with the file-system encoding and error handler, as
// os.environ decodes them. That dict holds bytes on POSIX systems and texts on
// Windows (its names upper-cased, as os.environ shows them). Nothing when it
// is neither.
PyRef environment_text(PyObject* object, bool encoded) {
  if (PyUnicode_Check(object)) return PyRef::borrow(object);
  if (!encoded || !PyBytes_Check(object)) return {};
  return PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object)));
}

}  // namespace

support::EnvSnapshot snapshot_os_environ() {
  support::EnvSnapshot snapshot;
  PyRef os_environ = standard_module_member("os", "environ");
  PyRef items = os_environ ? encoded_environment_items(os_environ.get()) : PyRef();
  const bool encoded = static_cast<bool>(items);
  if (!encoded) {
    clear_error_unless_out_of_memory();
    items = os_environ ? PyRef::steal(PyMapping_Items(os_environ.get())) : PyRef();
  }
  if (!items) {
    clear_error_unless_out_of_memory();
    return snapshot;
  }
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(items.get()); ++index) {
    PyObject* item = PyList_GET_ITEM(items.get(), index);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return {};
    const PyRef name = environment_text(PyTuple_GET_ITEM(item, 0), encoded);
    const PyRef text = name ? environment_text(PyTuple_GET_ITEM(item, 1), encoded) : PyRef();
    if (!text) {
      // A mapping of other things than texts counts as no environment;
      // decoding fails only for want of memory.
      clear_error_unless_out_of_memory();
      return {};
    }
    std::optional<Text> key = Text::convert(name.get());
    std::optional<Text> value = key ? Text::convert(text.get()) : std::nullopt;
    if (!value) {
      // A variable that is not UTF-8 (decoded with surrogates) is left out.
      clear_error_unless_out_of_memory();
      continue;
    }
    snapshot.insert_or_assign(std::string(key->value), std::string(value->value));
  }
  return snapshot;
}

}  // namespace worktree_runtime::python
