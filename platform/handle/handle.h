// The one owner of a C library's handles: a std::unique_ptr whose deleter calls the library's own free
// function, so that every handle is given back once, on every path.
#pragma once

#include <memory>

namespace quorvane::handle {

// Deleter calls `Free` on the handle it is given; std::unique_ptr never calls it with a null one.
template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};

// Owned<T, Free> owns a T* given back with Free: Owned<BIO, BIO_free_all>.
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

}  // namespace quorvane::handle
