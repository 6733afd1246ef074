// The update search (app/update/update.h) against a repository that morvane-repo
// made, served over HTTPS on 127.0.0.1: the update cache made and seeded
// once, nothing printed when there is nothing newer, the change list and the
// progress before the installer, and the searches that fail.

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config/deployment.h"
#include "app/shutdown.h"
#include "app/update/install_moment.h"
#include "app/update/install_outcome.h"
#include "app/update/update.h"
#include "app/update/update_client.h"
#include "log/log.h"
#include "proc/process.h"
#include "sched/fake_time.h"
#include "support/capture_stream.h"
#include "support/http_fixture.h"
#include "support/smtp_fixture.h"
#include "support/support.h"
#include "support/update_repo.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::names_in;
using testsupport::read_file;
using testsupport::write_file;
using update_repo::read_tree;
using update_repo::Replaced;
using update_repo::Strings;
using update_repo::Tree;

const std::string kCopied = "INFO:app:Trusted root metadata copied to cache.";

// What an installer was handed, and what the console showed at that moment.
struct Installation {
  app::InstallArgs args;
  Tree unpacked;
  std::string console;
};

// How one search went: its console output, the records of the logger "app",
// the whole log, and the error it ended with ("" when it returned).
struct Outcome {
  std::string console;
  Strings app_records;
  std::string log;
  std::string error;
};

class UpdateSearchTest : public update_repo::ReleaseRepoTest {
 protected:
  void SetUp() override {
    init_repo("ed25519");
    release_ = publish("7.1", {"Erste Änderung", "Zweite"});
    // The root shipped with the program, with a mode of its own.
    fs::create_directories(shipped_.parent_path());
    fs::copy_file(repo_ / "metadata" / "root.json", shipped_);
    fs::permissions(shipped_, fs::perms(0640), fs::perm_options::replace);
  }

  // A search of an installation below `base` that runs version `version`.
  app::UpdateSearchSettings settings(const fs::path& base, const std::string& version) {
    app::UpdateSearchSettings s;
    s.install_dir = base / "opt" / "Morvane";
    s.metadata_dir = s.install_dir / "update_cache" / "metadata";
    s.target_dir = s.install_dir / "update_cache" / "targets";
    s.trusted_root_src = shipped_;
    s.trusted_root_dst = s.metadata_dir / "root.json";
    s.metadata_base_url = server_->url("/files/metadata/", "localhost");
    s.target_base_url = server_->url("/files/targets/", "localhost");
    s.app_version = version;
    s.fetcher = fetcher_options(pki_.cert("ca").string());
    s.installer_for = [this] {
      return [this](const app::InstallArgs& args) {
        installations_.push_back({args, read_tree(args.src_dir), read_file(console_)});
      };
    };
    return s;
  }

  Outcome search(const std::function<void()>& action) {
    const fs::path log = dir_.path() / "search.log";
    fs::remove(log);
    Outcome outcome;
    {
      testsupport::CaptureStdout capture(console_);
      const update_repo::LogToFile logging_to(log);
      try {
        action();
      } catch (const std::exception& e) {
        outcome.error = logging::describe(e);
      }
    }
    outcome.console = read_file(console_);
    outcome.log = read_file(log);
    for (const std::string& record : testsupport::record_lines(outcome.log)) {
      if (record.find(":app:") != std::string::npos) outcome.app_records.push_back(record);
    }
    return outcome;
  }
  Outcome search(const app::UpdateSearchSettings& s) {
    return search([&s] { app::search_for_update(s); });
  }

  const fs::path shipped_ = dir_.path() / "shipped" / "root.json";
  const fs::path console_ = dir_.path() / "console.txt";
  Release release_;
  std::vector<Installation> installations_;
};

