// The module function fuse (Tessarine's shard methods are declared with the
// type, in tessarine_type.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tessarine::extension {

int add_fuse_function(PyObject* module);

}  // namespace tessarine::extension
