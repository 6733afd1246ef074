#include "tools/morvane-repo/cli.h"

#include <charconv>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "tools/morvane-repo/release.h"

namespace morvane_repo {

namespace {

constexpr std::string_view kUsage =
    "Usage: morvane-repo COMMAND REPO_DIR [OPTIONS]\n"
    "\n"
    "Publishes Morvane releases in a TUF repository (consistent snapshots, one\n"
    "key per role; root keys may be several and kept elsewhere). Serve\n"
    "REPO_DIR/metadata/ and REPO_DIR/targets/; keep REPO_DIR/keys/ and\n"
    "REPO_DIR/published.json private.\n"
    "\n"
    "Commands:\n"
    "  init REPO_DIR      create keys and version 1 of all metadata\n"
    "  add REPO_DIR ARCHIVE\n"
    "                     publish a release archive as Morvane-VERSION.tar.gz\n"
    "  refresh REPO_DIR   re-sign snapshot and timestamp with new expiry dates\n"
    "  rotate REPO_DIR    replace role keys; prepares root N+1\n"
    "  sign REPO_DIR      sign the root version that waits for signatures\n"
    "  adopt REPO_DIR --trusted-root FILE\n"
    "                     make the publisher's record (published.json) for a\n"
    "                     repository that has none, from a root you trust\n"
    "  status REPO_DIR    show versions, expiry dates and releases\n"
    "\n"
    "'morvane-repo COMMAND --help' describes a command's options;\n"
    "'morvane-repo --version' shows the version.\n";

constexpr std::string_view kInitHelp =
    "Usage: morvane-repo init REPO_DIR [--key-type TYPE]\n"
    "                     [--expires-days ROLE=DAYS,...]\n"
    "\n"
    "Creates REPO_DIR (missing or empty) with a key for each role in keys/ and\n"
    "version 1 of root, targets, snapshot and timestamp in metadata/.\n"
    "\n"
    "  --key-type TYPE    ed25519 (default), ecdsa (ecdsa-sha2-nistp256) or\n"
    "                     rsa (rsassa-pss-sha256, 3072 bits)\n"
    "  --expires-days ROLE=DAYS,...\n"
    "                     days from signing to expiry, kept for later commands;\n"
    "                     defaults root=365,targets=90,snapshot=7,timestamp=1\n";

constexpr std::string_view kAddHelp =
    "Usage: morvane-repo add REPO_DIR ARCHIVE [--version VERSION] [--change TEXT]...\n"
    "\n"
    "Publishes the .tar.gz ARCHIVE as target Morvane-VERSION.tar.gz, listing\n"
    "its length, sha256 and sha512 and the changes, and signs new targets,\n"
    "snapshot and timestamp metadata. Fails when root has expired or expires\n"
    "before the new timestamp; renew it with 'morvane-repo refresh --root'.\n"
    "\n"
    "  --version VERSION  such as 7.1, 7.2a1, 7.2b1 or 7.2rc1; may be left out\n"
    "                     when ARCHIVE is named Morvane-VERSION.tar.gz\n"
    "  --change TEXT      one line of the change list; repeat for more lines\n";

constexpr std::string_view kRefreshHelp =
    "Usage: morvane-repo refresh REPO_DIR [--days DAYS] [--targets]\n"
    "                     [--root [--key FILE]...]\n"
    "\n"
    "Signs new versions of snapshot and timestamp with fresh expiry dates. Run\n"
    "it more often than the timestamp expires (daily with the defaults). Fails\n"
    "when root or targets has expired or expires before the new timestamp.\n"
    "Needs only the snapshot and timestamp keys.\n"
    "\n"
    "  --days DAYS        snapshot and timestamp expire after DAYS days instead\n"
    "                     of their configured periods\n"
    "  --targets          also sign a new version of targets (same releases)\n"
    "  --root             also sign a new version of root (same keys)\n"
    "  --key FILE         a root key kept outside keys/; repeatable\n";

constexpr std::string_view kRotateHelp =
    "Usage: morvane-repo rotate REPO_DIR [--role ROLE]... [--key-type TYPE]\n"
    "                     [--root-key FILE]... [--root-threshold N] [--key FILE]...\n"
    "\n"
    "Replaces the keys of the given roles (default: root) by new ones and\n"
    "prepares root N+1 listing them. It is signed with the root keys at hand\n"
    "and published once it has the signatures of root N's threshold and its\n"
    "own; until then it waits for 'morvane-repo sign'. Metadata of a role whose\n"
    "key changed is signed again; keys no root lists move to keys/retired/.\n"
    "\n"
    "  --role ROLE        root, targets, snapshot, timestamp or all; repeatable\n"
    "  --key-type TYPE    ed25519, ecdsa or rsa; default: the old key's type\n"
    "  --root-key FILE    a new root key kept outside keys/ (a private key file);\n"
    "                     repeatable; without it a new root key is made in keys/\n"
    "  --root-threshold N how many root keys must sign a root (default 1)\n"
    "  --key FILE         a current root key kept outside keys/; repeatable\n";

constexpr std::string_view kSignHelp =
    "Usage: morvane-repo sign REPO_DIR --key FILE [--key FILE]...\n"
    "\n"
    "Signs the root version that waits in REPO_DIR/pending.root.json with the\n"
    "given root keys and publishes it once it has enough signatures.\n"
    "\n"
    "  --key FILE         a root key (private key file); repeatable\n";

constexpr std::string_view kAdoptHelp =
    "Usage: morvane-repo adopt REPO_DIR --trusted-root FILE\n"
    "\n"
    "Makes REPO_DIR/published.json, the record of what was published that every\n"
    "other command requires, for a repository that has none (one published by\n"
    "an older morvane-repo). FILE must be byte for byte one of the repository's\n"
    "metadata/N.root.json; take it from where metadata/ cannot change it: the\n"
    "root.json of an installed Morvane or a root version kept offline. Each\n"
    "newer root must verify against the one before, and timestamp, snapshot\n"
    "and targets against the newest; only then is the record written. Roots\n"
    "older than FILE are not recorded. Refuses when REPO_DIR has a record\n"
    "already, unless it is the same one. Signs nothing and needs no keys.\n"
    "\n"
    "  --trusted-root FILE  the root to start from\n";

constexpr std::string_view kStatusHelp =
    "Usage: morvane-repo status REPO_DIR\n"
    "\n"
    "Shows each role's version, expiry date and key id, and the releases, and\n"
    "warns about roles that expired or expire soon. Needs no keys.\n";

struct OptionRule {
  std::string_view name;  // without the leading "--"
  bool takes_value;
  bool repeatable;
};

struct Arguments {
  std::vector<std::string> positionals;
  std::map<std::string, std::vector<std::string>, std::less<>> options;