TEST_F(UpdateSearchTest, AFreshCacheIsMadeAndSeededOnceAndNothingNewerPrintsNothing) {
  const app::UpdateSearchSettings s = settings(dir_.path(), "7.1");
  ASSERT_FALSE(fs::exists(dir_.path() / "opt"));

  const Outcome first = search(s);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.app_records, Strings{kCopied});
  EXPECT_EQ(first.console, "");
  for (const fs::path& dir : {s.install_dir, s.metadata_dir, s.target_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_EQ(read_file(s.trusted_root_dst), read_file(shipped_));
  EXPECT_EQ(fs::status(s.trusted_root_dst).permissions(), fs::perms(0640));
  EXPECT_TRUE(names_in(s.target_dir).empty());
  EXPECT_TRUE(installations_.empty());

  // The shipped file changes (a newer program was unpacked over the old):
  // the cache keeps the root it trusts, and nothing is copied or printed.
  const std::string trusted = read_file(s.trusted_root_dst);
  write_file(shipped_, "{}");
  const Outcome second = search(s);
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.app_records, Strings{});
  EXPECT_EQ(second.console, "");
  EXPECT_EQ(read_file(s.trusted_root_dst), trusted);

  // Whatever is there is left alone, even when the client cannot use it.
  write_file(s.trusted_root_dst, "not metadata");
  const Outcome third = search(s);
  EXPECT_NE(third.error, "");
  EXPECT_EQ(third.app_records, Strings{});
  EXPECT_EQ(read_file(s.trusted_root_dst), "not metadata");
  EXPECT_TRUE(installations_.empty());
}

TEST_F(UpdateSearchTest, ANewerReleasePrintsItsChangesAndProgressThenGoesToTheInstaller) {
  const app::UpdateSearchSettings s = settings(dir_.path(), "7.0");
  const Outcome outcome = search(s);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.app_records, Strings{kCopied});

  ASSERT_EQ(installations_.size(), 1u);
  const Installation& installed = installations_.front();
  EXPECT_EQ(installed.args.dst_dir, s.install_dir);
  // Each installation unpacks into a staging tree of its own in the cache,
  // which only its script removes.
  EXPECT_EQ(installed.args.src_dir.parent_path().filename(), "update_cache");
  EXPECT_EQ(installed.args.src_dir.filename().string().rfind("installing-7.1-", 0), 0u)
      << installed.args.src_dir;
  EXPECT_FALSE(installed.args.purge_dst_dir);
  EXPECT_EQ(installed.args.exclude_from_purge, std::nullopt);
  EXPECT_EQ(installed.args.named_values,
            (std::vector<std::pair<std::string, std::string>>{{"log_file_name", "install.log"}}));
  EXPECT_EQ(installed.unpacked, read_tree(release_.tree));

  // The console when the installer ran, and nothing after: the changes, then
  // the progress on one line from 0.0% to 100.0% and its line end.
  EXPECT_EQ(outcome.console, installed.console);
  const std::string changes = "changes in this update:\n\t- Erste Änderung\n\t- Zweite\n";
  ASSERT_EQ(outcome.console.substr(0, changes.size()), changes);
  const std::string progress = outcome.console.substr(changes.size());
  EXPECT_EQ(progress.substr(0, 5), "\r0.0%");
  ASSERT_GE(progress.size(), 8u);
  EXPECT_EQ(progress.substr(progress.size() - 8), "\r100.0%\n");
  EXPECT_EQ(progress.find('\n'), progress.size() - 1);
}

// The modes of everything below `top` (links not followed), by path.
// The modes of everything below `top` by relative path; an installation's
// staging tree ("installing-<version>-<random>") under the name
// "installing-<version>-*".
std::map<std::string, unsigned> modes_below(const fs::path& top) {
  std::map<std::string, unsigned> modes;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
    if (e.is_symlink()) continue;
    std::string path = e.path().lexically_relative(top).generic_string();
    if (const std::size_t at = path.find("/installing-"); at != std::string::npos) {
      const std::size_t random = path.find('-', at + std::strlen("/installing-"));
      const std::size_t end = path.find('/', random);
      path.replace(random + 1, (end == std::string::npos ? path.size() : end) - random - 1, "*");
    }
    modes[path] = testsupport::mode_of(e.path());
  }
  return modes;
}

