# Tests of the library's shut-down with other threads at work, and of the
# leftovers of interrupted saves.
kx_add_gtest(NAME shutdown_threaded_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shutdown_threaded_test.cpp
  LIBS kx_test_core
  LABELS threaded)
kx_add_gtest(NAME board_leftovers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_leftovers_test.cpp
  LIBS kx_test_core)
