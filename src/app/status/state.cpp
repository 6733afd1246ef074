#include "app/status/state.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config/json_limits.h"
#include "json/bounded_json.h"

namespace app::status {

namespace {

using nlohmann::ordered_json;

constexpr int kFormat = 1;

struct Named {
  Outcome outcome;
  std::string_view name;
};
constexpr Named kOutcomes[] = {
    {Outcome::kSuccess, "success"}, {Outcome::kPartial, "partial"}, {Outcome::kFailure, "failure"}};

struct NamedKind {
  RunKind kind;
  std::string_view name;
};
constexpr NamedKind kKinds[] = {
    {RunKind::kBackup, "backup"}, {RunKind::kRetention, "retention"}, {RunKind::kCheck, "check"}};

// Where a value is in the file, for messages.
class Path {
 public:
  explicit Path(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] Path operator/(std::string_view key) const {
    return Path(fmt::format("{}.{}", text_, key));
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void wrong(const Path& where, std::string_view what) {
  throw StateError(fmt::format("{} {}", where.text(), what));
}

const ordered_json* member(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const ordered_json& object_at(const ordered_json& value, const Path& where) {
  if (!value.is_object()) wrong(where, "is not an object");
  return value;
}

std::string string_of(const ordered_json& object, std::string_view key, const Path& where,
                      bool required = false) {
  const ordered_json* value = member(object, key);
  if (value == nullptr) {
    if (required) wrong(where / key, "is missing");
    return {};
  }
  if (!value->is_string()) wrong(where / key, "is not a string");
  return value->get<std::string>();
}

template <class Integer>
Integer integer_of(const ordered_json& object, std::string_view key, const Path& where,
                   Integer fallback = 0) {
  const ordered_json* value = member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_number_integer()) wrong(where / key, "is not a whole number");
  if constexpr (std::is_unsigned_v<Integer>) {
    if (value->is_number_unsigned()) return value->get<Integer>();
    if (value->get<std::int64_t>() < 0) wrong(where / key, "is negative");
  }
  return value->get<Integer>();
}

std::optional<int> optional_int(const ordered_json& object, std::string_view key,
                                const Path& where) {
  if (member(object, key) == nullptr) return std::nullopt;
  return integer_of<int>(object, key, where);
}

double number_of(const ordered_json& object, std::string_view key, const Path& where) {
  const ordered_json* value = member(object, key);
  if (value == nullptr) return 0;
  if (!value->is_number()) wrong(where / key, "is not a number");
  return value->get<double>();
}

bool bool_of(const ordered_json& object, std::string_view key, const Path& where) {
  const ordered_json* value = member(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) wrong(where / key, "is not true or false");
  return value->get<bool>();
}

std::optional<Time> parse_time(std::string_view text) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  int consumed = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%c%n", &y, &mo, &d, &h, &mi, &s, &z,
                  &consumed) != 7 ||
      z != 'Z' || static_cast<std::size_t>(consumed) != copy.size() || copy.size() != 20) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                         std::chrono::day(d)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

std::optional<Time> time_of(const ordered_json& object, std::string_view key, const Path& where) {
  const ordered_json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) wrong(where / key, "is not a time");
  auto time = parse_time(value->get_ref<const std::string&>());
  if (!time) wrong(where / key, "is not a time like \"2027-01-04T09:10:00Z\"");
  return time;
}

Time required_time(const ordered_json& object, std::string_view key, const Path& where) {
  auto time = time_of(object, key, where);
  if (!time) wrong(where / key, "is missing");
  return *time;
}

void put_time(ordered_json& object, std::string_view key, const std::optional<Time>& time) {
  if (time) object[std::string(key)] = time_text(*time);
}

ordered_json encode_entry(const EntryState& e) {
  ordered_json j = ordered_json::object();
  j["name"] = e.name;
  j["repository"] = e.repository;
  j["alarm_window_seconds"] = e.alarm_window.count();
  put_time(j, "first_attempt", e.first_attempt);
  if (e.last_attempt) {
    ordered_json a = ordered_json::object();
    a["start"] = time_text(e.last_attempt->start);
    put_time(a, "end", e.last_attempt->end);
    j["last_attempt"] = std::move(a);
  }
  if (e.last_result) j["last_result"] = outcome_name(*e.last_result);
  if (e.last_success) {
    const Success& s = *e.last_success;
    j["last_success"] = {{"time", time_text(s.time)},    {"snapshot_id", s.snapshot_id},
                         {"exit_status", s.exit_status}, {"partial", s.partial},
                         {"files_new", s.files_new},     {"files_changed", s.files_changed},
                         {"bytes_added", s.bytes_added}, {"duration_seconds", s.duration_seconds}};
  }
  if (e.last_failure) {
    const Failure& f = *e.last_failure;
    ordered_json failure = {{"time", time_text(f.time)}, {"kind", run_kind_name(f.kind)}};
    if (f.exit_status) failure["exit_status"] = *f.exit_status;
    failure["reason"] = f.reason;
    j["last_failure"] = std::move(failure);
  }
  j["failures_in_row"] = e.failures_in_row;
  j["warnings_last_run"] = e.warnings_last_run;
  put_time(j, "last_retention", e.last_retention);
  put_time(j, "last_check", e.last_check);
  ordered_json mails = ordered_json::object();
  put_time(mails, "failure_mailed", e.mails.failure_mailed);
  put_time(mails, "overdue_mailed", e.mails.overdue_mailed);
  put_time(mails, "overdue_alarmed", e.mails.overdue_alarmed);
  j["mails"] = std::move(mails);
  return j;
}

EntryState decode_entry(const ordered_json& value, const Path& where) {
  const ordered_json& j = object_at(value, where);
  EntryState e;
  e.name = string_of(j, "name", where, true);
  e.repository = string_of(j, "repository", where, true);
  e.alarm_window = std::chrono::seconds(integer_of<std::int64_t>(j, "alarm_window_seconds", where));
  e.first_attempt = time_of(j, "first_attempt", where);
  if (const ordered_json* a = member(j, "last_attempt")) {
    const Path at = where / "last_attempt";
    object_at(*a, at);
    e.last_attempt = Attempt{required_time(*a, "start", at), time_of(*a, "end", at)};
  }
  if (const ordered_json* r = member(j, "last_result")) {
    if (!r->is_string()) wrong(where / "last_result", "is not a string");
    const auto it = std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                                 [&](const Named& n) { return n.name == r->get<std::string>(); });
    if (it == std::end(kOutcomes))
      wrong(where / "last_result", "is not success, partial or failure");
    e.last_result = it->outcome;
  }
  if (const ordered_json* s = member(j, "last_success")) {
    const Path at = where / "last_success";
    object_at(*s, at);
    Success success;
    success.time = required_time(*s, "time", at);
    success.snapshot_id = string_of(*s, "snapshot_id", at);
    success.exit_status = integer_of<int>(*s, "exit_status", at);
    success.partial = bool_of(*s, "partial", at);
    success.files_new = integer_of<std::uint64_t>(*s, "files_new", at);
    success.files_changed = integer_of<std::uint64_t>(*s, "files_changed", at);
    success.bytes_added = integer_of<std::uint64_t>(*s, "bytes_added", at);
    success.duration_seconds = number_of(*s, "duration_seconds", at);
    e.last_success = std::move(success);
  }
  if (const ordered_json* f = member(j, "last_failure")) {
    const Path at = where / "last_failure";
    object_at(*f, at);
    Failure failure;
    failure.time = required_time(*f, "time", at);
    const std::string kind = string_of(*f, "kind", at);
    if (!kind.empty()) {
      const auto it = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](const NamedKind& n) { return n.name == kind; });
      if (it == std::end(kKinds)) wrong(at / "kind", "is not backup, retention or check");
      failure.kind = it->kind;
    }
    failure.exit_status = optional_int(*f, "exit_status", at);
    failure.reason = string_of(*f, "reason", at);
    e.last_failure = std::move(failure);
  }
  e.failures_in_row = integer_of<int>(j, "failures_in_row", where);
  e.warnings_last_run = integer_of<int>(j, "warnings_last_run", where);
  e.last_retention = time_of(j, "last_retention", where);
  e.last_check = time_of(j, "last_check", where);
  if (const ordered_json* m = member(j, "mails")) {
    const Path at = where / "mails";
    object_at(*m, at);
    e.mails.failure_mailed = time_of(*m, "failure_mailed", at);
    e.mails.overdue_mailed = time_of(*m, "overdue_mailed", at);
    e.mails.overdue_alarmed = time_of(*m, "overdue_alarmed", at);
  }
  return e;
}

}  // namespace

