#include "platform/parallel/each_at_once.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvane::parallel {

std::size_t CpuThreads() {
  const std::size_t cores = std::thread::hardware_concurrency();  // 0 when it cannot be told
  return std::clamp<std::size_t>(cores, 1, kMaxCpuThreads);
}

std::size_t EachAtOnce(std::size_t n, std::size_t threads, const std::function<void(std::size_t i)>& work,
                       const std::function<bool(std::size_t i)>& more) {
  std::mutex mu;
  std::size_t next = 0;  // the number handed out next; under mu
  std::size_t end = n;   // where handing out stops; under mu
  // take hands out the following number, or nothing once the work is all handed out or `more` said no.
  const auto take = [&]() -> std::optional<std::size_t> {
    const std::lock_guard lock(mu);
    if (next >= end) {
      return std::nullopt;
    }
    if (more && !more(next)) {
      end = next;
      return std::nullopt;
    }
    return next++;
  };
  const auto drain = [&] {
    while (const std::optional<std::size_t> i = take()) {
      work(*i);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(threads, n); ++t) {
      try {
        helpers.emplace_back(drain);
      } catch (const std::system_error&) {
        break;  // the threads that started and this one share the work
      }
    }
    drain();
  }  // the helpers end here
  return end;
}

}  // namespace quorvane::parallel