// Root copies the unpacked release into place and runs it, and trusts the
// cache: an inherited umask must not open any of it to others. Every
// directory and file the search makes, up to the moment the installer
// runs, has the same mode whatever the umask, and none is writable by
// group or others.
TEST_F(UpdateSearchTest, EveryDirectoryAndFileOfASearchHasItsModeWhateverTheUmask) {
  std::map<std::string, unsigned> first;
  for (const mode_t mask : {0000, 0002, 0022, 0077}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    const fs::path base = dir_.path() / fmt::format("umask-{:03o}", mask);
    const app::UpdateSearchSettings s = settings(base, "7.0");
    std::map<std::string, unsigned> seen;
    app::UpdateSearchSettings recorded = s;
    recorded.installer_for = [&] {
      return [&](const app::InstallArgs&) { seen = modes_below(base); };
    };
    Outcome outcome;
    {
      const testsupport::Umask umask(mask);
      outcome = search(recorded);
    }
    ASSERT_EQ(outcome.error, "");
    ASSERT_FALSE(seen.empty());
    for (const auto& [path, mode] : seen) {
      SCOPED_TRACE(path);
      EXPECT_EQ(mode & 022, 0u);
      const fs::path full = base / path;
      if (fs::is_directory(full)) {
        EXPECT_EQ(mode, 0755u);
      }
    }
    EXPECT_EQ(seen.at("opt/Morvane/update_cache/metadata/root.json"), 0640u);
    EXPECT_EQ(seen.at("opt/Morvane/update_cache/metadata/timestamp.json"), 0644u);
    EXPECT_EQ(seen.at("opt/Morvane/update_cache/targets/Morvane-7.1.tar.gz"), 0644u);
    EXPECT_TRUE(seen.contains("opt/Morvane/update_cache/installing-7.1-*"));
    if (first.empty()) {
      first = seen;
    } else {
      EXPECT_EQ(seen, first);
    }
  }
}

// Temporary files that a killed search left in the cache go when the next
// search starts; other files stay.
TEST_F(UpdateSearchTest, AStaleTemporaryFileIsRemovedWhenASearchStarts) {
  const app::UpdateSearchSettings s = settings(dir_.path(), "7.1");
  ASSERT_EQ(search(s).error, "");
  write_file(s.metadata_dir / ".timestamp.json.Ab3dEf9h.tmp", "{\"signed\"");
  write_file(s.target_dir / ".Morvane-7.1.tar.gz.Xy7zQw1e.tmp", "partial");
  write_file(s.target_dir / "notes.tmp", "not ours");
  ASSERT_EQ(search(s).error, "");
  EXPECT_EQ(names_in(s.metadata_dir), (std::set<std::string>{"root.json", "snapshot.json",
                                                             "targets.json", "timestamp.json"}));
  EXPECT_EQ(names_in(s.target_dir), std::set<std::string>{"notes.tmp"});
}

// A stop request while the release downloads cancels the transfer, removes
// what was received, and ends the progress line, so that the next console
// line ("Job: ...") starts a line of its own.
TEST_F(UpdateSearchTest, AStopDuringTheDownloadCancelsItAndEndsTheProgressLine) {
  app::UpdateSearchSettings s = settings(dir_.path(), "7.0");
  static fs::path targets;
  targets = s.target_dir;
  // The stop comes as soon as the release's download has begun.
  s.fetcher.cancelled = []() noexcept {
    std::error_code error;
    for (fs::directory_iterator it(targets, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().ends_with(".tmp")) return true;
    }
    return false;
  };
  const Outcome outcome = search(s);
  EXPECT_NE(outcome.error.find("the program is ending"), std::string::npos) << outcome.error;
  EXPECT_TRUE(installations_.empty());
  EXPECT_TRUE(names_in(s.target_dir).empty());
  const std::string changes = "changes in this update:\n\t- Erste Änderung\n\t- Zweite\n";
  EXPECT_EQ(outcome.console, changes + "\r0.0%\n");
}

