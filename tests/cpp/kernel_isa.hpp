// Runs a test body once with the kernels of every instruction set the CPU
// has (the wide ones are separate code with the same results), then puts the
// best set back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lorix/kernels/fixed_kernel_tables.hpp"

template <typename Body>
void for_each_kernel_isa(Body body) {
  namespace kt = lorix::kernel_tables;
  for (const kt::KernelIsa isa : {kt::KernelIsa::sse2, kt::KernelIsa::avx2, kt::KernelIsa::avx512f}) {
    const char* name = kt::isa_name(isa);
    if (!kt::use_isa(isa)) {
      ::testing::Test::RecordProperty(std::string("not_run_") + name, "CPU lacks it");
      continue;
    }
    SCOPED_TRACE(std::string("kernels: ") + name);
    body();
  }
  kt::use_isa(kt::best_isa());
}
