#pragma once

// The console side of an update search: the list of changes that a release
// announces, and the download progress.
//
// The functions keep no state and may be called from any thread; each console
// line goes out with one write.

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace app {

// An update that the program cannot show or follow: its custom metadata is of
// the wrong shape, or the download reports an expected size of zero.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prints the changes that an update's custom metadata lists, on standard
// output:
//
//   changes in this update:
//   \t- <first change>
//   \t- <second change>
//
// Null (absent) or empty custom metadata prints nothing. An object prints the
// heading, then one line per entry of its list "changes", in list order; an
// object without "changes" prints the heading alone. A text entry is written
// as it is (control characters escaped), any other entry as its JSON text.
// Throws UpdateError, before printing anything, when the metadata is neither
// null nor an object, or "changes" is not a list.
void print_changes(const nlohmann::json& custom_metadata);

// The download progress for the update client: a carriage return and the
// percentage with one decimal, "\r25.0%", without a line end, so that
// successive calls overwrite one console line; from 100 % on (more bytes than
// expected give a larger figure) a line end follows. Throws UpdateError,
// before printing anything, when `bytes_expected` is zero.
void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);

}  // namespace app