TEST_F(UpdateSearchTest, AMetadataDirectoryOthersMayWriteIsRefusedBeforeItsRootIsTrusted) {
  // Someone made the cache before the program and planted a root of theirs.
  const app::UpdateSearchSettings s = settings(dir_.path(), "7.0");
  fs::create_directories(s.metadata_dir);
  fs::permissions(s.metadata_dir, fs::perms(0777), fs::perm_options::replace);
  write_file(s.trusted_root_dst, "planted");

  const Outcome refused = search(s);
  EXPECT_EQ(refused.error, s.metadata_dir.string() +
                               ": writable by others (mode 0777); the trusted root there cannot "
                               "be trusted");
  EXPECT_EQ(refused.app_records, Strings{});
  EXPECT_EQ(refused.console, "");
  EXPECT_EQ(read_file(s.trusted_root_dst), "planted");
  EXPECT_FALSE(fs::exists(s.target_dir));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(installations_.empty());

  // Once only its owner may write it (and the planted file is gone), the
  // same cache serves.
  fs::remove(s.trusted_root_dst);
  fs::permissions(s.metadata_dir, fs::perms(0755), fs::perm_options::replace);
  const Outcome fixed = search(s);
  EXPECT_EQ(fixed.error, "");
  EXPECT_EQ(fixed.app_records, Strings{kCopied});
  EXPECT_EQ(installations_.size(), 1u);
}

