#include "app/config/config.h"

#include <string>

#include <gtest/gtest.h>

#include "os/text_encoding.h"

namespace app {
namespace {

using nlohmann::json;

enum class Outcome { kValid, kInvalid, kError };

struct ValidationCase {
  const char* what;
  const char* entry;  // JSON object
  Outcome expected;
};

const ValidationCase kValidationCases[] = {
    {"complete LOCAL entry", R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,
       "REPO_BACKEND":"LOCAL"})",
     Outcome::kValid},
    {"empty, false and 0 are values, not null",
     R"({"FILES_TO_BACKUP":"","RESTIC_PASSWORD":false,"BACKUP_INTERVAL":0,"REPO_BACKEND":"SFTP"})",
     Outcome::kValid},
    {"FILES_TO_BACKUP null, nothing else needed", R"({"REPO_NAME":"x","FILES_TO_BACKUP":null})",
     Outcome::kInvalid},
    {"FILES_TO_BACKUP absent",
     R"({"RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"LOCAL"})", Outcome::kError},
    {"RESTIC_PASSWORD null before BACKUP_INTERVAL is looked up",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":null})", Outcome::kInvalid},
    {"RESTIC_PASSWORD absent", R"({"FILES_TO_BACKUP":"/a","BACKUP_INTERVAL":5})", Outcome::kError},
    {"BACKUP_INTERVAL null",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":null})", Outcome::kInvalid},
    {"BACKUP_INTERVAL absent", R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p"})",
     Outcome::kError},
    {"REPO_BACKEND absent", R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5})",
     Outcome::kError},
    {"REPO_BACKEND null",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":null})",
     Outcome::kInvalid},
    {"backend in lower case",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"s3"})",
     Outcome::kInvalid},
    {"backend in mixed case",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"Local"})",
     Outcome::kInvalid},
    {"backend of another type",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":["LOCAL"]})",
     Outcome::kInvalid},
    {"S3 with both keys",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"S3",
       "AWS_ACCESS_KEY_ID":"k","AWS_SECRET_ACCESS_KEY":"s"})",
     Outcome::kValid},
    {"S3 access key null, secret absent",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"S3",
       "AWS_ACCESS_KEY_ID":null})",
     Outcome::kInvalid},
    {"S3 access key set, secret absent",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"S3",
       "AWS_ACCESS_KEY_ID":"k"})",
     Outcome::kError},
    {"S3 secret null",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"S3",
       "AWS_ACCESS_KEY_ID":"k","AWS_SECRET_ACCESS_KEY":null})",
     Outcome::kInvalid},
    {"LOCAL needs no AWS or REST keys",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"RCLONE",
       "AWS_ACCESS_KEY_ID":null,"REST_USER":null})",
     Outcome::kValid},
    {"REST with both keys",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"REST",
       "REST_USER":"u","REST_PASSWORD":"w"})",
     Outcome::kValid},
    {"REST user null",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"REST",
       "REST_USER":null})",
     Outcome::kInvalid},
    {"REST password absent",
     R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,"REPO_BACKEND":"REST",
       "REST_USER":"u"})",
     Outcome::kError},
};

TEST(ValidateRepoConfig, FollowsTheCheckOrderAndTellsAbsentFromNull) {
  for (const ValidationCase& c : kValidationCases) {
    SCOPED_TRACE(c.what);
    json entry = json::parse(c.entry);
    const json before = entry;
    switch (c.expected) {
      case Outcome::kValid:
        EXPECT_TRUE(validate_repo_config(entry));
        break;
      case Outcome::kInvalid:
        EXPECT_FALSE(validate_repo_config(entry));
        break;
      case Outcome::kError:
        EXPECT_THROW((void)validate_repo_config(entry), ConfigError);
        break;
    }
    EXPECT_EQ(entry, before);
  }
}

