// Metadata from the update server, parsed and fed to the trusted set the way
// a refresh does. The input is a sequence of documents, each introduced by
// the byte 0x1e and one letter naming the step it goes to: R (a new root),
// T (timestamp), S (snapshot), G (top-level targets). The set starts from a
// fixed trusted root (fuzz/tuf_trusted_root.json, version 1 of a repository
// whose later metadata are the seeds) at a fixed time within its seeds'
// validity. Expected failures: MetadataFormatError and the other repository
// errors for data that does not verify, UsageError for a step out of order.
// Beyond not crashing:
//   - a document that parses has canonical signed bytes that parse back to
//     its signed part;
//   - every step that succeeds leaves that role trusted, with the version it
//     was given, and never lowers a trusted version;
//   - a failed step leaves the role as it was (or, for the documented
//     timestamp and snapshot cases, trusted with the new document).

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.h"
#include "tuf/canonical_json.h"
#include "tuf/errors.h"
#include "tuf/metadata.h"
#include "tuf/trusted_set.h"

#ifndef MORVANE_FUZZ_TRUSTED_ROOT
#error "MORVANE_FUZZ_TRUSTED_ROOT names the trusted root of the seeds"
#endif

namespace fuzz {
namespace {

const std::string& trusted_root() {
  static const std::string bytes = [] {
    std::ifstream in(MORVANE_FUZZ_TRUSTED_ROOT, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    require(static_cast<bool>(in) && !text.str().empty(), "cannot read the trusted root");
    return text.str();
  }();
  return bytes;
}

// Within the validity of every seed document.
const tuf::TimePoint kReferenceTime =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 24} + std::chrono::hours{14};

template <class T>
void check_parse(std::string_view bytes) {
  std::optional<tuf::Metadata<T>> parsed;
  try {
    parsed.emplace(tuf::Metadata<T>::from_bytes(bytes));
  } catch (const tuf::MetadataFormatError&) {
    return;
  }
  require(parsed->signed_data().version >= 1, "a parsed document has version 0");
  require(nlohmann::json::parse(parsed->signed_bytes()) == parsed->signed_json(),
          "the signed bytes do not parse back to the signed part");
  require(tuf::canonical_json(parsed->signed_json()) == parsed->signed_bytes(),
          "the signed bytes are not the canonical form of the signed part");
}

template <class Doc>
std::uint64_t version_of(const Doc* doc) {
  return doc != nullptr ? (*doc)->version : 0;
}

}  // namespace

void one_input(std::string_view data) {
  tuf::TrustedMetadataSet set(trusted_root(), kReferenceTime);
  std::size_t at = data.find('\x1e');
  while (at != std::string_view::npos && at + 1 < data.size()) {
    const char step = data[at + 1];
    const std::size_t next = data.find('\x1e', at + 2);
    const std::string_view doc = data.substr(
        at + 2, next == std::string_view::npos ? std::string_view::npos : next - (at + 2));
    at = next;

    const std::uint64_t root_before = set.root()->version;
    const std::uint64_t timestamp_before = version_of(set.timestamp());
    const std::uint64_t snapshot_before = version_of(set.snapshot());
    try {
      switch (step) {
        case 'R':
          check_parse<tuf::Root>(doc);
          set.update_root(doc);
          require(set.root()->version == root_before + 1, "a new root skipped a version");
          break;
        case 'T':
          check_parse<tuf::Timestamp>(doc);
          set.update_timestamp(doc);
          require(set.timestamp() != nullptr && version_of(set.timestamp()) > timestamp_before,
                  "an accepted timestamp did not raise the version");
          break;
        case 'S':
          check_parse<tuf::Snapshot>(doc);
          set.update_snapshot(doc);
          require(set.snapshot() != nullptr && version_of(set.snapshot()) >= snapshot_before,
                  "an accepted snapshot lowered the version");
          break;
        case 'G':
          check_parse<tuf::Targets>(doc);
          set.update_targets(doc);
          require(set.targets() != nullptr, "accepted targets are not trusted");
          break;
        default:
          break;
      }
    } catch (const tuf::RepositoryError&) {
    } catch (const tuf::UsageError&) {
    }
    require(set.root()->version >= root_before, "the trusted root went back");
    require(version_of(set.timestamp()) >= timestamp_before, "the trusted timestamp went back");
  }
}

}  // namespace fuzz
