cmake_minimum_required(VERSION 3.25)
# Writes OUTPUT: the source file that tells the build's commit, "+g<short commit>" when SOURCE_DIR is the top of a git
# checkout and nothing otherwise (a release tarball, or a tree unpacked inside some other repository). The file is only
# rewritten when its text changes, so a build at the same commit compiles nothing again, and a new commit compiles
# this one small file.
set(suffix "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
        OUTPUT_VARIABLE top RESULT_VARIABLE top_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(top_result EQUAL 0)
        file(REAL_PATH "${top}" top)
        file(REAL_PATH "${SOURCE_DIR}" source)
        if(top STREQUAL source)
            execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE commit RESULT_VARIABLE commit_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(commit_result EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
                set(suffix "+g${commit}")
            endif()
        endif()
    endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "// Written by the build from the checkout's commit.
namespace vidloom {
extern const char* const BUILD_COMMIT_SUFFIX;
const char* const BUILD_COMMIT_SUFFIX = \"@suffix@\";
}  // namespace vidloom
" @ONLY)