TEST(RepoConfigProblem, NamesTheKeyOfTheFirstFailedCheckAndNoSecret) {
  struct Case {
    const char* what;
    const char* entry;
    const char* problem;
  };
  const Case cases[] = {
      {"valid", R"({"FILES_TO_BACKUP":"","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5,
                    "REPO_BACKEND":"LOCAL"})",
       ""},
      {"first null wins", R"({"FILES_TO_BACKUP":null,"RESTIC_PASSWORD":null})",
       "FILES_TO_BACKUP: is null"},
      {"backend in another case", R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"hunter2-secret",
                    "BACKUP_INTERVAL":5,"REPO_BACKEND":"local"})",
       R"(REPO_BACKEND: "local" is not one of LOCAL, S3, SFTP, REST, RCLONE)"},
      {"backend of another type", R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p",
                    "BACKUP_INTERVAL":5,"REPO_BACKEND":["S3"]})",
       R"(REPO_BACKEND: ["S3"] is not one of LOCAL, S3, SFTP, REST, RCLONE)"},
      {"S3 without its secret key", R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p",
                    "BACKUP_INTERVAL":5,"REPO_BACKEND":"S3","AWS_ACCESS_KEY_ID":"AKIA-x",
                    "AWS_SECRET_ACCESS_KEY":null})",
       "AWS_SECRET_ACCESS_KEY: is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json entry = json::parse(c.entry);
    EXPECT_EQ(repo_config_problem(entry), c.problem);
    EXPECT_EQ(validate_repo_config(entry), std::string_view(c.problem).empty());
  }
  // A long backend value is cut short.
  json entry = json::parse(R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"p","BACKUP_INTERVAL":5})");
  entry["REPO_BACKEND"] = std::string(500, 'x');
  EXPECT_LT(repo_config_problem(entry).size(), 150u);
}

TEST(ValidateRepoConfig, MissingKeyErrorNamesTheKeyAndNoValue) {
  json entry = json::parse(R"({"FILES_TO_BACKUP":"/a","RESTIC_PASSWORD":"hunter2-secret"})");
  try {
    (void)validate_repo_config(entry);
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "key \"BACKUP_INTERVAL\" is missing");
  }
}

TEST(ParseConfig, RefusesWhatIsNotJson) {
  struct Case {
    const char* what;
    std::string text;
    const char* expected_start;
    bool utf8_system_only = false;
  };
  const Case cases[] = {
      {"byte order mark", "\xEF\xBB\xBF{\"LOG_LEVEL\":\"INFO\"}",
       "cfg.json: starts with a byte order mark"},
      {"syntax error", "{\"LOG_LEVEL\": }",
       "cfg.json: not valid JSON: parse error at line 1, column 15"},
      {"invalid UTF-8 in a string", "{\"LOG_LEVEL\": \"\xFF\"}",
       "cfg.json: not valid JSON: parse error", true},
      {"empty file", "", "cfg.json: not valid JSON: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A single-byte code page decodes every byte.
    if (c.utf8_system_only && !os::system_uses_utf8()) continue;
    try {
      (void)parse_config(c.text, "cfg.json");
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.expected_start, 0), 0u) << e.what();
    }
  }
}

TEST(ParseConfig, SyntaxErrorNeverQuotesTheText) {
  // A broken escape inside a password must not reach the diagnostic.
  try {
    (void)parse_config(R"({"RESTIC_PASSWORD": "Geheim-4711\q"})", "cfg.json");
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).find("Geheim"), std::string::npos) << e.what();
  }
}

TEST(ParseConfig, KeepsUnknownKeysAndAnyTopLevel) {
  json cfg = parse_config(R"({"LOG_LEVEL":"INFO","EXTRA":1,"REPOSITORIES":[]})", "cfg.json");
  EXPECT_EQ(cfg["EXTRA"], 1);
  EXPECT_TRUE(parse_config("[1]", "cfg.json").is_array());
}

TEST(RepoName, ShowsAnyValueAsText) {
  EXPECT_EQ(repo_name(json::parse(R"({"REPO_NAME":"Büro"})")), "Büro");
  EXPECT_EQ(repo_name(json::parse(R"({"REPO_NAME":12})")), "12");
  EXPECT_EQ(repo_name(json::parse(R"({"REPO_NAME":null})")), "null");
  EXPECT_THROW((void)repo_name(json::object()), ConfigError);
}

}  // namespace
}  // namespace app