  [[nodiscard]] bool has(std::string_view name) const { return options.contains(name); }
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second.front();
  }
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::vector<std::string>{} : it->second;
  }
};

Arguments split_arguments(std::string_view command, const std::vector<std::string>& args,
                          const std::vector<OptionRule>& rules) {
  Arguments result;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || !arg.starts_with("--")) {
      result.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string_view name = std::string_view(arg).substr(2);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionRule* rule = nullptr;
    for (const OptionRule& candidate : rules) {
      if (candidate.name == name) rule = &candidate;
    }
    if (rule == nullptr) throw UsageError(fmt::format("{}: unknown option --{}", command, name));
    if (!rule->takes_value && value) {
      throw UsageError(fmt::format("{}: --{} takes no value", command, name));
    }
    if (rule->takes_value && !value) {
      if (i + 1 >= args.size())
        throw UsageError(fmt::format("{}: --{} needs a value", command, name));
      value = args[++i];
    }
    auto& slot = result.options[std::string(name)];
    if (!slot.empty() && !rule->repeatable) {
      throw UsageError(fmt::format("{}: --{} given more than once", command, name));
    }
    slot.push_back(value.value_or(""));
  }
  return result;
}

void expect_positionals(std::string_view command, const Arguments& args, std::string_view names,
                        std::size_t count) {
  if (args.positionals.size() < count) {
    throw UsageError(fmt::format("{} needs {}", command, names));
  }
  if (args.positionals.size() > count) {
    throw UsageError(
        fmt::format("{}: unexpected argument \"{}\"", command, args.positionals[count]));
  }
}

