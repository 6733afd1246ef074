#include "tools/morvane-repo/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace morvane_repo {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

template <typename T>
T parse_as(const Args& args) {
  const Command command = parse_command_line(args);
  EXPECT_TRUE(std::holds_alternative<T>(command));
  return std::get<T>(command);
}

TEST(CommandLine, Init) {
  const auto defaults = parse_as<InitCommand>({"init", "/srv/repo"});
  EXPECT_EQ(defaults.repo_dir, "/srv/repo");
  EXPECT_EQ(defaults.options.key_type, tuf::KeyType::kEd25519);
  EXPECT_EQ(defaults.options.expiry_days.of(Role::kRoot), 365);
  EXPECT_EQ(defaults.options.expiry_days.of(Role::kTargets), 90);
  EXPECT_EQ(defaults.options.expiry_days.of(Role::kSnapshot), 7);
  EXPECT_EQ(defaults.options.expiry_days.of(Role::kTimestamp), 1);

  const auto chosen =
      parse_as<InitCommand>({"init", "--key-type=rsa", "r", "--expires-days",
                             "timestamp=2,root=730", "--expires-days", "snapshot=14"});
  EXPECT_EQ(chosen.repo_dir, "r");
  EXPECT_EQ(chosen.options.key_type, tuf::KeyType::kRsaPss);
  EXPECT_EQ(chosen.options.expiry_days.of(Role::kRoot), 730);
  EXPECT_EQ(chosen.options.expiry_days.of(Role::kTargets), 90);
  EXPECT_EQ(chosen.options.expiry_days.of(Role::kSnapshot), 14);
  EXPECT_EQ(chosen.options.expiry_days.of(Role::kTimestamp), 2);
  EXPECT_EQ(parse_as<InitCommand>({"init", "r", "--key-type", "ecdsa"}).options.key_type,
            tuf::KeyType::kEcdsaP256);
}

TEST(CommandLine, Add) {
  const auto add = parse_as<AddCommand>({"add", "r", "build/out.tar.gz", "--version", "7.1rc1",
                                         "--change", "Eins", "--change=-zwei"});
  EXPECT_EQ(add.repo_dir, "r");
  EXPECT_EQ(add.release.archive, "build/out.tar.gz");
  EXPECT_EQ(add.release.version, "7.1rc1");
  EXPECT_EQ(add.release.changes, (std::vector<std::string>{"Eins", "-zwei"}));

  const auto from_name = parse_as<AddCommand>({"add", "r", "dist/Morvane-7.2.tar.gz"});
  EXPECT_EQ(from_name.release.version, "7.2");
  EXPECT_TRUE(from_name.release.changes.empty());

  const auto dashed = parse_as<AddCommand>({"add", "r", "--version", "7.3", "--", "--odd.tar.gz"});
  EXPECT_EQ(dashed.release.archive, "--odd.tar.gz");
}

TEST(CommandLine, RefreshRotateStatusHelp) {
  const auto plain = parse_as<RefreshCommand>({"refresh", "r"});
  EXPECT_FALSE(plain.options.days.has_value());
  EXPECT_FALSE(plain.options.targets);
  EXPECT_FALSE(plain.options.root);
  const auto full =
      parse_as<RefreshCommand>({"refresh", "r", "--days", "14", "--targets", "--root"});
  EXPECT_EQ(full.options.days, 14);
  EXPECT_TRUE(full.options.targets);
  EXPECT_TRUE(full.options.root);

  EXPECT_EQ(parse_as<RotateCommand>({"rotate", "r"}).options.roles, std::vector<Role>{Role::kRoot});
  const auto rotate = parse_as<RotateCommand>(
      {"rotate", "r", "--role", "targets", "--role=timestamp", "--key-type", "ecdsa"});
  EXPECT_EQ(rotate.options.roles, (std::vector<Role>{Role::kTargets, Role::kTimestamp}));
  EXPECT_EQ(rotate.options.key_type, tuf::KeyType::kEcdsaP256);
  EXPECT_EQ(parse_as<RotateCommand>({"rotate", "r", "--role", "all"}).options.roles,
            (std::vector<Role>{Role::kRoot, Role::kTargets, Role::kSnapshot, Role::kTimestamp}));

  const auto offline =
      parse_as<RotateCommand>({"rotate", "r", "--root-key", "a.pem", "--root-key=b.pem",
                               "--root-threshold", "2", "--key", "old.pem"});
  EXPECT_EQ(offline.options.root_key_files, (std::vector<fs::path>{"a.pem", "b.pem"}));
  EXPECT_EQ(offline.options.root_threshold, 2);
  EXPECT_EQ(offline.options.key_files, std::vector<fs::path>{"old.pem"});
  EXPECT_EQ(
      parse_as<RefreshCommand>({"refresh", "r", "--root", "--key", "k.pem"}).options.key_files,
      std::vector<fs::path>{"k.pem"});
  EXPECT_EQ(
      parse_as<SignCommand>({"sign", "r", "--key", "a.pem", "--key", "b.pem"}).options.key_files,
      (std::vector<fs::path>{"a.pem", "b.pem"}));

  const auto adopt = parse_as<AdoptCommand>({"adopt", "r", "--trusted-root", "/media/1.root.json"});
  EXPECT_EQ(adopt.repo_dir, "r");
  EXPECT_EQ(adopt.trusted_root, "/media/1.root.json");

  EXPECT_EQ(parse_as<StatusCommand>({"status", "r"}).repo_dir, "r");
  for (const Args& args : {Args{"--help"}, Args{"help"}, Args{"-h"}}) {
    EXPECT_TRUE(parse_as<HelpCommand>(args).text.starts_with("Usage: morvane-repo COMMAND"));
  }
  for (const Args& args : {Args{"add", "--help"}, Args{"help", "add"}, Args{"add", "r", "-h"}}) {
    EXPECT_TRUE(parse_as<HelpCommand>(args).text.starts_with("Usage: morvane-repo add REPO_DIR"));
  }
  const std::string version = parse_as<HelpCommand>({"--version"}).text;
  EXPECT_TRUE(version.starts_with("morvane-repo (Morvane) ")) << version;
  EXPECT_EQ(version.find('\n'), version.size() - 1) << version;
}

