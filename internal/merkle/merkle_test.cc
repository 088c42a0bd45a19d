/*
 * Tests the verifiers, which climb with counters, against a reference tree that builds roots and
 * proofs by recursion, so two unlike methods have to agree. Two sweeps take the leaves and size
 * pairs up to kMaxLeaves, accept the sound proof, then damage it by a flipped bit, an extra node
 * or a missing one. The remaining tests cover sizes with no real proof and the reading of hex.
 * Failures are compared by message text, so rewording an error in the merkle code breaks tests
 * here.
 */
#include "internal/merkle/merkle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace quorvane::merkle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A reference tree written straight from the recursive definitions of RFC 9162, section 2.1.
class ReferenceTree {
 public:
  // The number in each leaf's text makes the leaves differ, so a proof built for the wrong
  // position gives another root.
  explicit ReferenceTree(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      leaves_.push_back(HashLeaf("leaf " + std::to_string(i)));
    }
  }
  Hash Leaf(std::size_t i) const { return leaves_[i]; }
  // Takes the first n leaves, so one tree of kMaxLeaves serves for all the smaller sizes; n must
  // not exceed the leaves made.
  Hash Root(std::size_t n) const { return Mth(0, n); }
  std::vector<Hash> Inclusion(std::size_t m, std::size_t n) const { return Path(m, 0, n); }
  std::vector<Hash> Consistency(std::size_t m, std::size_t n) const { return SubProof(m, 0, n, true); }

 private:
  // The largest power of two below n, for n of 2 or more: 4 for both 5 and 8.
  static std::size_t Split(std::size_t n) {
    std::size_t k = 1;
    while (k * 2 < n) {
      k *= 2;
    }
    return k;
  }
  // Covers the n leaves that start at `lo`.
  Hash Mth(std::size_t lo, std::size_t n) const {
    if (n == 0) {
      return EmptyRoot();
    }
    if (n == 1) {
      return leaves_[lo];
    }
    std::size_t k = Split(n);
    return HashChildren(Mth(lo, k), Mth(lo + k, n - k));
  }
  // `m` counts from `lo`, not from the start of the tree. The sibling is added after the recursion
  // returns, so the path runs from leaf to root, the order VerifyInclusion reads it in.
  std::vector<Hash> Path(std::size_t m, std::size_t lo, std::size_t n) const {
    if (n == 1) {
      return {};
    }
    std::size_t k = Split(n);
    std::vector<Hash> out;
    if (m < k) {
      out = Path(m, lo, k);
      out.push_back(Mth(lo + k, n - k));
    } else {
      out = Path(m - k, lo + k, n - k);
      out.push_back(Mth(lo, k));
    }
    return out;
  }
  // `whole` stays true while the descent has gone only left. The subtree reached is then the first
  // tree itself, whose root the verifier already has, so it is left out. From 3 to 5 the result is
  // leaf 2, leaf 3, the parent of leaves 0 and 1, then leaf 4.
  std::vector<Hash> SubProof(std::size_t m, std::size_t lo, std::size_t n, bool whole) const {
    if (m == n) {
      return whole ? std::vector<Hash>{} : std::vector<Hash>{Mth(lo, n)};
    }
    std::size_t k = Split(n);
    std::vector<Hash> out;
    if (m <= k) {
      out = SubProof(m, lo, k, whole);
      out.push_back(Mth(lo + k, n - k));
    } else {
      out = SubProof(m - k, lo + k, n - k, false);
      out.push_back(Mth(lo, k));
    }
    return out;
  }
  std::vector<Hash> leaves_;
};

constexpr std::size_t kMaxLeaves = 64;

// One changed bit is enough to make a different hash while the path length stays right.
Hash Flipped(Hash h) {
  h.bytes[7] ^= 0x10;
  return h;
}

// Success gives an empty string, so one comparison covers both outcomes.
std::string Message(const errors::Status& s) { return s ? "" : s.error().Text(); }

