# Shared build helpers: the Wine runner for tests and the test-executable function.

set(OSTRA_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "wine64 launcher")
set(OSTRA_WINEPREFIX "${CMAKE_BINARY_DIR}/../wineprefix" CACHE PATH "Wine prefix the tests run in")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
               @ONLY)
set(OSTRA_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTRA_WINE_RUN})

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(_t gtest gtest_main gmock gmock_main)
  if(TARGET ${_t})
    target_compile_options(${_t} PRIVATE -w -Wno-error)
  endif()
endforeach()

# Seconds a test executable may take unless it says otherwise: each takes 0.2 to 3 s alone, up to twice that
# with the others running beside it.
set(OSTRA_TEST_TIMEOUT 30)

# ostra_add_test(<name> SOURCES ... [LIBS ...] [LOCKS ...] [TIMEOUT s] [DEPENDS targets...])
# The lock "taskbar" stands for the virtual desktop's input and foreground: tests that click, open menus or show
# windows that take the foreground hold it (a window of another process taking the foreground leaves a click with
# the wrong window, and an open menu with no click at all).
# One ctest entry per executable: a whole case list per Wine process is far cheaper than a process per case.
function(ostra_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LOCKS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The shared fixtures of tests/support, and the stand-ins' shared owners they build on.
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support gmock gtest_main)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${OSTRA_TEST_TIMEOUT})
  endif()
  # wine-run.sh names a test that Wine's server cut short, so that ostra.sh can run it again.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT OSTRA_TEST_NAME=${name})
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
endfunction()

# ostra_layer_probe(<name> LAYER <target> INCLUDE <header> FROM <higher layer's include folder>)
# Nothing includes upward: a probe of the layer includes a higher layer's header, and its test passes only when the
# compiler cannot find that header. A probe that builds, or fails for any other reason, fails the test; a header
# that is not where the probe says stops the configuration, so a renamed header cannot leave a probe testing nothing.
function(ostra_layer_probe name)
  cmake_parse_arguments(P "" "LAYER;INCLUDE;FROM" "" ${ARGN})
  if(NOT EXISTS ${P_FROM}/${P_INCLUDE})
    message(FATAL_ERROR "${name}: no ${P_INCLUDE} in ${P_FROM}")
  endif()
  set(source ${CMAKE_BINARY_DIR}/layer-probes/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <${P_INCLUDE}>\n" @ONLY)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${P_LAYER})
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name})
  string(REPLACE "." "\\." pattern "${P_INCLUDE}")
  # Builds in one tree do not run side by side.
  set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${pattern}: No such file or directory"
                       RESOURCE_LOCK build-tree TIMEOUT 120)
endfunction()
