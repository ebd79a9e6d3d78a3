if(WXR_TESTS)
  include(GoogleTest)
endif()

set(WXR_VECTORS_DIR ${CMAKE_SOURCE_DIR}/tests/vectors)

# wxr_library(name folder deps...): a static library of folder/*.cpp and a
# GoogleTest binary name_test of folder/tests/*.cpp, registered with CTest.
# Skipped while the folder has no source yet.
function(wxr_library name folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/tests/*.cpp)
  if(NOT srcs AND NOT tests)
    return()
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/engine)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  set(WXR_ALL_LIBS ${WXR_ALL_LIBS} ${name} PARENT_SCOPE)

  if(tests AND WXR_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_test PRIVATE
        WXR_VECTORS_DIR="${WXR_VECTORS_DIR}" WXR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120
        PROPERTIES ENVIRONMENT "WXR_VECTORS_DIR=${WXR_VECTORS_DIR}")
  endif()
endfunction()
