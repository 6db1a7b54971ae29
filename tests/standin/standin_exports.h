// The stand-ins' exports, produced from entry_points.def: every dispatched entry point of one
// library as an extern "C" function with the real library's name and signature, forwarding to
// the stand-in runtime's host device.
//
// A stand-in defines GG_STANDIN_LIBRARY_<library> for the one library it stands in for and
// GG_STANDIN_CALL(name, host) to say how a call reaches the host device, then includes this file.
#pragma once

#include "device/cuda_api.h"

#define GG_EXPORT extern "C" __attribute__((visibility("default")))

#define GG_STANDIN_EXPORT(ret, name, host, params, args) \
  GG_EXPORT ret name params { return GG_STANDIN_CALL(name, host) args; }
#ifdef GG_STANDIN_LIBRARY_runtime
#define GG_STANDIN_runtime(...) GG_STANDIN_EXPORT(__VA_ARGS__)
#else
#define GG_STANDIN_runtime(...)
#endif
#ifdef GG_STANDIN_LIBRARY_blas
#define GG_STANDIN_blas(...) GG_STANDIN_EXPORT(__VA_ARGS__)
#else
#define GG_STANDIN_blas(...)
#endif
#ifdef GG_STANDIN_LIBRARY_sparse
#define GG_STANDIN_sparse(...) GG_STANDIN_EXPORT(__VA_ARGS__)
#else
#define GG_STANDIN_sparse(...)
#endif

// The library's types in the global namespace, where the exports live (the exports themselves
// are C functions, apart from the project's declarations of the same names).
using namespace gpugmres;  // NOLINT(google-build-using-namespace)

#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args) \
  GG_IF_DISPATCHED_##bind(GG_STANDIN_##lib(ret, name, host, params, args))
#include "device/entry_points.def"
