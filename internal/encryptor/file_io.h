// Reading files in large pieces.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/files/unique_fd.h"

namespace quorvane::encryptor {

// Pieces of this size stay in the processor's cache while they pass the stages (a pipeline holds eight):
// the kernel's copies into and out of larger ones go through main memory and cost more than the system
// calls and hand-overs that larger pieces save.
inline constexpr std::size_t kPieceSize = std::size_t{64} << 10;

// Large outputs are written in calls of this size. The page cache takes each write as one folio; small
// ones come from the pages freed a moment ago, where large ones need fresh memory, which on a virtual
// machine can cost more than the whole encryption.
inline constexpr std::size_t kWriteSize = std::size_t{256} << 10;

// What an encryption's output must never be.
inline constexpr std::string_view kTheDocument = "document being encrypted";

// Small files (descriptions, sidecars) are read whole up to this size.
inline constexpr std::size_t kMaxSmallFile = std::size_t{16} << 20;

// OpenForReading opens a regular file without ever waiting (files::OpenRegularFile): a pipe or a device is
// refused with "open <path>: not a regular file"; other failures are "open <path>: <reason>".
errors::Result<files::UniqueFd> OpenForReading(std::string_view path);

// ReadFull reads until `buf` is full or the file ends and gives the count; a short count means the end.
errors::Result<std::size_t> ReadFull(int fd, std::span<std::uint8_t> buf, std::string_view path);

// ReadSmallFile reads a whole file of at most kMaxSmallFile bytes.
errors::Result<std::string> ReadSmallFile(std::string_view path);

// DocumentState is what the system says of an open document's content; a document written to while it is
// read shows another state afterwards.
struct DocumentState {
  std::uint64_t size = 0;
  timespec modified{};
};
errors::Result<DocumentState> StateOf(int fd, std::string_view path);

// CheckUnchanged fails when the document's state is no longer `before`, or `read` bytes are not its size:
// "<path> changed while it was being encrypted; encrypt it again once it is complete". Sealing such a
// document would seal a state it never had (signing refuses it alike).
errors::Status CheckUnchanged(const DocumentState& before, int fd, std::string_view path, std::uint64_t read);

// NotTheInput fails when `output` names the file `input` (under any name, a link included), which writing
// it would destroy: "<output> is the <role>" ("... is the document being encrypted").
errors::Status NotTheInput(std::string_view output, std::string_view input, std::string_view role);

// SweepLeftovers settles in each output path's folder the pairs a killed run left half in place
// (RecoverInterruptedPairs), printing "  Put back <first> and <second> as they were before an interrupted
// run" (or "  Kept <first> and <second>, which an interrupted run had put in place"), then removes the
// temporary files a killed run left for each output path (RemoveStaleTempFiles), printing "  Removed
// <name>, left by an interrupted run" for each.
void SweepLeftovers(std::ostream& out, std::initializer_list<std::string_view> paths);

// OutputFolderFault words the failure to make an output file in `folder` by the folder as the user gave it,
// since the temporary file whose creation failed means nothing to them: "output folder <folder> does not
// exist", "... is not a folder", else "output folder <folder>: <cause>".
errors::Error OutputFolderFault(std::string_view folder, errors::Error cause);

}  // namespace quorvane::encryptor