TEST(MerkleTest, EveryInclusionProofUpTo64Leaves) {
  ReferenceTree tree(kMaxLeaves);
  for (std::size_t n = 1; n <= kMaxLeaves; ++n) {
    Hash root = tree.Root(n);
    for (std::size_t m = 0; m < n; ++m) {
      SCOPED_TRACE(testing::Message() << "leaf " << m << " of " << n);
      auto path = tree.Inclusion(m, n);
      // Stops at the first sound proof that is refused, since the damaged variants below mean
      // nothing without it.
      ASSERT_TRUE(VerifyInclusion(m, n, path, tree.Leaf(m), root)) << Message(VerifyInclusion(m, n, path, tree.Leaf(m), root));
      EXPECT_THAT(Message(VerifyInclusion(m, n, path, Flipped(tree.Leaf(m)), root)),
                  HasSubstr("does not reach the tree root"));
      // Flips one node at a time, to show that each position in the path counts towards the root.
      for (std::size_t i = 0; i < path.size(); ++i) {
        auto bad = path;
        bad[i] = Flipped(bad[i]);
        EXPECT_EQ(Message(VerifyInclusion(m, n, bad, tree.Leaf(m), root)),
                  "merkle: inclusion path does not reach the tree root");
      }
      // The length is judged before the root, so the value of the added node does not matter.
      auto longer = path;
      longer.push_back(root);
      EXPECT_EQ(Message(VerifyInclusion(m, n, longer, tree.Leaf(m), root)),
                "merkle: inclusion path too long (" + std::to_string(longer.size()) + " nodes)");
      // A one-leaf tree has an empty path, with nothing to take away.
      if (!path.empty()) {
        auto shorter = path;
        shorter.pop_back();
        EXPECT_EQ(Message(VerifyInclusion(m, n, shorter, tree.Leaf(m), root)),
                  "merkle: inclusion path too short (" + std::to_string(shorter.size()) + " nodes)");
      }
    }
  }
}

TEST(MerkleTest, EveryConsistencyProofUpTo64Leaves) {
  ReferenceTree tree(kMaxLeaves);
  for (std::size_t n = 1; n <= kMaxLeaves; ++n) {
    // Zero and equal sizes take branches of their own, which SpecialCases covers.
    for (std::size_t m = 1; m < n; ++m) {
      SCOPED_TRACE(testing::Message() << m << " -> " << n);
      Hash r1 = tree.Root(m);
      Hash r2 = tree.Root(n);
      auto proof = tree.Consistency(m, n);
      ASSERT_TRUE(VerifyConsistency(m, n, proof, r1, r2)) << Message(VerifyConsistency(m, n, proof, r1, r2));
      // Ties the counted size to the length of the proof the recursion really builds.
      EXPECT_EQ(proof.size(), ConsistencyProofSize(m, n));
      // The working path counts the prepended first root when m is a power of two.
      std::size_t extra = (m & (m - 1)) == 0 ? 1 : 0;
      for (std::size_t i = 0; i < proof.size(); ++i) {
        auto bad = proof;
        bad[i] = Flipped(bad[i]);
        // Only the start of the message is fixed: a flipped left-hand node spoils the first root,
        // a right-hand one only the second.
        EXPECT_THAT(Message(VerifyConsistency(m, n, bad, r1, r2)), StartsWith("merkle: consistency proof does not reproduce"));
      }
      // When m is a power of two, the flipped root also starts the climb, so it matches itself and
      // the second root fails instead.
      EXPECT_THAT(Message(VerifyConsistency(m, n, proof, Flipped(r1), r2)), StartsWith("merkle: consistency proof does not reproduce"));
      EXPECT_EQ(Message(VerifyConsistency(m, n, proof, r1, Flipped(r2))),
                "merkle: consistency proof does not reproduce the second root");
      auto longer = proof;
      longer.push_back(r2);
      EXPECT_EQ(Message(VerifyConsistency(m, n, longer, r1, r2)),
                "merkle: consistency proof too long (" + std::to_string(longer.size() + extra) + " nodes)");
      auto shorter = proof;
      shorter.pop_back();
      // A proof of one node, such as 4 to 8, becomes empty and is refused before any counting.
      if (shorter.empty()) {
        EXPECT_EQ(Message(VerifyConsistency(m, n, shorter, r1, r2)), "merkle: empty consistency proof");
      } else {
        EXPECT_EQ(Message(VerifyConsistency(m, n, shorter, r1, r2)),
                  "merkle: consistency proof too short (" + std::to_string(shorter.size() + extra) + " nodes)");
      }
    }
  }
}

