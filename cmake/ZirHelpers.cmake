# Flags every target of ours gets; third-party headers come in as SYSTEM so
# that "no warnings" speaks of our code only.
add_library(zir_build_flags INTERFACE)
target_compile_options(zir_build_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
target_include_directories(zir_build_flags INTERFACE ${PROJECT_SOURCE_DIR})
# Optimised code keeps its full debug information, less GCC's tracking of
# each variable's location through every optimisation pass, which costs a
# sixth of a unit's compile time; a debugger then shows some more locals as
# optimised out, nothing else changes.
target_compile_options(zir_build_flags INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CXX_COMPILER_ID:GNU>>:-fno-var-tracking-assignments>)
# What -pthread defines, and Avahi's flags bring to its users: defined in
# every unit, so that one precompiled header fits all tests (glibc reads it).
target_compile_definitions(zir_build_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:_REENTRANT>)
target_link_libraries(zir_build_flags INTERFACE Threads::Threads)

if(ZIR_SANITIZE)
    target_compile_options(zir_build_flags INTERFACE
        -fsanitize=${ZIR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(zir_build_flags INTERFACE -fsanitize=${ZIR_SANITIZE})
    if(ZIR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC warns at every std::atomic_thread_fence (ours order the slot
        # bells that processes share through mapped memory, Asio's its
        # queues) that TSan does not model fences; it has nothing to fix.
        target_compile_options(zir_build_flags INTERFACE -Wno-tsan)
    endif()
endif()

# ZIR_WERROR: a warning in our code fails the build, where it appears (CI
# builds so). GCC's plain builds only: under AddressSanitizer GCC 12 warns
# inside Boost.Beast's parser (a value it takes for maybe uninitialized),
# system header though it is; and clang, which builds the fuzz targets,
# warns by rules of its own.
if(ZIR_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ZIR_SANITIZE)
    target_compile_options(zir_build_flags INTERFACE -Werror)
endif()

# Links go through lld where the compiler can use it: the test programs carry
# large debug sections, which GNU ld takes several times longer to write.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZIR_HAVE_LLD)
if(ZIR_HAVE_LLD)
    target_link_options(zir_build_flags INTERFACE -fuse-ld=lld)
endif()

# Run-time settings of the sanitizers that every test (and every program a
# test starts) gets, as ENVIRONMENT_MODIFICATION entries (zir_add_gtest,
# zir_add_fuzz and zir_set_test_environment give them to their tests). The
# suppressions files name only system libraries and say why.
set(ZIR_TEST_ENVIRONMENT "")
if(ZIR_SANITIZE MATCHES "thread")
    list(APPEND ZIR_TEST_ENVIRONMENT
        "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp")
endif()
if(ZIR_SANITIZE MATCHES "address")
    list(APPEND ZIR_TEST_ENVIRONMENT
        "LSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0")
endif()

# Test properties of programs whose cases measure real-time behaviour
# (servo bounds, leg-skew windows): a sanitizer build runs several times
# slower, and beside seven others such a case measures the load, not the
# code. There they run with nothing beside them.
set(ZIR_TIMING_TEST_PROPERTIES "")
if(ZIR_SANITIZE)
    set(ZIR_TIMING_TEST_PROPERTIES RUN_SERIAL TRUE)
endif()

# How tests share the machine. `scripts/test.sh` gives ctest a resource file
# with one "cores" slot and one "waits" slot a core, and twice as many jobs
# as cores. A test takes a core. A test whose cases mostly wait (on timers,
# on peers that answer late, on a daemon's minute), and whose results do not
# depend on the CPU, takes a waiting slot instead, so that it runs beside
# one that computes rather than after it.
# A test that measures pace (TIMING: servo bounds, leg skew, heartbeat
# intervals under load) takes its core's waiting slot too, so nothing wakes
# beside it; RUN_SERIAL ones run alone. Without the file, ctest ignores the
# slots and `ctest -jN` runs N tests at once, as ever.
set(ZIR_TEST_ON_A_CORE RESOURCE_GROUPS "cores:1")
set(ZIR_TEST_WAITING RESOURCE_GROUPS "waits:1")
set(ZIR_TEST_PACED RESOURCE_GROUPS "cores:1,waits:1")

# zir_set_test_environment([WAITING] TEST ...): gives the named tests of the
# current folder those settings, and a core each (WAITING: a waiting slot).
function(zir_set_test_environment)
    cmake_parse_arguments(ARG "WAITING" "" "" ${ARGN})
    if(ZIR_TEST_ENVIRONMENT)
        set_property(TEST ${ARG_UNPARSED_ARGUMENTS} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${ZIR_TEST_ENVIRONMENT})
    endif()
    if(ARG_WAITING)
        set_tests_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES ${ZIR_TEST_WAITING})
    else()
        set_tests_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES ${ZIR_TEST_ON_A_CORE})
    endif()
endfunction()

if(ZIR_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ZIR_FUZZ needs clang: configure with CC=clang CXX=clang++")
    endif()
    # Coverage feedback has to come from the libraries under test too, not
    # only from the fuzz entry points.
    target_compile_options(zir_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Linker option for shared libraries that must resolve every symbol at link
# time. Clang links its sanitizer and fuzzer runtimes into executables only,
# so a shared library of such a build leaves their hooks to the program.
set(ZIR_LINK_NO_UNDEFINED "LINKER:--no-undefined")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (ZIR_SANITIZE OR ZIR_FUZZ))
    set(ZIR_LINK_NO_UNDEFINED "")
endif()

# Test code. A test program's own sources are checks and scaffolding, not
# what the benchmarks and the real-rate tests measure: they build with line
# tables only (a backtrace still names file and line) and, unless they carry
# real-time work themselves (RUN_SERIAL or OPTIMIZED), at -Og, which takes a
# third of -O2's compile time; the libraries and programs they drive, whose
# pace the timing tests judge, keep the build type's flags. GCC 12 at -Og
# (as at -O1) cannot follow <regex>'s std::function members and takes them
# for uninitialized, which -O2 sees through: that warning is off there.
# Test code compiles position-independent (-fPIC, as Qt's users must
# anyway), so that one precompiled header serves all of it.
add_library(zir_test_code_flags INTERFACE)
target_compile_options(zir_test_code_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-fPIC>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo>>:-g1>)
add_library(zir_test_code_lighter INTERFACE)
target_compile_options(zir_test_code_lighter INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<OR:$<CONFIG:RelWithDebInfo>,$<CONFIG:Release>>>:-Og>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>)

# GoogleTest and GoogleMock, which every test includes, parsed once for all
# of them: half a second of each test unit's second or so of parsing. (A
# larger header, nlohmann/json, fmt or the standard library's with it, loads
# as slowly as the parts a unit would parse, and the libraries, whose time
# goes on code generation, gain nothing from one.) GCC takes a precompiled
# header only where it was made with the same code model and the same
# definitions of the macros it reads (-fPIC, GTEST_HAS_PTHREAD);
# -Winvalid-pch, which CMake adds, says where not.
if(ZIR_BUILD_TESTS)
    set(zir_pch_anchor ${PROJECT_BINARY_DIR}/zir_test_pch.cpp)
    if(NOT EXISTS ${zir_pch_anchor})
        file(WRITE ${zir_pch_anchor} "// The precompiled header of the tests is made with this file.\n")
    endif()
    add_library(zir_test_pch OBJECT ${zir_pch_anchor})
    target_link_libraries(zir_test_pch PRIVATE zir_build_flags zir_test_code_flags GTest::gtest GTest::gmock)
    target_precompile_headers(zir_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    set_target_properties(zir_test_pch PROPERTIES UNITY_BUILD OFF)
endif()

# zir_use_test_code_flags(TARGET [OPTIMIZED] [NO_PCH]): TARGET's own sources
# are test code, built as above (NO_PCH: sources that include no test
# framework, such as the fuzz entry points).
function(zir_use_test_code_flags target)
    cmake_parse_arguments(ARG "OPTIMIZED;NO_PCH" "" "" ${ARGN})
    target_link_libraries(${target} PRIVATE zir_test_code_flags)
    if(NOT ARG_OPTIMIZED)
        target_link_libraries(${target} PRIVATE zir_test_code_lighter)
    endif()
    if(TARGET zir_test_pch AND NOT ZIR_FUZZ AND NOT ARG_NO_PCH)
        target_link_libraries(${target} PRIVATE GTest::gtest)
        target_precompile_headers(${target} REUSE_FROM zir_test_pch)
        zir_skip_pch_of_c_sources(${target})
    endif()
endfunction()

# The precompiled header is a C++ one: a target's C sources (the checks
# that a public header compiles as C) go without. (CMake 3.25 cannot then
# batch such a target's sources: it is built file by file.)
function(zir_skip_pch_of_c_sources target)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
        set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
        set_source_files_properties(${sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
endfunction()

# zir_add_library(NAME [STATIC|SHARED] SOURCES ... [LIBS ...])
function(zir_add_library name)
    cmake_parse_arguments(ARG "STATIC;SHARED" "" "SOURCES;LIBS" ${ARGN})
    set(kind STATIC)
    if(ARG_SHARED)
        set(kind SHARED)
    endif()
    add_library(${name} ${kind} ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC zir_build_flags ${ARG_LIBS})
endfunction()

# zir_add_program(NAME SOURCES ... [LIBS ...])
function(zir_add_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zir_build_flags ${ARG_LIBS})
endfunction()

# zir_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK name]
#               [RUN_SERIAL] [TIMING] [OPTIMIZED] [SERIAL_CASES filter]
#               [WAITING] [WAITING_CASES filter]
#               [LONG_WAITING_CASES filter LONG_TIMEOUT seconds] [PROPERTIES ...])
# One GoogleTest program; each of its cases becomes one CTest test, so that
# `ctest -j` spreads them over the cores. Cases sharing a RESOURCE_LOCK run
# one at a time; RUN_SERIAL cases run with nothing else beside them (streams
# across processes that need the machine's time to keep pace); TIMING cases
# do so in a sanitizer build (ZIR_TIMING_TEST_PROPERTIES). SERIAL_CASES (a
# GoogleTest filter) names the cases of the program that run with nothing
# else beside them, the others running as the rest do (floods that measure
# how fast a server answers through them). WAITING cases (all of them, or
# those WAITING_CASES names) take a waiting slot rather than a core (see
# ZIR_TEST_WAITING). LONG_WAITING_CASES (a filter) are waiting cases that
# run past TIMEOUT, watching a peer for minutes: they get LONG_TIMEOUT, the
# others keep theirs. PROPERTIES are further CTest
# properties of every case (a fixture they require). OPTIMIZED builds the
# program's own sources with the build type's optimisation, as RUN_SERIAL
# does: for a test whose own code paces or carries real-time work.
function(zir_add_gtest name)
    if(NOT ZIR_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "RUN_SERIAL;TIMING;OPTIMIZED;WAITING"
        "TIMEOUT;RESOURCE_LOCK;SERIAL_CASES;WAITING_CASES;LONG_WAITING_CASES;LONG_TIMEOUT"
        "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(extra_properties)
    if(ARG_LABELS)
        list(APPEND extra_properties LABELS "${ARG_LABELS}")
    endif()
    if(ARG_RESOURCE_LOCK)
        list(APPEND extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_RUN_SERIAL)
        list(APPEND extra_properties RUN_SERIAL TRUE)
    elseif(ARG_TIMING)
        list(APPEND extra_properties ${ZIR_TIMING_TEST_PROPERTIES})
    endif()
    if(ZIR_TEST_ENVIRONMENT)
        list(APPEND extra_properties ENVIRONMENT_MODIFICATION "${ZIR_TEST_ENVIRONMENT}")
    endif()
    list(APPEND extra_properties ${ARG_PROPERTIES})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zir_build_flags zir_test_support zir_test_process_guard
        GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
    if(ARG_RUN_SERIAL OR ARG_OPTIMIZED)
        zir_use_test_code_flags(${name} OPTIMIZED)
    else()
        zir_use_test_code_flags(${name})
    endif()
    # One discovery a kind of case: those run alone, those that wait, the rest.
    set(slot ${ZIR_TEST_ON_A_CORE})
    if(ARG_WAITING)
        set(slot ${ZIR_TEST_WAITING})
    elseif(ARG_TIMING)
        set(slot ${ZIR_TEST_PACED})
    endif()
    if(ARG_LONG_WAITING_CASES AND NOT ARG_LONG_TIMEOUT)
        message(FATAL_ERROR "zir_add_gtest(${name}): LONG_WAITING_CASES without a LONG_TIMEOUT")
    endif()
    set(rest_filter "")
    if(ARG_SERIAL_CASES OR ARG_WAITING_CASES OR ARG_LONG_WAITING_CASES)
        set(apart ${ARG_SERIAL_CASES} ${ARG_WAITING_CASES} ${ARG_LONG_WAITING_CASES})
        list(JOIN apart ":" apart)
        set(rest_filter TEST_FILTER "-${apart}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}:"
        ${rest_filter}
        PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_properties} ${slot})
    if(ARG_SERIAL_CASES)
        set(serial_filter "${ARG_SERIAL_CASES}")
        if(ARG_LONG_WAITING_CASES)
            set(serial_filter "${ARG_SERIAL_CASES}-${ARG_LONG_WAITING_CASES}")
        endif()
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            TEST_PREFIX "${name}:"
            TEST_FILTER "${serial_filter}"
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_properties} RUN_SERIAL TRUE)
    endif()
    if(ARG_WAITING_CASES)
        set(waiting_filter "${ARG_WAITING_CASES}")
        set(not_waiting ${ARG_SERIAL_CASES} ${ARG_LONG_WAITING_CASES})
        if(not_waiting)
            list(JOIN not_waiting ":" not_waiting)
            set(waiting_filter "${ARG_WAITING_CASES}-${not_waiting}")
        endif()
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            TEST_PREFIX "${name}:"
            TEST_FILTER "${waiting_filter}"
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_properties} ${ZIR_TEST_WAITING})
    endif()
    if(ARG_LONG_WAITING_CASES)
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            TEST_PREFIX "${name}:"
            TEST_FILTER "${ARG_LONG_WAITING_CASES}"
            PROPERTIES TIMEOUT ${ARG_LONG_TIMEOUT} ${extra_properties} ${ZIR_TEST_WAITING})
    endif()
endfunction()

# zir_add_bench(NAME SOURCES ... [LIBS ...])
function(zir_add_bench name)
    if(NOT ZIR_BUILD_BENCH)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zir_build_flags benchmark::benchmark ${ARG_LIBS})
endfunction()

# zir_add_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS dir])
# One fuzz target: its sources define LLVMFuzzerTestOneInput. With ZIR_FUZZ
# (clang) it becomes a libFuzzer program NAME; in every other build its seed
# corpus (default fuzz/corpus/NAME beside the module) is replayed through the
# same entry point as the CTest test fuzz_replay:NAME, so g++ builds keep
# every seed passing.
function(zir_add_fuzz name)
    cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_CORPUS)
        set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    endif()
    if(ZIR_FUZZ)
        add_executable(${name} ${ARG_SOURCES})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${name} PRIVATE zir_build_flags ${ARG_LIBS})
    elseif(ZIR_BUILD_TESTS)
        if(NOT TARGET zir_fuzz_replay_main)
            add_library(zir_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
            target_link_libraries(zir_fuzz_replay_main PRIVATE zir_build_flags)
            zir_use_test_code_flags(zir_fuzz_replay_main NO_PCH)
        endif()
        add_executable(${name}_replay ${ARG_SOURCES})
        target_link_libraries(${name}_replay PRIVATE zir_build_flags zir_fuzz_replay_main ${ARG_LIBS})
        zir_use_test_code_flags(${name}_replay NO_PCH)
        add_test(NAME fuzz_replay:${name} COMMAND ${name}_replay ${ARG_CORPUS})
        set_tests_properties(fuzz_replay:${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
        zir_set_test_environment(fuzz_replay:${name})
    endif()
endfunction()

# Adds each named sub-folder that has a CMakeLists.txt, so that a component
# joins the build as soon as it exists.
function(zir_add_present_subdirectories)
    foreach(dir ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()
