#include "app/status/monitor.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/config/deployment.h"
#include "app/config/identity.h"
#include "log/log.h"
#include "mail/mime.h"
#include "mail/smtp.h"
#include "os/atomic_file.h"
#include "os/clock.h"
#include "os/host_name.h"

namespace app::status {
namespace {

const logging::Logger kAppLog("app");

// Longest state file that is read: a few kilobytes per entry are plenty.
constexpr std::uintmax_t kMaxStateFile = 16 * 1024 * 1024;

class UnreadableState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string read_state_text(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) throw UnreadableState(fmt::format("it cannot be read: {}", ec.message()));
  if (size > kMaxStateFile) {
    throw UnreadableState(fmt::format("it is larger than {} bytes", kMaxStateFile));
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) throw UnreadableState("it cannot be read");
  return text.str();
}

std::string file_time_text(Time time) {
  std::string text = time_text(time);  // no ':' in a file name that Windows must take
  for (char& c : text) {
    if (c == ':') c = '-';
  }
  return text;
}

}  // namespace

Time StatusMonitor::system_now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(os::wall_clock_now());
}

void StatusMonitor::send_to_admin(const std::string& subject, const std::string& body) {
  const ReportMailSettings settings = load_report_mail_settings();
  const std::string message = mail::build_text_message(
      subject, settings.sender, settings.destination, mail::rfc5322_date(system_now()), body);
  mail::send_mail(settings.smtp, settings.sender, settings.destination, message);
}

StatusMonitor::StatusMonitor(std::filesystem::path file, Clock clock, SendMail send)
    : file_(std::move(file)),
      clock_(std::move(clock)),
      send_(std::move(send)),
      host_(os::host_name()) {}

void StatusMonitor::load() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec) && !ec) return;
  std::string problem;
  try {
    state_ = decode_state(read_state_text(file_));
    return;
  } catch (const StateError& e) {
    problem = e.what();
  } catch (const UnreadableState& e) {
    problem = e.what();
  }
  state_ = {};
  const std::filesystem::path aside = file_.string() + ".defekt-" + file_time_text(clock_());
  std::filesystem::rename(file_, aside, ec);
  const std::string where =
      ec ? fmt::format("konnte nicht beiseitegelegt werden ({})", ec.message())
         : "wurde als " + aside.string() + " beiseitegelegt";
  kAppLog.warning(fmt::format("Statusdatei {} ist unbrauchbar und {}; es geht mit leerem Status "
                              "weiter",
                              file_.string(), where),
                  problem);
}

void StatusMonitor::configure(const std::vector<EntryConfig>& entries) {
  std::lock_guard lock(mutex_);
  sync_entries(state_, entries);
  save_locked();
}

void StatusMonitor::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void StatusMonitor::begin(const std::string& name, const std::string& repository) {
  std::lock_guard lock(mutex_);
  EntryState* entry = find_entry(state_, name, repository);
  if (!entry) return;
  begin_attempt(*entry, clock_());
  save_locked();
}

void StatusMonitor::record_update(Time start, bool ok) {
  std::lock_guard lock(mutex_);
  state_.update.last_attempt = start;
  if (ok) state_.update.last_success = start;
  save_locked();
}

void StatusMonitor::record(const std::string& name, const std::string& repository,
                           const RunRecord& run, const std::string& engine_output) {
  {
    std::lock_guard lock(mutex_);
    EntryState* entry = find_entry(state_, name, repository);
    if (!entry) return;
    record_run(*entry, run);
    if (!run.success) last_words_[{name, repository}] = engine_output;
    if (std::optional<std::string> warning = take_overdue_warning(*entry, clock_())) {
      kAppLog.warning(*warning);
    }
    save_locked();
  }
  send_due(name, repository);
}

void StatusMonitor::check() {
  std::vector<std::pair<std::string, std::string>> names;
  {
    std::lock_guard lock(mutex_);
    const Time now = clock_();
    bool changed = false;
    for (EntryState& entry : state_.entries) {
      names.emplace_back(entry.name, entry.repository);
      if (std::optional<std::string> warning = take_overdue_warning(entry, now)) {
        kAppLog.warning(*warning);
        changed = true;
      }
    }
    if (changed) save_locked();
  }
  for (const auto& [name, repository] : names) send_due(name, repository);
}

void StatusMonitor::send_due(const std::string& name, const std::string& repository) {
  std::lock_guard mail_lock(mail_mutex_);
  std::vector<AlarmMail> mails;
  {
    std::lock_guard lock(mutex_);
    const EntryState* entry = find_entry(state_, name, repository);
    if (!entry) return;
    MailContext context{host_, APP_VERSION, {}};
    if (auto words = last_words_.find({name, repository}); words != last_words_.end()) {
      context.engine_output = words->second;
    }
    mails = due_mails(*entry, clock_(), context);
  }
  for (const AlarmMail& mail : mails) {
    try {
      send_(mail.subject, mail.body);
    } catch (...) {
      kAppLog.error("Konnte Mail nicht senden", logging::describe(std::current_exception()));
      continue;  // due again at the next occasion
    }
    std::lock_guard lock(mutex_);
    if (EntryState* entry = find_entry(state_, name, repository)) {
      mark_sent(*entry, mail.kind, clock_());
      save_locked();
    }
  }
}

ProgramState StatusMonitor::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void StatusMonitor::save_locked() {
  try {
    os::write_file_atomically(file_, encode_state(state_), {0600, os::ModeRule::kExact});
  } catch (...) {
    kAppLog.error(fmt::format("Konnte Statusdatei {} nicht schreiben", file_.string()),
                  logging::describe(std::current_exception()));
  }
  if (listener_) {
    try {
      listener_(state_);
    } catch (...) {
      kAppLog.error("Konnte Status nicht weitergeben", logging::describe(std::current_exception()));
    }
  }
}

}  // namespace app::status
