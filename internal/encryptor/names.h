// The names of the files the encryption tools read and write.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::encryptor {

inline constexpr std::string_view kDefaultDocumentName = "document";
inline constexpr std::string_view kDefaultRawName = "decrypted";
inline constexpr std::string_view kCollisionSuffix = ".dec";

// EncPathFor is the output path when one is given, else the document's path followed by ".enc".
std::string EncPathFor(std::string_view document, std::string_view output);

// MetaPathFor is the encrypted file's path with one trailing ".enc" (exact, lower case) removed, followed by
// ".meta": report.pdf.enc gives report.pdf.meta, x.bin gives x.bin.meta.
std::string MetaPathFor(std::string_view enc_path);


// SenderFileName reduces a name that came with an encrypted file to something safe to create in the
// output folder: everything up to the last slash or backslash and a leading drive prefix ("C:") are dropped.
// It gives an empty text (use the next name in line) for a result that is empty, "." or "..", or that
// begins with a dot (a hidden file such as ".bashrc" or ".ssh" must not be planted by a sender).
std::string SenderFileName(std::string_view name);

// OutputFolder is the folder given, else the folder of the encrypted file ("." for a bare name).
std::string OutputFolder(std::string_view output_dir, std::string_view enc_path);

// JoinOutput joins the output folder and a file name.
std::string JoinOutput(std::string_view folder, std::string_view name);

}  // namespace quorvane::encryptor
