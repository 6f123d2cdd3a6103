// The configuration's Python face: the options dict checked and converted
// into the plain record (core/config.h), and the record back as a dict.
// Interpreter lock held.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace corvane::config {

void configure(nanobind::dict options);
nanobind::dict get_config();
void reset_config();
void set_worker_count(uint32_t count);

}  // namespace corvane::config
