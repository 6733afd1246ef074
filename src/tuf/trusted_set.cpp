#include "tuf/trusted_set.h"

#include <utility>

namespace tuf {
namespace {

Metadata<Root> load_trusted_root(std::string_view bytes) {
  Metadata<Root> root = Metadata<Root>::from_bytes(bytes);
  root.verify_delegate("root", root);
  return root;
}

std::string version_text(std::uint64_t version) {
  return std::to_string(version);
}

}  // namespace

TrustedMetadataSet::TrustedMetadataSet(std::string_view root_bytes, TimePoint reference_time)
    : reference_time_(reference_time), root_(load_trusted_root(root_bytes)) {}

// TUF 1.0 section 5.3: root rotation.
const Metadata<Root>& TrustedMetadataSet::update_root(std::string_view bytes) {
  if (root_phase_done_) throw UsageError("cannot update root after the timestamp");
  Metadata<Root> next = Metadata<Root>::from_bytes(bytes);
  root_.verify_delegate("root", next);
  if (next->version != root_->version + 1) {
    throw BadVersionNumberError("root version " + version_text(next->version) + " instead of " +
                                version_text(root_->version + 1));
  }
  next.verify_delegate("root", next);
  root_ = std::move(next);
  return root_;
}

void TrustedMetadataSet::root_update_finished() {
  root_phase_done_ = true;
  // TUF 1.0 section 5.3.10: the final root must not be expired.
  if (root_->is_expired(reference_time_)) throw ExpiredMetadataError("root.json is expired");
}

// TUF 1.0 section 5.4.
const Metadata<Timestamp>& TrustedMetadataSet::update_timestamp(std::string_view bytes) {
  if (snapshot_) throw UsageError("cannot update the timestamp after the snapshot");
  root_update_finished();
  Metadata<Timestamp> next = Metadata<Timestamp>::from_bytes(bytes);
  root_.verify_delegate("timestamp", next);
  if (timestamp_) {
    const Timestamp& trusted = timestamp_->signed_data();
    if (next->version < trusted.version) {
      throw BadVersionNumberError("timestamp version " + version_text(next->version) +
                                  " is lower than the trusted " + version_text(trusted.version));
    }
    if (next->version == trusted.version) {
      throw EqualVersionNumberError("timestamp version " + version_text(next->version) +
                                    " is the trusted one");
    }
    if (next->snapshot_meta.version < trusted.snapshot_meta.version) {
      throw BadVersionNumberError(
          "timestamp lists snapshot version " + version_text(next->snapshot_meta.version) +
          ", lower than the trusted " + version_text(trusted.snapshot_meta.version));
    }
  }
  // Trusted before the expiry check: an expired timestamp still guards the
  // next one against rollback.
  timestamp_ = std::move(next);
  check_final_timestamp();
  return *timestamp_;
}

void TrustedMetadataSet::check_final_timestamp() const {
  if ((*timestamp_)->is_expired(reference_time_)) {
    throw ExpiredMetadataError("timestamp.json is expired");
  }
}

// TUF 1.0 section 5.5.
const Metadata<Snapshot>& TrustedMetadataSet::update_snapshot(std::string_view bytes,
                                                              bool trusted) {
  if (!timestamp_) throw UsageError("cannot update the snapshot before the timestamp");
  if (targets_.find("targets") != targets_.end()) {
    throw UsageError("cannot update the snapshot after targets");
  }
  check_final_timestamp();
  // Bytes stored locally were checked against a timestamp when they arrived;
  // their version is checked against the current one below.
  if (!trusted) {
    try {
      (*timestamp_)->snapshot_meta.verify_length_and_hashes(bytes);
    } catch (const LengthOrHashMismatchError& e) {
      throw LengthOrHashMismatchError(std::string("snapshot.json: ") + e.what());
    }
  }
  Metadata<Snapshot> next = Metadata<Snapshot>::from_bytes(bytes);
  root_.verify_delegate("snapshot", next);
  if (snapshot_) {
    for (const auto& [name, old_meta] : (*snapshot_)->meta) {
      auto listed = next->meta.find(name);
      if (listed == next->meta.end()) {
        throw RepositoryError("snapshot no longer lists " + name);
      }
      if (listed->second.version < old_meta.version) {
        throw BadVersionNumberError("snapshot lists " + name + " version " +
                                    version_text(listed->second.version) +
                                    ", lower than the trusted " + version_text(old_meta.version));
      }
    }
  }
  // Trusted before the final checks: an expired or outdated snapshot still
  // guards the next one against rollback.
  snapshot_ = std::move(next);
  check_final_snapshot();
  return *snapshot_;
}

void TrustedMetadataSet::check_final_snapshot() const {
  if ((*snapshot_)->is_expired(reference_time_)) {
    throw ExpiredMetadataError("snapshot.json is expired");
  }
  const std::uint64_t listed = (*timestamp_)->snapshot_meta.version;
  if ((*snapshot_)->version != listed) {
    throw BadVersionNumberError("snapshot version " + version_text((*snapshot_)->version) +
                                " instead of " + version_text(listed));
  }
}

const Metadata<Targets>& TrustedMetadataSet::update_targets(std::string_view bytes) {
  return update_delegated_targets(bytes, "targets", "root");
}

// TUF 1.0 sections 5.6 and 5.7.
const Metadata<Targets>& TrustedMetadataSet::update_delegated_targets(
    std::string_view bytes, const std::string& role_name, const std::string& delegator_name) {
  if (!snapshot_) throw UsageError("cannot update " + role_name + " before the snapshot");
  const bool top_level = role_name == "targets";
  if (top_level != (delegator_name == "root")) {
    throw UsageError(delegator_name + " does not delegate " + role_name);
  }
  const Metadata<Targets>* delegator = top_level ? nullptr : get(delegator_name);
  if (!top_level && delegator == nullptr) {
    throw UsageError("cannot update " + role_name + " before its delegator " + delegator_name);
  }
  check_final_snapshot();

  auto listed = (*snapshot_)->meta.find(role_name + ".json");
  if (listed == (*snapshot_)->meta.end()) {
    throw RepositoryError("snapshot does not list " + role_name + ".json");
  }
  const MetaFile& meta = listed->second;
  try {
    meta.verify_length_and_hashes(bytes);
  } catch (const LengthOrHashMismatchError& e) {
    throw LengthOrHashMismatchError(role_name + ".json: " + e.what());
  }
  Metadata<Targets> next = Metadata<Targets>::from_bytes(bytes);
  if (top_level) {
    root_.verify_delegate("targets", next);
  } else {
    delegator->verify_delegate(role_name, next);
  }
  if (next->version != meta.version) {
    throw BadVersionNumberError(role_name + " version " + version_text(next->version) +
                                " instead of " + version_text(meta.version));
  }
  if (next->is_expired(reference_time_)) throw ExpiredMetadataError(role_name + " is expired");
  auto [it, inserted] = targets_.insert_or_assign(role_name, std::move(next));
  (void)inserted;
  return it->second;
}

const Metadata<Timestamp>* TrustedMetadataSet::timestamp() const {
  return timestamp_ ? &*timestamp_ : nullptr;
}

const Metadata<Snapshot>* TrustedMetadataSet::snapshot() const {
  return snapshot_ ? &*snapshot_ : nullptr;
}

const Metadata<Targets>* TrustedMetadataSet::targets() const {
  return get("targets");
}

const Metadata<Targets>* TrustedMetadataSet::get(std::string_view role_name) const {
  auto it = targets_.find(role_name);
  return it == targets_.end() ? nullptr : &it->second;
}

}  // namespace tuf
