// The filesystem functions of `_corvane` (the corvane package's os, os.path,
// Path and whole-file helpers run on them).
#pragma once

#include <nanobind/nanobind.h>

namespace corvane {

void register_fs(nanobind::module_ &m);

}  // namespace corvane
