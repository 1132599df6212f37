# The loopback peers of the tests and the benchmarks (no GoogleTest in it).
if(NOT TARGET qeltest_peer)
  add_library(qeltest_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/peer.cpp ${CMAKE_CURRENT_LIST_DIR}/nginx.cpp)
  target_include_directories(qeltest_peer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
