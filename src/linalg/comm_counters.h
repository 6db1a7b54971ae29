// What a distributed solve's communication cost: counted by the partition as it goes (partition.h)
// and reported per solve as the difference between its end and its start (GmresReport).
#pragma once

#include <cstdint>

namespace gpugmres {

struct CommCounters {
  // Collectives: calls, the payload bytes this process received, seconds in every collective and
  // exchange.
  std::uint64_t reductions = 0;
  std::uint64_t gathers = 0;
  std::uint64_t bytesGathered = 0;
  double commSeconds = 0.0;
  // Halo exchanges of an operator that takes its own rows (operator.h), counted by it: one per
  // product, with the bytes of the values sent to and received from the neighbours.
  std::uint64_t exchanges = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  double reductionSeconds = 0.0;  // in sums
  double exchangeSeconds = 0.0;   // in gathers and halo exchanges

  CommCounters operator-(const CommCounters& o) const {
    return {reductions - o.reductions, gathers - o.gathers,     bytesGathered - o.bytesGathered,
            commSeconds - o.commSeconds, exchanges - o.exchanges, bytesSent - o.bytesSent,
            bytesReceived - o.bytesReceived, reductionSeconds - o.reductionSeconds,
            exchangeSeconds - o.exchangeSeconds};
  }
};

}  // namespace gpugmres
