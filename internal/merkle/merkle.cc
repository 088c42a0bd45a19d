/*
 * Hashes leaves and inner nodes, and checks inclusion and consistency proofs by rebuilding roots
 * from a path, with no tree at hand. Both verifiers climb from the bottom with two counters: fn is
 * the position of the node being followed and sn that of the last node on the same level. Each
 * path node moves both up at least one level. sn has to reach zero just as the path ends, which
 * ties the path length to the tree sizes, and only then are roots compared.
 */
#include "internal/merkle/merkle.h"

#include <cassert>
#include <cstdlib>
#include <vector>

#include "internal/crypto/sha256.h"

namespace quorvane::merkle {
namespace {

Hash Sha256Parts(std::initializer_list<std::span<const std::uint8_t>> parts) {
  auto digest = crypto::Sha256Parts(parts);
  // SHA-256 over memory fails only when the library itself is broken.
  assert(digest.has_value() && "SHA-256 failed");
  // With NDEBUG the assert is gone, so this abort is what stops a missing digest from being read.
  if (!digest) {
    std::abort();
  }
  Hash out;
  out.bytes = *digest;
  return out;
}

// Different first bytes keep leaf data that happens to equal two joined hashes from hashing to the
// same value as their parent node.
constexpr std::uint8_t kLeafPrefix[] = {0x00};
constexpr std::uint8_t kNodePrefix[] = {0x01};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shifts both counters right until fn is odd or zero.
void ShiftToOdd(std::uint64_t& fn, std::uint64_t& sn) {
  // Skips levels where the last node has no sibling and so uses no path node. Leaf 4 of 5 has fn =
  // sn = 4, which becomes 1 and 1. Zero never turns odd, so it needs its own test.
  while (fn != 0 && (fn & 1) == 0) {
    fn >>= 1;
    sn >>= 1;
  }
}

bool IsPowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

std::string Hash::Hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kHashSize);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Hash HashLeaf(std::span<const std::uint8_t> data) { return Sha256Parts({kLeafPrefix, data}); }

Hash HashLeaf(std::string_view data) {
  return HashLeaf(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hash HashChildren(const Hash& left, const Hash& right) {
  return Sha256Parts({kNodePrefix, left.bytes, right.bytes});
}

Hash EmptyRoot() { return Sha256Parts({}); }

errors::Result<Hash> ParseHex(std::string_view text) {
  auto invalid = [](char bad) {
    auto b = static_cast<unsigned char>(bad);
    std::string shown = b >= 0x20 && b < 0x7f ? text::Sprintf(" '%c'", static_cast<int>(b)) : "";
    return errors::Fail(errors::Wrap(errors::Newf("encoding/hex: invalid byte: U+%04X%s", b, shown),
                                     "merkle: invalid hex hash"));
  };
  std::vector<std::uint8_t> raw;
  raw.reserve(text.size() / 2);
  // A last unpaired character is left for the check below: "abz" reports the bad z, while "abc"
  // reports odd length.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0) {
      return invalid(text[i]);
    }
    if (lo < 0) {
      return invalid(text[i + 1]);
    }
    raw.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (text.size() % 2 != 0) {
    if (HexDigit(text.back()) < 0) {
      return invalid(text.back());
    }
    return errors::Fail(errors::Wrap(errors::New("encoding/hex: odd length hex string"), "merkle: invalid hex hash"));
  }
  // The copy below relies on this check, as h.bytes holds exactly kHashSize bytes.
  if (raw.size() != kHashSize) {
    return errors::Failf("merkle: hash is %d bytes, want %d", raw.size(), kHashSize);
  }
  Hash h;
  std::copy(raw.begin(), raw.end(), h.bytes.begin());
  return h;
}

errors::Status VerifyInclusion(std::uint64_t index, std::uint64_t size, std::span<const Hash> path,
                               const Hash& leaf, const Hash& root) {
  // Has to come first: size - 1 would wrap around for zero.
  if (size == 0) {
    return errors::Fail("merkle: an empty tree has no inclusion proofs");
  }
  if (index >= size) {
    return errors::Failf("merkle: leaf index %d not in tree of size %d", index, size);
  }
  std::uint64_t fn = index;
  std::uint64_t sn = size - 1;
  Hash r = leaf;
  for (const Hash& p : path) {
    // sn is zero once the root is reached, so a further node has no place.
    if (sn == 0) {
      return errors::Failf("merkle: inclusion path too long (%d nodes)", path.size());
    }
    // A right child, or a last node without a right sibling, takes p on its left. Leaf 2 of 3
    // starts at fn = sn = 2, joins the parent of leaves 0 and 1, and ends with both counters at
    // zero.
    if ((fn & 1) == 1 || fn == sn) {
      r = HashChildren(p, r);
      ShiftToOdd(fn, sn);
    } else {
      r = HashChildren(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) {
    return errors::Failf("merkle: inclusion path too short (%d nodes)", path.size());
  }
  if (r != root) {
    return errors::Fail("merkle: inclusion path does not reach the tree root");
  }
  return {};
}

errors::Status VerifyConsistency(std::uint64_t first, std::uint64_t second, std::span<const Hash> path,
                                 const Hash& first_root, const Hash& second_root) {
  if (first > second) {
    return errors::Failf("merkle: first size %d exceeds second size %d", first, second);
  }
  if (first == second) {
    if (!path.empty()) {
      return errors::Fail("merkle: consistency proof between equal sizes must be empty");
    }
    if (first_root != second_root) {
      return errors::Fail("merkle: roots differ for equal tree sizes");
    }
    return {};
  }
  if (first == 0) {
    if (!path.empty()) {
      return errors::Fail("merkle: consistency proof from the empty tree must be empty");
    }
    // The empty tree is a prefix of every tree, so second_root is not looked at here.
    if (first_root != EmptyRoot()) {
      return errors::Fail("merkle: first root is not the empty-tree root");
    }
    return {};
  }
  // When `first` is no power of two, an empty path would leave `work` empty and work[0] out of
  // range.
  if (path.empty()) {
    return errors::Fail("merkle: empty consistency proof");
  }
  std::vector<Hash> work;
  work.reserve(path.size() + 1);
  // A first tree of power-of-two size is a complete subtree of the second, so the proof leaves its
  // root out and the caller's copy starts the climb.
  if (IsPowerOfTwo(first)) {
    work.push_back(first_root);
  }
  work.insert(work.end(), path.begin(), path.end());

  std::uint64_t fn = first - 1;
  std::uint64_t sn = second - 1;
  // Climbs to the subtree that work[0] stands for. From 6 to 8, fn and sn go from 5 and 7 to 2 and
  // 3, the level of the parent of leaves 4 and 5.
  while ((fn & 1) == 1) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = work[0];
  Hash sr = work[0];
  for (std::size_t i = 1; i < work.size(); ++i) {
    const Hash& c = work[i];
    if (sn == 0) {
      return errors::Failf("merkle: consistency proof too long (%d nodes)", work.size());
    }
    // A node on the left belongs to both trees and goes into both roots; one on the right lies
    // beyond the first tree and changes only sr.
    if ((fn & 1) == 1 || fn == sn) {
      fr = HashChildren(c, fr);
      sr = HashChildren(c, sr);
      ShiftToOdd(fn, sn);
    } else {
      sr = HashChildren(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) {
    return errors::Failf("merkle: consistency proof too short (%d nodes)", work.size());
  }
  if (fr != first_root) {
    return errors::Fail("merkle: consistency proof does not reproduce the first root");
  }
  if (sr != second_root) {
    return errors::Fail("merkle: consistency proof does not reproduce the second root");
  }
  return {};
}

std::size_t ConsistencyProofSize(std::uint64_t first, std::uint64_t second) {
  if (first == 0 || first >= second) {
    return 0;
  }
  // One node per split of the larger tree on the way down to a subtree that is the first tree's, and the
  // first tree's own root when it is not a subtree of the larger one.
  std::size_t nodes = 0;
  bool subtree = true;
  // From 6 to 8, the split at 4 leaves 2 of 4, the split at 2 leaves 2 of 2: two nodes, plus one
  // because the descent went right, makes three.
  while (first != second) {
    std::uint64_t split = 1;
    while (split * 2 < second) {
      split *= 2;
    }
    if (first <= split) {
      second = split;
    } else {
      first -= split;
      second -= split;
      subtree = false;
    }
    ++nodes;
  }
  return subtree ? nodes : nodes + 1;
}

}  // namespace quorvane::merkle
