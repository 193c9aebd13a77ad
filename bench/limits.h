// The machine's own limits, measured with no platform code: filling and copying a reused
// int64 buffer, a raw loopback TCP stream, and (when built with it) ZeroMQ as a peer system.
#pragma once

#include <cstddef>

#include "measure.h"

namespace quarn::bench {

// One thread fills a reused buffer of `size` elements with a new value per pass.
Result measureFill(std::size_t size, double seconds);
// The same with two buffers filled in turn: what a writer of fresh arrays meets at best, since
// the array it fills is never the one the record still holds.
Result measureFillTwoBuffers(std::size_t size, double seconds);
// One thread copies a reused buffer of `size` elements into another (memcpy).
Result measureCopy(std::size_t size, double seconds);
// One thread writes arrays of `size` elements (from one buffer) into a loopback TCP
// connection; another reads them into a reused buffer.
Result measureRawTcp(std::size_t size, double seconds);
// A put loop on plain sockets: one thread fills an array, sends it whole over loopback TCP and
// waits for a 16-byte answer, in turn; the peer receives each array and answers. Both sides
// take two buffers in turn, as a put client that keeps its last array and a receiver whose
// last array is still held do.
Result measureRawTcpPut(std::size_t size, double seconds);
// ZeroMQ PUSH/PULL over loopback TCP, each message a freshly filled array.
Result measureZmqPushPull(std::size_t size, double seconds);
// ZeroMQ REQ/REP over loopback TCP: each request answered by a freshly filled array.
Result measureZmqReqRep(std::size_t size, double seconds);
// Whether the ZeroMQ peers were built in.
bool haveZmq();

// Runs `pass` until `seconds` have gone by, checking the clock only every so many passes so
// that tiny passes are not dominated by it; returns the number of passes.
template <typename Pass>
std::size_t runFor(double seconds, Pass&& pass);

}  // namespace quarn::bench

#include "limits.inl"