std::string time_text(Time time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string_view outcome_name(Outcome outcome) {
  for (const Named& n : kOutcomes) {
    if (n.outcome == outcome) return n.name;
  }
  return "failure";
}

std::string_view run_kind_name(RunKind kind) {
  for (const NamedKind& n : kKinds) {
    if (n.kind == kind) return n.name;
  }
  return "backup";
}

std::string encode_state(const ProgramState& state) {
  ordered_json j = ordered_json::object();
  j["format"] = kFormat;
  ordered_json entries = ordered_json::array();
  for (const EntryState& e : state.entries) entries.push_back(encode_entry(e));
  j["entries"] = std::move(entries);
  ordered_json update = ordered_json::object();
  put_time(update, "last_attempt", state.update.last_attempt);
  put_time(update, "last_success", state.update.last_success);
  j["update"] = std::move(update);
  return j.dump(2) + "\n";
}

ProgramState decode_state(std::string_view text) {
  ordered_json j;
  try {
    j = bounded_json::parse<ordered_json>(text, kMaxJsonDepth);
  } catch (const bounded_json::TooDeepError&) {
    throw StateError(
        fmt::format("it nests lists and objects deeper than {} levels", kMaxJsonDepth));
  } catch (const nlohmann::json::exception&) {
    throw StateError("it is not valid JSON");
  }
  const Path top("state");
  object_at(j, top);
  const int format = integer_of<int>(j, "format", top, kFormat);
  if (format != kFormat) wrong(top / "format", fmt::format("is {}, not {}", format, kFormat));
  ProgramState state;
  if (const ordered_json* entries = member(j, "entries")) {
    if (!entries->is_array()) wrong(top / "entries", "is not a list");
    for (std::size_t i = 0; i < entries->size(); ++i) {
      state.entries.push_back(decode_entry((*entries)[i], Path(fmt::format("entry {}", i + 1))));
    }
  }
  if (const ordered_json* update = member(j, "update")) {
    const Path at = top / "update";
    object_at(*update, at);
    state.update.last_attempt = time_of(*update, "last_attempt", at);
    state.update.last_success = time_of(*update, "last_success", at);
  }
  return state;
}

EntryState* find_entry(ProgramState& state, std::string_view name, std::string_view repository) {
  for (EntryState& e : state.entries) {
    if (e.name == name && e.repository == repository) return &e;
  }
  return nullptr;
}

const EntryState* find_entry(const ProgramState& state, std::string_view name,
                             std::string_view repository) {
  return find_entry(const_cast<ProgramState&>(state), name, repository);
}

std::chrono::seconds alarm_window(std::optional<std::int64_t> alarm_after_minutes,
                                  std::int64_t backup_interval_minutes) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (alarm_after_minutes) return minutes(*alarm_after_minutes);
  const std::chrono::seconds three =
      minutes(3 * std::max<std::int64_t>(backup_interval_minutes, 0));
  return std::max<std::chrono::seconds>(three, hours(24));
}

bool is_overdue(const EntryState& entry, Time now) {
  const std::optional<Time> since =
      entry.last_success ? std::optional<Time>(entry.last_success->time) : entry.first_attempt;
  if (!since) return false;
  return now - *since > entry.alarm_window;
}

}  // namespace app::status
