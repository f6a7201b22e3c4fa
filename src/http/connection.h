#pragma once
// The phases of a connection and the state it holds in them. An idle connection with nothing
// buffered has no state object at all, only its slot in the ConnTable (conn_table.h). The state
// object exists only while bytes wait in either direction, a body is being discarded, or the
// close lingers.
//
// A connection is in one phase at a time; `then` says where it goes once its output drains.
// The worker makes every change of phase in one place (Worker::Move), by the numbers below.
//
//                        (1)
//          reading  -----------> discarding
//           ^   |   <-----------   |    ^
//           |   |       (2)        |    |
//        (4)|   |(3)           (3) |    |(4)
//           |   v                  v    |
//          waiting to write ------------+
//                |         |
//             (5)|         |(6)
//                v         v
//          lingering ----> closed
//                     (7)
//
// (1) a head whose body has not all arrived
// (2) the body ended; its answer goes out
// (3) the socket has not taken all the answers
// (4) drained, then read (left) or then discard (right)
// (5) drained, then linger; also straight from reading or discarding: a refusal, or a close
//     with request bytes left unread
// (6) drained, then close; also straight from any other phase: a close with nothing left
//     unread, the peer's EOF (an answer held for its body goes out first, with
//     "Connection: close"), a failed read or send, or a failed change of what epoll watches
// (7) the peer's EOF, 4 MiB dropped, or 2 s passed
//
// reading: EPOLLIN; `in` holds a partial head or requests that waited for the socket.
// discarding: EPOLLIN; reads feed `body`; `held` is the answer when its head waits too.
// waiting to write: EPOLLOUT only; `out` holds what the socket has not taken. Nothing is
//   read meanwhile, so one connection's output stays bounded and its answers stay in order.
// lingering: EPOLLIN with the write side shut; reads are dropped until EOF or a bound, so that
//   unread request bytes do not turn the close into a reset that destroys the answer.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "http/codec/body_discarder.h"
#include "http/codec/byte_buffer.h"
#include "http/codec/memory.h"
#include "http/codec/parser.h"
#include "http/codec/response_writer.h"

namespace http {

// A connection's phase, and also where a step of the worker sends it next. kClosed is only a
// destination: a closed connection has no state.
enum class Phase : std::uint8_t { kReading, kDiscarding, kWaitingToWrite, kLingering, kClosed };

// The arrows of the diagram, by their numbers.
enum class Transition : std::uint8_t {
  kBodyPending = 1,  // (1) reading -> discarding
  kBodyEnded = 2,    // (2) discarding -> reading
  kOutputWaits = 3,  // (3) reading or discarding -> waiting to write, with `then`
  kDrained = 4,      // (4) waiting to write -> reading or discarding
  kLinger = 5,       // (5) any phase but closed -> lingering
  kClose = 6,        // (6) any phase but lingering -> closed
  kLingerEnded = 7,  // (7) lingering -> closed
};

struct ConnState : memory::AboveThreadCache {
  Phase phase = Phase::kReading;
  Phase then = Phase::kReading;  // with kWaitingToWrite: any phase but that one
  ByteBuffer in;                 // read but not yet served: a partial head, or requests held back
  std::size_t scanned = 0;       // how far the parser examined a partial head at the front of `in`
  ByteBuffer out;                // answer bytes the socket has not taken yet
  std::size_t outSent = 0;
  BodyDiscarder body;                // discarding (also while waiting to write, then kDiscard)
  std::unique_ptr<HeldAnswer> held;  // the answer waiting for the body to be discarded
  std::int64_t lingerDeadlineMs = 0;
  std::size_t lingerBytes = 0;

  // Nothing waits: the connection can go back to costing only its table slot.
  bool Idle() const { return phase == Phase::kReading && in.empty() && out.empty(); }
};

}  // namespace http
