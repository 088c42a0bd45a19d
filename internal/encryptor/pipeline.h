// An ordered pipeline for streaming a large file through the cipher. Each piece passes the stages in turn,
// and each stage runs on a thread of its own and sees the pieces in order (the cipher is one sequential
// stream). The stages overlap, so a gigabyte passes in about the time of the slowest one (reading,
// sealing, writing), with a fixed number of pieces in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::encryptor {

// UnclearedAllocator leaves the bytes that a resize adds as they are: every stage fills what it sizes, and
// clearing a gigabyte first would cost a twentieth of its encryption.
template <class T>
struct UnclearedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <class U>
  explicit UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PieceBytes = std::vector<std::uint8_t, UnclearedAllocator<std::uint8_t>>;

// Piece is one slot of the pipeline. `in` and `out` keep their capacity from piece to piece; the stages
// set their sizes.
struct Piece {
  std::uint64_t index = 0;
  PieceBytes in;
  PieceBytes out;
  bool last = false;     // set by the first stage on the final piece (which may be empty)
  bool restart = false;  // tells a later stage to drop the output written so far before this piece's
};

struct Stage {
  std::function<errors::Status(Piece&)> run;
};

// RunPipeline passes pieces through the stages until the first stage marks one `last`, and gives the first
// failure of any stage; after a failure every stage stops at its next piece. `failed_stage`, when given, is
// set to the index of the stage whose failure is given (the count of stages when no stage could start).
errors::Status RunPipeline(const std::vector<Stage>& stages, int slots = 8, std::size_t* failed_stage = nullptr);

}  // namespace quorvane::encryptor
