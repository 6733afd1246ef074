#include "app/backup/backup.h"

#include <set>
#include <string_view>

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

// Lines the engine might write, with the exact bytes of their console line
// and of their text in the log ("Backupprozess beendet: <text>" for a
// summary); kind kEmpty and kNotObject print nothing.
struct LineCase {
  const char* what;
  std::string line;
  EngineLine::Kind kind;
  std::string console;
  std::string log;
};

std::vector<LineCase> line_cases() {
  using Kind = EngineLine::Kind;
  const std::string deep_512 = R"({"message_type":"status","n":)" + std::string(510, '[') + "{}" +
                               std::string(510, ']') + "}";
  const std::string deep_513 = R"({"message_type":"status","n":)" + std::string(511, '[') + "{}" +
                               std::string(511, ']') + "}";
  const std::string lists_513 = std::string(513, '[') + std::string(513, ']');
  const std::string in_string = R"({"message_type":"status","s":")" + std::string(600, '{') + "\"}";
  return {
      {"a status record as restic 0.14 writes it",
       R"({"message_type":"status","percent_done":0.5137,"total_files":1200,"files_done":616,)"
       R"("total_bytes":73400320,"bytes_done":37706188,"current_files":["/home/user/a.pdf"]})",
       Kind::kRecord,
       "Typ: status Daten: "
       "{\"message_type\":\"status\",\"percent_done\":0.5137,\"total_files\":1200,\"files_done\":"
       "616,\"total_bytes\":73400320,\"bytes_done\":37706188,\"current_files\":[\"/home/user/"
       "a.pdf\"]}",
       "{\"message_type\":\"status\",\"percent_done\":0.5137,\"total_files\":1200,\"files_done\":"
       "616,\"total_bytes\":73400320,\"bytes_done\":37706188,\"current_files\":[\"/home/user/"
       "a.pdf\"]}"},
      {"blanks around and inside", " \t {  \"message_type\" : \"status\" ,\t\"a\" : [ 1 , 2 ] }  ",
       Kind::kRecord, "Typ: status Daten: {\"message_type\":\"status\",\"a\":[1,2]}",
       "{\"message_type\":\"status\",\"a\":[1,2]}"},
      {"key order kept, nested objects",
       R"({"z":1,"message_type":"verbose_status","a":{"y":[1,{"b":null}],"x":true,"w":false},)"
       R"("e":{},"f":[],"g":[[]]})",
       Kind::kRecord,
       "Typ: verbose_status Daten: "
       "{\"z\":1,\"message_type\":\"verbose_status\",\"a\":{\"y\":[1,{\"b\":null}],\"x\":true,"
       "\"w\":false},\"e\":{},\"f\":[],\"g\":[[]]}",
       "{\"z\":1,\"message_type\":\"verbose_status\",\"a\":{\"y\":[1,{\"b\":null}],\"x\":true,"
       "\"w\":false},\"e\":{},\"f\":[],\"g\":[[]]}"},
      {"non-ASCII text", "{\"message_type\":\"status\",\"item\":\"/home/jürgen/Über 日本 😀\"}",
       Kind::kRecord,
       "Typ: status Daten: {\"message_type\":\"status\",\"item\":\"/home/jürgen/Über 日本 😀\"}",
       "{\"message_type\":\"status\",\"item\":\"/home/jürgen/Über 日本 😀\"}"},
      {"non-ASCII keys and message_type", "{\"message_type\":\"größe\",\"ключ\":\"é\"}",
       Kind::kRecord, "Typ: größe Daten: {\"message_type\":\"größe\",\"ключ\":\"é\"}",
       "{\"message_type\":\"größe\",\"ключ\":\"é\"}"},
      {"escapes",
       R"({"message_type":"status","s":"\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9\u00C4"})",
       Kind::kRecord,
       "Typ: status Daten: "
       "{\"message_type\":\"status\",\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7féÄ\"}",
       "{\"message_type\":\"status\",\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7féÄ\"}"},
      {"escaped NUL and controls in message_type",
       R"({"message_type":"\u0000sum\nmary\u001b[2J","x":"\u001b]0;t\u0007"})", Kind::kRecord,
       std::string("Typ: \0sum\nmary\x1b[2J", 18) +
           " Daten: "
           "{\"message_type\":\"\\u0000sum\\nmary\\u001b[2J\",\"x\":\"\\u001b]0;t\\u0007\"}",
       "{\"message_type\":\"\\u0000sum\\nmary\\u001b[2J\",\"x\":\"\\u001b]0;t\\u0007\"}"},
      {"a surrogate pair", R"({"message_type":"status","s":"\ud83d\ude00","t":"\uD83D\uDE00"})",
       Kind::kRecord, "Typ: status Daten: {\"message_type\":\"status\",\"s\":\"😀\",\"t\":\"😀\"}",
       "{\"message_type\":\"status\",\"s\":\"😀\",\"t\":\"😀\"}"},
      {"escaped keys", R"({"message_\u0074ype":"status","k\"ey":1,"":2})", Kind::kRecord,
       "Typ: status Daten: {\"message_type\":\"status\",\"k\\\"ey\":1,\"\":2}",
       "{\"message_type\":\"status\",\"k\\\"ey\":1,\"\":2}"},
      {"integers at the edges",
       R"({"message_type":"status","u":18446744073709551615,"i":-9223372036854775808,)"
       R"("z":0,"m":-0,"big":18446744073709551616,"small":-9223372036854775809,)"
       R"("huge":123456789012345678901234567890})",
       Kind::kRecord,
       "Typ: status Daten: "
       "{\"message_type\":\"status\",\"u\":18446744073709551615,\"i\":-9223372036854775808,\"z\":0,"
       "\"m\":0,\"big\":1.8446744073709552e+19,\"small\":-9.223372036854776e+18,\"huge\":1."
       "2345678901234568e+29}",
       "{\"message_type\":\"status\",\"u\":18446744073709551615,\"i\":-9223372036854775808,\"z\":0,"
       "\"m\":0,\"big\":1.8446744073709552e+19,\"small\":-9.223372036854776e+18,\"huge\":1."
       "2345678901234568e+29}"},
      {"floats",
       R"({"message_type":"status","a":0.1,"b":1e300,"c":1.5,"d":1E5,"e":-0.0,"f":0.0,"g":1.0,)"
       R"("h":100.0,"i":1e16,"j":1e15,"k":123.456e-7,"l":1.7976931348623157e308,"m":0.000001,)"
       R"("n":0.0001,"o":1e-5,"p":2.5e+3,"q":-1.25E-2,"r":3.0000000000000004})",
       Kind::kRecord,
       "Typ: status Daten: "
       "{\"message_type\":\"status\",\"a\":0.1,\"b\":1e+300,\"c\":1.5,\"d\":100000.0,\"e\":-0.0,"
       "\"f\":0.0,\"g\":1.0,\"h\":100.0,\"i\":1e+16,\"j\":1e+15,\"k\":1.23456e-05,\"l\":1."
       "7976931348623157e+308,\"m\":1e-06,\"n\":0.0001,\"o\":1e-05,\"p\":2500.0,\"q\":-0.0125,"
       "\"r\":3.0000000000000004}",
       "{\"message_type\":\"status\",\"a\":0.1,\"b\":1e+300,\"c\":1.5,\"d\":100000.0,\"e\":-0.0,"
       "\"f\":0.0,\"g\":1.0,\"h\":100.0,\"i\":1e+16,\"j\":1e+15,\"k\":1.23456e-05,\"l\":1."
       "7976931348623157e+308,\"m\":1e-06,\"n\":0.0001,\"o\":1e-05,\"p\":2500.0,\"q\":-0.0125,"
       "\"r\":3.0000000000000004}"},
      {"tiny floats",
       R"({"message_type":"status","a":1e-400,"b":4.9e-324,"c":2.2250738585072014e-308,"d":5e-324})",
       Kind::kRecord,
       "Typ: status Daten: "
       "{\"message_type\":\"status\",\"a\":0.0,\"b\":5e-324,\"c\":2.2250738585072014e-308,\"d\":5e-"
       "324}",
       "{\"message_type\":\"status\",\"a\":0.0,\"b\":5e-324,\"c\":2.2250738585072014e-308,\"d\":5e-"
       "324}"},
      {"a number out of range", R"({"message_type":"status","percent_done":1e400})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"percent_done\":1e400}", ""},
      {"a negative number out of range", R"({"message_type":"status","x":-1e400})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"x\":-1e400}", ""},
      {"message_type absent", R"({"no_type":true})", Kind::kRecord,
       "Typ: - Daten: {\"no_type\":true}", "{\"no_type\":true}"},
      {"message_type a number", R"({"message_type":7})", Kind::kRecord,
       "Typ: 7 Daten: {\"message_type\":7}", "{\"message_type\":7}"},
      {"message_type a float", R"({"message_type":0.1})", Kind::kRecord,
       "Typ: 0.1 Daten: {\"message_type\":0.1}", "{\"message_type\":0.1}"},
      {"message_type null", R"({"message_type":null})", Kind::kRecord,
       "Typ: null Daten: {\"message_type\":null}", "{\"message_type\":null}"},
      {"message_type an object", R"({"a":1,"message_type":{"k":["v",1.0]}})", Kind::kRecord,
       "Typ: {\"k\":[\"v\",1.0]} Daten: {\"a\":1,\"message_type\":{\"k\":[\"v\",1.0]}}",
       "{\"a\":1,\"message_type\":{\"k\":[\"v\",1.0]}}"},
      {"message_type a list", R"({"message_type":["summary"],"files_new":1})", Kind::kRecord,
       "Typ: [\"summary\"] Daten: {\"message_type\":[\"summary\"],\"files_new\":1}",
       "{\"message_type\":[\"summary\"],\"files_new\":1}"},
      {"message_type empty", R"({"message_type":""})", Kind::kRecord,
       "Typ:  Daten: {\"message_type\":\"\"}", "{\"message_type\":\"\"}"},
      {"message_type not first", R"({"a":1,"message_type":"status","b":2})", Kind::kRecord,
       "Typ: status Daten: {\"a\":1,\"message_type\":\"status\",\"b\":2}",
       "{\"a\":1,\"message_type\":\"status\",\"b\":2}"},
      {"an empty record", "{}", Kind::kRecord, "Typ: - Daten: {}", "{}"},
      {"duplicate keys: the first place, the last value",
       R"({"message_type":"status","a":1,"message_type":"summary","a":{"b":2}})", Kind::kRecord,
       "Typ: summary Daten: {\"message_type\":\"summary\",\"a\":{\"b\":2}}",
       "{\"message_type\":\"summary\",\"a\":{\"b\":2}}"},
      {"duplicate keys inside", R"({"message_type":"status","x":{"a":1,"b":2,"a":3}})",
       Kind::kRecord, "Typ: status Daten: {\"message_type\":\"status\",\"x\":{\"a\":3,\"b\":2}}",
       "{\"message_type\":\"status\",\"x\":{\"a\":3,\"b\":2}}"},
      {"a summary",
       R"({"message_type":"summary","files_new":2,"files_changed":1,"dirs_new":1,)"
       R"("total_duration":1.5,"snapshot_id":"abc123"})",
       Kind::kRecord,
       "Typ: summary Daten: "
       "{\"message_type\":\"summary\",\"files_new\":2,\"files_changed\":1,\"dirs_new\":1,\"total_"
       "duration\":1.5,\"snapshot_id\":\"abc123\"}",
       "{\"message_type\":\"summary\",\"files_new\":2,\"files_changed\":1,\"dirs_new\":1,\"total_"
       "duration\":1.5,\"snapshot_id\":\"abc123\"}"},
      {"summary with odd values",
       R"({"message_type":"summary","files_new":3.0,"files_changed":"5","dirs_new":-0.0,)"
       R"("dirs_changed":2.5,"total_duration":-0.9,"snapshot_id":{"id":"x\ny"}})",
       Kind::kRecord,
       "Typ: summary Daten: "
       "{\"message_type\":\"summary\",\"files_new\":3.0,\"files_changed\":\"5\",\"dirs_new\":-0.0,"
       "\"dirs_changed\":2.5,\"total_duration\":-0.9,\"snapshot_id\":{\"id\":\"x\\ny\"}}",
       "{\"message_type\":\"summary\",\"files_new\":3.0,\"files_changed\":\"5\",\"dirs_new\":-0.0,"
       "\"dirs_changed\":2.5,\"total_duration\":-0.9,\"snapshot_id\":{\"id\":\"x\\ny\"}}"},
      {"brackets in strings", R"({"message_type":"status","x":"[[{{","y":"]]}}\"[{"})",
       Kind::kRecord,
       "Typ: status Daten: {\"message_type\":\"status\",\"x\":\"[[{{\",\"y\":\"]]}}\\\"[{\"}",
       "{\"message_type\":\"status\",\"x\":\"[[{{\",\"y\":\"]]}}\\\"[{\"}"},
      {"a byte order mark", "\xef\xbb\xbf{\"message_type\":\"status\"}", Kind::kRecord,
       "Typ: status Daten: {\"message_type\":\"status\"}", "{\"message_type\":\"status\"}"},
      {"raw DEL in a string",
       "{\"message_type\":\"status\",\"s\":\"a\x7f"
       "b\"}",
       Kind::kRecord,
       "Typ: status Daten: {\"message_type\":\"status\",\"s\":\"a\x7f"
       "b\"}",
       "{\"message_type\":\"status\",\"s\":\"a\x7f"
       "b\"}"},
      {"invalid UTF-8 in a string",
       "{\"message_type\":\"status\",\"current_files\":[\"/home/\xff\xfe/\xc3(/\xe2\x82/"
       "\xf0\x9f\x98\"]}",
       Kind::kNotJson,
       "Kein gültiges JSON: "
       "{\"message_type\":\"status\",\"current_files\":[\"/home/\xff\xfe/\xc3(/\xe2\x82/"
       "\xf0\x9f\x98\"]}",
       ""},
      {"an overlong encoding", "{\"message_type\":\"status\",\"s\":\"\xc0\xaf\"}", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\xc0\xaf\"}", ""},
      {"an encoded surrogate", "{\"message_type\":\"status\",\"s\":\"\xed\xa0\x80\"}",
       Kind::kNotJson, "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\xed\xa0\x80\"}",
       ""},
      {"above U+10FFFF", "{\"message_type\":\"status\",\"s\":\"\xf4\x90\x80\x80\"}", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\xf4\x90\x80\x80\"}", ""},
      {"the highest code point", "{\"message_type\":\"status\",\"s\":\"\xf4\x8f\xbf\xbf\"}",
       Kind::kRecord, "Typ: status Daten: {\"message_type\":\"status\",\"s\":\"\xf4\x8f\xbf\xbf\"}",
       "{\"message_type\":\"status\",\"s\":\"\xf4\x8f\xbf\xbf\"}"},
      {"invalid UTF-8 outside strings", "{\"message_type\":\"status\"}\xff", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\"}\xff", ""},
      {"a lone high surrogate", R"({"message_type":"status","s":"\ud800"})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\\ud800\"}", ""},
      {"a lone low surrogate", R"({"message_type":"status","s":"\udc00x"})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\\udc00x\"}", ""},
      {"a high surrogate before a letter", R"({"message_type":"status","s":"\ud800\u0041"})",
       Kind::kNotJson, "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\\ud800\\u0041\"}",
       ""},
      {"a raw control character in a string", "{\"message_type\":\"st\tatus\"}", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"st\x09"
       "atus\"}",
       ""},
      {"a raw control byte in a string",
       "{\"message_type\":\"st\x01"
       "atus\"}",
       Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"st\x01"
       "atus\"}",
       ""},
      {"a bad escape", R"({"message_type":"status","s":"\x41"})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\\x41\"}", ""},
      {"a short \\u escape", R"({"message_type":"status","s":"\u12"})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"s\":\"\\u12\"}", ""},
      {"a leading zero", R"({"message_type":"status","n":01})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"n\":01}", ""},
      {"a lone minus", R"({"message_type":"status","n":-})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"n\":-}", ""},
      {"a bare fraction point", R"({"message_type":"status","n":1.})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"n\":1.}", ""},
      {"an exponent without digits", R"({"message_type":"status","n":1e+})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"n\":1e+}", ""},
      {"a plus sign", R"({"message_type":"status","n":+1})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"n\":+1}", ""},
      {"NaN", R"({"message_type":"status","n":NaN})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"n\":NaN}", ""},
      {"a trailing comma", R"({"message_type":"status",})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",}", ""},
      {"a trailing comma in a list", R"({"message_type":"status","a":[1,]})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"a\":[1,]}", ""},
      {"a missing colon", R"({"message_type" "status"})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\" \"status\"}", ""},
      {"single quotes", R"({'message_type':'status'})", Kind::kNotJson,
       "Kein gültiges JSON: {'message_type':'status'}", ""},
      {"a key that is no string", R"({message_type:"status"})", Kind::kNotJson,
       "Kein gültiges JSON: {message_type:\"status\"}", ""},
      {"true misspelt", R"({"message_type":"status","b":tru})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"b\":tru}", ""},
      {"a vertical tab between tokens", "{\"message_type\":\v\"status\"}", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\x0b\"status\"}", ""},
      {"a form feed between tokens", "{\f\"message_type\":\"status\"}", Kind::kNotJson,
       "Kein gültiges JSON: {\x0c\"message_type\":\"status\"}", ""},
      {"a NUL after the record", std::string("{\"message_type\":\"status\"}\0", 26), Kind::kRecord,
       "Typ: status Daten: {\"message_type\":\"status\"}", "{\"message_type\":\"status\"}"},
      {"trailing garbage", R"({"message_type":"status"} x)", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\"} x", ""},
      {"two records", R"({"message_type":"status"}{"message_type":"summary"})", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\"}{\"message_type\":\"summary\"}", ""},
      {"a torn record", R"({"message_type":"status","percent_)", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status\",\"percent_", ""},
      {"an unclosed string", R"({"message_type":"status)", Kind::kNotJson,
       "Kein gültiges JSON: {\"message_type\":\"status", ""},
      {"plain text", "not json at all", Kind::kNotJson, "Kein gültiges JSON: not json at all", ""},
      {"text with blanks around", "  Fatal: unable to open config file \t", Kind::kNotJson,
       "Kein gültiges JSON: Fatal: unable to open config file", ""},
      {"a blank line", " \t\v\f\r\n ", Kind::kEmpty, "", ""},
      {"an empty line", "", Kind::kEmpty, "", ""},
      {"a list", "[1,2]", Kind::kNotObject, "", ""},
      {"a string", R"("status")", Kind::kNotObject, "", ""},
      {"a number", "5", Kind::kNotObject, "", ""},
      {"null", "null", Kind::kNotObject, "", ""},
      {"512 levels", deep_512, Kind::kRecord, "Typ: status Daten: " + deep_512, deep_512},
      {"513 levels", deep_513, Kind::kNotJson, "Kein gültiges JSON: " + deep_513, ""},
      {"513 levels, unclosed", std::string(513, '{'), Kind::kNotJson,
       "Kein gültiges JSON: " + std::string(513, '{'), ""},
      {"513 levels of lists", lists_513, Kind::kNotJson, "Kein gültiges JSON: " + lists_513, ""},
      {"513 levels after the record", R"({"message_type":"status"})" + std::string(513, '['),
       Kind::kNotJson, R"(Kein gültiges JSON: {"message_type":"status"})" + std::string(513, '['),
       ""},
      {"600 brackets in a string", in_string, Kind::kRecord, "Typ: status Daten: " + in_string,
       in_string},
  };
}

