#include "app/backup.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

json entry(const char* extra = "{}") {
  json repo = json::parse(R"({"REPO_NAME":"r","REPO_URL":"/srv/repo","REPO_BACKEND":"LOCAL",
    "FILES_TO_BACKUP":"/a \"/b c\"","EXCLUDE_FILES":"*.tmp and more","RESTIC_PASSWORD":"pw",
    "RESTIC_PACK_SIZE":"64","BACKUP_INTERVAL":5})");
  repo.update(json::parse(extra));
  return repo;
}

proc::Environment base() {
  proc::Environment env;
  env.set("PATH", "/usr/bin");
  env.set("RESTIC_PASSWORD", "inherited");
  env.set("AWS_ACCESS_KEY_ID", "inherited-key");
  return env;
}

TEST(ResticBinary, NamesTheEngineBesideTheProgram) {
  EXPECT_EQ(restic_binary(Platform::kLinux), "./morvane_linux_64");
  EXPECT_EQ(restic_binary(Platform::kWindows), ".\\morvane_windows_64.exe");
  EXPECT_EQ(restic_binary(Platform::kOther), std::nullopt);
}

TEST(EngineCommands, HaveTheExactArgumentVectors) {
  EXPECT_EQ(unlock_command(entry(), Platform::kLinux),
            (Args{"./morvane_linux_64", "-r", "/srv/repo", "unlock"}));
  EXPECT_EQ(unlock_command(entry(), Platform::kWindows),
            (Args{".\\morvane_windows_64.exe", "-r", "/srv/repo", "unlock"}));
  EXPECT_EQ(backup_command(entry(), Platform::kLinux),
            (Args{"./morvane_linux_64", "backup", "-r", "/srv/repo", "--compression", "max",
                  "--json", "/a", "/b c", "--exclude=*.tmp and more"}));
  EXPECT_EQ(backup_command(entry(), Platform::kWindows),
            (Args{".\\morvane_windows_64", "backup", "-r", "/srv/repo", "--compression", "max",
                  "--json", "/a", "\"/b", "c\"", "--exclude=*.tmp and more"}));
  EXPECT_EQ(backup_command(entry(R"({"EXCLUDE_FILES":"","FILES_TO_BACKUP":""})"), Platform::kLinux),
            (Args{"./morvane_linux_64", "backup", "-r", "/srv/repo", "--compression", "max",
                  "--json", "--exclude="}));
  EXPECT_THROW((void)unlock_command(entry(), Platform::kOther), BackupError);
}

