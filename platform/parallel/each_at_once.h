// Independent steps of a loop spread over a few threads: the flushes of many files, which share the file
// system's journal commits when they wait together, and work that keeps a core busy for each step.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvane::parallel {

// The most threads CpuThreads gives.
inline constexpr std::size_t kMaxCpuThreads = 8;

// CpuThreads is how many threads work that keeps a core busy is spread over: the machine's cores, at least
// one and at most kMaxCpuThreads.
std::size_t CpuThreads();

// EachAtOnce calls work(i) for i = 0, 1, … below n, each once, from up to `threads` threads (the calling one
// among them), handing the numbers out in order, and returns when every call has ended. Where no thread can
// be started, the threads that did and the calling one share the work (the calling one alone, at worst).
// `more`, when set, is asked before each number is handed out, one thread at a time: once it says no for i,
// nothing from i on is handed out. The calls made are those of 0 … count-1, and the count is returned.
std::size_t EachAtOnce(std::size_t n, std::size_t threads, const std::function<void(std::size_t i)>& work,
                       const std::function<bool(std::size_t i)>& more = {});

}  // namespace quorvane::parallel