TEST_F(UpdateSearchTest, FailedSearchesAreErrorsAndInstallNothing) {
  const json targets = json::parse(read_file(repo_ / "metadata" / "2.targets.json"));
  const std::string sha256 =
      targets["signed"]["targets"]["Morvane-7.1.tar.gz"]["hashes"]["sha256"].get<std::string>();
  const fs::path archive = repo_ / "targets" / (sha256 + ".Morvane-7.1.tar.gz");
  std::string tampered = read_file(archive);
  tampered[tampered.size() / 2] ^= 0x01;
  const fs::path mail_only = dir_.path() / "deployment.json";
  write_file(mail_only, json{{"SMTPServer", "mail.example.org"},
                             {"USERNAME", "backup"},
                             {"PASSWORD", "pw"},
                             {"sender", "a@example.org"},
                             {"destination", "b@example.org"}}
                            .dump());

  struct Case {
    const char* name;
    std::function<void(app::UpdateSearchSettings&)> change;
    std::string error;  // how the error's text begins
    bool root_copied;
  };
  const Case cases[] = {
      {"server down",
       [](app::UpdateSearchSettings& s) {
         s.metadata_base_url = "https://localhost:1/files/metadata/";
       },
       "fetching https://localhost:1/files/metadata/2.root.json failed: Couldn't connect", true},
      {"tampered archive", {}, "", true},  // the error names the archive; see below
      {"missing shipped root",
       [this](app::UpdateSearchSettings& s) { s.trusted_root_src = dir_.path() / "no-root.json"; },
       "the trusted root metadata shipped with the program, \"" +
           (dir_.path() / "no-root.json").string() + "\", cannot be copied: ",
       false},
      {"time limit ran out",
       [](app::UpdateSearchSettings& s) {
         s.fetcher.deadline = std::chrono::steady_clock::now();
         s.fetcher.deadline_name = "the update search's time limit of 120 seconds";
       },
       "not fetching " + server_->url("/files/metadata/2.root.json", "localhost") +
           ": the update search's time limit of 120 seconds ran out",
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    app::UpdateSearchSettings s = settings(dir_.path() / std::to_string(i), "7.0");
    if (c.change) c.change(s);
    std::optional<Replaced> replaced;
    if (std::string(c.name) == "tampered archive") replaced.emplace(archive, tampered);

    const Outcome outcome = search(s);
    if (c.error.empty()) {
      EXPECT_NE(outcome.error.find(" does not verify: its sha256 is "), std::string::npos)
          << outcome.error;
    } else {
      EXPECT_EQ(outcome.error.substr(0, c.error.size()), c.error);
    }
    EXPECT_TRUE(installations_.empty());
    EXPECT_TRUE(names_in(s.target_dir).empty());
    EXPECT_TRUE(fs::is_directory(s.metadata_dir));
    EXPECT_EQ(fs::exists(s.trusted_root_dst), c.root_copied);
    EXPECT_EQ(outcome.app_records, c.root_copied ? Strings{kCopied} : Strings{});
  }

  // Without UPDATE_HOST a search fails before it looks at the layout or the
  // disk, and says what is missing.
  app::set_deployment_file(mail_only);
  const Outcome no_host = search([] { app::search_for_update(std::chrono::seconds(5)); });
  app::set_deployment_file({});
  EXPECT_EQ(no_host.error, "deployment settings file \"" + mail_only.string() +
                               "\": key \"UPDATE_HOST\" is missing");
  EXPECT_EQ(no_host.console, "");
  EXPECT_TRUE(installations_.empty());
}

// A version whose installation failed is left alone for 24 hours after the
// failure (by the clock of the search), and installed when they are over; a
// newer release is installed at once.
class FailedUpdateTest : public UpdateSearchTest {
 protected:
  app::UpdateSearchSettings settings_with_record(const fs::path& base, const std::string& version) {
    app::UpdateSearchSettings s = settings(base, version);
    s.failure_record = s.install_dir / "update_cache" / "failed_update.json";
    s.time = &time_;
    return s;
  }

  // Writes the record of a failed installation of `version` at `failed_at`.
  static void record_failure(const app::UpdateSearchSettings& s, const std::string& version,
                             sched::TimePoint failed_at, bool reported) {
    fs::create_directories(s.failure_record.parent_path());
    app::write_failed_update(s.failure_record, {version, failed_at, kReason, reported});
  }

  static constexpr const char* kReason = "main could not be put in place in /opt/Morvane";
  // An hour after the failure of the records below.
  sched::FakeTime time_{sched::FakeTime::kStart};
  const sched::TimePoint failed_at_ = sched::FakeTime::kStart - std::chrono::hours(1);
  const std::string skipped_ =
      "INFO:app:Update auf 7.1 übersprungen: die Installation ist am 2024-03-01 11:00:00 UTC "
      "fehlgeschlagen (main could not be put in place in /opt/Morvane); nächster Versuch ab "
      "2024-03-02 11:00:00 UTC";
};

TEST_F(FailedUpdateTest, AVersionThatFailedIsSkippedFor24HoursThenInstalled) {
  const app::UpdateSearchSettings s = settings_with_record(dir_.path(), "7.0");
  record_failure(s, "7.1", failed_at_, /*reported=*/true);
  const std::string record = read_file(s.failure_record);

  const Outcome skipped = search(s);
  EXPECT_EQ(skipped.error, "");
  EXPECT_EQ(skipped.app_records, (Strings{kCopied, skipped_}));
  EXPECT_EQ(skipped.console, "");
  EXPECT_TRUE(installations_.empty());
  EXPECT_EQ(read_file(s.failure_record), record);

  // Still within the pause a minute before it ends.
  time_.advance(std::chrono::hours(23) - std::chrono::minutes(1));
  const Outcome still_skipped = search(s);
  EXPECT_EQ(still_skipped.app_records, Strings{skipped_});
  EXPECT_TRUE(installations_.empty());

  // 25 hours after the failure.
  time_.advance(std::chrono::hours(1) + std::chrono::minutes(1));
  const Outcome installed = search(s);
  EXPECT_EQ(installed.error, "");
  EXPECT_EQ(installed.app_records, Strings{});
  ASSERT_EQ(installations_.size(), 1u);
  EXPECT_EQ(installations_.front().args.version, "7.1");
  EXPECT_EQ(installations_.front().unpacked, read_tree(release_.tree));
}

TEST_F(FailedUpdateTest, ANewerReleaseThanTheOneThatFailedIsInstalledAtOnce) {
  const app::UpdateSearchSettings s = settings_with_record(dir_.path(), "7.0");
  record_failure(s, "7.1", failed_at_, /*reported=*/true);
  ASSERT_EQ(search(s).app_records, (Strings{kCopied, skipped_}));
  ASSERT_TRUE(installations_.empty());

  const Release newer = publish("7.2", {"Behoben"});
  const Outcome installed = search(s);
  EXPECT_EQ(installed.error, "");
  EXPECT_EQ(installed.app_records, Strings{});
  ASSERT_EQ(installations_.size(), 1u);
  EXPECT_EQ(installations_.front().args.version, "7.2");
  EXPECT_EQ(installations_.front().unpacked, read_tree(newer.tree));
}

// The script records a failure the program did not see (it had ended): the
// next search logs it once, with what, when and why, and marks it reported.
TEST_F(FailedUpdateTest, AnUnreportedFailureIsLoggedOnceAtTheNextSearch) {
  const app::UpdateSearchSettings s = settings_with_record(dir_.path(), "7.0");
  record_failure(s, "7.1", failed_at_, /*reported=*/false);
  const std::string reported_record = R"({"version":"7.1","failed_at":1709290800,"reason":")" +
                                      std::string(kReason) + R"(","reported":true})" + "\n";

  const Outcome first = search(s);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.app_records, (Strings{kCopied, "ERROR:app:Update fehlgeschlagen", skipped_}));
  const std::string details =
      "ERROR:app:Update fehlgeschlagen\n"
      "  Die Installation von Version 7.1 am 2024-03-01 11:00:00 UTC ist fehlgeschlagen: main "
      "could not be put in place in /opt/Morvane. Die vorige Version läuft weiter; Version 7.1 "
      "wird frühestens am 2024-03-02 11:00:00 UTC erneut installiert.\n";
  EXPECT_NE(first.log.find(details), std::string::npos) << first.log;
  EXPECT_EQ(read_file(s.failure_record), reported_record);
  EXPECT_TRUE(installations_.empty());

  const Outcome second = search(s);
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.app_records, Strings{skipped_});
  EXPECT_EQ(read_file(s.failure_record), reported_record);
  EXPECT_TRUE(installations_.empty());
}

