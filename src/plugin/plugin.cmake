# The window-manager plugin root: every .cpp directly in src/plugin (not the subfolders):
# Config, init and its hooks, the command dispatcher, the splash screen and the self-update
# loop.
file(GLOB wm_plugin_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
file(GLOB wm_plugin_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
if(wm_plugin_tests)
  list(REMOVE_ITEM wm_plugin_srcs ${wm_plugin_tests})
endif()
# Each of these files names its log target kTarget, as one of the others does: they are compiled
# on their own rather than in their target's unity source.
set_source_files_properties(splash_screen.cpp window_manager_plugin.cpp splash_screen_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_library(window_manager_plugin STATIC ${wm_plugin_srcs})
target_include_directories(window_manager_plugin PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(window_manager_plugin PUBLIC window_manager app_cache host_plugins host host_runtime
  support Threads::Threads)
if(wm_plugin_tests AND VZ_BUILD_TESTS)
  add_executable(window_manager_plugin_tests ${wm_plugin_tests})
  target_link_libraries(window_manager_plugin_tests PRIVATE window_manager_plugin host_headless testing_host
                        testing_http PkgConfig::SODIUM GTest::gmock GTest::gtest_main)
  target_compile_definitions(window_manager_plugin_tests PRIVATE
    VZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VZ_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  gtest_discover_tests(window_manager_plugin_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "concurrency")
endif()
