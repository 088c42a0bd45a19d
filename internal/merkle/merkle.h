// Merkle tree hashing and proof checks of RFC 9162 with SHA-256. No state, no network.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::merkle {

inline constexpr std::size_t kHashSize = 32;

struct Hash {
  std::array<std::uint8_t, kHashSize> bytes{};
  // Hex gives 64 lower-case hex digits.
  std::string Hex() const;
  friend bool operator==(const Hash&, const Hash&) = default;
};

// HashLeaf is SHA-256(0x00 || data).
Hash HashLeaf(std::span<const std::uint8_t> data);
Hash HashLeaf(std::string_view data);
// HashChildren is SHA-256(0x01 || left || right).
Hash HashChildren(const Hash& left, const Hash& right);
// EmptyRoot is SHA-256 of nothing: the root of a tree with no leaves.
Hash EmptyRoot();
// ParseHex reads 64 hex digits of either case.
errors::Result<Hash> ParseHex(std::string_view text);

// VerifyInclusion checks that `leaf` sits at `index` of a tree of `size` leaves with root `root`; it fails,
// saying which step broke, if the path is too short, too long or leads elsewhere.
errors::Status VerifyInclusion(std::uint64_t index, std::uint64_t size, std::span<const Hash> path,
                               const Hash& leaf, const Hash& root);
// VerifyConsistency checks that the tree of `first` leaves with `first_root` is a prefix of the tree of
// `second` leaves with `second_root`.
errors::Status VerifyConsistency(std::uint64_t first, std::uint64_t second, std::span<const Hash> path,
                                 const Hash& first_root, const Hash& second_root);
// ConsistencyProofSize is the number of nodes of every consistency proof from `first` to `second` leaves
// (0 < first < second): a path of another length is no proof for that pair. 0 otherwise.
std::size_t ConsistencyProofSize(std::uint64_t first, std::uint64_t second);

}  // namespace quorvane::merkle