TEST(MerkleTest, SpecialCases) {
  ReferenceTree tree(8);
  // The root of a one-leaf tree is its leaf hash, so `leaf` serves as both. Rows refused for their
  // sizes or path length never compare it.
  Hash leaf = tree.Leaf(0);
  const struct {
    std::string name;
    errors::Status got;
    std::string want;  // empty: success
  } kCases[] = {
      {"one leaf", VerifyInclusion(0, 1, {}, leaf, leaf), ""},
      {"one leaf, path too long", VerifyInclusion(0, 1, std::vector<Hash>{leaf}, leaf, leaf),
       "merkle: inclusion path too long (1 nodes)"},
      {"empty tree", VerifyInclusion(0, 0, {}, leaf, leaf), "merkle: an empty tree has no inclusion proofs"},
      {"index equal to size", VerifyInclusion(3, 3, {}, leaf, leaf), "merkle: leaf index 3 not in tree of size 3"},
      {"4 to 8, one hash", VerifyConsistency(4, 8, tree.Consistency(4, 8), tree.Root(4), tree.Root(8)), ""},
      {"first exceeds second", VerifyConsistency(5, 4, {}, leaf, leaf), "merkle: first size 5 exceeds second size 4"},
      {"equal sizes", VerifyConsistency(3, 3, {}, tree.Root(3), tree.Root(3)), ""},
      {"equal sizes, path", VerifyConsistency(3, 3, std::vector<Hash>{leaf}, tree.Root(3), tree.Root(3)),
       "merkle: consistency proof between equal sizes must be empty"},
      {"equal sizes, roots differ", VerifyConsistency(3, 3, {}, tree.Root(3), tree.Root(4)),
       "merkle: roots differ for equal tree sizes"},
      {"from empty", VerifyConsistency(0, 5, {}, EmptyRoot(), leaf), ""},
      {"from empty, wrong root", VerifyConsistency(0, 5, {}, leaf, leaf),
       "merkle: first root is not the empty-tree root"},
      {"from empty, path", VerifyConsistency(0, 5, std::vector<Hash>{leaf}, EmptyRoot(), leaf),
       "merkle: consistency proof from the empty tree must be empty"},
      {"empty proof", VerifyConsistency(3, 5, {}, leaf, leaf), "merkle: empty consistency proof"},
  };
  // The verifiers already ran while the table was being built; this loop only compares their
  // messages.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(c.got), c.want);
  }
  // The single hash is the root of leaves 4 to 7; that of leaves 0 to 3 is the first root, which
  // the verifier is given.
  EXPECT_EQ(tree.Consistency(4, 8).size(), 1u);
}

TEST(MerkleTest, ParseHex) {
  Hash h = HashLeaf("x");
  std::string upper = h.Hex();
  // Hex writes lower case, so upper-casing it makes the round trip test the other set of digits.
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto back = ParseHex(upper);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
  EXPECT_EQ(EmptyRoot().Hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 62 and 66 digits decode and then fail on size, while 63 digits fail as odd before size is
  // considered.
  const struct {
    std::string in, want;
  } kBad[] = {
      {std::string(62, 'a'), "merkle: hash is 31 bytes, want 32"},
      {std::string(66, 'a'), "merkle: hash is 33 bytes, want 32"},
      {"", "merkle: hash is 0 bytes, want 32"},
      {std::string(63, 'a'), "merkle: invalid hex hash: encoding/hex: odd length hex string"},
      {"zz", "merkle: invalid hex hash: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.in);
    auto got = ParseHex(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(MerkleTest, ConsistencyProofSizeOutsideProofs) {
  // These three sizes return early with 0, which cannot be taken for a real proof length because a
  // real proof has at least one node.
  EXPECT_EQ(ConsistencyProofSize(0, 8), 0u);
  EXPECT_EQ(ConsistencyProofSize(8, 8), 0u);
  EXPECT_EQ(ConsistencyProofSize(9, 8), 0u);
}

}  // namespace
}  // namespace quorvane::merkle
