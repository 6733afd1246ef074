#include "app/status/state.h"

#include <string>

#include <gtest/gtest.h>

namespace app::status {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

Time at(std::int64_t epoch_seconds) {
  return Time(seconds(epoch_seconds));
}

TEST(StateTime, TextIsUtcToTheSecondBothWays) {
  struct Case {
    std::int64_t epoch;
    const char* text;
  };
  const Case cases[] = {{0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
                        {1798362000, "2026-12-27T09:00:00Z"}, {1799054999, "2027-01-04T09:29:59Z"},
                        {4107542399, "2100-02-28T23:59:59Z"}, {-1, "1969-12-31T23:59:59Z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(time_text(at(c.epoch)), c.text);
    ProgramState state;
    state.update.last_attempt = at(c.epoch);
    EXPECT_EQ(decode_state(encode_state(state)).update.last_attempt, at(c.epoch));
  }
}

TEST(State, EveryValueSurvivesTheFile) {
  ProgramState state;
  EntryState full;
  full.name = "Dokumente \"A\"\\\n";
  full.repository = "rest:https://user:***@backup.example/";
  full.alarm_window = hours(72);
  full.first_attempt = at(1000);
  full.last_attempt = Attempt{at(5000), at(5060)};
  full.last_result = Outcome::kPartial;
  full.last_success = Success{at(5060), "4f3a9b2c", 3, true, 12, 3, 18446744073709551615u, 59.5};
  full.last_failure =
      Failure{at(4000), RunKind::kCheck, 1, "Prüfung fehlgeschlagen: pack 12 fehlt"};
  full.failures_in_row = 0;
  full.warnings_last_run = 2;
  full.last_retention = at(4500);
  full.last_check = at(3000);
  full.mails.failure_mailed = at(4001);
  full.mails.overdue_mailed = at(4002);
  state.entries.push_back(full);
  EntryState bare;
  bare.name = "Neu";
  bare.repository = "/srv/repo";
  state.entries.push_back(bare);
  state.update.last_success = at(77);

  const std::string text = encode_state(state);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("user:pw"), std::string::npos);
  const ProgramState back = decode_state(text);
  ASSERT_EQ(back.entries.size(), 2u);
  const EntryState& e = back.entries[0];
  EXPECT_EQ(e.name, full.name);
  EXPECT_EQ(e.repository, full.repository);
  EXPECT_EQ(e.alarm_window, full.alarm_window);
  EXPECT_EQ(e.first_attempt, full.first_attempt);
  ASSERT_TRUE(e.last_attempt);
  EXPECT_EQ(e.last_attempt->start, at(5000));
  EXPECT_EQ(e.last_attempt->end, at(5060));
  EXPECT_EQ(e.last_result, Outcome::kPartial);
  ASSERT_TRUE(e.last_success);
  EXPECT_EQ(e.last_success->snapshot_id, "4f3a9b2c");
  EXPECT_EQ(e.last_success->exit_status, 3);
  EXPECT_TRUE(e.last_success->partial);
  EXPECT_EQ(e.last_success->files_new, 12u);
  EXPECT_EQ(e.last_success->files_changed, 3u);
  EXPECT_EQ(e.last_success->bytes_added, 18446744073709551615u);
  EXPECT_EQ(e.last_success->duration_seconds, 59.5);
  ASSERT_TRUE(e.last_failure);
  EXPECT_EQ(e.last_failure->kind, RunKind::kCheck);
  EXPECT_EQ(e.last_failure->exit_status, 1);
  EXPECT_EQ(e.last_failure->reason, full.last_failure->reason);
  EXPECT_EQ(e.warnings_last_run, 2);
  EXPECT_EQ(e.last_retention, at(4500));
  EXPECT_EQ(e.last_check, at(3000));
  EXPECT_EQ(e.mails.failure_mailed, at(4001));
  EXPECT_EQ(e.mails.overdue_mailed, at(4002));
  const EntryState& b = back.entries[1];
  EXPECT_FALSE(b.first_attempt || b.last_attempt || b.last_result || b.last_success ||
               b.last_failure || b.last_retention || b.last_check || b.mails.failure_mailed);
  EXPECT_EQ(back.update.last_success, at(77));
  EXPECT_FALSE(back.update.last_attempt);
  EXPECT_EQ(encode_state(back), text);
}

TEST(State, ContentThatCannotBeTakenNamesTheValue) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "it is not valid JSON"},
      {"{\"entries\": [", "it is not valid JSON"},
      {"[]", "state is not an object"},
      {"{\"format\": 2}", "state.format is 2, not 1"},
      {"{\"entries\": {}}", "state.entries is not a list"},
      {"{\"entries\": [{\"repository\": \"/r\"}]}", "entry 1.name is missing"},
      {"{\"entries\": [{\"name\": \"A\", \"repository\": \"/r\", \"failures_in_row\": \"3\"}]}",
       "entry 1.failures_in_row is not a whole number"},
      {"{\"entries\": [{\"name\": \"A\", \"repository\": \"/r\", \"first_attempt\": \"gestern\"}]}",
       "entry 1.first_attempt is not a time like \"2027-01-04T09:10:00Z\""},
      {"{\"entries\": [{\"name\": \"A\", \"repository\": \"/r\", \"last_result\": \"ok\"}]}",
       "entry 1.last_result is not success, partial or failure"},
      {"{\"entries\": [{\"name\": \"A\", \"repository\": \"/r\", \"last_success\": {}}]}",
       "entry 1.last_success.time is missing"},
      {"{\"entries\": [{\"name\": \"A\", \"repository\": \"/r\", \"last_success\": "
       "{\"time\": \"2027-01-04T09:10:00Z\", \"files_new\": -1}}]}",
       "entry 1.last_success.files_new is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)decode_state(c.text);
      ADD_FAILURE() << "taken";
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW((void)decode_state(std::string(600, '[') + std::string(600, ']')), StateError);
}

TEST(State, UnknownKeysAndNullsAreTakenAsAbsent) {
  const ProgramState state = decode_state(
      "{\"format\": 1, \"later\": true, \"entries\": [{\"name\": \"A\", \"repository\": \"/r\", "
      "\"last_failure\": null, \"new_key\": [1]}]}");
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_FALSE(state.entries[0].last_failure);
}

TEST(State, EntriesAreFoundByNameAndRepositoryTogether) {
  ProgramState state;
  for (const char* repository : {"/one", "/two"}) {
    EntryState e;
    e.name = "A";
    e.repository = repository;
    state.entries.push_back(e);
  }
  ASSERT_NE(find_entry(state, "A", "/two"), nullptr);
  EXPECT_EQ(find_entry(state, "A", "/two"), &state.entries[1]);
  EXPECT_EQ(find_entry(state, "A", "/three"), nullptr);
  EXPECT_EQ(find_entry(state, "B", "/one"), nullptr);
}

TEST(Alarm, WindowIsTheSettingOrThreeIntervalsButADayAtLeast) {
  EXPECT_EQ(alarm_window(90, 60), minutes(90));
  EXPECT_EQ(alarm_window(std::nullopt, 60), hours(24));
  EXPECT_EQ(alarm_window(std::nullopt, 1440), hours(72));
  EXPECT_EQ(alarm_window(std::nullopt, 1), hours(24));
}

TEST(Alarm, OverdueAfterTheWindowSinceTheLastSuccessOrTheFirstAttempt) {
  EntryState e;
  e.alarm_window = hours(24);
  EXPECT_FALSE(is_overdue(e, at(10 * 86400)));  // never attempted
  e.first_attempt = at(0);
  EXPECT_FALSE(is_overdue(e, at(86400)));
  EXPECT_TRUE(is_overdue(e, at(86401)));  // never succeeded
  e.last_success = Success();
  e.last_success->time = at(86000);
  EXPECT_FALSE(is_overdue(e, at(86401)));
  EXPECT_FALSE(is_overdue(e, at(86000 + 86400)));
  EXPECT_TRUE(is_overdue(e, at(86000 + 86401)));
}

}  // namespace
}  // namespace app::status
