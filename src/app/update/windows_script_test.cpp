#include "app/update/windows_script.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

using Options = std::vector<std::string>;

TEST(RobocopyOptions, ListAndTextForEveryPurgeExclusionAndOverrideCase) {
  const std::string overwrite = "/E /IS /IT /R:10 /W:1 /NP";
  const Options kept = {"C:\\Program Files\\Morvane\\keep.txt", "C:\\data dir"};
  struct Case {
    const char* what;
    bool purge;
    std::optional<Options> exclude;
    std::optional<Options> override_options;
    std::string text;
  };
  const Case cases[] = {
      {"purge off", false, std::nullopt, std::nullopt, overwrite},
      {"purge off, paths to keep ignored", false, kept, std::nullopt, overwrite},
      {"purge on, no paths to keep", true, std::nullopt, std::nullopt, overwrite + " /PURGE"},
      {"purge on, empty list of paths to keep", true, Options{}, std::nullopt,
       overwrite + " /PURGE"},
      // Not quoted: the blank splits the second path into two words.
      {"purge on, two paths kept", true, kept, std::nullopt,
       overwrite + " /PURGE /XF C:\\Program Files\\Morvane\\keep.txt C:\\data dir"},
      {"override replaces everything", true, kept, Options{"/MIR", "/XO"}, "/MIR /XO"},
      {"empty override", false, std::nullopt, Options{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Options list = robocopy_option_list(c.purge, c.exclude, c.override_options);
    EXPECT_EQ(option_text(list), c.text);
    if (c.override_options) {
      EXPECT_EQ(list, *c.override_options);
    }
  }
  // The computed lists were new ones.
  EXPECT_EQ(option_text(robocopy_overwrite_options()), overwrite);
}

TEST(FillTemplate, ReplacesNamesAndDoubledBraces) {
  const std::map<std::string, std::string> values = {
      {"dir", "C:\\Program Files\\Morvane"}, {"empty", ""}, {"braces", "{dir}"}, {"unused", "x"}};
  struct Case {
    const char* text;
    std::string filled;
  };
  const Case cases[] = {
      {"", ""},
      {"no placeholder", "no placeholder"},
      {"\"{dir}\\main.exe\" {dir}",
       "\"C:\\Program Files\\Morvane\\main.exe\" C:\\Program Files\\Morvane"},
      {"[{empty}]", "[]"},
      // A value is not filled again.
      {"{braces}", "{dir}"},
      {"{{dir}} {{{dir}}} }}{{", "{dir} {C:\\Program Files\\Morvane} }{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fill_template(c.text, values, "the template"), c.filled);
  }
}

TEST(FillTemplate, FailsOnMissingValuesAndSingleBraces) {
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"run {missing}", "the template names the placeholder \"{missing}\", which has no value"},
      {"a { b", "the template has a single \"{\" at offset 2 (a literal brace is written twice)"},
      {"a {dir", "the template has a single \"{\" at offset 2 (a literal brace is written twice)"},
      {"{{dir}", "the template has a single \"}\" at offset 5 (a literal brace is written twice)"},
      {"x }", "the template has a single \"}\" at offset 2 (a literal brace is written twice)"},
      {"{a{dir}}",
       "the template has a single \"{\" at offset 0 (a literal brace is written twice)"},
      {"{}",
       "the template has a placeholder \"{}\" at offset 0 that is not a name of letters, "
       "digits and underscores"},
      {"{dir name}",
       "the template has a placeholder \"{dir name}\" at offset 0 that is not a "
       "name of letters, digits and underscores"},
      {"{0}",
       "the template has a placeholder \"{0}\" at offset 0 that is not a name of letters, "
       "digits and underscores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)fill_template(c.text, {{"dir", "d"}}, "the template");
      ADD_FAILURE() << "filled";
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(WindowsPathJoin, FollowsWindowsRules) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Morvane", "install.log", "C:\\Program Files\\Morvane\\install.log"},
      {"C:\\Program Files\\Morvane\\", "install.log", "C:\\Program Files\\Morvane\\install.log"},
      {"C:\\Program Files\\Morvane", "logs\\install.log",
       "C:\\Program Files\\Morvane\\logs\\install.log"},
      {"C:\\Program Files\\Morvane", "D:\\logs\\install.log", "D:\\logs\\install.log"},
      {"C:\\Program Files\\Morvane", "d:/logs/install.log", "d:/logs/install.log"},
      {"C:\\Program Files\\Morvane", "\\\\server\\share\\install.log",
       "\\\\server\\share\\install.log"},
      {"C:\\Program Files\\Morvane", "\\logs\\install.log", "C:\\logs\\install.log"},
      {"\\\\server\\share\\Morvane", "\\install.log", "\\\\server\\share\\install.log"},
      {"C:\\Program Files\\Morvane", "c:install.log", "C:\\Program Files\\Morvane\\install.log"},
      {"C:\\Program Files\\Morvane", "D:install.log", "D:install.log"},
      {"C:", "install.log", "C:install.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(windows_path_join(c.dir, c.name), c.joined);
  }
  EXPECT_EQ(windows_native("C:/Program Files/Morvane\\x"), "C:\\Program Files\\Morvane\\x");
}

TEST(CheckBatchValue, RefusesWhatCmdWouldNotTakeLiterally) {
  for (const char* value :
       {"C:\\a\"b", "C:\\100%", "C:\\%PATH%", "C:\\hi!", "C:\\a^b", "C:\\Tom & Jerry", "C:\\a|b",
        "C:\\a<b", "C:\\a>b", "C:\\line\nbreak", "C:\\a\rb", "C:\\tab\there"}) {
    SCOPED_TRACE(value);
    EXPECT_THROW(check_batch_value(value, "the install directory"), InstallError);
  }
  for (const char* value : {"C:\\Program Files (x86)\\Morvane", "D:\\Grüße, 'x' = y; [z] #1 @2",
                            "/E /IS /XF C:\\keep.txt", ""}) {
    SCOPED_TRACE(value);
    EXPECT_NO_THROW(check_batch_value(value, "the install directory"));
  }
  try {
    check_batch_value("C:\\Tom & Jerry", "the install directory");
  } catch (const InstallError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the install script cannot name the install directory \"C:\\Tom & Jerry\": it "
              "holds a double quote, %, !, ^, &, |, <, > or a control character, which the batch "
              "script would not take literally");
  }
}

}  // namespace
}  // namespace app
