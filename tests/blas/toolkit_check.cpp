// Our declarations of the entry points, held against the CUDA toolkit's own headers: for every
// entry point of entry_points.def, the function type we declare, with our enums and opaque types
// mapped to the toolkit's, must be the type of the toolkit's declaration, parameter by parameter;
// every enum must have the size of the toolkit's, and every code and option value we declare
// must equal the toolkit's. Our declarations stay our own: the toolkit's headers are included
// here, at build time, and nowhere else.
//
// The check is the compilation: a declaration that drifts fails the build. The program only
// reports what it was compiled against.
#include <cublas_v2.h>
#include <cuda_runtime_api.h>
#include <cusparse.h>

#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "device/cuda_api.h"
#include "device/dispatch.h"

namespace {

// The toolkit's type for one of ours: the same type unless mapped below.
template <typename T>
struct Theirs {
  using type = T;
};
template <typename T>
using TheirsT = typename Theirs<T>::type;
template <typename T>
struct Theirs<T*> {
  using type = TheirsT<T>*;
};
template <typename T>
struct Theirs<const T> {
  using type = const TheirsT<T>;
};
template <typename R, typename... A>
struct Theirs<R (*)(A...)> {
  using type = TheirsT<R> (*)(TheirsT<A>...);
};

// Our enums are the toolkit's enums of the same name.
#define GG_MAP_ENUM(type_, list) \
  template <>                    \
  struct Theirs<gpugmres::type_> { \
    using type = ::type_;        \
  };
GG_API_ENUMS(GG_MAP_ENUM)
#undef GG_MAP_ENUM

// Our opaque contexts and descriptors are the toolkit's.
#define GG_MAP_OPAQUE(name)   \
  template <>                 \
  struct Theirs<gpugmres::name> { \
    using type = ::name;      \
  };
GG_MAP_OPAQUE(cublasContext)
GG_MAP_OPAQUE(cusparseContext)
GG_MAP_OPAQUE(cusparseSpMatDescr)
GG_MAP_OPAQUE(cusparseDnVecDescr)
GG_MAP_OPAQUE(cusparseSpSVDescr)
GG_MAP_OPAQUE(cusparseSpVecDescr)
#undef GG_MAP_OPAQUE

// Our complex number is the toolkit's cuDoubleComplex (its double2): the same size, alignment and
// members at the same offsets, so arrays of either are the same bytes.
template <>
struct Theirs<gpugmres::cuDoubleComplex> {
  using type = ::cuDoubleComplex;
};
static_assert(sizeof(gpugmres::cuDoubleComplex) == sizeof(::cuDoubleComplex));
static_assert(alignof(gpugmres::cuDoubleComplex) == alignof(::cuDoubleComplex));
static_assert(offsetof(gpugmres::cuDoubleComplex, x) == offsetof(::cuDoubleComplex, x));
static_assert(offsetof(gpugmres::cuDoubleComplex, y) == offsetof(::cuDoubleComplex, y));
static_assert(std::is_same_v<decltype(gpugmres::cuDoubleComplex::x), decltype(::cuDoubleComplex::x)>);
static_assert(std::is_same_v<decltype(gpugmres::cuDoubleComplex::y), decltype(::cuDoubleComplex::y)>);

// Parameter by parameter: the count, then each parameter and the result, so that a failure names
// the first parameter that differs (its index is in the instantiation the compiler reports).
template <std::size_t Index, typename Ours, typename Toolkit>
constexpr bool SameParameter() {
  static_assert(std::is_same_v<TheirsT<Ours>, Toolkit>, "this parameter of our declaration is not the toolkit's");
  return true;
}
template <typename Ours, typename Toolkit>
struct SameSignature;
template <typename R, typename... A, typename TR, typename... TA>
struct SameSignature<R (*)(A...), TR (*)(TA...)> {
  static_assert(sizeof...(A) == sizeof...(TA), "our declaration has another number of parameters than the toolkit's");
  static_assert(std::is_same_v<TheirsT<R>, TR>, "our declaration returns another type than the toolkit's");
  template <std::size_t... I>
  static constexpr bool Each(std::index_sequence<I...>) {
    return (SameParameter<I, A, TA>() && ...);
  }
  static constexpr bool value = Each(std::index_sequence_for<A...>{});
};

#define GG_ENTRY(lib, bind, fault, ret, name, host, params, args)                                  \
  static_assert(SameSignature<gpugmres::detail::fn::name, decltype(&::name)>::value, #name);       \
  static_assert(std::is_same_v<TheirsT<gpugmres::detail::fn::name>, decltype(&::name)>,            \
                #name ": our declaration is not the toolkit's");
#include "device/entry_points.def"

// Each enum: the size and alignment of the toolkit's, every value equal.
#define GG_CHECK_VALUE(name, value)                                                      \
  static_assert(static_cast<long long>(gpugmres::name) == static_cast<long long>(::name), \
                #name " is not the toolkit's value");                                   \
  static_assert(static_cast<long long>(gpugmres::name) == (value), #name);
#define GG_CHECK_ENUM(type_, list)                                                                    \
  static_assert(sizeof(gpugmres::type_) == sizeof(::type_) && alignof(gpugmres::type_) == alignof(::type_), \
                #type_ " has another size than the toolkit's");                                     \
  static_assert(sizeof(std::underlying_type_t<gpugmres::type_>) == sizeof(std::underlying_type_t<::type_>), \
                #type_ "'s underlying type has another size than the toolkit's");                   \
  list(GG_CHECK_VALUE)
GG_API_ENUMS(GG_CHECK_ENUM)
#undef GG_CHECK_ENUM
#undef GG_CHECK_VALUE

// The handles and descriptors are pointers, as the toolkit's.
static_assert(std::is_same_v<TheirsT<gpugmres::cublasHandle_t>, ::cublasHandle_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseHandle_t>, ::cusparseHandle_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseSpMatDescr_t>, ::cusparseSpMatDescr_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseConstSpMatDescr_t>, ::cusparseConstSpMatDescr_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseDnVecDescr_t>, ::cusparseDnVecDescr_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseConstDnVecDescr_t>, ::cusparseConstDnVecDescr_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseSpSVDescr_t>, ::cusparseSpSVDescr_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseSpVecDescr_t>, ::cusparseSpVecDescr_t>);
static_assert(std::is_same_v<TheirsT<gpugmres::cusparseConstSpVecDescr_t>, ::cusparseConstSpVecDescr_t>);

}  // namespace

int main() {
  std::printf("entry points and values match the toolkit's headers (CUDA runtime API %d, cuSPARSE %d.%d.%d)\n",
              CUDART_VERSION, CUSPARSE_VER_MAJOR, CUSPARSE_VER_MINOR, CUSPARSE_VER_PATCH);
  return 0;
}
