# Finds BALL 1.5 as Debian packages it (libball1.5-dev): headers in /usr/include/BALL,
# only the versioned libBALL.so.1.5, Qt5 Core and Boost headers needed by BALL's headers,
# and BALL's data folder (which differs from the path compiled into the library).
#
# Result: imported target BALL::BALL, variables BALL_FOUND, BALL_DATA_DIR.

find_path(BALL_INCLUDE_DIR BALL/KERNEL/system.h)
find_library(BALL_LIBRARY NAMES BALL libBALL.so.1.5 PATH_SUFFIXES x86_64-linux-gnu)
find_package(Qt5Core QUIET)
find_path(BOOST_INCLUDE_DIR boost/shared_ptr.hpp)
find_path(BALL_DATA_DIR Amber/amber96-docking.ini
  HINTS ENV BALL_DATA_PATH
  PATHS /usr/share/BALL-1.5 /usr/share/BALL-1.5/data /usr/local/share/BALL-1.5
  NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BALL
  REQUIRED_VARS BALL_LIBRARY BALL_INCLUDE_DIR Qt5Core_FOUND BOOST_INCLUDE_DIR BALL_DATA_DIR)

if(BALL_FOUND AND NOT TARGET BALL::BALL)
  add_library(BALL::BALL SHARED IMPORTED)
  set_target_properties(BALL::BALL PROPERTIES
    IMPORTED_LOCATION "${BALL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${BALL_INCLUDE_DIR};${BOOST_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "QT_NO_KEYWORDS"
    INTERFACE_LINK_LIBRARIES Qt5::Core)
endif()
mark_as_advanced(BALL_INCLUDE_DIR BALL_LIBRARY BOOST_INCLUDE_DIR BALL_DATA_DIR)
