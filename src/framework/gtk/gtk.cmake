# The GTK3 + WebKitGTK backend of the framework. Optional: without the
# development packages the executable falls back to the headless backend.
pkg_check_modules(KT_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1>=2.40 libnotify dbusmenu-glib-0.4)
if(NOT KT_GTK_FOUND)
  message(STATUS "GTK backend disabled: gtk+-3.0, webkit2gtk-4.1 (>= 2.40), libnotify or dbusmenu-glib-0.4 missing")
  return()
endif()

keltrove_library(kt_framework_gtk DIR ${CMAKE_CURRENT_SOURCE_DIR}/framework/gtk DEPS kt_framework PkgConfig::KT_GTK)

# A small window for looking at the backend by hand (screenshots).
option(KELTROVE_BUILD_GTK_DEMO "Build the GTK backend demo program" OFF)
if(KELTROVE_BUILD_GTK_DEMO)
  add_executable(kt_gtk_demo ${CMAKE_CURRENT_SOURCE_DIR}/framework/gtk/tools/demo.cpp)
  target_link_libraries(kt_gtk_demo PRIVATE kt_framework_gtk kt_warnings)
endif()
