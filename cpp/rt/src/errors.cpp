// Errors, names, calls and the recursion guard of the runtime layer.
#include <calyxa_rt/rt.hpp>

#include <cstdarg>
#include <new>
#include <pthread.h>

namespace calyxa_rt {

void throw_error() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "calyxa_rt: error thrown without an exception set");
    throw nb::python_error();
}

void raise(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

void raise_object(nb::handle exc) {
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

void raise_unbound_local(const char *name) {
    // Each module is built for one interpreter version, whose wording this is (it changed in 3.11).
#if PY_VERSION_HEX >= 0x030B0000
    raise(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value", name);
#else
    raise(PyExc_UnboundLocalError, "local variable '%.200s' referenced before assignment", name);
#endif
}

nb::object error_value(const nb::python_error &caught) {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::borrow(caught.value());
#else
    // Before 3.12 a fetched error may still be unnormalised (a bare message): restore a copy and
    // normalise it into an exception instance carrying its traceback.
    nb::python_error copy(caught);
    copy.restore();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#endif
}

namespace {
// Set `exc` as the current error as it is. PyErr_SetObject would chain the exception that a Python
// caller is handling as __context__ over the caught one set here.
[[noreturn]] void raise_chained(nb::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
#else
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
#endif
    throw nb::python_error();
}
} // namespace

void raise_from(nb::handle exc, const nb::python_error &caught) {
    nb::object value = error_value(caught);
    PyException_SetCause(exc.ptr(), value.inc_ref().ptr()); // steals; also suppresses context
    PyException_SetContext(exc.ptr(), value.inc_ref().ptr());
    raise_chained(exc);
}

void raise_in_except(nb::handle exc, const nb::python_error &caught) {
    nb::object value = error_value(caught);
    PyException_SetContext(exc.ptr(), value.inc_ref().ptr());
    raise_chained(exc);
}

PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw_error();
    return o; // immortal for our purposes: the reference is never released
}

nb::object call(nb::handle callable, std::initializer_list<nb::handle> args) {
    PyObject *buf[8];
    std::vector<PyObject *> big;
    PyObject **argv = buf;
    if (args.size() > 8) {
        big.resize(args.size());
        argv = big.data();
    }
    size_t i = 0;
    for (nb::handle h : args) argv[i++] = h.ptr();
    return check(PyObject_Vectorcall(callable.ptr(), argv, args.size(), nullptr));
}

nb::object call_kw(nb::handle callable, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<PyObject *, nb::handle>> kwargs) {
    std::vector<PyObject *> argv;
    argv.reserve(args.size() + kwargs.size());
    for (nb::handle h : args) argv.push_back(h.ptr());
    nb::object names = check(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (auto &kv : kwargs) {
        Py_INCREF(kv.first);
        PyTuple_SET_ITEM(names.ptr(), k++, kv.first);
        argv.push_back(kv.second.ptr());
    }
    return check(PyObject_Vectorcall(callable.ptr(), argv.data(), args.size(), names.ptr()));
}

nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args) {
    PyObject *argv[8];
    if (args.size() > 7) raise(PyExc_SystemError, "call_method: too many arguments");
    argv[0] = obj.ptr();
    size_t i = 1;
    for (nb::handle h : args) argv[i++] = h.ptr();
    return check(PyObject_VectorcallMethod(name, argv, i | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object import(const char *dotted) { return check(PyImport_ImportModule(dotted)); }

std::string str(nb::handle obj) {
    nb::object s = check(PyObject_Str(obj.ptr()));
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw_error();
    return std::string(c, (size_t)n);
}

PyObject *translate_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
        case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
        case nb::exception_type::import_error: type = PyExc_ImportError; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Recursion guard

namespace {
// Keep this much C stack free for the interpreter and for Python code that native code calls: a
// quarter of the thread's stack, at most 256 KiB. (A fixed 256 KiB would leave nothing of a
// thread made with threading.stack_size(256 * 1024), where plain Python code still runs.)
constexpr size_t kMaxStackReserve = 256 * 1024;

struct StackBounds {
    char *low = nullptr;
    size_t reserve = 0;
};

thread_local StackBounds stack_bounds;

StackBounds find_stack_bounds() {
    StackBounds b;
    pthread_attr_t attr;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    b.low = static_cast<char *>(addr);
    b.reserve = size / 4 < kMaxStackReserve ? size / 4 : kMaxStackReserve;
    return b;
}
} // namespace

RecursionGuard::RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    if (!stack_bounds.low) stack_bounds = find_stack_bounds();
    char here;
    if (stack_bounds.low && (size_t)(&here - stack_bounds.low) < stack_bounds.reserve) {
        Py_LeaveRecursiveCall();
        raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    }
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

} // namespace calyxa_rt