TEST(EngineLines, GiveTheExactConsoleLineAndLogText) {
  // Lines the reader leaves to the decoder although they are records.
  const std::set<std::string_view> decoded = {
      "integers at the edges",
      "tiny floats",
      "duplicate keys: the first place, the last value",
      "duplicate keys inside",
      "a summary",
      "summary with odd values",
      "a byte order mark",
      "a NUL after the record",
  };
  EngineLineReader reader;  // one for all lines, as in a run
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.what);
    const EngineLine line = decode_engine_line(c.line);
    ASSERT_EQ(line.kind, c.kind);
    ASSERT_EQ(reader.read(c.line), c.kind);
    switch (line.kind) {
      case EngineLine::Kind::kRecord:
        EXPECT_EQ(progress_line(line), c.console);
        EXPECT_EQ(render_record(line.record), c.log);
        EXPECT_EQ(reader.console_line(), c.console);
        EXPECT_EQ(reader.record_text(), c.log);
        EXPECT_EQ(reader.summary(), is_summary(line.record));
        EXPECT_EQ(reader.one_pass(), !decoded.contains(c.what));
        if (reader.summary()) {
          EXPECT_EQ(reader.decoded().record, line.record);
        }
        break;
      case EngineLine::Kind::kNotJson:
        EXPECT_EQ(progress_line(line), c.console);
        EXPECT_EQ(reader.console_line(), c.console);
        break;
      case EngineLine::Kind::kNotObject:
        EXPECT_EQ(reader.decoded().record, line.record);
        break;
      case EngineLine::Kind::kEmpty:
        break;
    }
  }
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
