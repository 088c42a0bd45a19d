/*
 * Runs RunPipeline with three small lambda stages and checks order and failure handling. The first
 * test sends pieces from a filling stage through a copying one to a collecting one, then compares
 * the indices each stage saw and the bytes that came out. The second lets one stage fail and
 * checks which failure is reported and how far the later stages got.
 */
#include "internal/encryptor/pipeline.h"

#include <mutex>
#include <numeric>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::encryptor {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::uint64_t> Upto(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(PipelineTest, EveryStageSeesEveryPieceInOrder) {
  // The call below passes three slots, so one and two pieces leave slots unused, while seven or
  // more force slots to be used again.
  for (std::uint64_t pieces : {1, 2, 7, 8, 9, 100}) {
    SCOPED_TRACE(pieces);
    std::vector<std::uint64_t> seen[3];
    std::vector<std::uint8_t> written;
    const std::vector<Stage> stages = {
        {.run = [&](Piece& p) -> errors::Status {
          seen[0].push_back(p.index);
          // A reused slot still holds its earlier bytes, so the stage assigns rather than appends.
          p.in.assign(3, static_cast<std::uint8_t>(p.index));
          p.last = p.index + 1 == pieces;
          return {};
        }},
        {.run = [&](Piece& p) -> errors::Status {
          seen[1].push_back(p.index);
          p.out = p.in;
          p.out.push_back(0xFF);
          return {};
        }},
        {.run = [&](Piece& p) -> errors::Status {
          seen[2].push_back(p.index);
          written.insert(written.end(), p.out.begin(), p.out.end());
          return {};
        }},
    };
    ASSERT_TRUE(RunPipeline(stages, 3).has_value());
    for (const auto& s : seen) {
      EXPECT_THAT(s, ElementsAreArray(Upto(pieces)));
    }
    // Each piece yields three index bytes and one 0xFF: 7 pieces give 28 bytes, and piece 2 fills
    // offsets 8 to 11.
    ASSERT_EQ(written.size(), 4 * pieces);
    for (std::uint64_t i = 0; i < pieces; ++i) {
      EXPECT_EQ(written[4 * i], static_cast<std::uint8_t>(i));
      EXPECT_EQ(written[4 * i + 3], 0xFF);
    }
  }
}

TEST(PipelineTest, TheFirstFailureStopsEveryStage) {
  for (std::size_t failing : {0, 1, 2}) {
    SCOPED_TRACE(failing);
    std::mutex mu;
    std::vector<std::uint64_t> last_seen(3, 0);
    std::vector<Stage> stages;
    for (std::size_t k = 0; k < 3; ++k) {
      stages.push_back({.run = [&, k](Piece& p) -> errors::Status {
        {
          std::lock_guard lock(mu);
          last_seen[k] = p.index;
        }
        if (k == failing && p.index == 5) {
          return errors::Failf("stage %d broke", k);
        }
        return {};  // never marks a last piece: only the failure ends the run
      }});
    }
    std::size_t failed_stage = 99;
    auto done = RunPipeline(stages, 4, &failed_stage);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Text(), "stage " + std::to_string(failing) + " broke");
    EXPECT_EQ(failed_stage, failing);
    // Earlier stages may already have passed piece 5, so only the later ones are checked; piece 4
    // is the highest they may see.
    for (std::size_t k = failing + 1; k < 3; ++k) {
      EXPECT_LT(last_seen[k], 5u) << "stage " << k << " went on past the failed piece";
    }
  }
}

}  // namespace
}  // namespace quorvane::encryptor