int parse_days(std::string_view text, std::string_view what) {
  int days = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (text.empty() || text[0] == '+' || error != std::errc() || end != text.data() + text.size() ||
      days < 1 || days > kMaxExpiryDays) {
    throw UsageError(
        fmt::format("{}: \"{}\" is not a number of days from 1 to {}", what, text, kMaxExpiryDays));
  }
  return days;
}

int parse_count(std::string_view text, std::string_view what) {
  int count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || count < 1 ||
      count > 100) {
    throw UsageError(fmt::format("{}: \"{}\" is not a number from 1 to 100", what, text));
  }
  return count;
}

tuf::KeyType parse_key_type(std::string_view text) {
  for (const tuf::KeyType type : tuf::kKeyTypes) {
    if (text == tuf::keytype_name(type)) return type;
  }
  throw UsageError(fmt::format("--key-type: \"{}\" is not ed25519, ecdsa or rsa", text));
}

Role parse_role(std::string_view text) {
  if (auto role = role_from_name(text)) return *role;
  throw UsageError(
      fmt::format("--role: \"{}\" is not root, targets, snapshot, timestamp or all", text));
}

void parse_expiry_days(std::string_view text, ExpiryDays& expiry) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      throw UsageError(fmt::format("--expires-days: \"{}\" is not ROLE=DAYS", item));
    }
    const auto role = role_from_name(item.substr(0, eq));
    if (!role) {
      throw UsageError(
          fmt::format("--expires-days: \"{}\" is not root, targets, snapshot or "
                      "timestamp",
                      item.substr(0, eq)));
    }
    expiry.set(*role, parse_days(item.substr(eq + 1), "--expires-days"));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

bool wants_help(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

}  // namespace

