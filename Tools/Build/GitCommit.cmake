# Writes OUT, a header naming the commit the tools are built from, only when it changes
# (so a rebuild recompiles nothing when the commit is the same). Run by CMake with -P.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD OUTPUT_VARIABLE commit
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
endif()
execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no OUTPUT_VARIABLE changes
                ERROR_QUIET)
if(NOT changes STREQUAL "")
  string(APPEND commit "+changes")
endif()
set(text "// Written by Tools/Build/GitCommit.cmake.\n#pragma once\nnamespace vantrel::host {\ninline constexpr const char *kGitCommit = \"${commit}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
