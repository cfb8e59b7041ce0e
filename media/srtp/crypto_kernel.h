// Start-up and shut-down of the SRTP crypto kernel, and its debug modules.
#pragma once

#include "media/srtp/result.h"

namespace pleq {

// A named switch for diagnostics that the kernel keeps a list of.
struct debug_module {
  int on;
  const char* name;
};

// The kernel's own module, "srtp".
extern debug_module mod_srtp;

// Checks that every cipher and authenticator gives its known answer; 0 when
// the kernel is ready (also when it already was), SRTP_ERR_INIT otherwise.
srtp_result crypto_kernel_init();
// Adds a module to the kernel's list; a missing module, an unnamed one or a
// name already listed is SRTP_ERR_BAD_PARAM.
srtp_result crypto_kernel_load_debug_module(debug_module* module);
// The listed module of that name, or null.
debug_module* crypto_kernel_find_debug_module(const char* name);
// Empties the list and marks the kernel as not started.
srtp_result crypto_kernel_shutdown();

}  // namespace pleq
