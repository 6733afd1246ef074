#pragma once

// The deployment settings file (docs/deployment.md) checked with the
// program's own readers (app/config/deployment.h): every key, each group on its own,
// the CA files it names, and on request one test mail through the program's
// mail code. No value but the addresses and host names is shown; the
// password never.

#include <filesystem>

#include "tools/morvane-check/report.h"

namespace morvane_check {

// Where the installed program looks for its deployment settings: beside the
// installed executable (the install directory) in a packaged build, beside
// this tool in a development build, which lies beside the program. Throws
// when it cannot be determined.
[[nodiscard]] std::filesystem::path default_deployment_file();

// Checks `file`; with `test_mail` also sends one test mail when the mail
// settings are complete.
void check_deployment(const std::filesystem::path& file, bool test_mail, Report& report);

// Checks a file of PEM certificates named by `key`: readable, holding at
// least one certificate, none expired or not yet valid.
void check_ca_file(const std::filesystem::path& file, const char* key, Report& report);

}  // namespace morvane_check