Command parse_command_line(const std::vector<std::string>& args) {
  static const std::map<std::string_view, std::string_view> kHelp = {
      {"init", kInitHelp},     {"add", kAddHelp},   {"refresh", kRefreshHelp},
      {"rotate", kRotateHelp}, {"sign", kSignHelp}, {"adopt", kAdoptHelp},
      {"status", kStatusHelp}};
  if (args.empty()) throw UsageError("no command given");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h") return HelpCommand{std::string(kUsage)};
  if (command == "--version") {
    return HelpCommand{fmt::format("morvane-repo (Morvane) {}\n", MORVANE_REPO_VERSION)};
  }
  if (command == "help") {
    if (args.size() < 2) return HelpCommand{std::string(kUsage)};
    const auto it = kHelp.find(args[1]);
    if (it == kHelp.end()) throw UsageError(fmt::format("help: unknown command \"{}\"", args[1]));
    return HelpCommand{std::string(it->second)};
  }
  const auto help = kHelp.find(command);
  if (help == kHelp.end()) throw UsageError(fmt::format("unknown command \"{}\"", command));
  if (wants_help(args)) return HelpCommand{std::string(help->second)};

  if (command == "init") {
    const Arguments a =
        split_arguments(command, args, {{"key-type", true, false}, {"expires-days", true, true}});
    expect_positionals(command, a, "REPO_DIR", 1);
    InitCommand init{a.positionals[0], {}};
    if (auto type = a.value("key-type")) init.options.key_type = parse_key_type(*type);
    for (const std::string& item : a.values("expires-days")) {
      parse_expiry_days(item, init.options.expiry_days);
    }
    return init;
  }
  if (command == "add") {
    const Arguments a =
        split_arguments(command, args, {{"version", true, false}, {"change", true, true}});
    expect_positionals(command, a, "REPO_DIR and ARCHIVE", 2);
    AddCommand add{a.positionals[0], {a.positionals[1], "", a.values("change")}};
    if (auto version = a.value("version")) {
      add.release.version = *version;
    } else if (auto named = version_in_target_name(add.release.archive.filename().string())) {
      add.release.version = *named;
    } else {
      throw UsageError(fmt::format("add needs --version: the archive is not named {}",
                                   release_target_name("VERSION")));
    }
    return add;
  }
  if (command == "refresh") {
    const Arguments a = split_arguments(command, args,
                                        {{"days", true, false},
                                         {"targets", false, false},
                                         {"root", false, false},
                                         {"key", true, true}});
    expect_positionals(command, a, "REPO_DIR", 1);
    RefreshCommand refresh{a.positionals[0], {}};
    if (auto days = a.value("days")) refresh.options.days = parse_days(*days, "--days");
    refresh.options.targets = a.has("targets");
    refresh.options.root = a.has("root");
    if (a.has("key") && !refresh.options.root) throw UsageError("refresh: --key needs --root");
    for (const std::string& file : a.values("key")) refresh.options.key_files.emplace_back(file);
    return refresh;
  }
  if (command == "rotate") {
    const Arguments a = split_arguments(command, args,
                                        {{"role", true, true},
                                         {"key-type", true, false},
                                         {"root-key", true, true},
                                         {"root-threshold", true, false},
                                         {"key", true, true}});
    expect_positionals(command, a, "REPO_DIR", 1);
    RotateCommand rotate{a.positionals[0], {}};
    if (a.has("role")) {
      rotate.options.roles.clear();
      for (const std::string& role : a.values("role")) {
        if (role == "all") {
          rotate.options.roles.assign(kRoles.begin(), kRoles.end());
        } else {
          rotate.options.roles.push_back(parse_role(role));
        }
      }
    }
    if (auto type = a.value("key-type")) rotate.options.key_type = parse_key_type(*type);
    for (const std::string& file : a.values("root-key")) {
      rotate.options.root_key_files.emplace_back(file);
    }
    if (auto threshold = a.value("root-threshold")) {
      rotate.options.root_threshold = parse_count(*threshold, "--root-threshold");
    }
    for (const std::string& file : a.values("key")) rotate.options.key_files.emplace_back(file);
    return rotate;
  }
  if (command == "sign") {
    const Arguments a = split_arguments(command, args, {{"key", true, true}});
    expect_positionals(command, a, "REPO_DIR", 1);
    SignCommand sign{a.positionals[0], {}};
    for (const std::string& file : a.values("key")) sign.options.key_files.emplace_back(file);
    if (sign.options.key_files.empty()) throw UsageError("sign needs --key FILE");
    return sign;
  }
  if (command == "adopt") {
    const Arguments a = split_arguments(command, args, {{"trusted-root", true, false}});
    expect_positionals(command, a, "REPO_DIR", 1);
    const auto trusted_root = a.value("trusted-root");
    if (!trusted_root) throw UsageError("adopt needs --trusted-root FILE");
    return AdoptCommand{a.positionals[0], *trusted_root};
  }
  const Arguments a = split_arguments(command, args, {});
  expect_positionals(command, a, "REPO_DIR", 1);
  return StatusCommand{a.positionals[0]};
}

std::string format_status(const RepositoryStatus& status) {
  std::string text;
  for (const auto& [role, state] : status.roles) {
    text += fmt::format("{:<15} version {:<4} expires {}  key {}\n",
                        fmt::format("{}.json", role_name(role)), state.version, state.expires,
                        state.keyid.substr(0, 16));
  }
  if (status.releases.empty()) {
    text += "releases: none\n";
  } else {
    text += "releases:";
    for (const std::string& name : status.releases) text += " " + name;
    text += "\n";
  }
  for (const std::string& note : status.notes) text += note + "\n";
  return text;
}

std::string format_warnings(const RepositoryStatus& status) {
  std::string text;
  for (const std::string& warning : status.warnings) {
    text += "morvane-repo: warning: " + warning + "\n";
  }
  return text;
}

}  // namespace morvane_repo
