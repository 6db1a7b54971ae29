// Classical Gram-Schmidt twice with the second pass delayed into the next step (DCGS2): the
// Arnoldi orthogonalization that waits for the host, or for one global sum over the processes,
// once per step.
//
// Step j takes the vector u = v_{j+1} that the previous step projected once against the final
// vectors Q = v_0 .. v_j, and w = A*M^-1*u. One pass over the basis computes [Q u]^T [w u]:
// Q^T u is the delayed second pass of u (c), u^T u - c^T c its norm after that pass (beta), and
// Q^T w, u^T w give the first pass of the next vector without ever applying A to the normalized
// v_{j+1} = (u - Q*c) / beta:
//   A*v_{j+1} = (w - A*Q*c) / beta = (w - V*(H*c)) / beta      (the Arnoldi relation A*Q = V*H)
//   s = V^T * A*v_{j+1} = (V^T w - H*c) / beta                  (V = [Q v_{j+1}])
//   u' = A*v_{j+1} - V*s = (w - V*(V^T w)) / beta
// Column j of the Hessenberg matrix becomes s_j + c with beta below it: the first pass of the
// step before, corrected by the delayed second. The cycle's first step also projects A*v_0 once
// (a reduction of its own), and its last step only reorthogonalizes and measures the final u (one
// more reduction, no product): m steps cost m + 1 reductions and m products.
//
// The norm u^T u - c^T c, like the delayed forms of s, is accurate while the first pass removed
// most of u's component in the span of Q. When more than half of u is left there (c^T c >
// u^T u / 2: a nearly invariant Krylov space, or a basis that has lost its orthogonality), or
// where u^T u or u^T w leave the double range (entries beyond 1e154), the step reorthogonalizes
// and measures v_{j+1} with the norm routine (one more reduction) and the next step
// starts afresh from A*v_{j+1} (one more product and reduction): classical Gram-Schmidt twice for
// that step.
//
// Per step the basis is read twice: once by the projection [Q u]^T [u w] (one Dgemm), once by the
// update of the two new vectors, [v_{j+1} p] = ([u w] - Q*[c t_Q]) / beta (one Dgemm), after which
// u' = p - (t_k/beta)*v_{j+1} (one Daxpy) takes out v_{j+1} as stored; with one download of
// 2(j+2) coefficients and one upload of 2(j+1).
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "linalg/device_buffer.h"
#include "linalg/zero_array.h"

namespace gpugmres {

// What the orthogonalization asks of the solve it serves (gmres.cpp): the product, the status
// checks and transfers of its failure protocol, and the sums over the processes. S is the scalar
// of the vectors (double or std::complex<double>).
template <class S>
class ArnoldiServicesOf {
 public:
  // w := A * M^-1 * v for device vectors of the own rows.
  virtual void Apply(const S* v, S* w) = 0;
  // Runs device calls under the failure protocol: a process that failed skips them, and a
  // call's error is kept for the next collective instead of leaving the others waiting.
  virtual void Guard(const std::function<void()>& calls) = 0;
  virtual void Up(std::int64_t n, const S* host, S* device) = 0;
  virtual void Down(std::int64_t n, const S* device, S* host) = 0;
  // values (computed from the own rows) := their sums over all processes; nothing alone.
  virtual void Sum(S* values, int count) = 0;
  // ||v|| over all processes, by the norm routine.
  virtual double Norm(const S* v) = 0;

 protected:
  ~ArnoldiServicesOf() = default;
};
using ArnoldiServices = ArnoldiServicesOf<double>;

// For real data every adjoint below is the transpose and every conj the identity; for complex
// data Q^H u, u^H u and the like are the products of the recurrences above.
template <class S>
class DelayedClassicalTwiceOf {
 public:
  // For the basis of m+1 columns of `rows` values at V (column j at V + j*rows, leading dimension
  // ld); allocates the 2(m+1) coefficients on the device (DeviceMemoryError when it cannot).
  DelayedClassicalTwiceOf(std::int64_t rows, int ld, std::int64_t m, S* V);

  // Arnoldi step j of a cycle whose v_0 is in column 0, normalized: fills the unrotated column j
  // of the Hessenberg matrix (`column`, rows 0 .. j+1) and leaves v_0 .. v_j final in the basis.
  // Before the cycle's last step (j < m-1) it also applies A to the next vector and leaves
  // v_{j+1} final and the once-projected next vector in column j+2. Returns true when
  // h(j+1, j) = 0: the Krylov space is exhausted (breakdown) and v_{j+1} does not exist.
  bool Step(std::int64_t j, S* column, ArnoldiServicesOf<S>& s);
  // The cycle's last step also leaves v_m final (one upload and one product more), for a caller
  // that reads the whole basis after it (the preconditioned residual of that step).
  void FormLastVector() { formLast_ = true; }

 private:
  S* V(std::int64_t j) const { return V_ + j * rows_; }
  S* Coef() const { return reinterpret_cast<S*>(coef_.at()); }
  S& Hess(std::int64_t r, std::int64_t c) { return hess_[static_cast<std::size_t>(r + c * (m_ + 1))]; }

  std::int64_t rows_;
  int ld_;
  std::int64_t m_;
  S* V_;
  DeviceBuffer coef_;     // 2(m+1) scalars: the pass's products, then the update's coefficients
  // (m+1) x m, unrotated: columns before j final, column j the first pass. A step reads only
  // rows 0 .. l+1 of columns l <= j+1 that this cycle's steps wrote, so it is never cleared; pages
  // that no step reaches (restart n) cost nothing.
  ZeroArrayOf<S> hess_;
  std::vector<S> host_;   // 2(m+1): the reduced products
  std::vector<S> up_;     // 2(m+1): the coefficients uploaded for the update
  bool fresh_ = true;          // the next step starts a chain from a final v_j
  bool formLast_ = false;      // the last step leaves v_m final too
};
using DelayedClassicalTwice = DelayedClassicalTwiceOf<double>;

// ||I - V^H V||_F of the first k columns of the basis at V (column j at V + j*rows, leading
// dimension ld), over all processes: a measurement (k products with the basis, k round trips and
// k sums), for the solver's orthogonality monitor.
template <class S>
double OrthogonalityLoss(const S* V, std::int64_t rows, int ld, std::int64_t k, ArnoldiServicesOf<S>& s);

}  // namespace gpugmres
