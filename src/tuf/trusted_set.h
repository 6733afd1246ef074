#pragma once

// The set of metadata the client currently trusts, and the only way to add to
// it: each update_* call takes the raw bytes of one document, verifies it
// against what is already trusted (signatures to threshold, version rules,
// lengths and hashes listed by the parent, expiry against one reference time)
// and either adds it or throws. Pure: no I/O, no clock reads. The caller (the
// updater) fetches the bytes, calls these in the client-workflow order, and
// persists a document only after its update_* call returned normally.
//
// Order: update_root* → (root_update_finished) → update_timestamp* →
// update_snapshot* → update_targets → update_delegated_targets*. A call out
// of that order throws UsageError and changes nothing.
//
// Errors: RepositoryError subclasses for data that does not verify (see
// tuf/errors.h), EqualVersionNumberError for a timestamp that is neither new
// nor a rollback, UsageError for misuse. Unless stated otherwise a throwing
// call leaves the set unchanged.
//
// Not thread-safe; one refresh uses one instance. References returned stay
// valid until the same role is updated again or the set is destroyed.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tuf/errors.h"
#include "tuf/metadata.h"

namespace tuf {

// The new timestamp has the same version as the trusted one: keep the trusted
// one, do not persist the new bytes, carry on with the refresh.
class EqualVersionNumberError : public RepositoryError {
 public:
  using RepositoryError::RepositoryError;
};

// Owns the trusted documents of one refresh; see the comment at the top.
class TrustedMetadataSet {
 public:
  // `root_bytes` is the locally trusted root; it must parse and be signed by
  // its own threshold (its expiry is not checked here). Throws
  // RepositoryError subclasses.
  TrustedMetadataSet(std::string_view root_bytes, TimePoint reference_time);

  // Root rotation: the new root must be signed to threshold by the trusted
  // root's root keys and by its own, and carry exactly the trusted version
  // + 1. Expiry is not checked (intermediate roots may be expired). Throws
  // UsageError after the root phase has ended.
  const Metadata<Root>& update_root(std::string_view bytes);

  // Ends the root phase and checks that the final root has not expired
  // (ExpiredMetadataError). The phase is ended even when that check fails.
  // update_timestamp calls it implicitly.
  void root_update_finished();

  // Timestamp: signed to threshold by the root; when a timestamp is trusted
  // already, a lower version → BadVersionNumberError, the same version →
  // EqualVersionNumberError (the trusted one stays), a lower listed snapshot
  // version → BadVersionNumberError. An expired timestamp is still added (it
  // protects the next one against rollback) and then ExpiredMetadataError is
  // thrown: the caller must not persist it. Throws UsageError once a snapshot
  // is trusted.
  const Metadata<Timestamp>& update_timestamp(std::string_view bytes);

  // Snapshot: checked against the length and hashes in the timestamp unless
  // `trusted` (bytes the client stored itself after verifying them once);
  // signed to threshold by the root; when a snapshot is trusted already,
  // every role it lists must still be listed with no lower version
  // (RepositoryError / BadVersionNumberError). It is then added, and only
  // after that checked as the final snapshot: ExpiredMetadataError when
  // expired, BadVersionNumberError when its version is not the one the
  // timestamp lists. A snapshot that fails only these last checks stays in
  // the set as the rollback reference for the next one; the caller must not
  // persist it. Throws UsageError before a timestamp or once targets is
  // trusted, ExpiredMetadataError when the trusted timestamp has expired.
  const Metadata<Snapshot>& update_snapshot(std::string_view bytes, bool trusted = false);

  // Top-level targets: update_delegated_targets(bytes, "targets", "root").
  const Metadata<Targets>& update_targets(std::string_view bytes);

  // A targets role delegated by `delegator_name` (a trusted targets role, or
  // "root" for "targets"): must be listed in the snapshot as
  // "<role_name>.json" (RepositoryError otherwise), match its length and
  // hashes there, be signed to threshold by the delegator's keys for
  // `role_name`, carry exactly the listed version, and not be expired.
  // Always checked fully, local bytes included. Throws UsageError before a
  // snapshot, when the delegator is not trusted, or when it does not delegate
  // `role_name`; ExpiredMetadataError / BadVersionNumberError when the
  // trusted snapshot is not valid as the final one.
  const Metadata<Targets>& update_delegated_targets(std::string_view bytes,
                                                    const std::string& role_name,
                                                    const std::string& delegator_name);

  [[nodiscard]] const Metadata<Root>& root() const { return root_; }
  [[nodiscard]] const Metadata<Timestamp>* timestamp() const;  // nullptr when none
  [[nodiscard]] const Metadata<Snapshot>* snapshot() const;
  [[nodiscard]] const Metadata<Targets>* targets() const;
  // "targets" or a delegated role; nullptr when not trusted.
  [[nodiscard]] const Metadata<Targets>* get(std::string_view role_name) const;
  [[nodiscard]] TimePoint reference_time() const { return reference_time_; }

 private:
  void check_final_timestamp() const;
  void check_final_snapshot() const;

  TimePoint reference_time_;
  Metadata<Root> root_;
  bool root_phase_done_ = false;
  std::optional<Metadata<Timestamp>> timestamp_;
  std::optional<Metadata<Snapshot>> snapshot_;
  std::map<std::string, Metadata<Targets>, std::less<>> targets_;  // "targets" and delegated
};

}  // namespace tuf
