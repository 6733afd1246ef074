#pragma once

// Error families of the update client.
//
// RepositoryError: what the update server sent does not verify (signatures,
// versions, expiry, lengths, hashes, malformed metadata). DownloadError: the
// transfer itself failed (HTTP status, connection, timeout, a body longer than
// allowed). UsageError: the caller broke a precondition (calls out of order).

#include <stdexcept>
#include <string>

namespace tuf {

class RepositoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Metadata that does not parse or breaks the metadata format.
class MetadataFormatError : public RepositoryError {
 public:
  using RepositoryError::RepositoryError;
};

// Fewer valid signatures than the role's threshold.
class UnsignedMetadataError : public RepositoryError {
 public:
  using RepositoryError::RepositoryError;
};

// A version that is lower than the trusted one or not the expected one.
class BadVersionNumberError : public RepositoryError {
 public:
  using RepositoryError::RepositoryError;
};

class ExpiredMetadataError : public RepositoryError {
 public:
  using RepositoryError::RepositoryError;
};

// A file whose length or hashes differ from what its parent metadata lists.
class LengthOrHashMismatchError : public RepositoryError {
 public:
  using RepositoryError::RepositoryError;
};

class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server sent more bytes than the limit for the request.
class DownloadLengthMismatchError : public DownloadError {
 public:
  using DownloadError::DownloadError;
};

// The server was too slow: connect or low-speed timeout.
class SlowRetrievalError : public DownloadError {
 public:
  using DownloadError::DownloadError;
};

// The server answered with an HTTP status other than 2xx. 403 and 404 both
// mean "not there" to the root rotation loop; status() tells them apart.
class DownloadHttpError : public DownloadError {
 public:
  DownloadHttpError(const std::string& message, long status)
      : DownloadError(message), status_(status) {}
  [[nodiscard]] long status() const { return status_; }

 private:
  long status_;
};

class UsageError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tuf