// A release found while a backup runs waits: it is downloaded and verified
// once, shown and logged once, and found again by later searches in the
// target cache, verified there again each time (a cached copy that no longer
// verifies is downloaded anew). When the run ends, the nudge asks for a
// search, which installs it.
class WaitingUpdateTest : public FailedUpdateTest {
 protected:
  long archive_requests() const {
    const Strings requests = server_->requests();
    return std::count_if(requests.begin(), requests.end(), [](const std::string& r) {
      return r.starts_with("GET /files/targets/") && r.ends_with(".Morvane-7.1.tar.gz");
    });
  }

  app::InstallMoment moment_{app::bounded_interruption()};
  const std::string waiting_ =
      "INFO:app:Update auf 7.1 wartet, bis keine Sicherung mehr läuft (im Gange: backup Alpha); "
      "ab 2024-03-02 12:00:00 UTC werden laufende Sicherungen dafür unterbrochen";
};

TEST_F(WaitingUpdateTest, AReleaseFoundWhileABackupRunsWaitsInTheCacheUntilTheRunEnds) {
  app::UpdateSearchSettings s = settings_with_record(dir_.path(), "7.0");
  s.moment = &moment_;
  int nudges = 0;
  moment_.on_quiet([&] { ++nudges; });
  std::optional<app::InstallMoment::Run> run = moment_.begin_run("backup Alpha");

  const Outcome first = search(s);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.app_records, (Strings{kCopied, waiting_}));
  const std::string changes = "changes in this update:\n\t- Erste Änderung\n\t- Zweite\n";
  EXPECT_EQ(first.console.substr(0, changes.size()), changes);
  EXPECT_TRUE(first.console.ends_with("\r100.0%\n")) << first.console;
  EXPECT_TRUE(installations_.empty());
  EXPECT_EQ(archive_requests(), 1);
  const fs::path cached = s.target_dir / "Morvane-7.1.tar.gz";
  EXPECT_TRUE(fs::exists(cached));
  EXPECT_TRUE(names_in(dir_.path() / "opt" / "Morvane" / "update_cache" / "extracted").empty());

  // 45 minutes on: taken from the cache, verified, neither shown nor logged.
  time_.advance(std::chrono::minutes(45));
  const Outcome second = search(s);
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.app_records, Strings{});
  EXPECT_EQ(second.console, "");
  EXPECT_NE(second.log.find("DEBUG:tuf:Using the cached " + cached.string() + "\n"),
            std::string::npos)
      << second.log;
  EXPECT_EQ(archive_requests(), 1);
  EXPECT_TRUE(installations_.empty());

  // A cached copy that no longer verifies is not used.
  write_file(cached, "not the release");
  const Outcome third = search(s);
  EXPECT_EQ(third.error, "");
  EXPECT_EQ(third.app_records, Strings{});
  EXPECT_EQ(archive_requests(), 2);
  EXPECT_TRUE(installations_.empty());
  EXPECT_EQ(nudges, 0);

  // The run ends: the nudge, and the search it asks for installs.
  run.reset();
  EXPECT_EQ(nudges, 1);
  ASSERT_TRUE(moment_.look_again());
  const Outcome installed = search(s);
  EXPECT_EQ(installed.error, "");
  EXPECT_EQ(installed.app_records, Strings{});
  EXPECT_EQ(installed.console, "");
  ASSERT_EQ(installations_.size(), 1u);
  EXPECT_EQ(installations_.front().args.version, "7.1");
  EXPECT_EQ(installations_.front().unpacked, read_tree(release_.tree));
  EXPECT_EQ(archive_requests(), 2);
  // The installer came back (as only a test's does): runs begin again.
  EXPECT_TRUE(moment_.begin_run("backup Alpha").has_value());
}

