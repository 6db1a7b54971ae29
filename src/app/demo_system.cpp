/*
 * Wraps the order-10 demo system as a TestSystem: A and B are moved in, X is sized to N.
 */
#include "app/demo_system.h"

#include <utility>

namespace gpugmres {

TestSystem BuildTestSystem(const DrawSource& draw) {
  DenseSystem demo = DemoSystem(kOrder, draw);
  TestSystem s;
  s.N = kOrder;
  s.A = std::move(demo.A);
  s.B = std::move(demo.b);
  s.X.SetSize(s.N);
  return s;
}

}  // namespace gpugmres
