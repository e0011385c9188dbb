# The host core: app assembly, AppHandle, plugins, page commands, and the host's own plugins
# (core/). Backends live in headless/ and gtk/.
vz_library(host
  DEPS support host_runtime
  TEST_DEPS host_headless testing_host
  LABELS concurrency)
file(GLOB host_core_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/*.cpp)
file(GLOB host_core_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/*_test.cpp)
if(host_core_tests)
  list(REMOVE_ITEM host_core_srcs ${host_core_tests})
  if(TARGET host_tests)
    target_sources(host_tests PRIVATE ${host_core_tests})
  endif()
endif()
target_sources(host PRIVATE ${host_core_srcs})
# Images are decoded by the system's image loaders.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
target_link_libraries(host PRIVATE PkgConfig::GDK_PIXBUF)
# Files that define a helper under the same name as another file of their target, and so are
# compiled on their own rather than in the target's unity source.
set_source_files_properties(
  core/window_plugin.cpp core/resources_test.cpp core/webview_plugin_test.cpp
  core/window_plugin_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