// Every command has a help text, listed in the overview, and no help text
// is wider than a terminal of 80 columns.
TEST(CommandLine, HelpTexts) {
  const std::string overview = parse_as<HelpCommand>({"--help"}).text;
  for (const char* command : {"", "init", "add", "refresh", "rotate", "sign", "adopt", "status"}) {
    SCOPED_TRACE(command);
    std::string text = overview;
    if (*command != '\0') {
      EXPECT_NE(overview.find(fmt::format("\n  {} REPO_DIR", command)), std::string::npos);
      text = parse_as<HelpCommand>({"help", command}).text;
      EXPECT_TRUE(text.starts_with(fmt::format("Usage: morvane-repo {} REPO_DIR", command)));
    }
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
      EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    }
  }
}

TEST(CommandLine, MistakesNameTheProblem) {
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"publish", "r"}, "unknown command \"publish\""},
      {{"help", "publish"}, "help: unknown command \"publish\""},
      {{"init"}, "init needs REPO_DIR"},
      {{"init", "a", "b"}, "init: unexpected argument \"b\""},
      {{"init", "r", "--key-type", "dsa"}, "--key-type: \"dsa\" is not ed25519, ecdsa or rsa"},
      {{"init", "r", "--key-type"}, "init: --key-type needs a value"},
      {{"init", "r", "--key-type=rsa", "--key-type=rsa"}, "init: --key-type given more than once"},
      {{"init", "r", "--expires-days", "root"}, "--expires-days: \"root\" is not ROLE=DAYS"},
      {{"init", "r", "--expires-days", "mirror=3"},
       "--expires-days: \"mirror\" is not root, targets, snapshot or timestamp"},
      {{"init", "r", "--expires-days", "root=0"},
       "--expires-days: \"0\" is not a number of days from 1 to 3650"},
      {{"init", "r", "--expires-days", "root=3651"},
       "--expires-days: \"3651\" is not a number of days from 1 to 3650"},
      {{"init", "r", "--expires-days", "root=1.5"},
       "--expires-days: \"1.5\" is not a number of days from 1 to 3650"},
      {{"add", "r"}, "add needs REPO_DIR and ARCHIVE"},
      {{"add", "r", "release.tar.gz"},
       "add needs --version: the archive is not named Morvane-VERSION.tar.gz"},
      {{"add", "r", "a.tar.gz", "--verbose"}, "add: unknown option --verbose"},
      {{"refresh", "r", "--days", "+3"}, "--days: \"+3\" is not a number of days from 1 to 3650"},
      {{"refresh", "r", "--targets=yes"}, "refresh: --targets takes no value"},
      {{"rotate", "r", "--role", "mirror"},
       "--role: \"mirror\" is not root, targets, snapshot, timestamp or all"},
      {{"rotate", "r", "--root-threshold", "0"},
       "--root-threshold: \"0\" is not a number from 1 to 100"},
      {{"refresh", "r", "--key", "k.pem"}, "refresh: --key needs --root"},
      {{"sign", "r"}, "sign needs --key FILE"},
      {{"adopt", "r"}, "adopt needs --trusted-root FILE"},
      {{"adopt", "--trusted-root", "1.root.json"}, "adopt needs REPO_DIR"},
      {{"adopt", "r", "--trusted-root"}, "adopt: --trusted-root needs a value"},
      {{"status"}, "status needs REPO_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)parse_command_line(c.args);
      ADD_FAILURE() << "no error";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(StatusText, OneLinePerRoleThenReleases) {
  RepositoryStatus status;
  status.roles[Role::kRoot] = {2, "2026-01-01T12:00:00Z", std::string(64, 'a')};
  status.roles[Role::kTargets] = {12, "2025-04-01T12:00:00Z", std::string(64, 'b')};
  status.roles[Role::kSnapshot] = {130, "2025-01-08T12:00:00Z", std::string(64, 'c')};
  status.roles[Role::kTimestamp] = {1400, "2025-01-02T12:00:00Z", std::string(64, 'd')};
  status.releases = {"Morvane-7.0.tar.gz", "Morvane-7.1.tar.gz"};
  EXPECT_EQ(format_status(status),
            "root.json       version 2    expires 2026-01-01T12:00:00Z  key aaaaaaaaaaaaaaaa\n"
            "targets.json    version 12   expires 2025-04-01T12:00:00Z  key bbbbbbbbbbbbbbbb\n"
            "snapshot.json   version 130  expires 2025-01-08T12:00:00Z  key cccccccccccccccc\n"
            "timestamp.json  version 1400 expires 2025-01-02T12:00:00Z  key dddddddddddddddd\n"
            "releases: Morvane-7.0.tar.gz Morvane-7.1.tar.gz\n");
  status.releases.clear();
  EXPECT_TRUE(format_status(status).ends_with("\nreleases: none\n"));
  status.notes = {"Retired root-aaaa.pem"};
  status.warnings = {"timestamp.json expired at 2025-01-02T12:00:00Z"};
  EXPECT_TRUE(format_status(status).ends_with("\nreleases: none\nRetired root-aaaa.pem\n"));
  EXPECT_EQ(format_warnings(status),
            "morvane-repo: warning: timestamp.json expired at 2025-01-02T12:00:00Z\n");
}

}  // namespace
}  // namespace morvane_repo
