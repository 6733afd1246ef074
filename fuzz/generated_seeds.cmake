# Writes the seeds that are too large to commit into
# ${CMAKE_CURRENT_BINARY_DIR}/corpus-generated/<target>/. scripts/fuzz hands
# that directory to each target beside its committed corpus. Included from
# fuzz/CMakeLists.txt; file(GENERATE) rewrites a file only when it changes.

set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/corpus-generated)

# nested(<out> <open> <close> <depth>): <open> <depth> times, then <close> as often.
function(nested out open close depth)
  string(REPEAT "${open}" ${depth} head)
  string(REPEAT "${close}" ${depth} tail)
  set(${out} "${head}${tail}" PARENT_SCOPE)
endfunction()

# Configuration files whose REPO_NAME is nested 100,000 deep, as lists and as
# objects; start-up shows REPO_NAME as JSON text.
nested(lists "[" "]" 100000)
file(GENERATE OUTPUT ${generated_dir}/config/repo_name_lists_100000
     CONTENT "{\"LOG_LEVEL\": \"INFO\", \"REPOSITORIES\": [{\"REPO_NAME\": ${lists}}]}\n")
nested(objects "{\"a\":" "}" 100000)
string(REPLACE "{\"a\":}" "{\"a\":0}" objects "${objects}")
file(GENERATE OUTPUT ${generated_dir}/config/repo_name_objects_100000
     CONTENT "{\"LOG_LEVEL\": \"INFO\", \"REPOSITORIES\": [{\"REPO_NAME\": ${objects}}]}\n")

# Engine lines nested 80,000 deep, as lists (about 160 KB) and as objects. Each
# stays below libFuzzer's 1 MB bound on an input read from a corpus.
nested(lists "[" "]" 80000)
file(GENERATE OUTPUT ${generated_dir}/engine_line/nested_lists_80000 CONTENT "${lists}\n")
nested(objects "{\"a\":" "}" 80000)
string(REPLACE ":}" ":0}" objects "${objects}")
file(GENERATE OUTPUT ${generated_dir}/engine_line/nested_objects_80000 CONTENT "${objects}\n")
