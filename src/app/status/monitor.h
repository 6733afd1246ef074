#pragma once

// The keeper of the state file and of the warning mails. The main sequence
// loads it and names the configured entries; each backup job tells it when a
// run begins and what it produced; a periodic check (and the start) looks for
// overdue entries and for mails still to be sent. Every change is saved at
// once, whole, through the atomic writer (mode 0600), and then handed to the
// state listener (the metrics).
//
// Thread safety: every member may be called from any thread. One mutex
// guards the state; the file is written and the listener called under it,
// so that saves never cross. Mails are decided and sent under a second
// mutex, outside the state's, so that a slow mail server holds up no other
// run's recording. A failure to save or to mail is logged and never thrown:
// the backups go on.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/status/alarms.h"
#include "app/status/state.h"

namespace app::status {

// The state file, relative to the working directory: beside the
// configuration and the log.
inline constexpr const char* STATE_FILE = "../state.json";

class StatusMonitor {
 public:
  using Clock = std::function<Time()>;
  // Sends one mail to the admin; throws when it cannot.
  using SendMail = std::function<void(const std::string& subject, const std::string& body)>;
  using Listener = std::function<void(const ProgramState&)>;

  // The real clock, and the report mail's deployment settings and path.
  static Time system_now();
  static void send_to_admin(const std::string& subject, const std::string& body);

  explicit StatusMonitor(std::filesystem::path file, Clock clock = system_now,
                         SendMail send = send_to_admin);
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;

  // Reads the state file. One that cannot be read or decoded is kept aside
  // as "<file>.defekt-<time>" and logged once as a WARNING; the state then
  // starts empty. A missing file is an empty state.
  void load();

  // The configured entries (see sync_entries); saves.
  void configure(const std::vector<EntryConfig>& entries);

  // Called after every save, under the state's lock, with the saved state.
  void set_listener(Listener listener);

  // A run of the entry begins; saves.
  void begin(const std::string& name, const std::string& repository);

  // A run of the entry ended: records it, saves, then sends the mails that
  // are due. `engine_output` is the engine's last words as logged, for a
  // failure mail.
  void record(const std::string& name, const std::string& repository, const RunRecord& run,
              const std::string& engine_output = {});

  // An update search that began at `start` ended, found nothing to do or
  // went to its installer (`ok`), or failed; saves.
  void record_update(Time start, bool ok);

  // Overdue warnings and every mail that is due (reminders, and mails that
  // could not be sent before), for all entries; saves when anything changed.
  void check();

  [[nodiscard]] ProgramState snapshot() const;
  [[nodiscard]] Time now() const { return clock_(); }

 private:
  void save_locked();
  void send_due(const std::string& name, const std::string& repository);

  const std::filesystem::path file_;
  const Clock clock_;
  const SendMail send_;
  const std::string host_;

  mutable std::mutex mutex_;
  ProgramState state_;  // guarded by mutex_
  Listener listener_;   // guarded by mutex_
  // The engine's last words of each entry's last failed run, for mails sent
  // later; kept in memory only. Guarded by mutex_.
  std::map<std::pair<std::string, std::string>, std::string> last_words_;

  std::mutex mail_mutex_;  // taken before mutex_, never while holding it
};

}  // namespace app::status
