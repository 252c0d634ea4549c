/* The dicts of the QUBO road that a user can see, built from ready arrays by C code and nothing else:
 * what making the output costs, natively. Built and driven by benchmarks/native_floor.py.
 *
 * build(keys, lengths, values, floats, bounds, qubo_rows, qubo_cols, qubo_values, share)
 *   keys        int64[m, 2]  the key of every compiled entry (lengths[k] of its indices are used)
 *   lengths     int64[m]     1 or 2
 *   values      float64[m]   its value, an int where floats[k] == 0
 *   floats      int64[m]
 *   bounds      int64[p + 1] polynomial j holds the entries bounds[j] .. bounds[j + 1] - 1
 *   qubo_*      int64 / float64[q]: the QUBO's entries
 *   share       int64[q]     the compiled entry whose key tuple the QUBO entry reuses, or -1
 * -> ([p dicts], the QUBO dict). One int object per index, as the road makes them. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int view(PyObject *o, Py_buffer *b, const char *fmt) {
    if (PyObject_GetBuffer(o, b, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return -1;
    if (b->itemsize != 8 || !b->format || (b->format[0] != fmt[0] && !(fmt[0] == 'q' && b->format[0] == 'l'))) {
        PyBuffer_Release(b);
        PyErr_SetString(PyExc_TypeError, "expected an int64 or float64 array");
        return -1;
    }
    return 0;
}

static PyObject *build(PyObject *self, PyObject *args) {
    PyObject *o[9];
    if (!PyArg_UnpackTuple(args, "build", 9, 9, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8]))
        return NULL;
    static const char *fmts = "qqdqqqqdq";
    Py_buffer b[9];
    int got = 0;
    PyObject *polys = NULL, *qubo = NULL, *ints = NULL, **tuples = NULL;
    for (; got < 9; ++got)
        if (view(o[got], &b[got], &fmts[got]) < 0) goto fail;
    const long long *keys = b[0].buf, *lengths = b[1].buf, *floats = b[3].buf, *bounds = b[4].buf;
    const double *values = b[2].buf;
    const long long *rows = b[5].buf, *cols = b[6].buf, *share = b[8].buf;
    const double *qvalues = b[7].buf;
    Py_ssize_t m = b[1].len / 8, p = b[4].len / 8 - 1, q = b[5].len / 8;
    long long top = 0;
    for (Py_ssize_t k = 0; k < 2 * m; ++k) top = keys[k] > top ? keys[k] : top;
    for (Py_ssize_t k = 0; k < q; ++k) top = cols[k] > top ? cols[k] : top;
    if (!(ints = PyList_New(top + 1))) goto fail;
    for (long long i = 0; i <= top; ++i) {
        PyObject *v = PyLong_FromLongLong(i);
        if (!v) goto fail;
        PyList_SET_ITEM(ints, i, v);
    }
    if (!(tuples = PyMem_Calloc(m ? m : 1, sizeof(PyObject *))) || !(polys = PyList_New(p))) goto fail;
    for (Py_ssize_t j = 0; j < p; ++j) {
        PyObject *d = PyDict_New();
        if (!d) goto fail;
        PyList_SET_ITEM(polys, j, d);
        for (long long k = bounds[j]; k < bounds[j + 1]; ++k) {
            PyObject *t = PyTuple_New(lengths[k]);
            if (!t) goto fail;
            tuples[k] = t;
            for (long long a = 0; a < lengths[k]; ++a) {
                PyObject *i = PyList_GET_ITEM(ints, keys[2 * k + a]);
                Py_INCREF(i);
                PyTuple_SET_ITEM(t, a, i);
            }
            PyObject_GC_UnTrack(t);
            PyObject *v = floats[k] ? PyFloat_FromDouble(values[k]) : PyLong_FromLongLong((long long)values[k]);
            if (!v || PyDict_SetItem(d, t, v) < 0) {
                Py_XDECREF(v);
                goto fail;
            }
            Py_DECREF(v);
        }
    }
    if (!(qubo = PyDict_New())) goto fail;
    for (Py_ssize_t k = 0; k < q; ++k) {
        PyObject *t;
        if (share[k] >= 0) {
            t = tuples[share[k]];
            Py_INCREF(t);
        } else {
            if (!(t = PyTuple_New(2))) goto fail;
            PyObject *a = PyList_GET_ITEM(ints, rows[k]), *c = PyList_GET_ITEM(ints, cols[k]);
            Py_INCREF(a);
            Py_INCREF(c);
            PyTuple_SET_ITEM(t, 0, a);
            PyTuple_SET_ITEM(t, 1, c);
            PyObject_GC_UnTrack(t);
        }
        PyObject *v = PyFloat_FromDouble(qvalues[k]);
        int bad = !v || PyDict_SetItem(qubo, t, v) < 0;
        Py_DECREF(t);
        Py_XDECREF(v);
        if (bad) goto fail;
    }
    PyMem_Free(tuples);
    Py_DECREF(ints);
    for (int i = 0; i < 9; ++i) PyBuffer_Release(&b[i]);
    return Py_BuildValue("(NN)", polys, qubo);
fail:
    PyMem_Free(tuples);
    Py_XDECREF(ints);
    Py_XDECREF(polys);
    Py_XDECREF(qubo);
    for (int i = 0; i < got; ++i) PyBuffer_Release(&b[i]);
    return NULL;
}

static PyMethodDef methods[] = {{"build", build, METH_VARARGS, "the observable dicts from ready arrays"}, {0}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "native_floor", NULL, -1, methods};
PyMODINIT_FUNC PyInit_native_floor(void) { return PyModule_Create(&module); }
