// Update archives: a tar stream compressed with zstd (xz is read too) whose entries are
// the bundle's files relative to its root, without a leading directory.
#pragma once

#include <string>

namespace orvelle::updater {

// Packs every file, directory and symbolic link under `source_dir` into `archive_path`
// (tar, zstd), in name order, owned by root, with permission bits kept. Throws
// UpdateError.
void create_archive(const std::string& source_dir, const std::string& archive_path);

// Extracts `archive_path` into `dest_dir` (which must exist and should be empty).
// Every name is checked before it is placed under the destination: absolute names, ".."
// segments and backslashes are refused, and so are links whose target would leave the
// tree, device files, FIFOs and sockets. libarchive's own guards (no "..", nothing
// written through a symbolic link) stay on beneath ours. Permission bits are kept
// without set-id bits; owners are not. Throws UpdateError naming the first bad entry;
// what was written until then stays in dest_dir for the caller to remove.
void extract_archive(const std::string& archive_path, const std::string& dest_dir);

}  // namespace orvelle::updater
