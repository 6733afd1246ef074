#include "tools/morvane-check/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane_check {
namespace {

using Args = std::vector<std::string>;

TEST(CheckCommandLine, OptionsAndTheirDefaults) {
  const Options plain = parse_command_line({});
  EXPECT_FALSE(plain.config || plain.workdir || plain.deployment_file || plain.text);
  EXPECT_FALSE(plain.engine || plain.deployment || plain.test_mail || plain.status);
  EXPECT_EQ(plain.timeout.count(), 60);

  const Options all = parse_command_line({"--engine", "--timeout", "5", "--workdir=/w",
                                          "--deployment=/d.json", "--test-mail", "/etc/c.json"});
  EXPECT_EQ(all.config, "/etc/c.json");
  EXPECT_EQ(all.workdir, "/w");
  EXPECT_EQ(all.deployment_file, "/d.json");
  EXPECT_TRUE(all.engine && all.deployment && all.test_mail);
  EXPECT_EQ(all.timeout.count(), 5);

  const Options mail = parse_command_line({"--test-mail", "--", "--odd.json"});
  EXPECT_TRUE(mail.deployment);  // a test mail needs the deployment's settings
  EXPECT_FALSE(mail.deployment_file);
  EXPECT_EQ(mail.config, "--odd.json");

  const Options status = parse_command_line({"--status", "--workdir", "/opt/Morvane/app"});
  EXPECT_TRUE(status.status);
  EXPECT_EQ(status.workdir, "/opt/Morvane/app");

  EXPECT_TRUE(parse_command_line({"--help"}).text->starts_with("Usage: morvane-check"));
  EXPECT_TRUE(parse_command_line({"c.json", "-h"}).text->starts_with("Usage: morvane-check"));
  EXPECT_TRUE(parse_command_line({"--version"}).text->starts_with("morvane-check (Morvane) "));
}

TEST(CheckCommandLine, MistakesNameTheProblem) {
  const char* const kStatusAlone =
      "--status takes no configuration file and no other check, only --workdir";
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"a.json", "b.json"}, "unexpected argument \"b.json\""},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--workdir"}, "--workdir needs a value"},
      {{"--timeout", "0"}, "--timeout: \"0\" is not a number of seconds from 1 to 3600"},
      {{"--timeout=1m"}, "--timeout: \"1m\" is not a number of seconds from 1 to 3600"},
      {{"--deployment="}, "--deployment= needs a file"},
      {{"--status", "c.json"}, kStatusAlone},
      {{"--engine", "--status"}, kStatusAlone},
      {{"--status", "--deployment"}, kStatusAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)parse_command_line(c.args);
      ADD_FAILURE() << "no error";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace morvane_check
