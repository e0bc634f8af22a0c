# Every header of the library's inside and of the test support compiled on its own, twice in one
# file: one that forgot an include, or its guard, fails here, where a unity build would have hidden
# it behind another file of its batch. The public headers are checked as installed, by the install
# test. Not part of the default build; CI builds the target quarra_header_check.
file(GLOB_RECURSE QUARRA_CHECKED_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
    src/*.h tests/support/*.h)
set(checks "")
foreach(header ${QUARRA_CHECKED_HEADERS})
    string(REGEX REPLACE "[/.]" "_" name "${header}")
    set(check ${CMAKE_CURRENT_BINARY_DIR}/header-check/${name}.cpp)
    # Written only when it changes, so a new configure compiles nothing again.
    file(CONFIGURE OUTPUT ${check} CONTENT
        "#include \"${PROJECT_SOURCE_DIR}/${header}\"\n#include \"${PROJECT_SOURCE_DIR}/${header}\"\n")
    list(APPEND checks ${check})
endforeach()
add_library(quarra_header_check OBJECT EXCLUDE_FROM_ALL ${checks})
set_target_properties(quarra_header_check PROPERTIES UNITY_BUILD OFF)
target_compile_options(quarra_header_check PRIVATE ${QUARRA_WARNINGS})
target_compile_definitions(quarra_header_check PRIVATE SQLITE_HAS_CODEC)
target_include_directories(quarra_header_check PRIVATE ${CAIRO_INCLUDE_DIRS} ${GIO_INCLUDE_DIRS})
target_link_libraries(quarra_header_check PRIVATE quarra_test_support)
