#include "app/maintenance/policy.h"

#include <gtest/gtest.h>

#include "app/maintenance/maintenance.h"

namespace app::maintenance {
namespace {

using nlohmann::json;

json entry(json extra) {
  json repo = {{"REPO_NAME", "Büro"}, {"REPO_URL", "/srv/repo"}};
  for (auto& [key, value] : extra.items()) repo[key] = value;
  return repo;
}

struct PlanCase {
  const char* name;
  json keys;
  std::vector<std::string> options;  // empty: no retention
  std::optional<double> check_interval;
  std::vector<std::string> problems;
};

TEST(MaintenancePlan, TakesEachKeyOrSaysWhatIsWrong) {
  const PlanCase cases[] = {
      {"nothing asked", json::object(), {}, std::nullopt, {}},
      {"daily and weekly",
       {{"RETENTION", {{"KEEP_WEEKLY", 4}, {"KEEP_DAILY", 7}}}},
       {"--keep-daily", "7", "--keep-weekly", "4"},
       std::nullopt,
       {}},
      {"within", {{"RETENTION", {{"KEEP_WITHIN", "1y6m"}}}}, {"--keep-within", "1y6m"}, {}, {}},
      {"typing error",
       {{"RETENTION", {{"KEEP_DIALY", 7}}}, {"CHECK_INTERVAL", 10080}},
       {},
       10080,
       {"RETENTION.KEEP_DIALY: not a key of RETENTION (KEEP_LAST, KEEP_HOURLY, KEEP_DAILY, "
        "KEEP_WEEKLY, KEEP_MONTHLY, KEEP_YEARLY, KEEP_WITHIN); no retention runs"}},
      {"empty policy",
       {{"RETENTION", json::object()}},
       {},
       std::nullopt,
       {"RETENTION: the policy keeps nothing (give at least one of KEEP_LAST, KEEP_HOURLY, "
        "KEEP_DAILY, KEEP_WEEKLY, KEEP_MONTHLY, KEEP_YEARLY, KEEP_WITHIN); no retention runs"}},
      {"zero",
       {{"RETENTION", {{"KEEP_LAST", 0}}}},
       {},
       std::nullopt,
       {"RETENTION.KEEP_LAST: 0 is not a whole number of 1 or more; no retention runs"}},
      {"text number",
       {{"RETENTION", {{"KEEP_LAST", "3"}}}},
       {},
       std::nullopt,
       {"RETENTION.KEEP_LAST: \"3\" is not a whole number of 1 or more; no retention runs"}},
      {"bad duration",
       {{"RETENTION", {{"KEEP_WITHIN", "30 days"}}}},
       {},
       std::nullopt,
       {"RETENTION.KEEP_WITHIN: \"30 days\" is not a duration such as \"30d\" or \"1y6m\" "
        "(digits followed by y, m, d or h, not all zero); no retention runs"}},
      {"not an object",
       {{"RETENTION", 7}},
       {},
       std::nullopt,
       {"RETENTION: 7 is not an object of KEEP_LAST, KEEP_HOURLY, KEEP_DAILY, KEEP_WEEKLY, "
        "KEEP_MONTHLY, KEEP_YEARLY, KEEP_WITHIN; no retention runs"}},
      {"bad prune interval",
       {{"RETENTION", {{"KEEP_LAST", 3}}}, {"PRUNE_INTERVAL", "daily"}},
       {},
       std::nullopt,
       {"PRUNE_INTERVAL: \"daily\" is not a number of minutes above 0; no retention runs"}},
      {"bad check interval",
       {{"RETENTION", {{"KEEP_LAST", 3}}}, {"CHECK_INTERVAL", -5}},
       {"--keep-last", "3"},
       std::nullopt,
       {"CHECK_INTERVAL: -5 is not a number of minutes above 0; no integrity checks"}},
      {"bad subset",
       {{"CHECK_INTERVAL", 60}, {"CHECK_READ_DATA_SUBSET", "150%"}},
       {},
       std::nullopt,
       {"CHECK_READ_DATA_SUBSET: \"150%\" is not a subset such as \"5%\", \"1/10\" or \"500M\"; "
        "no integrity checks"}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MaintenancePlan plan = maintenance_plan(entry(c.keys));
    EXPECT_EQ(plan.problems, c.problems);
    if (c.options.empty()) {
      EXPECT_FALSE(plan.retention);
    } else {
      ASSERT_TRUE(plan.retention);
      EXPECT_EQ(plan.retention->options, c.options);
      EXPECT_EQ(plan.retention->interval_minutes, kDefaultPruneInterval);
    }
    EXPECT_EQ(plan.check ? std::optional<double>(plan.check->interval_minutes) : std::nullopt,
              c.check_interval);
  }
}

TEST(MaintenancePlan, Notations) {
  for (const char* ok : {"30d", "1y6m", "12h", "1y2m3d4h"})
    EXPECT_TRUE(is_engine_duration(ok)) << ok;
  for (const char* bad : {"", "d", "30", "30D", "30d ", "1w", "-1d"}) {
    EXPECT_FALSE(is_engine_duration(bad)) << bad;
  }
  for (const char* ok : {"5%", "2.5%", "100%", "1/10", "10/10", "500M", "2G"}) {
    EXPECT_TRUE(is_read_data_subset(ok)) << ok;
  }
  for (const char* bad : {"", "0%", "101%", "0/10", "11/10", "1/0", "5", "0M", "5 %", "1/10x"}) {
    EXPECT_FALSE(is_read_data_subset(bad)) << bad;
  }
}

TEST(MaintenanceCommands, PolicyAndSubsetOnTheCommandLineNeverASecret) {
  json repo = entry({{"RESTIC_PASSWORD", "Pw-Geheim-123"}});
  const Retention retention{{"--keep-last", "3"}, 60};
  EXPECT_EQ(forget_command(repo, retention, Platform::kLinux),
            (std::vector<std::string>{"./morvane_linux_64", "-r", "/srv/repo", "forget", "--prune",
                                      "--json", "--keep-last", "3"}));
  EXPECT_EQ(forget_dry_run_command(repo, retention, Platform::kWindows),
            (std::vector<std::string>{".\\morvane_windows_64.exe", "-r", "/srv/repo", "forget",
                                      "--dry-run", "--json", "--keep-last", "3"}));
  EXPECT_EQ(check_command(repo, Check{60, "5%"}, Platform::kLinux),
            (std::vector<std::string>{"./morvane_linux_64", "-r", "/srv/repo", "check", "--json",
                                      "--read-data-subset", "5%"}));
  EXPECT_EQ(check_command(repo, Check{60, std::nullopt}, Platform::kLinux).size(), 5u);
}

TEST(MaintenanceRun, DueAndEngineOutput) {
  using std::chrono::hours;
  const Time now{std::chrono::seconds(1'800'000'000)};
  EXPECT_TRUE(is_due(std::nullopt, 1440, now));
  EXPECT_FALSE(is_due(now - hours(23), 1440, now));
  EXPECT_TRUE(is_due(now - hours(24), 1440, now));

  const ForgetCount count = parse_forget_output(
      R"([{"host":"a","keep":[{"short_id":"k1"}],"remove":[{"short_id":"r1"},{"short_id":"r2"}]},)"
      R"({"host":"b","keep":[{"short_id":"k2"}],"remove":null}])");
  EXPECT_EQ(count.removed, 2u);
  EXPECT_EQ(count.kept, 2u);
  EXPECT_EQ(count.removed_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_THROW((void)parse_forget_output("{}"), std::invalid_argument);
  EXPECT_THROW((void)parse_forget_output("[1]"), std::invalid_argument);

  EXPECT_EQ(prune_freed("total prune:           6 blobs / 1.089 KiB"), "1.089 KiB");
  EXPECT_EQ(prune_freed("remaining:             3 blobs / 557 B"), std::nullopt);

  EXPECT_EQ(engine_words("{\"message_type\":\"error\",\"message\":\"pack 98: does not "
                         "exist\\n\"}\n{\"message_type\":\"exit_error\",\"code\":1,\"message\":"
                         "\"Fatal: repository contains errors\"}\nplain Pw-Geheim-123 text\n",
                         {"Pw-Geheim-123"}),
            "pack 98: does not exist\nFatal: repository contains errors\nplain *** text");
}

}  // namespace
}  // namespace app::maintenance
