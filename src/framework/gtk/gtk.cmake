# The GTK3 + WebKitGTK backend of the framework. A build without it is a
# client without a window, so it is made only when asked for by name.
if(KELTROVE_HEADLESS)
  message(STATUS "Headless build: the executable runs on the test backend, without a window")
  return()
endif()
pkg_check_modules(KT_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1>=2.40 libnotify dbusmenu-glib-0.4)
if(NOT KT_GTK_FOUND)
  message(FATAL_ERROR "The window needs gtk+-3.0, webkit2gtk-4.1 (>= 2.40), libnotify and dbusmenu-glib-0.4, "
    "and pkg-config did not find them all. Install them (bash scripts/install-deps.sh, or the Debian packages "
    "libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libdbusmenu-glib-dev), or configure with "
    "-DKELTROVE_HEADLESS=ON for a build without a window.")
endif()

keltrove_library(kt_framework_gtk DIR ${CMAKE_CURRENT_SOURCE_DIR}/framework/gtk DEPS kt_framework PkgConfig::KT_GTK)

# A small window for looking at the backend by hand (screenshots).
option(KELTROVE_BUILD_GTK_DEMO "Build the GTK backend demo program" OFF)
if(KELTROVE_BUILD_GTK_DEMO)
  add_executable(kt_gtk_demo ${CMAKE_CURRENT_SOURCE_DIR}/framework/gtk/tools/demo.cpp)
  target_link_libraries(kt_gtk_demo PRIVATE kt_framework_gtk kt_warnings)
endif()