// After a day of waiting the run's engine is interrupted (SIGINT, as the
// program's end does it), the run ends with it, and the release is
// installed; engines start again once the installer has come back.
TEST_F(WaitingUpdateTest, AfterADayTheEngineOfTheRunIsInterruptedAndTheReleaseInstalled) {
  app::UpdateSearchSettings s = settings_with_record(dir_.path(), "7.0");
  s.moment = &moment_;
  const fs::path scenario = dir_.path() / "engine";
  fs::create_directories(scenario);
  write_file(scenario / "exit_on_sigint", "");
  std::optional<app::InstallMoment::Run> run = moment_.begin_run("backup Alpha");
  ASSERT_TRUE(run.has_value());
  // The run: the engine, supervised as a backup's is, waited for on the
  // thread that started it, then the run's end.
  proc::Options engine;
  engine.argv = {std::string(MORVANE_TESTS_DIR) + "/stubborn_engine.py", "backup", "-r",
                 scenario.string()};
  engine.in = engine.out = proc::Stdio::kNull;
  engine.supervised = true;
  int status = 0;
  std::thread backup([&] {
    proc::Process child = proc::Process::spawn(engine);
    status = child.wait();
    run.reset();
  });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (!thread.joinable()) return;
      (void)proc::kill_supervised();
      thread.join();
      proc::resume_supervised();
    }
  } join{backup};
  ASSERT_TRUE(testsupport::wait_for([&] { return fs::exists(scenario / "started"); },
                                    std::chrono::seconds(30)));

  ASSERT_EQ(search(s).app_records, (Strings{kCopied, waiting_}));
  time_.advance(std::chrono::hours(23));
  ASSERT_EQ(search(s).app_records, Strings{});
  ASSERT_TRUE(installations_.empty());

  time_.advance(std::chrono::hours(1));
  const Outcome installed = search(s);
  EXPECT_EQ(installed.error, "");
  EXPECT_EQ(installed.app_records,
            Strings{"WARNING:app:Update auf 7.1 wartet seit 2024-03-01 12:00:00 UTC; laufende "
                    "Läufe werden dafür unterbrochen: backup Alpha (SIGINT an 1 Prozessgruppe)"});
  ASSERT_EQ(installations_.size(), 1u);
  EXPECT_EQ(installations_.front().args.version, "7.1");
  // The engine took the interrupt and ended on it, before the installation;
  // its helper in its group took it too. Nothing else reached them.
  backup.join();
  EXPECT_EQ(status, 130);
  const Strings started = testsupport::split_lines(read_file(scenario / "started"));
  ASSERT_EQ(started.size(), 1u);
  const std::string engine_pid = started[0].substr(0, started[0].find(' '));
  const std::string helper_pid = started[0].substr(started[0].find(' ') + 1);
  const auto signals = [&] {
    Strings lines = testsupport::split_lines(read_file(scenario / "signals.log"));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  Strings expected = {engine_pid + " SIGINT", helper_pid + " SIGINT"};
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(
      testsupport::wait_for([&] { return signals().size() >= 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(signals(), expected);

  proc::Options again = engine;
  again.argv = {"/bin/true"};
  EXPECT_EQ(proc::Process::spawn(again).wait(), 0);
}

// A search makes all its requests over one connection to a server that keeps
// connections open: a download as well as a search that finds nothing new.
// A connection that breaks during the download ends the search with the
// transfer's error; the next search opens a connection of its own.
TEST_F(UpdateSearchTest, ASearchTalksOverOneConnection) {
  http_fixture::HttpServer server(
      {.pki = &pki_, .serve_dir = repo_, .keep_alive = true, .cut_once = ".tar.gz"});
  app::UpdateSearchSettings s = settings(dir_.path(), "7.0");
  s.metadata_base_url = server.url("/files/metadata/", "localhost");
  s.target_base_url = server.url("/files/targets/", "localhost");

  const json targets = json::parse(read_file(repo_ / "metadata" / "2.targets.json"));
  const std::string archive_url =
      s.target_base_url +
      targets["signed"]["targets"]["Morvane-7.1.tar.gz"]["hashes"]["sha256"].get<std::string>() +
      ".Morvane-7.1.tar.gz";

  const Outcome broken = search(s);
  const std::string failed = "fetching " + archive_url + " failed: ";
  EXPECT_EQ(broken.error.substr(0, failed.size()), failed) << broken.error;
  EXPECT_TRUE(installations_.empty());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), 5u);

  const Outcome downloaded = search(s);
  EXPECT_EQ(downloaded.error, "");
  EXPECT_EQ(installations_.size(), 1u);
  EXPECT_EQ(server.connections(), 2u);

  s.app_version = "7.1";
  const std::size_t asked_before = server.requests().size();
  const Outcome nothing_new = search(s);
  EXPECT_EQ(nothing_new.error, "");
  EXPECT_EQ(nothing_new.console, "");
  EXPECT_EQ(server.connections(), 3u);
  const Strings asked = server.requests();
  EXPECT_EQ(Strings(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()),
            (Strings{"GET /files/metadata/2.root.json", "GET /files/metadata/timestamp.json"}));
}

}  // namespace
