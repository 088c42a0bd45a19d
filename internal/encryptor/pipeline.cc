#include "internal/encryptor/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvane::encryptor {
namespace {

class Pipeline {
 public:
  Pipeline(const std::vector<Stage>& stages, int slots)
      : stages_(stages),
        slots_(static_cast<std::size_t>(std::max(slots, 2))),
        next_(stages.size(), 0),
        ready_(stages.size()) {
    for (Slot& slot : slots_) {
      slot.stage = Free();
    }
  }

  errors::Status Run() {
    {
      std::vector<std::jthread> threads;
      try {
        threads.emplace_back([this] { Produce(); });
        for (std::size_t k = 1; k < stages_.size(); ++k) {
          threads.emplace_back([this, k] { Follow(k); });
        }
      } catch (const std::system_error& e) {
        Fail(Free(), errors::Newf("cannot start a pipeline thread: %s", e.what()));  // wakes those that started
      }
    }  // every thread is joined here
    if (error_) {
      return errors::Fail(*error_);
    }
    return {};
  }

  // FailedStage is the stage whose failure Run gave.
  std::size_t FailedStage() const { return failed_stage_; }

 private:
  struct Slot {
    Piece piece;
    std::size_t stage = 0;  // the stage the piece waits for; Free() when the slot is empty
  };

  std::size_t Free() const { return stages_.size(); }
  Slot& SlotFor(std::uint64_t index) { return slots_[index % slots_.size()]; }

  void Fail(std::size_t stage, errors::Error err) {
    {
      std::lock_guard lock(mu_);
      if (!error_) {
        error_ = std::move(err);
        failed_stage_ = stage;
      }
    }
    for (auto& cv : ready_) {
      cv.notify_all();
    }
  }

  // Advance hands the slot to the next stage (the first one when it is free again) and wakes only that
  // stage's threads.
  void Advance(Slot& slot, std::size_t done) {
    const std::size_t next = done + 1 == stages_.size() ? Free() : done + 1;
    {
      std::lock_guard lock(mu_);
      slot.stage = next;
    }
    ready_[next == Free() ? 0 : next].notify_all();
  }

  // Produce runs the first stage, which makes the pieces, in order.
  void Produce() {
    for (std::uint64_t index = 0;; ++index) {
      Slot& slot = SlotFor(index);
      {
        std::unique_lock lock(mu_);
        ready_[0].wait(lock, [&] { return error_ || slot.stage == Free(); });
        if (error_) {
          return;
        }
        slot.stage = 0;
        slot.piece.index = index;
        slot.piece.last = false;
        slot.piece.restart = false;
      }
      if (auto s = stages_[0].run(slot.piece); !s) {
        Fail(0, std::move(s.error()));
        return;
      }
      const bool last = slot.piece.last;
      if (last) {
        {
          std::lock_guard lock(mu_);
          last_index_ = index;
        }
        for (auto& cv : ready_) {
          cv.notify_all();  // threads waiting for pieces beyond the last one end
        }
      }
      Advance(slot, 0);
      if (last) {
        return;
      }
    }
  }

  // Follow runs stage k on the pieces in the order they were made.
  void Follow(std::size_t k) {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock lock(mu_);
        const std::uint64_t index = next_[k]++;
        slot = &SlotFor(index);
        ready_[k].wait(lock, [&] {
          return error_ || (last_index_ && index > *last_index_) || (slot->stage == k && slot->piece.index == index);
        });
        if (error_ || (last_index_ && index > *last_index_)) {
          return;
        }
      }
      if (auto s = stages_[k].run(slot->piece); !s) {
        Fail(k, std::move(s.error()));
        return;
      }
      const bool last = slot->piece.last;
      Advance(*slot, k);
      if (last) {
        return;
      }
    }
  }

  const std::vector<Stage>& stages_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> next_;  // per stage: the next piece it takes
  std::mutex mu_;
  std::vector<std::condition_variable> ready_;  // per stage: a slot has come to it
  std::optional<std::uint64_t> last_index_;
  std::optional<errors::Error> error_;
  std::size_t failed_stage_ = 0;  // of error_
};

}  // namespace

errors::Status RunPipeline(const std::vector<Stage>& stages, int slots, std::size_t* failed_stage) {
  if (stages.empty()) {
    return {};
  }
  Pipeline pipeline(stages, slots);
  auto s = pipeline.Run();
  if (!s && failed_stage != nullptr) {
    *failed_stage = pipeline.FailedStage();
  }
  return s;
}

}  // namespace quorvane::encryptor