TEST(EngineCommands, RefuseValuesTheEngineCannotTake) {
  struct Case {
    const char* what;
    const char* extra;
  };
  const Case cases[] = {
      {"REPO_URL not a string", R"({"REPO_URL":5})"},
      {"EXCLUDE_FILES null", R"({"EXCLUDE_FILES":null})"},
      {"FILES_TO_BACKUP not a string", R"({"FILES_TO_BACKUP":["/a"]})"},
      {"unclosed quote", R"({"FILES_TO_BACKUP":"\"/a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW((void)backup_command(entry(c.extra), Platform::kLinux), BackupError);
  }
  json no_exclude = entry();
  no_exclude.erase("EXCLUDE_FILES");
  EXPECT_THROW((void)backup_command(no_exclude, Platform::kLinux), BackupError);
}

TEST(EngineEnvironment, AddsTheEntrysValuesForItsBackendOnly) {
  struct Case {
    const char* backend_keys;
    std::vector<std::pair<const char*, std::optional<std::string>>> expected;
  };
  const Case cases[] = {
      {R"({"REPO_BACKEND":"LOCAL","AWS_ACCESS_KEY_ID":"k","AWS_SECRET_ACCESS_KEY":"s"})",
       {{"RESTIC_PASSWORD", "pw"},
        {"RESTIC_PACK_SIZE", "64"},
        {"AWS_ACCESS_KEY_ID", "inherited-key"},
        {"AWS_SECRET_ACCESS_KEY", std::nullopt},
        {"RESTIC_REST_USERNAME", std::nullopt},
        {"PATH", "/usr/bin"}}},
      {R"({"REPO_BACKEND":"S3","AWS_ACCESS_KEY_ID":"k","AWS_SECRET_ACCESS_KEY":"s"})",
       {{"AWS_ACCESS_KEY_ID", "k"}, {"AWS_SECRET_ACCESS_KEY", "s"}}},
      {R"({"REPO_BACKEND":"REST","REST_USER":"u","REST_PASSWORD":"w"})",
       {{"RESTIC_REST_USERNAME", "u"},
        {"RESTIC_REST_PASSWORD", "w"},
        {"AWS_SECRET_ACCESS_KEY", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend_keys);
    proc::Environment env = engine_environment(entry(c.backend_keys), base());
    for (const auto& [name, value] : c.expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(env.get(name), value);
    }
  }
}

TEST(EngineEnvironment, ErrorsNameTheKeyButNeverTheValue) {
  json repo = entry(R"({"RESTIC_PACK_SIZE":64,"RESTIC_PASSWORD":"Geheim-4711"})");
  try {
    (void)engine_environment(repo, base());
    FAIL() << "no error";
  } catch (const BackupError& e) {
    EXPECT_STREQ(e.what(), "repository \"r\": key \"RESTIC_PACK_SIZE\" is not a string");
  }
  repo.erase("RESTIC_PACK_SIZE");
  EXPECT_THROW((void)engine_environment(repo, base()), BackupError);
}

TEST(NoSummaryRecord, NamesTheEnginesReasonAndTheRepository) {
  const std::string missing =
      R"({"message_type":"exit_error","code":10,"message":"Fatal: repository does not exist: )"
      R"(unable to open config file: stat /srv/repo/config: no such file or directory\n)"
      R"(Is there a repository at the following location?\n/srv/repo"})";
  struct Case {
    int status;
    std::string error_output;
    std::string message;
    std::string details;
  };
  const std::string head = "Backup von Repo r ohne Zusammenfassung beendet (Exit-Status ";
  const Case cases[] = {
      {10, missing + "\n", head + "10): Repository existiert nicht (restic init?)",
       "Repository: /srv/repo\nFehlerausgabe der Engine:\nFatal: repository does not exist: "
       "unable to open config file: stat /srv/repo/config: no such file or directory\nIs there a "
       "repository at the following location?\n/srv/repo"},
      {11, "", head + "11): Repository ist gesperrt (ein anderer restic-Prozess?)",
       "Repository: /srv/repo\n(keine Fehlerausgabe)"},
      {12,
       R"({"message_type":"exit_error","code":12,"message":"Fatal: wrong password or no key found"})",
       head + "12): Falsches Passwort (RESTIC_PASSWORD?)",
       "Repository: /srv/repo\nFehlerausgabe der Engine:\nFatal: wrong password or no key found"},
      {130, "", head + "130): Engine unterbrochen", "Repository: /srv/repo\n(keine Fehlerausgabe)"},
      // An older engine: one status for every failure, its words in plain text.
      {1, "Fatal: wrong password or no key found\n", head + "1)",
       "Repository: /srv/repo\nFehlerausgabe der Engine:\nFatal: wrong password or no key found"},
      {3, "{\"message_type\":\"error\",\"item\":\"/a\"}\n{\"message_type\":\"exit_error\"}",
       head + "3)",
       "Repository: /srv/repo\nFehlerausgabe der Engine:\n{\"message_type\":\"error\",\"item\":"
       "\"/a\"}\n{\"message_type\":\"exit_error\"}"},
      {-9, "", head + "-9)", "Repository: /srv/repo\n(keine Fehlerausgabe)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const NoSummaryRecord record = no_summary_record(entry(), c.status, c.error_output, {});
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(record.details, c.details);
  }
}

TEST(NoSummaryRecord, NeverShowsASecretOfTheEntry) {
  // The password reaches the record through the address and, written as a
  // JSON escape, through the engine's exit_error record.
  json repo = entry(R"({"REPO_URL":"rest:https://backup:Rest-Pw-0815@host:8000/r"})");
  const NoSummaryRecord record = no_summary_record(
      repo, 1,
      R"({"message_type":"exit_error","code":1,"message":"Fatal: \u0052est-Pw-0815 refused"})",
      {"Rest-Pw-0815"});
  EXPECT_EQ(record.details,
            "Repository: rest:https://backup:***@host:8000/r\nFehlerausgabe der Engine:\n"
            "Fatal: *** refused");
}

TEST(RepositoryForLog, HidesOnlyThePasswordOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"rest:https://user:pw@host:8000/repo", "rest:https://user:***@host:8000/repo"},
      {"rest:http://user@host:8000/repo", "rest:http://user@host:8000/repo"},
      {"rest:http://host:8000/a@b", "rest:http://host:8000/a@b"},
      {"s3:https://s3.example.org/bucket/path", "s3:https://s3.example.org/bucket/path"},
      {"sftp:backup@host:/srv/repo", "sftp:backup@host:/srv/repo"},
      {"rclone:remote:path", "rclone:remote:path"},
      {"/srv/backup/r:1@2", "/srv/backup/r:1@2"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(repository_for_log(url), shown);
  }
}

}  // namespace
}  // namespace app
