#pragma once

// Downloads whose result is trusted only once verified: the body streams into
// a temporary file beside the destination while its hashes are computed, and
// the file is renamed into place only when its length and every listed hash
// match (TUF 1.0 section 5.7.3). A file that fails never appears at the
// destination, not even in part, and whatever was there stays.
//
// Each listed hash is computed on a worker thread of its own, so that
// hashing overlaps with receiving and writing the bytes; the workers are
// joined before a function here returns or throws. Memory use does not
// depend on the size of the file. Functions here are safe to call from
// several threads as long as each uses its own Fetcher.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "os/file_descriptor.h"

namespace tuf {

class Fetcher;

// Hash algorithm name ("sha256", "sha512") → expected digest as lower-case
// hex, as metadata lists them.
using Hashes = std::map<std::string, std::string>;

// Called after each received chunk with the bytes so far and the bytes
// expected.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t expected)>;

// Fetches `url` (at most `length` bytes) into `destination`. Throws
// LengthOrHashMismatchError when the body is shorter than `length` or a hash
// differs, and before any request when no hash is listed or a listed
// algorithm is unknown; the fetcher's DownloadError family for failed
// transfers (a body longer than `length` is DownloadLengthMismatchError);
// std::filesystem::filesystem_error when the file cannot be written. An
// exception from `progress` aborts the download and propagates.
void download_verified(Fetcher& fetcher, const std::string& url, std::uint64_t length,
                       const Hashes& hashes, const std::filesystem::path& destination,
                       const ProgressCallback& progress = {});

// True when `path` is a regular file of exactly `length` bytes whose every
// listed hash matches (and at least one is listed); false otherwise,
// including when the file is missing or unreadable or an algorithm is
// unknown. Reads in bounded chunks.
[[nodiscard]] bool verify_existing_file(const std::filesystem::path& path, std::uint64_t length,
                                        const Hashes& hashes);

// The same for the open `file`, read from its start at explicit offsets: its
// position is left as it was, so that the caller can go on to use the very
// bytes that verified.
[[nodiscard]] bool verify_open_file(const os::FileDescriptor& file, std::uint64_t length,
                                    const Hashes& hashes);

}  // namespace tuf
