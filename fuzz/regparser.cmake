# The registry hive parser: arbitrary bytes in; when they parse, the writer's
# output must parse back to the same content.
quarvo_fuzz(fuzz_regparser regparser_fuzz.cpp LIBS platform)
target_include_directories(fuzz_regparser PRIVATE ${PROJECT_SOURCE_DIR}/platform)
